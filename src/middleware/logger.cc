/*
 * Runs the process-wide Logger on spdlog. Initialize registers a console logger and, when the file
 * opens, a rotating-file logger; it then sets the library-wide pattern and level. Shutdown drops
 * both loggers. Writers copy the two logger pointers under the mutex, so a concurrent Shutdown
 * cannot free a logger in the middle of a line.
 */
#include "middleware/logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "middleware/error_table.h"
#include "middleware/registry.h"

namespace corvkest::middleware {

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<spdlog::logger>> Logger::Loggers()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {console_, file_};
}

bool Logger::Initialize(const std::string& path, const std::string& baseName) {
  // Starts at info, then replaces that with the stored level once the loggers exist.
  const bool fileOpen = Initialize(path, baseName, kLogInfo);
  const std::uint32_t stored = ReadLogLevel();  // logs its own line at debug level
  // The stored value is unsigned, so only the upper bound needs clamping: 9 becomes 6, which is
  // off.
  const int level =
      stored > static_cast<std::uint32_t>(kLogOff) ? kLogOff : static_cast<int>(stored);
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
  return fileOpen;
}

bool Logger::Initialize(const std::string& path, const std::string& baseName, int level) {
  // spdlog refuses a logger name that is already registered, so a second Initialize with the same
  // base name needs the old loggers dropped first.
  Shutdown();
  const std::string consoleName = baseName + "_console__";
  const std::string fileName = baseName + "_file__";
  auto console = std::make_shared<spdlog::logger>(
      consoleName, std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::shared_ptr<spdlog::logger> file;
  try {
    file = std::make_shared<spdlog::logger>(
        fileName,
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kMaxFileSize, kMaxFiles));
  } catch (const spdlog::spdlog_ex& e) {
    // This line uses the console logger's own default pattern and level, since the global ones are
    // set further down.
    console->error("Failed to open the log file {0}: {1}", path, e.what());
  }
  spdlog::register_logger(console);
  if (file) spdlog::register_logger(file);
  spdlog::set_pattern(kPattern);
  if (level < kLogTrace || level > kLogOff) level = kLogOff;
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
  const bool fileOpen = file != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    console_ = std::move(console);
    file_ = std::move(file);
    consoleName_ = consoleName;
    fileName_ = fileName;
  }
  return fileOpen;
}

void Logger::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!consoleName_.empty()) spdlog::drop(consoleName_);
  if (!fileName_.empty()) spdlog::drop(fileName_);
  console_.reset();
  file_.reset();
  consoleName_.clear();
  fileName_.clear();
}

void Logger::Log(int level, std::string_view line) {
  Write(level, "{0}", line);
}

void Logger::LogError(std::string_view context, std::int32_t code) {
  ErrorInfo info;
  // The return value is ignored, so a code found in neither table is logged with the fallback
  // entry's code, not the code passed in.
  LookupError(code, &info);
  Write(kLogError, "{0}. Error {1} : {2}", context, info.code, info.message);
}

void Logger::Info(std::string_view format, std::string_view arg) {
  Write(kLogInfo, format, arg);
}

void Logger::Debug(std::string_view line) {
  Write(kLogDebug, "{0}", line);
}

bool Logger::Writes(int level) const {
  if (!IsLineLevel(level)) return false;
  const auto lvl = static_cast<spdlog::level::level_enum>(level);
  auto [console, file] = Loggers();
  return (console && console->should_log(lvl)) || (file && file->should_log(lvl));
}

void LogToLogger(const std::string& line, int level) {
  Logger::GetInstance().Log(level, line);
}

}  // namespace corvkest::middleware
