#include "proxy/logger.h"

#include <spdlog/sinks/null_sink.h>

namespace corvkest::proxy {

Logger& GetLogger() {
  static Logger holder;
  return holder;
}

spdlog::logger& Log() {
  // The holder keeps the logger until the process ends, so the reference stays valid.
  const std::shared_ptr<spdlog::logger> logger = std::atomic_load(&GetLogger().logger);
  if (logger) return *logger;
  static spdlog::logger silent = [] {
    spdlog::logger quiet("silent", std::make_shared<spdlog::sinks::null_sink_mt>());
    quiet.set_level(spdlog::level::off);
    return quiet;
  }();
  return silent;
}

}  // namespace corvkest::proxy
