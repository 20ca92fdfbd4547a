#pragma once

// The service framework of the three programs: CServiceBase, the base class of each program's
// service object, and ServiceInstaller, the install, remove, start and stop actions of the command
// line (and of a service stopping itself, and of the updater restarting the others). Both run over
// the service manager of service_manager.h.
//
// A program sets its flavour and log sink once in main, before anything else of this file is used:
//
//   ConfigureServiceFramework(ServiceFlavor::kMiddleware,
//                             [](int level, const std::string& line) { /* to the logger */ });
//
// The flavour chooses the log lines and the few results in which the programs differ; levels are
// the logging library's numbers (1 debug, 2 info, 3 warning, 4 error). Then, to run as a service:
//
//   std::uint32_t error = 0;
//   if (!CServiceBase::ClaimInstance("CorvKestMiddleware", &error)) { /* end: it said why */ }
//   MyService service("CorvKestMiddleware");  // a CServiceBase
//   CServiceBase::s_service = &service;
//   if (!CServiceBase::RunDispatcher(&error)) { /* log error */ }
//
// RunDispatcher returns once the service has reported SERVICE_STOPPED. It runs the service in the
// foreground whether the service manager started the process or a person or systemd did; stop it
// with SIGTERM (or Ctrl+C). It fails only when the service already runs elsewhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/event_log.h"
#include "platform/service_manager.h"

namespace corvkest::platform {

enum class ServiceFlavor { kMiddleware, kHandler, kProxy };

using ServiceLogSink = std::function<void(int level, const std::string& line)>;

// Sets the program's flavour and where the framework's log lines go (an empty sink drops them).
void ConfigureServiceFramework(ServiceFlavor flavor, ServiceLogSink sink);
ServiceFlavor CurrentServiceFlavor();

// Each program's service name and display name (the name followed by " Service"); the programs
// have no dependencies and run as the account of the service manager.
struct ServiceIdentity {
  const char* name;
  const char* display_name;
};
ServiceIdentity IdentityOf(ServiceFlavor flavor);

// Sleeps and the millisecond tick count used by the installer's waits; tests install faster ones.
struct ServiceTiming {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::uint32_t()> tick_count;
};
void SetServiceTimingForTesting(ServiceTiming timing);  // empty members restore the real ones

// The exit status of a command-line action whose result is `result`: its low 8 bits, or 1 when
// those are 0 for a non-zero result (1073 exits with 49, 1280 with 1).
int ExitStatusFor(std::uint32_t result);

// The usage lines that the device manager service and the updater print before they run as a
// service.
inline constexpr char kServiceUsage[] =
    "Parameters:\n"
    " -install  to install the service.\n"
    " -remove   to remove the service.\n"
    " -start    to start the service.\n"
    " -stop     to stop the service.\n";

class CServiceBase {
 public:
  // `name`: the service name. The flags give the controls accepted: stop (1), shutdown (4), pause
  // and continue (2).
  CServiceBase(const std::string& name, bool can_stop = true, bool can_shutdown = true,
               bool can_pause_continue = false);
  virtual ~CServiceBase() = default;
  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // The one service object of the process; set before RunDispatcher and not changed afterwards.
  static CServiceBase* s_service;

  // Proves that this process is the only copy of the service `name` under the machine root, by
  // taking its instance lock for the rest of the process's life (ClaimServiceInstance). A program
  // calls it before it makes its service object or touches any of the service's files. False with
  // `error` set, and one log line saying why, when another copy runs or the lock cannot be taken.
  static bool ClaimInstance(const std::string& name, std::uint32_t* error);

  // Hosts s_service until it has stopped (see the top of this file); claims it first, as
  // ClaimInstance does. False with `error` set when the dispatcher could not run (no s_service, or
  // the service runs already).
  static bool RunDispatcher(std::uint32_t* error);

  // The service's entry on the service thread, and the control handler on the dispatcher thread.
  static void ServiceMain(std::uint32_t argc, char** argv);
  static void ServiceCtrlHandler(std::uint32_t control);

  // The status transitions around the handlers; failures are caught, logged, written to the event
  // log and reported as the resulting state.
  void Start(std::uint32_t argc, char** argv);
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();

  const std::string& name() const { return name_; }
  ServiceStatus status() const;

 protected:
  // A handler reports failure by throwing: a std::uint32_t error code, or anything else.
  virtual void OnStart(std::uint32_t /*argc*/, char** /*argv*/) {}
  virtual void OnStop() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  virtual void OnShutdown() {}

  // Stores the state (the check point follows the shared counter) and reports it when registered.
  void SetServiceStatus(std::uint32_t state, std::uint32_t exit_code = 0,
                        std::uint32_t wait_hint = 0);
  // An event-log entry from this service: the strings are the service name and `message`.
  void WriteEventLogEntry(const std::string& message, std::uint16_t type);
  // "<function> failed w/err 0x%08lx", as an error entry.
  void WriteErrorLogEntry(const std::string& function, std::uint32_t error);

 private:
  std::string name_;
  mutable std::mutex status_mutex_;
  ServiceStatus status_;
  std::atomic<bool> registered_{
      false};  // the status handle: set once the dispatcher hosts this service
};

// The install, remove, start and stop actions for one service. Make one for an action or a short
// series of actions, on any thread, and destroy it; actions return 0 or an error code.
class ServiceInstaller {
 public:
  // The proxy's installer: always its own service.
  ServiceInstaller();
  // Throws std::runtime_error when the program's own path cannot be read or the service manager
  // cannot be used (its folders are refused or cannot be made, typically without root rights).
  explicit ServiceInstaller(const std::string& service_name);

  int Install();
  int Remove();
  int Start();
  int Stop();
  // The creation step of Install: false on failure, with the code kept for Install.
  bool createService();

 private:
  std::uint32_t last_error_ = 0;
  std::string executable_;
  bool manager_open_ = false;
  bool service_open_ = false;
  std::string name_;
};

// The command-line action named by `verb` ("install", "remove", "stop" or "start", whole text,
// without regard to the case of ASCII letters) on the named service, with an installer of its
// own; 0, running nothing, for any other verb. Throws as ServiceInstaller's constructor does.
int RunServiceAction(const std::string& service_name, const std::string& verb);

}  // namespace corvkest::platform
