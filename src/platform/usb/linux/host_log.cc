/*
 * Passes log lines to one process-wide sink that can be replaced at any time, or to standard error
 * with a newline when no sink is set.
 */
#include "platform/usb/linux/host_log.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/usb/host.h"

namespace corvkest::platform::usb {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void SetHostLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void HostLog(const std::string& text) {
  // The lock is held across the sink call, so lines from several threads never interleave and a
  // replacement waits for a running sink to return.
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace corvkest::platform::usb
