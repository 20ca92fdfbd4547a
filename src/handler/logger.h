#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace corvkest::handler {

// The updater's process-wide logging front end: one logger writing to standard output and
// to a rotating log file. Every component of the updater writes its lines through it.
class Logger {
 public:
  static Logger& GetInstance();

  // Builds the logger: standard output and a rotating file (7 MiB, 5 older files kept),
  // pattern "%D %H:%M:%S:%e %t %l - %v", level and flush level both `level`. Replaces any
  // earlier logger. The logger is not entered in the library's registry of loggers.
  void Init(const std::string& path, const std::string& name, int level);

  // Replaces the logger, e.g. by one with a capturing sink in tests. nullptr restores the
  // silent logger the instance starts with.
  void SetLogger(std::shared_ptr<spdlog::logger> logger);

  // The current logger; before Init a logger without sinks, so early lines go nowhere.
  std::shared_ptr<spdlog::logger> logger() const;

 private:
  Logger();

  const std::uint32_t maxFileSize_ = 7 * 1024 * 1024;
  const std::uint32_t maxFiles_ = 5;
  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Shorthand for Logger::GetInstance().logger().
inline std::shared_ptr<spdlog::logger> Log() {
  return Logger::GetInstance().logger();
}

}  // namespace corvkest::handler
