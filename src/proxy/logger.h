#pragma once

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace corvkest::proxy {

// The proxy's process-wide logger: one spdlog logger, set up once by InitLogging. It is set with
// std::atomic_store and never released before the process ends.
struct Logger {
  std::shared_ptr<spdlog::logger> logger;
  std::once_flag once;
};

// The holder itself (empty until InitLogging has run).
Logger& GetLogger();

// The logger every part of the proxy writes through; a silent one until the holder is filled.
spdlog::logger& Log();

}  // namespace corvkest::proxy
