/*
 * Keeps one process-wide spdlog logger behind a mutex. The instance starts with a logger that has
 * no sinks; Init replaces it with one writing to standard output and a rotating file, and
 * SetLogger can swap in any other. Readers receive a shared_ptr copy, so a logger in use on one
 * thread stays alive while another thread replaces it.
 */
#include "handler/logger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <utility>
#include <vector>

namespace corvkest::handler {
namespace {
std::shared_ptr<spdlog::logger> SilentLogger() {
  return std::make_shared<spdlog::logger>("__kest_handler_silent__");
}
}  // namespace

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

Logger::Logger() : logger_(SilentLogger()) {}

void Logger::Init(const std::string& path, const std::string& name, int level) {
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<spdlog::sinks::stdout_sink_mt>(),
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxFileSize_, maxFiles_)};
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_pattern("%D %H:%M:%S:%e %t %l - %v", spdlog::pattern_time_type::local);
  // A number beyond the library's scale means "off" rather than an invalid level.
  const auto lvl = static_cast<spdlog::level::level_enum>(
      level < spdlog::level::trace ? spdlog::level::trace
                                   : (level > spdlog::level::off ? spdlog::level::off : level));
  // After the clamp, 9 becomes off and -1 becomes trace. Flushing at the same level writes every
  // line that passes the filter straight to the file.
  logger->set_level(lvl);
  logger->flush_on(lvl);
  SetLogger(std::move(logger));
}

void Logger::SetLogger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = logger ? std::move(logger) : SilentLogger();
}

std::shared_ptr<spdlog::logger> Logger::logger() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logger_;
}

}  // namespace corvkest::handler
