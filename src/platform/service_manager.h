#pragma once

// The service manager: installed services, their status and their control, in the manner of the
// machine's service control manager, for programs that run as services.
//
// Under the machine root (folders.h):
//   etc/corvkest/services/<name>     the installed service: display name, executable, start type
//   run/corvkest/<name>.status       its last reported status (state, pid, exit codes, check point,
//                                    wait hint, controls accepted), written by the service process
//   run/corvkest/<name>.lock         serialises starts of one service across processes
//   run/corvkest/<name>.instance     locked (flock) by the process that hosts the service, for the
//                                    whole of its life; never removed, so every copy locks the
//                                    same file
// The entry and the status are written by temporary file + rename, so readers never see a part of
// one.
//
// Starting a service launches its installed executable without arguments, detached (double fork,
// new session), with the caller's environment and CORVKEST_ROOT set to the machine root, in the
// folder
// "/". Controls reach the service process as signals: SIGTERM stop, SIGUSR1 pause, SIGUSR2
// continue, SIGPWR shutdown (SIGINT also stops, for a program run by hand). A service whose status
// is not "stopped" but whose recorded process is gone, or is not running the installed executable,
// reads as stopped with the exit code ERROR_PROCESS_ABORTED.
//
// One copy of a service runs under a machine root: the process that hosts it holds its instance
// lock, taken before the process touches anything of the service's, and the kernel lets it go when
// that process ends, however it ends. A copy started while another holds the lock (by hand, from
// another executable, or by StartService) is refused.
//
// Inside a service process, RunServiceDispatcher hosts the service: calls to ControlService and
// QueryServiceStatus for the hosted service are answered in-process, so a service can stop itself
// from one of its threads whether this manager started it or it was started by hand or by systemd.
//
// Every function returns 0 or a system error code of the kind the services' callers expect
// (ERROR_SERVICE_EXISTS, ERROR_SERVICE_DOES_NOT_EXIST, ...). Nothing throws.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvkest::platform {

// Service types, start types, states, controls and what a service accepts.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// Result codes.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr std::uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr std::uint32_t ERROR_FILE_CORRUPT = 1392;  // a damaged entry or status file

// A service's status, with the id of its process (0 when none).
struct ServiceStatus {
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t current_state = SERVICE_STOPPED;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  pid_t process_id = 0;
};

// An installed service.
struct ServiceConfig {
  std::string name;          // letters, digits, '_', '-', '.', not starting with '.'; at most 256
  std::string display_name;  // one line
  std::string executable;    // absolute path
  std::vector<std::string> dependencies;
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_AUTO_START;  // recorded; services are started by callers
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
};

// Makes sure the manager's folders exist and may be used: 0, or ERROR_ACCESS_DENIED (with `error`
// telling why) when the service database or the run folder is refused or cannot be made.
std::uint32_t ConnectServiceManager(std::string* error = nullptr);

// Installs a service: 0, ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (a
// relative executable or a text with a line break), ERROR_ACCESS_DENIED.
std::uint32_t CreateService(const ServiceConfig& config);

// Reads an installed service: 0, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_FILE_CORRUPT,
// ERROR_INVALID_NAME. The hosted service of this process (see RunServiceDispatcher) counts as
// installed.
std::uint32_t OpenService(const std::string& name, ServiceConfig* config = nullptr);

// Removes a service's entry (and its status once it is stopped): 0 or ERROR_SERVICE_DOES_NOT_EXIST.
// A service that still runs keeps running.
std::uint32_t DeleteService(const std::string& name);

// The current status: 0, ERROR_SERVICE_DOES_NOT_EXIST, or ERROR_FILE_CORRUPT for a damaged status
// file. A service never started reads as stopped.
std::uint32_t QueryServiceStatus(const std::string& name, ServiceStatus* status);

// Starts a stopped service and returns once its process exists (reported start-pending with a wait
// hint of 2000 ms; the service reports further itself): 0, ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_SERVICE_ALREADY_RUNNING, or the reason the executable could not be run
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ERROR_SERVICE_REQUEST_TIMEOUT),
// which also becomes the stopped service's exit code. While another process holds the service's
// instance lock nothing is launched and nothing written: the recorded copy, once it has reported
// stopped or its process is ending, is waited for (a bounded time) to let go, as when a start
// follows a stop; any other copy makes the start fail with ERROR_SERVICE_ALREADY_RUNNING.
std::uint32_t StartService(const std::string& name);

// Sends a control: 0 when delivered (interrogate delivers nothing), ERROR_SERVICE_NOT_ACTIVE,
// ERROR_INVALID_SERVICE_CONTROL (not accepted), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (start, stop,
// pause or continue pending), ERROR_INVALID_PARAMETER (unknown control), or an error of
// QueryServiceStatus. `status` receives the status read before the control.
std::uint32_t ControlService(const std::string& name, std::uint32_t control,
                             ServiceStatus* status = nullptr);

// Hosts the service `name` in this process until it reports SERVICE_STOPPED: runs `service_main`
// on a thread of its own, turns the control signals above into calls of `control_handler` on the
// calling thread (one at a time, only those the reported status accepts; a stop or shutdown that
// arrives while the service is start-pending is delivered once it has started), then joins the
// thread. Works whether this manager started the process or it was run directly. Claims the
// service first (ClaimServiceInstance). Returns 0, ERROR_SERVICE_ALREADY_RUNNING when this process
// already hosts a service or another process holds the service's instance lock, or another error
// of ClaimServiceInstance.
std::uint32_t RunServiceDispatcher(const std::string& name, std::function<void()> service_main,
                                   std::function<void(std::uint32_t control)> control_handler);

// Takes the instance lock of the service `name` for this process, without waiting, and keeps it
// until the process ends or claims another service or machine root (children do not inherit it).
// 0 when this process holds it, also when it already did; ERROR_SERVICE_ALREADY_RUNNING when
// another process holds it or this process hosts another service; ERROR_INVALID_NAME;
// ERROR_ACCESS_DENIED when the run folder or the lock file cannot be used (errno tells why). A
// program that runs a service calls it before it touches anything of the service's.
std::uint32_t ClaimServiceInstance(const std::string& name);

// Reports the hosted service's status (the process id is filled in): stores it for in-process
// queries and writes the status file. False when `name` is not the hosted service.
bool ReportServiceStatus(const std::string& name, const ServiceStatus& status);

}  // namespace corvkest::platform
