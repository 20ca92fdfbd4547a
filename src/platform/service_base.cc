/*
 * Provides the service framework shared by the three programs. A process-wide configuration,
 * created on first use and guarded by one mutex, holds the flavour, the log sink and the timing
 * hooks; every log line and sleep reads it. CServiceBase keeps one status under its own mutex,
 * moves it through start, stop, pause, continue and shutdown around the OnX hooks, and reports
 * each change once ServiceMain has marked it registered. ServiceInstaller drives install, start,
 * stop and remove through the service-manager calls, choosing each log line from a table by
 * flavour; RunServiceAction maps a verb onto it.
 */
#include "platform/service_base.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"

namespace corvkest::platform {
namespace {

// Levels handed to the sink; kNone marks a line that is not logged at all.
constexpr int kDebug = 1;
constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
constexpr int kNone = -1;

// Waits on a service that stays stop-pending end after this many one-second polls (5 minutes).
constexpr int kMaxStopPendingPolls = 300;

// One mutex guards all three members; readers copy what they need under it and use the copy after
// unlocking.
struct FrameworkConfig {
  std::mutex mutex;
  ServiceFlavor flavor = ServiceFlavor::kMiddleware;
  ServiceLogSink sink;
  ServiceTiming timing;
};

FrameworkConfig& Config() {
  static FrameworkConfig* config = new FrameworkConfig;  // used until the very end of the process
  return *config;
}

void Emit(int level, const std::string& line) {
  ServiceLogSink sink;
  {
    FrameworkConfig& c = Config();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The sink is copied and called outside the lock, so a sink that logs again or reconfigures
    // the framework does not deadlock on the non-recursive mutex.
    sink = c.sink;
  }
  if (sink && level != kNone) sink(level, line);
}

void Sleep(std::chrono::milliseconds ms) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    FrameworkConfig& c = Config();
    std::lock_guard<std::mutex> lock(c.mutex);
    sleep = c.timing.sleep;
  }
  // An empty hook, the default, falls back to the real clock; tests set hooks through
  // SetServiceTimingForTesting.
  if (sleep) {
    sleep(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

std::uint32_t TickCount() {
  std::function<std::uint32_t()> ticks;
  {
    FrameworkConfig& c = Config();
    std::lock_guard<std::mutex> lock(c.mutex);
    ticks = c.timing.tick_count;
  }
  if (ticks) return ticks();
  // Steady-clock milliseconds cut to 32 bits, so the count wraps about every 49.7 days; callers
  // take unsigned differences, which stay right across one wrap.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ---- CServiceBase lines: "ServiceBase::Stop - ...", "[ServiceBase::Stop] - ...", or none.

void BaseLog(const char* method, int level, const std::string& text) {
  // The proxy flavour logs no base-class lines.
  switch (CurrentServiceFlavor()) {
    case ServiceFlavor::kMiddleware:
      Emit(level, std::string("ServiceBase::") + method + " - " + text);
      break;
    case ServiceFlavor::kHandler:
      Emit(level, std::string("[ServiceBase::") + method + "] - " + text);
      break;
    case ServiceFlavor::kProxy:
      break;
  }
}

// ---- ServiceInstaller lines, per flavour. {0} is the service name, {1} and {2} numbers.

enum Line {
  // Each entry names one row of kLines; a row holds one message per flavour, chosen by the
  // flavour's integer value, so the column order has to follow ServiceFlavor's order.
  kPathFailed,
  kManagerOpen,
  kInstallNoManager,
  kStartNoManager,
  kRemoveNoManager,
  kCreating,
  kInstalled,
  kInstallFailed,
  kAttemptStart,
  kStartOpenFailed,
  kStartStopping,
  kStartRefused,
  kStarted,
  kQueryFailed,
  kStartRunning,
  kNotStarted,
  kNotStartedState,
  kNotStartedExit,
  kStopRequest,
  kStopNoManager,
  kStopOpening,
  kStopOpenFailed,
  kStopAsking,
  kStopRefused,
  kStopStopping,
  kStopQuerying,
  kStopStatus,
  kStopPending,
  kStopStopped,
  kStopNotStopped,
  kStopLast,
  kRemoveOpenFailed,
  kRemoveStopping,
  kRemoveStopped,
  kRemoveNotStopped,
  kDeleteFailed,
  kRemoved,
  kLineCount
};

struct LineText {
  // A level of kNone makes InstallerLog skip the line for that flavour.
  int level;
  const char* format;
};

// Columns: device manager service, updater, proxy.
const LineText kLines[kLineCount][3] = {
    /* kPathFailed */
    {{kError, "ServiceInstaller - GetModuleFileName failed with error 0x{1:08x}"},
     {kError, "[ServiceInstaller] - GetModuleFileName failed with error 0x{1:08x}"},
     {kError, "GetModuleFileName failed with error 0x{1:08x}"}},
    /* kManagerOpen */
    {{kDebug, "ServiceInstaller - Service Manager is open."}, {kNone, ""}, {kNone, ""}},
    /* kInstallNoManager */
    {{kError, "ServiceInstaller - Service Manager is not open."},
     {kError, "[ServiceInstaller::Install] - Service Manager is not open."},
     {kNone, ""}},
    /* kStartNoManager */
    {{kError, "ServiceInstaller - Service Manager is not open."},
     {kError, "[ServiceInstaller] - Service Manager is not open."},
     {kNone, ""}},
    /* kRemoveNoManager */
    {{kError, "ServiceInstaller - Service Manager is not open."},
     {kError, "[ServiceInstaller::Remove] - Service Manager is not open."},
     {kNone, ""}},
    /* kCreating */
    {{kDebug, "ServiceInstaller - Creating service {0}"},
     {kDebug, "[ServiceInstaller::createService] - Creating service {0}"},
     {kNone, ""}},
    /* kInstalled */
    {{kInfo, "ServiceInstaller - {0} is installed."},
     {kInfo, "[ServiceInstaller::Install] - {0} is installed."},
     {kInfo, "<ServiceInstaller> {0} is installed."}},
    /* kInstallFailed */
    {{kError, "ServiceInstaller - Failed to install {0} with error 0x{1:08x}"},
     {kError, "[ServiceInstaller::Install] - Failed to install {0} with error 0x{1:08x}"},
     {kError, "<ServiceInstaller> CreateService failed with error code = {1}"}},
    /* kAttemptStart */
    {{kNone, ""}, {kNone, ""}, {kDebug, "<ServiceInstaller> Attempting to start the service."}},
    /* kStartOpenFailed */
    {{kError, "ServiceInstaller - OpenService failed with error 0x{1:08x}"},
     {kError, "[ServiceInstaller] - OpenService failed with error 0x{1:08x}"},
     {kError, "<ServiceInstaller> OpenService failed with error code = {1}"}},
    /* kStartStopping */
    {{kDebug, "ServiceInstaller - Stopping {0}."},
     {kInfo, "[ServiceInstaller] - Stopping {0}."},
     {kInfo, "<ServiceInstaller> Stopping {0}."}},
    /* kStartRefused */
    {{kError, "ServiceInstaller - {0} failed to start"},
     {kError, "[ServiceInstaller] - {0} failed to start"},
     {kError, "<ServiceInstaller> {0} failed to start with error = {1}."}},
    /* kStarted */
    {{kDebug, "ServiceInstaller - {0} started."},
     {kInfo, "[ServiceInstaller] - {0} started."},
     {kInfo, "<ServiceInstaller> {0} started."}},
    /* kQueryFailed */
    {{kError, "ServiceInstaller - QueryServiceStatusEx failed 0x{1:08x}"},
     {kError, "[ServiceInstaller] - QueryServiceStatusEx failed 0x{1:08x}"},
     {kError, "<ServiceInstaller> QueryServiceStatusEx failed with error code = {1}."}},
    /* kStartRunning */
    {{kDebug, "ServiceInstaller - Service started successfully."},
     {kInfo, "ServiceInstaller - Service started successfully."},
     {kInfo, "<ServiceInstaller> Service started successfully."}},
    /* kNotStarted */
    {{kDebug, "ServiceInstaller - Service not started."},
     {kInfo, "[ServiceInstaller] - Service not started."},
     {kError, "<ServiceInstaller> Service not started with state = {1} and error code = {2}."}},
    /* kNotStartedState */
    {{kDebug, "ServiceInstaller -   Current State: {1}"},
     {kInfo, "[ServiceInstaller] -   Current State: {1}"},
     {kNone, ""}},
    /* kNotStartedExit */
    {{kInfo, "ServiceInstaller -   Exit Code: {1}"},
     {kInfo, "[ServiceInstaller] -   Exit Code: {1}"},
     {kNone, ""}},
    /* kStopRequest */
    {{kDebug, "ServiceInstaller::Stop - Stop request"},
     {kInfo, "[ServiceInstaller::Stop] - Stop request"},
     {kNone, ""}},
    /* kStopNoManager */
    {{kError, "ServiceInstaller::Stop - Service Manager is not open."},
     {kError, "[ServiceInstaller::Stop] - Service Manager is not open."},
     {kNone, ""}},
    /* kStopOpening */
    {{kDebug, "ServiceInstaller::Stop - Will try to open {0} service."},
     {kDebug, "[ServiceInstaller::Stop] - Will try to open {0} service."},
     {kNone, ""}},
    /* kStopOpenFailed */
    {{kError, "ServiceInstaller::Stop - OpenService failed with error 0x{1:08x}"},
     {kError, "[ServiceInstaller::Stop] - OpenService failed with error 0x{1:08x}"},
     {kInfo, "<ServiceInstaller> OpenService failed with error code = {1}"}},
    /* kStopAsking */
    {{kDebug, "ServiceInstaller::Stop - Will try to stop {0} service."},
     {kDebug, "[ServiceInstaller::Stop] - Will try to stop {0} service."},
     {kNone, ""}},
    /* kStopRefused */
    {{kNone, ""},
     {kNone, ""},
     {kError, "<ServiceInstaller> Unable to stop service with error code = {1}"}},
    /* kStopStopping */
    {{kDebug, "ServiceInstaller::Stop - Stopping {0}."},
     {kInfo, "[ServiceInstaller::Stop] - Stopping {0}."},
     {kInfo, "<ServiceInstaller> Stopping {0}."}},
    /* kStopQuerying */
    {{kDebug, "ServiceInstaller::Stop - Querying {0}."},
     {kInfo, "[ServiceInstaller::Stop] - Querying {0}."},
     {kNone, ""}},
    /* kStopStatus */
    {{kDebug, "ServiceInstaller::Stop - Service status {1}."},
     {kInfo, "[ServiceInstaller::Stop] - Service status {1}."},
     {kNone, ""}},
    /* kStopPending */
    {{kDebug, "ServiceInstaller::Stop - Service state {0} is pending."},
     {kInfo, "[ServiceInstaller::Stop] - Service state {0} is pending."},
     {kNone, ""}},
    /* kStopStopped */
    {{kDebug, "ServiceInstaller::Stop - {0} is stopped."},
     {kInfo, "[ServiceInstaller::Stop] - {0} is stopped."},
     {kInfo, "<ServiceInstaller> {0} is stopped."}},
    /* kStopNotStopped */
    {{kError, "ServiceInstaller::Stop - {0} failed to stop."},
     {kError, "[ServiceInstaller::Stop] - {0} failed to stop."},
     {kInfo, "<ServiceInstaller> {0} failed to stop."}},
    /* kStopLast */
    {{kInfo, "ServiceInstaller::Stop - {0} is stopped."},
     {kInfo, "[ServiceInstaller::Stop] - {0} is stopped."},
     {kNone, ""}},
    /* kRemoveOpenFailed */
    {{kError, "ServiceInstaller - OpenService failed with error 0x{1:08x}"},
     {kError, "[ServiceInstaller::Remove] - OpenService failed with error 0x{1:08x}"},
     {kError, "<ServiceInstaller> OpenService failed with error code = {1}."}},
    /* kRemoveStopping */
    {{kDebug, "ServiceInstaller - Stopping {0}."},
     {kInfo, "[ServiceInstaller::Remove] - Stopping {0}."},
     {kInfo, "<ServiceInstaller> Stopping {0}."}},
    /* kRemoveStopped */
    {{kDebug, "ServiceInstaller - {0} is stopped."},
     {kInfo, "[ServiceInstaller::Remove] - {0} is stopped."},
     {kInfo, "{0} is stopped."}},
    /* kRemoveNotStopped */
    {{kInfo, "ServiceInstaller - {0} failed to stop."},
     {kWarning, "[ServiceInstaller::Remove] - {0} failed to stop."},
     {kInfo, "{0} failed to stop."}},
    /* kDeleteFailed */
    {{kError, "ServiceInstaller - DeleteService failed with error 0x{1:08x}"},
     {kError, "[ServiceInstaller::Remove] - DeleteService failed with error 0x{1:08x}"},
     {kError, "<ServiceInstaller> DeleteService failed with error code = {1}."}},
    /* kRemoved */
    {{kInfo, "ServiceInstaller - {0} is removed."},
     {kInfo, "[ServiceInstaller::Remove] - {0} is removed."},
     {kInfo, "<ServiceInstaller> {0} is removed."}},
};

void InstallerLog(Line line, const std::string& name, std::uint32_t a = 0, std::uint32_t b = 0) {
  const LineText& text = kLines[line][static_cast<int>(CurrentServiceFlavor())];
  if (text.level == kNone) return;
  // fmt::runtime is needed because the format is picked at run time. Every format receives the
  // name, a and b and uses only the ones it names; "{1:08x}" shows a as eight hex digits, so 5
  // becomes 00000005.
  Emit(text.level, fmt::format(fmt::runtime(text.format), name, a, b));
}

bool IsProxy() {
  return CurrentServiceFlavor() == ServiceFlavor::kProxy;
}

// The line of every program when another copy of the service holds the machine root.
void LogAlreadyRunning(const std::string& name) {
  // Logged at error level in every flavour, outside the table, with the current machine root.
  Emit(kError, fmt::format("{0} is already running under the machine root {1}: this copy does "
                           "not start.",
                           name, MachineRoot()));
}

// Polls once a second while the service is stop-pending; `sleep_first` waits before the first
// query. Returns the last state read (0 when no query succeeded).
std::uint32_t WaitWhileStopPending(const std::string& name, bool sleep_first,
                                   std::uint32_t last_state) {
  for (int polls = 0; polls < kMaxStopPendingPolls; ++polls) {
    // The first query runs at once unless sleep_first is set; every later one waits a second, so
    // the wait lasts about 300 seconds at most.
    if (sleep_first || polls > 0) Sleep(std::chrono::seconds(1));
    ServiceStatus status;
    // A failed query ends the wait and keeps the previous state, which is the caller's last_state
    // when the very first query fails.
    if (QueryServiceStatus(name, &status) != ERROR_SUCCESS) break;
    last_state = status.current_state;
    if (last_state != SERVICE_STOP_PENDING) break;
  }
  return last_state;
}

// Shared by every CServiceBase of the process; each pending report takes the next value, starting
// at 1.
std::atomic<std::uint32_t> g_check_point{1};

}  // namespace

void ConfigureServiceFramework(ServiceFlavor flavor, ServiceLogSink sink) {
  FrameworkConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.flavor = flavor;
  c.sink = std::move(sink);
}

ServiceFlavor CurrentServiceFlavor() {
  FrameworkConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.flavor;
}

ServiceIdentity IdentityOf(ServiceFlavor flavor) {
  switch (flavor) {
    case ServiceFlavor::kMiddleware:
      return {"CorvKestMiddleware", "CorvKestMiddleware Service"};
    case ServiceFlavor::kHandler:
      return {"CorvKestHandler", "CorvKestHandler Service"};
    case ServiceFlavor::kProxy:
      // kProxy and any value outside the listed ones fall through to the proxy identity.
      break;
  }
  return {"CorvKestProxy", "CorvKestProxy Service"};
}

void SetServiceTimingForTesting(ServiceTiming timing) {
  FrameworkConfig& c = Config();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.timing = std::move(timing);
}

int ExitStatusFor(std::uint32_t result) {
  if (result == 0) return 0;
  // An exit status keeps only 8 bits, so the low byte is used, and a nonzero result whose low byte
  // is 0 becomes 1 so it never reads as success: 0x105 gives 5, 0x100 gives 1.
  const int low = static_cast<int>(result & 0xFF);
  return low != 0 ? low : 1;
}

// ---- CServiceBase

CServiceBase* CServiceBase::s_service = nullptr;

CServiceBase::CServiceBase(const std::string& name, bool can_stop, bool can_shutdown,
                           bool can_pause_continue)
    : name_(name) {
  status_.service_type = SERVICE_WIN32_OWN_PROCESS;
  status_.current_state = SERVICE_START_PENDING;
  // One flag per capability is ORed in; with all three false no control is accepted.
  status_.controls_accepted = (can_stop ? SERVICE_ACCEPT_STOP : 0) |
                              (can_shutdown ? SERVICE_ACCEPT_SHUTDOWN : 0) |
                              (can_pause_continue ? SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
}

ServiceStatus CServiceBase::status() const {
  // Returns a copy, so callers never hold the lock while using it.
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

bool CServiceBase::ClaimInstance(const std::string& name, std::uint32_t* error) {
  const std::uint32_t rc = ClaimServiceInstance(name);
  if (rc == ERROR_SUCCESS) return true;
  if (rc == ERROR_SERVICE_ALREADY_RUNNING) {
    LogAlreadyRunning(name);
  } else {
    // errno is saved at once, before formatting and logging can change it.
    const int cause = errno;
    // The message names the instance lock under run/corvkest below the machine root.
    Emit(kError, fmt::format("{0} cannot take its lock {1}/{0}.instance (error {2}, {3}): it does "
                             "not start.",
                             name, PathUnderRoot("run/corvkest"), rc, std::strerror(cause)));
  }
  if (error) *error = rc;
  return false;
}

bool CServiceBase::RunDispatcher(std::uint32_t* error) {
  CServiceBase* service = s_service;
  // s_service has to be set before this call; without it the error is ERROR_INVALID_PARAMETER.
  if (!service) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // The instance is claimed first, so a second copy under the same machine root stops here and
  // never reaches the dispatcher.
  if (!ClaimInstance(service->name_, error)) return false;
  const std::uint32_t rc = RunServiceDispatcher(
      service->name_,
      [service] {
        // ServiceMain takes writable char**, so the name is copied into a null-terminated buffer
        // that lives for the call; argv holds just that one name.
        std::vector<char> name(service->name_.begin(), service->name_.end());
        name.push_back('\0');
        char* argv[] = {name.data(), nullptr};
        ServiceMain(1, argv);
      },
      [](std::uint32_t control) { ServiceCtrlHandler(control); });
  if (rc != ERROR_SUCCESS) {
    if (error) *error = rc;
    return false;
  }
  return true;
}

void CServiceBase::ServiceMain(std::uint32_t argc, char** argv) {
  CServiceBase* service = s_service;
  if (!service) return;  // nothing to register: the start is given up without a report
  // Set before Start so its status changes are reported; until then SetServiceStatus only updates
  // status_.
  service->registered_ = true;
  service->Start(argc, argv);
}

void CServiceBase::ServiceCtrlHandler(std::uint32_t control) {
  switch (CurrentServiceFlavor()) {
    case ServiceFlavor::kMiddleware:
      Emit(kInfo, fmt::format("ServiceBase::ServiceCtrlHandler - Control {0}", control));
      break;
    case ServiceFlavor::kHandler:
      Emit(kDebug, fmt::format("[ServiceBase::ServiceCtrlHandler] - Control {0}", control));
      break;
    case ServiceFlavor::kProxy:
      break;
  }
  // With no service set a control is logged and otherwise dropped.
  CServiceBase* service = s_service;
  if (!service) return;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      service->Stop();
      break;
    case SERVICE_CONTROL_PAUSE:
      service->Pause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      service->Continue();
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      service->Shutdown();
      break;
    default:
      break;  // interrogate and the rest change nothing
  }
}

void CServiceBase::Start(std::uint32_t argc, char** argv) {
  try {
    BaseLog("Start", kInfo, "Set state SERVICE_START_PENDING");
    SetServiceStatus(SERVICE_START_PENDING);
    OnStart(argc, argv);
    BaseLog("Start", kInfo, "Set state SERVICE_RUNNING");
    SetServiceStatus(SERVICE_RUNNING);
  } catch (std::uint32_t error) {
    BaseLog("Start", kError, fmt::format("Failed to start the service - {0}.", error));
    WriteErrorLogEntry("Service Start", error);
    SetServiceStatus(SERVICE_STOPPED, error);
  } catch (...) {
    BaseLog("Start", kError, "Failed to start the service.");
    WriteEventLogEntry("Service failed to start.", EVENTLOG_ERROR_TYPE);
    SetServiceStatus(SERVICE_STOPPED);
  }
}

void CServiceBase::Stop() {
  // Read before the pending state is set, so a failed OnStop can put the earlier state, such as
  // RUNNING, back.
  const std::uint32_t original = status().current_state;
  try {
    BaseLog("Stop", kInfo, "Set state SERVICE_STOP_PENDING");
    SetServiceStatus(SERVICE_STOP_PENDING);
    OnStop();
    BaseLog("Stop", kInfo, "Set state SERVICE_STOPPED");
    SetServiceStatus(SERVICE_STOPPED);
  } catch (std::uint32_t error) {
    BaseLog("Stop", kError, fmt::format("Failed to stop the service {0}.", error));
    WriteErrorLogEntry("Service Stop", error);
    SetServiceStatus(original);
  } catch (...) {
    BaseLog("Stop", kError, "Failed to stop the service.");
    WriteEventLogEntry("Service failed to stop.", EVENTLOG_ERROR_TYPE);
    SetServiceStatus(original);
  }
}

void CServiceBase::Pause() {
  try {
    SetServiceStatus(SERVICE_PAUSE_PENDING);
    OnPause();
    SetServiceStatus(SERVICE_PAUSED);
  } catch (std::uint32_t error) {
    BaseLog("Pause", kError, fmt::format("Failed to pause the service {0}.", error));
    WriteErrorLogEntry("Service Pause", error);
    // A failed pause returns to RUNNING; a failed continue, below, returns to PAUSED.
    SetServiceStatus(SERVICE_RUNNING);
  } catch (...) {
    BaseLog("Pause", kError, "Failed to pause the service.");
    WriteEventLogEntry("Service failed to pause.", EVENTLOG_ERROR_TYPE);
    SetServiceStatus(SERVICE_RUNNING);
  }
}

void CServiceBase::Continue() {
  try {
    SetServiceStatus(SERVICE_CONTINUE_PENDING);
    OnContinue();
    SetServiceStatus(SERVICE_RUNNING);
  } catch (std::uint32_t error) {
    BaseLog("Continue", kError, fmt::format("Failed to continue the service {0}.", error));
    WriteErrorLogEntry("Service Continue", error);
    SetServiceStatus(SERVICE_PAUSED);
  } catch (...) {
    BaseLog("Continue", kError, "Failed to continue the service.");
    WriteEventLogEntry("Service failed to resume.", EVENTLOG_ERROR_TYPE);
    SetServiceStatus(SERVICE_PAUSED);
  }
}

void CServiceBase::Shutdown() {
  try {
    // Unlike the other transitions, shutdown reports no pending state, and a failure leaves the
    // status untouched.
    OnShutdown();
    SetServiceStatus(SERVICE_STOPPED);
  } catch (std::uint32_t error) {
    BaseLog("Shutdown", kError, fmt::format("Failed to shutdown the service {0}.", error));
    WriteErrorLogEntry("Service Shutdown", error);
  } catch (...) {
    BaseLog("Shutdown", kError, "Failed to shutdown the service.");
    WriteEventLogEntry("Service failed to shut down.", EVENTLOG_ERROR_TYPE);
  }
}

void CServiceBase::SetServiceStatus(std::uint32_t state, std::uint32_t exit_code,
                                    std::uint32_t wait_hint) {
  ServiceStatus report;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    status_.current_state = state;
    status_.win32_exit_code = exit_code;
    status_.wait_hint = wait_hint;
    // RUNNING and STOPPED are final and carry check point 0; every other state takes the next
    // global count, which is how ServiceInstaller::Start sees progress.
    status_.check_point =
        (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_check_point.fetch_add(1);
    // Copied under the lock and reported after unlocking, so the report call never holds
    // status_mutex_.
    report = status_;
  }
  if (registered_) ReportServiceStatus(name_, report);  // its result is not looked at
}

void CServiceBase::WriteEventLogEntry(const std::string& message, std::uint16_t type) {
  ReportEvent(name_, type, {name_, message});
}

void CServiceBase::WriteErrorLogEntry(const std::string& function, std::uint32_t error) {
  // snprintf cuts the text at 259 characters; the result reads like "Service Start failed w/err
  // 0x00000005".
  char message[260];
  std::snprintf(message, sizeof message, "%s failed w/err 0x%08lx", function.c_str(),
                static_cast<unsigned long>(error));
  WriteEventLogEntry(message, EVENTLOG_ERROR_TYPE);
}

// ---- ServiceInstaller

ServiceInstaller::ServiceInstaller() : ServiceInstaller(IdentityOf(ServiceFlavor::kProxy).name) {}

ServiceInstaller::ServiceInstaller(const std::string& service_name) : name_(service_name) {
  const bool proxy = IsProxy();
  executable_ = CurrentExecutablePath();
  if (executable_.empty()) {
    // The errno left by the failed executable-path lookup is logged as the code.
    InstallerLog(kPathFailed, name_, static_cast<std::uint32_t>(errno));
    // The proxy's messages carry no "ServiceInstaller - " prefix.
    throw std::runtime_error(proxy ? "Failed to get the path of the executable"
                                   : "ServiceInstaller - Failed to get the path of the executable");
  }
  if (ConnectServiceManager() != ERROR_SUCCESS) {
    throw std::runtime_error(proxy ? "Failed to open Service Control Manager"
                                   : "ServiceInstaller - Failed to open Service Control Manager");
  }
  // Reached only when both steps worked; every failure above leaves the constructor by an
  // exception.
  manager_open_ = true;
  InstallerLog(kManagerOpen, name_);
}

bool ServiceInstaller::createService() {
  InstallerLog(kCreating, name_);
  ServiceConfig config;
  config.name = name_;
  // The display name is the service name plus " Service", the same form IdentityOf uses.
  config.display_name = name_ + " Service";
  config.executable = executable_;
  last_error_ = CreateService(config);
  // The create result is kept in last_error_, which Install returns on failure.
  service_open_ = last_error_ == ERROR_SUCCESS;
  return service_open_;
}

int ServiceInstaller::Install() {
  // Without a manager the non-proxy flavours give 1; the proxy goes on to the create call
  // regardless.
  if (!manager_open_ && !IsProxy()) {
    InstallerLog(kInstallNoManager, name_);
    return 1;
  }
  if (createService()) {
    InstallerLog(kInstalled, name_);
    return 0;
  }
  InstallerLog(kInstallFailed, name_, last_error_);
  return static_cast<int>(last_error_);
}

int ServiceInstaller::Start() {
  InstallerLog(kAttemptStart, name_);
  if (!manager_open_ && !IsProxy()) {
    InstallerLog(kStartNoManager, name_);
    return 1;
  }
  std::uint32_t rc = OpenService(name_);
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kStartOpenFailed, name_, rc);
    return static_cast<int>(rc);
  }
  service_open_ = true;

  // Wait while a stop is under way; a service still running is stopped first, so start restarts.
  std::uint32_t last_state = WaitWhileStopPending(name_, false, 0);
  // Any state but STOPPED, including 0 from failed queries, triggers a stop request; only an
  // accepted request is followed by a second wait.
  if (last_state != SERVICE_STOPPED &&
      ControlService(name_, SERVICE_CONTROL_STOP) == ERROR_SUCCESS) {
    InstallerLog(kStartStopping, name_);
    WaitWhileStopPending(name_, true, last_state);
  }

  InstallerLog(kAttemptStart, name_);
  rc = StartService(name_);
  // Reported with the same line the claim in RunDispatcher uses, and its code is returned as the
  // result.
  if (rc == ERROR_SERVICE_ALREADY_RUNNING) {
    LogAlreadyRunning(name_);
    return static_cast<int>(rc);
  }
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kStartRefused, name_, rc);
    return static_cast<int>(rc);
  }
  InstallerLog(kStarted, name_);

  ServiceStatus status;
  rc = QueryServiceStatus(name_, &status);
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kQueryFailed, name_, rc);
    return static_cast<int>(rc);
  }
  // result stays 0 unless a query inside the loop fails.
  std::uint32_t result = 0;
  std::uint32_t start_ticks = TickCount();
  std::uint32_t old_check_point = status.check_point;
  while (status.current_state == SERVICE_START_PENDING) {
    // The poll interval is a tenth of the wait hint, held between 1 and 10 seconds: a hint of
    // 30000 ms waits 3000 ms, a hint of 0 or 5000 waits 1000 ms.
    std::uint32_t wait = status.wait_hint / 10;
    wait = wait < 1000 ? 1000 : (wait > 10000 ? 10000 : wait);
    Sleep(std::chrono::milliseconds(wait));
    rc = QueryServiceStatus(name_, &status);
    if (rc != ERROR_SUCCESS) {
      InstallerLog(kQueryFailed, name_, rc);
      result = rc;
      break;
    }
    // A rising check point shows progress and restarts the timer; with no progress for longer than
    // the wait hint the loop gives up while still START_PENDING.
    if (status.check_point > old_check_point) {
      start_ticks = TickCount();
      old_check_point = status.check_point;
    } else if (TickCount() - start_ticks > status.wait_hint) {
      break;
    }
  }

  if (status.current_state == SERVICE_RUNNING) {
    InstallerLog(kStartRunning, name_);
    return 0;
  }
  // The proxy returns the service's exit code when it has one, else 32001; the other flavours log
  // state and exit code and return result.
  if (IsProxy()) {
    if (status.win32_exit_code != 0) {
      InstallerLog(kNotStarted, name_, status.current_state, status.win32_exit_code);
      return static_cast<int>(status.win32_exit_code);
    }
    return 32001;
  }
  InstallerLog(kNotStarted, name_);
  InstallerLog(kNotStartedState, name_, status.current_state);
  InstallerLog(kNotStartedExit, name_, status.win32_exit_code);
  return static_cast<int>(result);
}

int ServiceInstaller::Stop() {
  const bool proxy = IsProxy();
  InstallerLog(kStopRequest, name_);
  if (!manager_open_ && !proxy) {
    InstallerLog(kStopNoManager, name_);
    return 1;
  }
  InstallerLog(kStopOpening, name_);
  std::uint32_t rc = OpenService(name_);
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kStopOpenFailed, name_, rc);
    return static_cast<int>(rc);
  }
  service_open_ = true;
  InstallerLog(kStopAsking, name_);
  rc = ControlService(name_, SERVICE_CONTROL_STOP);
  // The proxy returns a refused stop's code; an accepted stop returns 0 once STOPPED, otherwise
  // the service's exit code or 32000.
  if (proxy) {
    if (rc != ERROR_SUCCESS) {
      InstallerLog(kStopRefused, name_, rc);
      return static_cast<int>(rc);
    }
    InstallerLog(kStopStopping, name_);
    ServiceStatus status;
    // Querying starts one second after the request; when every query fails the state stays
    // STOP_PENDING and counts as not stopped.
    const std::uint32_t state = WaitWhileStopPending(name_, true, SERVICE_STOP_PENDING);
    if (state == SERVICE_STOPPED) {
      InstallerLog(kStopStopped, name_);
      return 0;
    }
    InstallerLog(kStopNotStopped, name_);
    if (QueryServiceStatus(name_, &status) == ERROR_SUCCESS && status.win32_exit_code != 0) {
      return static_cast<int>(status.win32_exit_code);
    }
    return 32000;
  }
  // For the other flavours a refused stop request is not an error: polling is skipped and the
  // result is still 0.
  if (rc == ERROR_SUCCESS) {
    InstallerLog(kStopStopping, name_);
    Sleep(std::chrono::seconds(1));
    InstallerLog(kStopQuerying, name_);
    std::uint32_t state = SERVICE_STOP_PENDING;
    // Each poll logs the state; the loop ends when the state leaves STOP_PENDING, when a query
    // fails, or after 300 polls.
    for (int polls = 0; polls < kMaxStopPendingPolls; ++polls) {
      ServiceStatus status;
      if (QueryServiceStatus(name_, &status) != ERROR_SUCCESS) break;
      state = status.current_state;
      InstallerLog(kStopStatus, name_, state);
      if (state != SERVICE_STOP_PENDING) break;
      InstallerLog(kStopPending, name_);
      Sleep(std::chrono::seconds(1));
    }
    InstallerLog(state == SERVICE_STOPPED ? kStopStopped : kStopNotStopped, name_);
  }
  InstallerLog(kStopLast, name_);
  return 0;
}

int ServiceInstaller::Remove() {
  const bool proxy = IsProxy();
  if (!manager_open_ && !proxy) {
    InstallerLog(kRemoveNoManager, name_);
    return 1;
  }
  std::uint32_t rc = OpenService(name_);
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kRemoveOpenFailed, name_, rc);
    return static_cast<int>(rc);
  }
  service_open_ = true;
  // The proxy logs the stopping line before asking; the others only once the request was accepted.
  if (proxy) InstallerLog(kRemoveStopping, name_);
  if (ControlService(name_, SERVICE_CONTROL_STOP) == ERROR_SUCCESS) {
    if (!proxy) InstallerLog(kRemoveStopping, name_);
    const std::uint32_t state = WaitWhileStopPending(name_, true, SERVICE_STOP_PENDING);
    InstallerLog(state == SERVICE_STOPPED ? kRemoveStopped : kRemoveNotStopped, name_);
  }
  // The service is deleted whether or not it stopped; a failure to stop is only logged.
  rc = DeleteService(name_);
  if (rc != ERROR_SUCCESS) {
    InstallerLog(kDeleteFailed, name_, rc);
    return static_cast<int>(rc);
  }
  service_open_ = false;
  InstallerLog(kRemoved, name_);
  return 0;
}

int RunServiceAction(const std::string& service_name, const std::string& verb) {
  // Compares the verb with a lowercase word, folding only ASCII capitals of the verb: "Install"
  // and "INSTALL" match "install", while "inst" and "installs" do not.
  const auto same = [&verb](const char* word) {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
      if (i >= verb.size()) return false;
      const char c = verb[i] >= 'A' && verb[i] <= 'Z' ? static_cast<char>(verb[i] - 'A' + 'a')
                                                       : verb[i];
      if (c != word[i]) return false;
    }
    return i == verb.size();
  };
  // The installer is built before the verb is matched, so a failing constructor throws even for an
  // unknown verb.
  ServiceInstaller installer(service_name);
  if (same("install")) return installer.Install();
  if (same("remove")) return installer.Remove();
  if (same("stop")) return installer.Stop();
  if (same("start")) return installer.Start();
  // An unknown verb does nothing and gives 0.
  return 0;
}

}  // namespace corvkest::platform
