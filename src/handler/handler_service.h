#pragma once

#include <cstdint>
#include <memory>

#include "handler/core_service.h"
#include "platform/service_base.h"

namespace corvkest::handler {

inline constexpr char kServiceName[] = "CorvKestHandler";

// The updater as a service: owns the core and starts and stops it on the service
// manager's orders.
class KestHandlerWinService : public platform::CServiceBase {
 public:
  explicit KestHandlerWinService(CoreServiceOptions options = {});
  ~KestHandlerWinService() override;

 protected:
  void OnStart(std::uint32_t argc, char** argv) override;
  void OnStop() override;

 private:
  std::unique_ptr<KestHandlerCoreService> core_;
};

// The program: logging, then the command-line action or the service. Returns the exit code.
int HandlerMain(int argc, char** argv);

}  // namespace corvkest::handler
