#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "middleware/core_service.h"
#include "platform/service_base.h"

namespace corvkest::middleware {

inline constexpr char kServiceName[] = "CorvKestMiddleware";
inline constexpr char kLoggerBaseName[] = "__kest-coreservice_logger___";

// The device manager service as a service: owns the core, starts and stops it on the service
// manager's orders and stops its own service when a client's kill order is accepted.
class TavoraService : public platform::CServiceBase {
 public:
  // Builds the core (nothing starts yet); a component that cannot be built throws.
  explicit TavoraService(const std::string& serviceName);
  ~TavoraService() override;

  // The core's terminate callback: starts the self-stop task and returns at once. A kill order
  // accepted while an earlier self-stop still runs is logged and ignored.
  void OnTerminateRequest();

 protected:
  void OnStart(std::uint32_t argc, char** argv) override;
  void OnStop() override;

 private:
  void StopSelf();

  std::unique_ptr<CoreService> core_;
  std::mutex selfStopMutex_;
  std::future<void> selfStopTask_;
};

// The program: log folder and loggers, then a command-line action or the service. Returns the
// exit status.
int MiddlewareMain(int argc, char** argv);

}  // namespace corvkest::middleware
