/*
 * Prepares the program's folders, configuration file and logging, then either runs one installer
 * command given on the command line or hosts the proxy as a service. ProxyMain drives the order:
 * app folder, config file, log folder, logger, then HandleCommand or RunService, with any
 * exception turned into exit code 1. RunService claims the single instance, registers the service
 * object and blocks in the dispatcher. The service object builds a ProxyServer from the
 * configuration and maps the service manager's start, stop, pause, continue and shutdown requests
 * onto the proxy's Start and Stop. A client's kill order reaches OnKillMessage, which asks the
 * installer to stop the service from its own thread.
 */
#include "proxy/proxy_service.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <google/protobuf/stubs/common.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/folders.h"
#include "proxy/logger.h"
#include "proxy/micro_web_socket_server.h"
#include "proxy/zero_messaging_queue.h"

namespace corvkest::proxy {
namespace {

constexpr char kServiceName[] = "CorvKestProxy";
constexpr char kAppFolder[] = "Corvalen/CorvKest";
constexpr char kConfigFileName[] = "CorvKestServer.config";
constexpr char kLogFolderName[] = "CorvKest";
constexpr char kLogFileName[] = "CorvKestServer.log";
constexpr char kSyntaxError[] = "The syntax of the command is incorrect.";
constexpr std::size_t kLogFileBytes = 7'340'032;
constexpr std::size_t kLogFiles = 5;

constexpr char kUsage[] =
    " \n"
    "Installs, starts, stops, or removes the Corvalen Kest Proxy service.\n"
    "\n"
    "CorvKestProxy.exe [/ | -][install | start | stop | remove | help | ?]\n"
    "\n"
    "    install    Installs and registers the proxy service.\n"
    "    start      Starts the proxy service provided that it has been installed.\n"
    "    stop       Stops the proxy service if it is currently running.\n"
    "    remove     Removes and unregisters the proxy service.\n"
    "    help | ?   Shows the usage guide.\n";

// Compares byte by byte after lowercasing; a length mismatch fails at once, so "Stop" matches
// "STOP" but not "stop ".
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each char is cast to unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string CreateAppDirectory(const std::string& relativeFolder) {
  std::string reason;
  const std::string base = platform::LocalAppDataFolder(&reason);
  const std::string folder = base + "/" + relativeFolder;
  // An empty base folder fails here even if folder creation could succeed, since the path would
  // then start with "/".
  if (base.empty() || !platform::MakePrivateFolder(folder, &reason)) {
    throw std::runtime_error(
        "[Main::CreateAppDirectory] Unable to create application data "
        "directory. " +
        reason);
  }
  return folder;
}

std::string CreateConfigFile(const std::string& folder, const std::string& fileName) {
  const std::string path = folder + "/" + fileName;
  struct stat info {};
  // An existing regular file is kept untouched, so user settings survive restarts; only a missing
  // file is created.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  std::ofstream out(path, std::ios::trunc);
  // A new file gets an empty JSON object; if the path names a directory, opening fails and the
  // call throws.
  if (!out || !(out << "{\n}\n") || !(out.flush())) {
    throw std::runtime_error(
        "[Main::CreateConfigFile] Unable to create new configuration file at " + path);
  }
  return path;
}

std::string CreateLogDirectory() {
  std::string reason;
  const std::string temp = platform::TempFolder(&reason);
  const std::string folder = temp + "/" + kLogFolderName;
  if (temp.empty() || !platform::MakePrivateFolder(folder, &reason)) {
    throw std::runtime_error("[Main::CreateLogDirectory] Unable to create log directory at " +
                             folder + ". " + reason);
  }
  return folder;
}

void SetUpLogger(int level, const std::string& loggerName, const std::string& filePath) {
  spdlog::set_error_handler(
      [](const std::string& message) { std::cerr << "SPDLOG ERROR = " << message << std::endl; });
  // Console output is always on; the file sink is added only for a non-empty path.
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  if (!filePath.empty()) {
    sinks.push_back(
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath, kLogFileBytes, kLogFiles));
  }
  auto logger = std::make_shared<spdlog::logger>(loggerName, sinks.begin(), sinks.end());
  logger->set_pattern("%D %H:%M:%S.%e %l - %v", spdlog::pattern_time_type::local);
  logger->set_level(static_cast<spdlog::level::level_enum>(level));
  // Every message at or above the chosen level is flushed at once, so nothing at that level is
  // lost on a crash.
  logger->flush_on(static_cast<spdlog::level::level_enum>(level));
  // Atomic store, so threads reading the shared logger see either the old or the new logger whole.
  std::atomic_store(&GetLogger().logger, std::move(logger));
}

void InitLogging(const std::string& logFolder, const std::string& fileName, int level) {
  const std::string filePath = logFolder + "/" + fileName;
  // call_once makes later calls keep the first logger; the logger is named after the file name,
  // not the full path.
  std::call_once(GetLogger().once, [&] { SetUpLogger(level, fileName, filePath); });
  Log().info("===== Corvalen Kest Server v.{0}.{1}.{2}.{3} =====", 0, 1, 0, 47);
}

int HandleService(const std::string& verb) {
  platform::ServiceInstaller installer;
  std::uint32_t result;
  if (EqualsIgnoreCase(verb, "install")) {
    result = static_cast<std::uint32_t>(installer.Install());
  } else if (EqualsIgnoreCase(verb, "start")) {
    result = static_cast<std::uint32_t>(installer.Start());
  } else if (EqualsIgnoreCase(verb, "stop")) {
    result = static_cast<std::uint32_t>(installer.Stop());
  } else if (EqualsIgnoreCase(verb, "remove")) {
    result = static_cast<std::uint32_t>(installer.Remove());
  } else {
    // An unknown verb throws; ProxyMain catches it and returns 1.
    throw std::runtime_error("[Main::HandleService] Invalid service installer option = " + verb);
  }
  return platform::ExitStatusFor(result);
}

int HandleCommand(const std::string& argument) {
  // Arguments must start with '/' or '-': "-INSTALL" gives verb "INSTALL" and installs, while
  // "install" or "" prints the syntax error and returns 1.
  if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) {
    std::cerr << kSyntaxError << std::endl;
    return 1;
  }
  const std::string verb = argument.substr(1);
  if (EqualsIgnoreCase(verb, "help") || EqualsIgnoreCase(verb, "?")) {
    std::cout << kUsage << std::endl;
    return 0;
  }
  // A bare "/" leaves an empty verb, which HandleService rejects by throwing.
  return HandleService(verb);
}

int RunService(const std::string& configPath) {
  std::uint32_t error = 0;
  // Alone under this machine root, or nothing: a second copy must not touch the first's ports.
  if (!platform::CServiceBase::ClaimInstance(kServiceName, &error)) return 1;
  TavoraProxyWindowsService service(kServiceName, configPath, true, true, true);
  // The static pointer must refer to the live local object only while the dispatcher runs, so it
  // is cleared before the object goes out of scope.
  platform::CServiceBase::s_service = &service;
  const bool hosted = platform::CServiceBase::RunDispatcher(&error);
  if (!hosted) Log().error("Service failed to start with error code {}", error);
  platform::CServiceBase::s_service = nullptr;
  // Success needs both the dispatcher to have run and no failed start request.
  return hosted && !service.StartFailed() ? 0 : 1;
}

}  // namespace

TavoraProxyWindowsService::TavoraProxyWindowsService(const std::string& serviceName,
                                                     const std::string& configurationPath,
                                                     bool canStop, bool canShutdown,
                                                     bool canPauseContinue)
    : CServiceBase(serviceName, canStop, canShutdown, canPauseContinue) {
  // Load runs before any setting is read; errors from it propagate out of the constructor.
  auto configuration = std::make_shared<ProxyConfigurationManager>(configurationPath);
  configuration->Load();
  int level = ReadIntSetting(*configuration, "logLevel", 2);
  // Levels outside trace..off (0 to 6) fall back to info, e.g. a configured 9 becomes 2.
  if (level < spdlog::level::trace || level > spdlog::level::off) {
    Log().error("The configured logLevel = {0} is not a log level (0 to 6). Using 2.", level);
    level = spdlog::level::info;
  }
  // Replaces the debug level set by InitLogging with the configured one.
  Log().set_level(static_cast<spdlog::level::level_enum>(level));
  Log().flush_on(static_cast<spdlog::level::level_enum>(level));
  auto webSocketServer = std::make_unique<MicroWebSocketServer>(
      ReadStringListSetting(*configuration, "allowedOrigins"));
  auto messageQueue = std::make_unique<ZeroMessagingQueue>();
  proxyServer_ = std::make_unique<ProxyServer>(configuration, std::move(webSocketServer),
                                               std::move(messageQueue));
  // The handler captures this, so the destructor must finish any kill task before the object goes.
  proxyServer_->SetKillHandler([this] { OnKillMessage(); });
}

TavoraProxyWindowsService::~TavoraProxyWindowsService() {
  std::future<void> task;
  {
    std::lock_guard<std::mutex> lock(killMutex_);
    // The task is moved out under the lock and waited on outside it, before the proxy server is
    // released.
    task = std::move(killTask_);
  }
  if (task.valid()) task.wait();
  proxyServer_.reset();
}

void TavoraProxyWindowsService::Information(const char* text) {
  WriteEventLogEntry(text, platform::EVENTLOG_INFORMATION_TYPE);
}

void TavoraProxyWindowsService::OnStart(std::uint32_t, char**) {
  Information("Starting the Corvalen Tavora proxy server service.");
  try {
    proxyServer_->Start();
  } catch (...) {
    // Records the failure for RunService's exit code, then rethrows so the service framework sees
    // the error too.
    startFailed_ = true;
    throw;
  }
}

void TavoraProxyWindowsService::OnStop() {
  Information("Stopping the Corvalen Tavora proxy server service.");
  proxyServer_->Stop();
}

void TavoraProxyWindowsService::OnPause() {
  Information("Pausing the Corvalen Tavora proxy server service.");
  // Pausing stops the proxy entirely; OnContinue restarts it with Start.
  proxyServer_->Stop();
}

void TavoraProxyWindowsService::OnContinue() {
  Information("Resuming the Corvalen Tavora proxy server service.");
  proxyServer_->Start();
}

void TavoraProxyWindowsService::OnShutdown() {
  Information("Shutting down the Corvalen Tavora proxy server service.");
  proxyServer_->Stop();
}

void TavoraProxyWindowsService::OnKillMessage() {
  std::lock_guard<std::mutex> lock(killMutex_);
  // The task waits for the stop, and the stop joins the proxy thread that calls us: a second
  // order must neither wait for the first task nor start another stop.
  if (killTask_.valid() &&
      killTask_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    Log().warn(
        "[ProxyWinService::OnKillMessage] A kill order is already being carried out. Ignoring "
        "this one.");
    return;
  }
  // Replacing killTask_ is safe only because any previous future is ready: destroying a pending
  // std::async future would block until it finished.
  killTask_ = std::async(std::launch::async, [] {
    try {
      platform::ServiceInstaller installer;
      // A non-zero result from Stop is only logged; no retry is made.
      if (installer.Stop() != 0) {
        Log().error("[ProxyWinService::OnKillMessage] Unable to kill the service.");
      }
    } catch (const std::exception& e) {
      Log().error("[ProxyWinService::OnKillMessage] Unable to kill the service. {0}", e.what());
    }
  });
}

int ProxyMain(int argc, char** argv) {
  int code = 1;
  try {
    // Log lines from the service framework are routed into this program's logger, with their level
    // cast directly to spdlog's level.
    platform::ConfigureServiceFramework(
        platform::ServiceFlavor::kProxy, [](int level, const std::string& line) {
          Log().log(static_cast<spdlog::level::level_enum>(level), "{}", line);
        });
    const std::string appFolder = CreateAppDirectory(kAppFolder);
    const std::string configPath = CreateConfigFile(appFolder, kConfigFileName);
    const std::string logFolder = CreateLogDirectory();
    // Logging starts at debug until the service constructor applies the configured level.
    InitLogging(logFolder, kLogFileName, spdlog::level::debug);
    code = argc > 1 ? HandleCommand(argv[1]) : RunService(configPath);
  } catch (const std::exception& e) {
    Log().error("{}", e.what());
    std::cerr << e.what() << std::endl;
    code = 1;
  }
  Log().flush();
  // Protobuf's global state is released last, after the final flush.
  google::protobuf::ShutdownProtobufLibrary();
  return code;
}

}  // namespace corvkest::proxy
