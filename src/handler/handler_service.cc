/*
 * Hosts the updater core as a system service and provides the program's entry point. HandlerMain
 * sets up logging and the service framework. It then either runs a command-line action, for an
 * argument starting with '-' or '/', or claims the single instance, builds the service with the
 * proxy port from the environment and runs the dispatcher. The dispatcher's OnStart and OnStop
 * start and stop the core.
 */
#include "handler/handler_service.h"

#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "common/download/transfer.h"
#include "handler/host_checks.h"
#include "handler/logger.h"
#include "handler/utils.h"
#include "platform/event_log.h"

namespace corvkest::handler {

namespace {

constexpr char kLoggerName[] = "__kest_handler_logger__";

// The proxy's port for tests that run their own proxy on a free port; the real service
// always uses the default.
int ProxyPortFromEnvironment() {
  // Falls back to the default port when the variable is unset, not decimal, or outside 1 to 65535;
  // for example 70000 gives the default.
  const char* text = std::getenv("CORVKEST_PROXY_PORT");
  int port = 0;
  if (text && ParseDecInt(text, &port) && port > 0 && port < 65536) return port;
  return ConnectionManager::kDefaultPort;
}

}  // namespace

// The core is built in the initializer list, so a throw from its constructor, such as a missing
// endpoint, reaches RunService's catch.
KestHandlerWinService::KestHandlerWinService(CoreServiceOptions options)
    : CServiceBase(kServiceName, true, true, false),
      core_(std::make_unique<KestHandlerCoreService>(std::move(options))) {}

KestHandlerWinService::~KestHandlerWinService() = default;

void KestHandlerWinService::OnStart(std::uint32_t /*argc*/, char** /*argv*/) {
  WriteEventLogEntry("Starting CorvKestHandler Service", platform::EVENTLOG_INFORMATION_TYPE);
  // The core's Start and Stop do nothing when repeated, so repeated service orders have no further
  // effect.
  if (core_) {
    Log()->info("[KestHandlerWinService::OnStart] - Starting CorvKestHandler Service.");
    core_->Start();
  }
}

void KestHandlerWinService::OnStop() {
  WriteEventLogEntry("Stopping CorvKestHandler Service", platform::EVENTLOG_INFORMATION_TYPE);
  if (core_) {
    Log()->info("[KestHandlerWinService::OnStop] - Stopping CorvKestHandler Service");
    core_->Stop();
  }
}

namespace {

int RunCommand(const std::string& argument) {
  try {
    // substr(1) drops the leading '-' or '/', so "-x" runs the action "x".
    return platform::RunServiceAction(kServiceName, argument.substr(1));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return -1;  // no action ran
  }
}

int RunService() {
  std::cout << platform::kServiceUsage << std::flush;
  std::uint32_t error = 0;
  // Alone under this machine root, or nothing: a second copy must not touch the first's files.
  if (!platform::CServiceBase::ClaimInstance(kServiceName, &error)) {
    std::cerr << "CorvKestHandler: the service cannot run, error " << error << std::endl;
    return static_cast<int>(error);
  }
  CoreServiceOptions options;
  options.port = ProxyPortFromEnvironment();
  std::unique_ptr<KestHandlerWinService> service;
  try {
    service = std::make_unique<KestHandlerWinService>(std::move(options));
  } catch (const std::exception& e) {
    Log()->error("[main] - Failed to create the service: {0}", e.what());
    std::cerr << "CorvKestHandler: failed to create the service: " << e.what() << std::endl;
    return -1;
  }
  // Set before RunDispatcher so the framework can reach the instance, and cleared once the
  // dispatcher has returned.
  platform::CServiceBase::s_service = service.get();
  int result = 0;
  if (!platform::CServiceBase::RunDispatcher(&error)) {
    // Here the dispatcher fails only for a real fault (this process hosts the service already).
    Log()->error("[main] - Service failed to run with error 0x{0:08x}\n", error);
    std::cerr << "CorvKestHandler: the service cannot run, error " << error << std::endl;
    result = static_cast<int>(error);
  }
  service.reset();
  platform::CServiceBase::s_service = nullptr;
  return result;
}

}  // namespace

int HandlerMain(int argc, char** argv) {
  const std::string log_path = GetLogDirectory(kLogFileName);
  // Logging comes first; without a usable log folder or log file the program exits with 1 before
  // any service action.
  if (log_path.empty()) {
    std::cerr << "CorvKestHandler: the log folder cannot be used" << std::endl;
    return 1;
  }
  const int level = ReadLogLevel(kHandlerKeyPath);
  try {
    Logger::GetInstance().Init(log_path, kLoggerName, level);
  } catch (const std::exception& e) {
    std::cerr << "CorvKestHandler: cannot open the log file " << log_path << ": " << e.what()
              << std::endl;
    return 1;
  }
  // Sends the framework's log lines into this logger, casting their integer level to spdlog's
  // level enum.
  platform::ConfigureServiceFramework(
      platform::ServiceFlavor::kHandler, [](int lvl, const std::string& line) {
        Log()->log(static_cast<spdlog::level::level_enum>(lvl), line);
      });
  download::InitializeTransfers();

  int result = 0;
  // A negative result from either branch becomes exit code 1; any other result is logged and
  // mapped by ExitStatusFor.
  if (argc > 1 && argv[1] && (argv[1][0] == '-' || argv[1][0] == '/')) {
    result = RunCommand(argv[1]);
    if (result < 0) return 1;
  } else {
    result = RunService();
    if (result < 0) return 1;
  }
  Log()->info("[main] - Returning with 0x{0:04x}", result);
  return platform::ExitStatusFor(static_cast<std::uint32_t>(result));
}

}  // namespace corvkest::handler
