#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handler/logger.h"

namespace corvkest::handler::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// A sink that keeps every line; installed as the updater's logger for the life of the
// object, and the silent logger restored afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    Logger::GetInstance().SetLogger(logger);
  }
  ~LogCapture() { Logger::GetInstance().SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Number of lines at `level` whose text equals `text` exactly.
  int Count(spdlog::level::level_enum level, const std::string& text) const {
    const auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
      return l.level == level && l.text == text;
    }));
  }
  // Number of lines whose text starts with `prefix`, any level.
  int CountPrefix(const std::string& prefix) const {
    const auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
      return l.text.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvkest::handler::testing
