#include "middleware/tavora_service.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "middleware/host_info.h"
#include "middleware/logger.h"

namespace corvkest::middleware {

namespace {

Logger& Log() { return Logger::GetInstance(); }

}  // namespace

TavoraService::TavoraService(const std::string& serviceName)
    : CServiceBase(serviceName, true, true, false), core_(std::make_unique<CoreService>()) {
  if (!core_) throw std::runtime_error("Failed to create core service");
  core_->SetTerminateCallback([this] { OnTerminateRequest(); });
}

TavoraService::~TavoraService() {
  Log().Debug("CorvKestMiddleware - Destructing");
  core_.reset();
  // The self-stop task ends once the service has stopped, which it has by now; it must not
  // outlive the object (nor the loggers it writes to).
  std::future<void> task;
  {
    std::lock_guard<std::mutex> lock(selfStopMutex_);
    task = std::move(selfStopTask_);
  }
  if (task.valid()) task.wait();
}

void TavoraService::OnStart(std::uint32_t /*argc*/, char** /*argv*/) {
  Log().Debug("CorvKestMiddleware - OnStart");
  WriteEventLogEntry("CorvKestCoreService in OnStart", platform::EVENTLOG_INFORMATION_TYPE);
  core_->Start();
}

void TavoraService::OnStop() {
  Log().Debug("CorvKestMiddleware - OnStop");
  WriteEventLogEntry("CorvKestCoreService in OnStop", platform::EVENTLOG_INFORMATION_TYPE);
  Log().Debug("CorvKestMiddleware - Will call coreservice Stop method");
  core_->Stop();
}

void TavoraService::OnTerminateRequest() {
  Log().Debug("CorvKestMiddleware - OnTerminateRequest");
  std::lock_guard<std::mutex> lock(selfStopMutex_);
  // The task waits for the service to stop, and the stop joins the listener thread that calls
  // here: a second order must neither wait for the first task nor start a second stop.
  if (selfStopTask_.valid() &&
      selfStopTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    Log().Write(kLogWarning,
                "CorvKestMiddleware - A kill order is already being carried out. Ignoring this "
                "one.");
    return;
  }
  selfStopTask_ = std::async(std::launch::async, [this] { StopSelf(); });
}

void TavoraService::StopSelf() {
  std::unique_ptr<platform::ServiceInstaller> installer;
  try {
    installer = std::make_unique<platform::ServiceInstaller>(kServiceName);
  } catch (const std::exception&) {
    return;
  }
  Log().Write(kLogInfo, "[OnTerminateRequest] - Will try to stop service.");
  if (installer->Stop() != 0) {
    Log().Write(kLogInfo, "[OnTerminateRequest] - Unable to terminate service.");
  }
}

namespace {

// A service action; -1 when the installer cannot be made (no action ran).
int RunCommand(const std::string& argument) {
  try {
    return platform::RunServiceAction(kServiceName, argument.substr(1));
  } catch (const std::exception& e) {
    std::cerr << "CorvKestMiddleware: " << e.what() << std::endl;
    return -1;
  }
}

// Runs the service until it stops; -1 when the service object cannot be made.
int RunService() {
  std::cout << platform::kServiceUsage << std::flush;
  std::uint32_t error = 0;
  // Alone under this machine root, or nothing: a second copy must not touch the first's files.
  if (!platform::CServiceBase::ClaimInstance(kServiceName, &error)) {
    std::cerr << "CorvKestMiddleware: the service cannot run, error " << error << std::endl;
    return static_cast<int>(error);
  }
  std::unique_ptr<TavoraService> service;
  try {
    service = std::make_unique<TavoraService>(kServiceName);
  } catch (const std::exception& e) {
    Log().Write(kLogError, "Failed to create the service: {0}", e.what());
    std::cerr << "CorvKestMiddleware: failed to create the service: " << e.what() << std::endl;
    return -1;
  }
  platform::CServiceBase::s_service = service.get();
  int result = 0;
  if (!platform::CServiceBase::RunDispatcher(&error)) {
    // The dispatcher fails only when this process hosts the service already.
    Log().Write(kLogError, "Service failed to run with error 0x{0:08x}\n", error);
    std::cerr << "CorvKestMiddleware: the service cannot run, error " << error << std::endl;
    result = static_cast<int>(error);
  }
  service.reset();
  platform::CServiceBase::s_service = nullptr;
  return result;
}

}  // namespace

int MiddlewareMain(int argc, char** argv) {
  const std::string logPath = CreateLogFolder(kLogFileName);
  if (logPath.empty()) {
    std::cerr << "CorvKestMiddleware: the log folder cannot be used" << std::endl;
    return 1;
  }
  Log().Initialize(logPath, kLoggerBaseName);
  platform::ConfigureServiceFramework(platform::ServiceFlavor::kMiddleware,
                                      [](int level, const std::string& line) {
                                        Log().Write(level, "{0}", line);
                                      });
  int result = 0;
  if (argc > 1 && argv[1] && (argv[1][0] == '-' || argv[1][0] == '/')) {
    result = RunCommand(argv[1]);
  } else {
    result = RunService();
  }
  if (result < 0) {
    Log().Shutdown();
    return 1;
  }
  Log().Write(kLogInfo, "Returning with 0x{0:04x}", result);
  Log().Shutdown();
  return platform::ExitStatusFor(static_cast<std::uint32_t>(result));
}

}  // namespace corvkest::middleware
