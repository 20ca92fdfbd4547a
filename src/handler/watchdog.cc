#include "handler/watchdog.h"

#include <exception>
#include <memory>
#include <utility>

#include "handler/logger.h"
#include "handler/utils.h"
#include "platform/process.h"
#include "platform/service_base.h"

namespace corvkest::handler {

PlatformWatchdog::PlatformWatchdog(std::function<void()> sleep)
    : sleep_(sleep ? std::move(sleep) : std::function<void()>(SleepRetryDelay)) {}

bool PlatformWatchdog::IsProcessRunning(const std::string& service_name) {
  return platform::IsProcessRunning(service_name + platform::kExecutableSuffix);
}

int PlatformWatchdog::RestartService(const std::string& service_name) {
  // The installer throws when the service manager cannot be used. This runs on the timer
  // thread, where an exception would end the updater, so it becomes a failed attempt.
  std::unique_ptr<platform::ServiceInstaller> installer;
  try {
    installer = std::make_unique<platform::ServiceInstaller>(service_name);
  } catch (const std::exception& e) {
    Log()->error("[PlatformWatchdog::RestartService] - Service: {0} Error: {1}", service_name,
                 e.what());
    return 1;
  }
  int result = installer->Start();
  Log()->debug("[PlatformWatchdog::RestartService] - Service: {0} Error code: {1}", service_name,
               result);
  for (int attempt = 1; result != 0 && attempt < kMaxAttempts; ++attempt) {
    sleep_();
    result = installer->Start();
    Log()->warn(
        "[PlatformWatchdog::RestartService] - Retrying restart Service: {0}  Error code: {1}",
        service_name, result);
  }
  return result;
}

}  // namespace corvkest::handler
