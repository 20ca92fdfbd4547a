#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace corvkest::middleware {

// Log levels of the service: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical, 6 off.
enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogCritical = 5,
  kLogOff = 6,
};

// The service's logging front end: a console logger and a rotating-file logger that both get
// every line; the file is flushed after each line. Safe to call from any thread; before
// Initialize (and after Shutdown) lines go nowhere.
class Logger {
 public:
  static constexpr const char* kPattern = "%D %H:%M:%S:%e %l - %v";
  static constexpr std::size_t kMaxFileSize = 7'340'032;
  static constexpr std::size_t kMaxFiles = 5;

  static Logger& GetInstance();

  // Creates the two loggers (named baseName + "_console__" and baseName + "_file__"), sets the
  // line pattern and the level stored in the settings ("log_level", default 2). Returns false
  // when the log file cannot be opened; the console logger works all the same.
  bool Initialize(const std::string& path, const std::string& baseName);
  // The same with a given level (a level above 6 counts as 6, off).
  bool Initialize(const std::string& path, const std::string& baseName, int level);
  // Drops both loggers; lines written afterwards go nowhere.
  void Shutdown();

  // A line at a level 0-5; any other level writes nothing (the file is flushed all the same).
  void Log(int level, std::string_view line);
  // "{0}. Error {1} : {2}" with the context, the found table entry's code and its message.
  void LogError(std::string_view context, std::int32_t code);
  void Info(std::string_view format, std::string_view arg);
  void Debug(std::string_view line);
  // Whether a line at this level would be written anywhere.
  bool Writes(int level) const;

  // A line of the caller's own form: format with positional arguments ("{0}", "{1}", ...).
  // A bad format is reported by the logging library, never to the caller.
  template <typename... Args>
  void Write(int level, std::string_view format, const Args&... args) {
    auto [console, file] = Loggers();
    if (IsLineLevel(level)) {
      const auto lvl = static_cast<spdlog::level::level_enum>(level);
      if (console) console->log(lvl, fmt::runtime(format), args...);
      if (file) file->log(lvl, fmt::runtime(format), args...);
    }
    if (file) file->flush();
  }

 private:
  Logger() = default;
  static bool IsLineLevel(int level) { return level >= kLogTrace && level <= kLogCritical; }
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<spdlog::logger>> Loggers() const;

  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::logger> console_;
  std::shared_ptr<spdlog::logger> file_;
  std::string consoleName_;
  std::string fileName_;
};

// The device layer's log sink: a line at a level 0-5, on the process-wide Logger.
void LogToLogger(const std::string& line, int level);

}  // namespace corvkest::middleware
