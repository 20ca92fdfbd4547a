/*
 * Routes the protobuf runtime's log lines to a sink that the program sets. One process-wide state,
 * guarded by its mutex, holds the sink and the runtime's previous handler. ForwardProtobufLogs
 * swaps the sink and installs or restores the handler, and Forward formats each line for the sink.
 */
#include "protodefs/proto_log.h"

#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <mutex>
#include <utility>

namespace corvkest::protodefs {
namespace {

namespace pb = google::protobuf;

struct Forwarding {
  std::mutex mutex;
  std::shared_ptr<const ProtoLogSink> sink;
  pb::LogHandler* runtime_handler = nullptr;  // the runtime's own, kept while we forward
  bool installed = false;
};

Forwarding& State() {
  static Forwarding* state = new Forwarding;  // never destroyed: the runtime may log at exit
  return *state;
}

int LoggerLevel(pb::LogLevel level) {
  switch (level) {
    case pb::LOGLEVEL_INFO:
      return 2;
    case pb::LOGLEVEL_WARNING:
      return 3;
    case pb::LOGLEVEL_ERROR:
      return 4;
    case pb::LOGLEVEL_FATAL:
      return 5;
  }
  // Any level outside the switch is reported as an error.
  return 4;
}

void Forward(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  std::shared_ptr<const ProtoLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // The sink is copied out under the lock and called after the lock is released, so the
    // shared_ptr keeps a replaced sink alive until this call ends.
    sink = State().sink;
  }
  if (!sink) return;
  std::string text = "[libprotobuf ";
  text += filename ? filename : "?";
  text += ':';
  text += std::to_string(line);
  text += "] ";
  text += message;
  (*sink)(LoggerLevel(level), text);
}

}  // namespace

void ForwardProtobufLogs(ProtoLogSink sink) {
  Forwarding& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (sink) {
    state.sink = std::make_shared<const ProtoLogSink>(std::move(sink));
    if (!state.installed) {
      // SetLogHandler returns the handler it replaces, which is kept so that an empty sink
      // restores it.
      state.runtime_handler = pb::SetLogHandler(&Forward);
      state.installed = true;
    }
  } else {
    state.sink.reset();
    if (state.installed) {
      pb::SetLogHandler(state.runtime_handler);
      state.installed = false;
    }
  }
}

}  // namespace corvkest::protodefs
