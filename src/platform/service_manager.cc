/*
 * A service manager kept in files. Each installed service is a key=value record named after it in
 * the database folder. The run folder holds its status record (name.status), a start lock
 * (name.lock) and an instance lock (name.instance). StartService launches the installed executable
 * as a detached process after recording it as start pending, and ControlService reaches a service
 * in another process by signalling the recorded pid. The hosting process runs
 * RunServiceDispatcher: signals become bytes in a pipe, the loop hands them to the control
 * handler, and ReportServiceStatus updates the shared Hosted state and the status file and wakes
 * the loop. Only one process can hold a service's instance lock, which ClaimServiceInstance takes
 * for the rest of the process's life.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/file_util.h"
#include "platform/folders.h"
#include "platform/process.h"

// Read by StartService, which copies this process's environment into the launched service.
extern char** environ;

namespace corvkest::platform {
namespace {

using internal::UniqueFd;

// The size limit handed to ReadWholeFile for every config and status record.
constexpr std::size_t kMaxRecord = 64 * 1024;
// The wait hint of the start-pending status that StartService records for a new child.
constexpr std::uint32_t kInitialWaitHintMs = 2000;
// Written by ReportServiceStatus only to wake the dispatcher loop; the loop discards it instead of
// treating it as a control.
constexpr unsigned char kWakeByte = 0xFF;
// How long a start waits for a copy that has stopped, or is ending, to let its lock go.
constexpr std::chrono::seconds kEndingCopyBound{30};
// With the 30 s bound this allows up to 1500 lock attempts before a start gives up.
constexpr std::chrono::milliseconds kEndingCopyPoll{20};

// Names become file names in both folders. Only ASCII letters, digits, '_', '-' and '.' are
// allowed, 1 to 256 of them, with no leading dot, so "..", hidden files and any slash are refused:
// "CorvKestMiddleware" passes, "../x" fails on its first character.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A CR or LF in a value would split it into extra lines of its record.
bool OneLine(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

// "key=value" lines.
std::map<std::string, std::string> ParseRecord(const std::string& text, bool* ok) {
  // Each line splits at its first '=', so "a=b=c" gives a -> "b=c". Empty lines are skipped. A
  // line with no '=' or a leading '=' clears *ok but parsing goes on, and a later duplicate key
  // overwrites an earlier one.
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  *ok = true;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) *ok = false;
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Accepts only 1 to 10 decimal digits, no sign or spaces. It sums in 64 bits, so "4294967296"
// fails the range check instead of wrapping. `out` is untouched on failure.
bool ParseNumber(const std::map<std::string, std::string>& fields, const char* key,
                 std::uint32_t* out) {
  const auto it = fields.find(key);
  if (it == fields.end() || it->second.empty() || it->second.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// One line per field, under the keys that ParseStatus demands.
std::string FormatStatus(const ServiceStatus& s) {
  std::ostringstream out;
  out << "state=" << s.current_state << "\npid=" << s.process_id << "\ntype=" << s.service_type
      << "\ncontrols=" << s.controls_accepted << "\nwin32_exit_code=" << s.win32_exit_code
      << "\nservice_exit_code=" << s.service_specific_exit_code << "\ncheck_point=" << s.check_point
      << "\nwait_hint=" << s.wait_hint << "\n";
  return out.str();
}

// All eight fields are required. On failure `s` may already be partly written, which is why
// ReadStatusFile parses into a local.
bool ParseStatus(const std::string& text, ServiceStatus* s) {
  bool ok = false;
  const auto fields = ParseRecord(text, &ok);
  std::uint32_t pid = 0;
  ok = ok && ParseNumber(fields, "state", &s->current_state) && ParseNumber(fields, "pid", &pid) &&
       ParseNumber(fields, "type", &s->service_type) &&
       ParseNumber(fields, "controls", &s->controls_accepted) &&
       ParseNumber(fields, "win32_exit_code", &s->win32_exit_code) &&
       ParseNumber(fields, "service_exit_code", &s->service_specific_exit_code) &&
       ParseNumber(fields, "check_point", &s->check_point) &&
       ParseNumber(fields, "wait_hint", &s->wait_hint);
  // The pid must fit a pid_t, and the state must lie in the STOPPED..PAUSED range.
  ok = ok && pid <= static_cast<std::uint32_t>(INT_MAX) && s->current_state >= SERVICE_STOPPED &&
       s->current_state <= SERVICE_PAUSED;
  s->process_id = static_cast<pid_t>(pid);
  return ok;
}

// The name is not stored, since it is the file name. Dependencies are joined with commas, which is
// why CreateService refuses a comma inside one.
std::string FormatConfig(const ServiceConfig& c) {
  std::ostringstream out;
  out << "display_name=" << c.display_name << "\nexecutable=" << c.executable
      << "\ntype=" << c.service_type << "\nstart_type=" << c.start_type
      << "\nerror_control=" << c.error_control << "\ndependencies=";
  for (std::size_t i = 0; i < c.dependencies.size(); ++i)
    out << (i ? "," : "") << c.dependencies[i];
  out << "\n";
  return out.str();
}

// Executable is not among the keys checked first; a missing one reads as empty and fails the final
// absolute-path test. Empty pieces of the dependency list are dropped, so "dependencies=" yields
// none.
bool ParseConfig(const std::string& text, ServiceConfig* c) {
  bool ok = false;
  auto fields = ParseRecord(text, &ok);
  ok = ok && ParseNumber(fields, "type", &c->service_type) &&
       ParseNumber(fields, "start_type", &c->start_type) &&
       ParseNumber(fields, "error_control", &c->error_control) && fields.count("display_name") &&
       fields.count("dependencies");
  if (!ok) return false;
  c->display_name = fields["display_name"];
  c->executable = fields["executable"];
  c->dependencies.clear();
  std::istringstream deps(fields["dependencies"]);
  for (std::string dep; std::getline(deps, dep, ',');) {
    if (!dep.empty()) c->dependencies.push_back(dep);
  }
  return !c->executable.empty() && c->executable[0] == '/';
}

// `run` picks the run folder (status and locks), otherwise the database folder (configs). An empty
// folder name gives an invalid descriptor.
UniqueFd OpenManagerFolder(bool run) {
  const std::string folder = run ? RunFolder() : ServiceDatabaseFolder();
  if (folder.empty()) return UniqueFd();
  return internal::OpenFolder(AT_FDCWD, folder, false);
}

// Whether `pid` is alive: neither gone nor ending (a process that is ending has let its memory and
// with it its executable go). `executable` gets its executable, or stays empty for a process whose
// executable we may not read (another user's, when we are not root), which counts when it exists
// and is not a zombie.
bool ProcessAlive(pid_t pid, std::string* executable) {
  executable->clear();
  if (pid <= 0) return false;
  // Cleared so that a lookup failing without setting errno counts as gone rather than as refused.
  errno = 0;
  *executable = ProcessExecutablePath(pid);
  if (!executable->empty()) return true;
  // Only a permission refusal falls back to /proc/<pid>/stat.
  if (errno != EACCES && errno != EPERM) return false;
  std::string stat;
  UniqueFd proc(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid() || !internal::ReadWholeFile(proc.get(), "stat", 4096, &stat)) return false;
  // The state letter follows ") " after the command name. rfind is used because the name itself
  // may contain ')': for "12 (a) b) S 1" it finds the last one and reads 'S'.
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Whether `pid` is alive and runs `executable` (or one we may not read).
bool ProcessRuns(pid_t pid, const std::string& executable) {
  // An empty path means the executable could not be read, and it is accepted as a match.
  std::string path;
  return ProcessAlive(pid, &path) && (path.empty() || path == executable);
}

// The instance lock file of `name`, opened (made when missing) in the run folder.
UniqueFd OpenInstanceFile(const std::string& name) {
  // O_NOFOLLOW refuses a symbolic link put in place of the lock file.
  UniqueFd run = OpenManagerFolder(true);
  if (!run.valid()) return UniqueFd();
  return UniqueFd(openat(run.get(), (name + ".instance").c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Locks `fd` exclusively without waiting. False with errno EWOULDBLOCK when another open file
// holds the lock.
bool TryLock(int fd) {
  // Retries only on EINTR and leaves flock's errno for the caller.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Same device and inode: a descriptor of an unlinked or replaced file does not count as the
// current file.
bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The status file as written, without the liveness check. 0, ENOENT-as-stopped, or corrupt.
std::uint32_t ReadStatusFile(const std::string& name, ServiceStatus* status) {
  // The liveness check is left to callers: CurrentStatus applies it, and StartService's wait does
  // its own.
  UniqueFd run = OpenManagerFolder(true);
  if (!run.valid()) return ERROR_ACCESS_DENIED;
  std::string text;
  if (!internal::ReadWholeFile(run.get(), name + ".status", kMaxRecord, &text)) {
    // Any read failure other than a missing file reports the record as corrupt.
    if (errno != ENOENT) return ERROR_FILE_CORRUPT;
    *status = ServiceStatus();
    return ERROR_SUCCESS;
  }
  ServiceStatus parsed;
  if (!ParseStatus(text, &parsed)) return ERROR_FILE_CORRUPT;
  *status = parsed;
  return ERROR_SUCCESS;
}

// The write is atomic, so readers such as a concurrent query see a whole record.
bool WriteStatusFile(const std::string& name, const ServiceStatus& status) {
  UniqueFd run = OpenManagerFolder(true);
  return run.valid() &&
         internal::WriteFileAtomically(run.get(), name + ".status", FormatStatus(status));
}

std::uint32_t ReadConfig(const std::string& name, ServiceConfig* config) {
  // Checked before the name is used as a file name.
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  UniqueFd db = OpenManagerFolder(false);
  if (!db.valid()) return ERROR_ACCESS_DENIED;
  std::string text;
  if (!internal::ReadWholeFile(db.get(), name, kMaxRecord, &text)) {
    return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_FILE_CORRUPT;
  }
  ServiceConfig parsed;
  if (!ParseConfig(text, &parsed)) return ERROR_FILE_CORRUPT;
  parsed.name = name;
  *config = std::move(parsed);
  return ERROR_SUCCESS;
}

// The status with a gone process seen as stopped.
std::uint32_t CurrentStatus(const ServiceConfig& config, ServiceStatus* status) {
  const std::uint32_t rc = ReadStatusFile(config.name, status);
  if (rc != ERROR_SUCCESS) return rc;
  // A record that is not stopped but whose pid is gone, or runs another executable (a reused pid),
  // reads as stopped with ERROR_PROCESS_ABORTED, keeping only the type. The file itself is not
  // rewritten.
  if (status->current_state != SERVICE_STOPPED &&
      !ProcessRuns(status->process_id, config.executable)) {
    ServiceStatus stopped;
    stopped.service_type = status->service_type;
    stopped.win32_exit_code = ERROR_PROCESS_ABORTED;
    *status = stopped;
  }
  return ERROR_SUCCESS;
}

// Order matters. Stopped refuses everything, even interrogate; interrogate passes in any other
// state; pending states refuse the rest; then the accepted bit decides. A running service
// accepting only stop that is asked to pause gets ERROR_INVALID_SERVICE_CONTROL.
std::uint32_t CheckControl(const ServiceStatus& status, std::uint32_t control) {
  if (status.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  switch (status.current_state) {
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    default:
      break;
  }
  std::uint32_t needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      needed = SERVICE_ACCEPT_SHUTDOWN;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  return (status.controls_accepted & needed) ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

// Launch errnos outside these cases all read as a request timeout.
std::uint32_t MapLaunchError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
}

// The reverse of OnControlSignal. Interrogate has no signal, but ControlService returns before
// signalling it.
int SignalFor(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SIGTERM;
    case SERVICE_CONTROL_PAUSE:
      return SIGUSR1;
    case SERVICE_CONTROL_CONTINUE:
      return SIGUSR2;
    case SERVICE_CONTROL_SHUTDOWN:
      return SIGPWR;
    default:
      return 0;
  }
}

// ---- The service hosted by this process.

struct Hosted {
  // State of the service dispatched by this process, shared by the dispatcher loop, the service
  // thread, ReportServiceStatus and the public calls on any thread. Every field is read and
  // written under `mutex`.
  std::mutex mutex;
  bool active = false;  // a dispatcher runs
  std::string name;     // kept after the dispatcher returns, with the last status
  ServiceStatus status;
  // The write end of the dispatcher's pipe, owned by RunServiceDispatcher; -1 whenever no
  // dispatcher runs.
  int control_write = -1;
  // The instance lock this process holds, never closed: the kernel lets it go at the end.
  std::string claimed;
  // -1 until the first successful claim. Later claims replace it, closing the old descriptor and
  // so freeing the old lock.
  int claim_fd = -1;
};

Hosted& TheHosted() {
  static Hosted* hosted = new Hosted;  // never destroyed: threads may report late in exit
  return *hosted;
}

// Atomic because the signal handler reads it; -1 outside a running dispatcher.
std::atomic<int> g_signal_fd{-1};

// Only writes one byte and restores errno, work a signal handler may do. The pipe is non-blocking,
// so when it is full the byte is dropped rather than the handler blocking. SIGINT means stop, like
// SIGTERM.
extern "C" void OnControlSignal(int sig) {
  const int saved = errno;
  unsigned char control = 0;
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      control = SERVICE_CONTROL_STOP;
      break;
    case SIGUSR1:
      control = SERVICE_CONTROL_PAUSE;
      break;
    case SIGUSR2:
      control = SERVICE_CONTROL_CONTINUE;
      break;
    case SIGPWR:
      control = SERVICE_CONTROL_SHUTDOWN;
      break;
    default:
      break;
  }
  const int fd = g_signal_fd.load();
  if (control && fd >= 0) {
    const ssize_t n = ::write(fd, &control, 1);
    (void)n;
  }
  errno = saved;
}

// Handlers are installed for these when a dispatcher starts and restored when it returns.
constexpr int kControlSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR};

// True when `name` is (or was) the service of this process; `status` gets its last status.
bool HostedStatus(const std::string& name, ServiceStatus* status) {
  // An empty name means no dispatcher has run in this process. The name outlives the dispatcher,
  // so later lookups still answer from memory with the last status.
  Hosted& h = TheHosted();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.name.empty() || h.name != name) return false;
  *status = h.status;
  return true;
}

// Interrogate needs no handler call, so it is never passed on.
bool AcceptsNow(const ServiceStatus& status, std::uint32_t control) {
  return CheckControl(status, control) == ERROR_SUCCESS && control != SERVICE_CONTROL_INTERROGATE;
}

}  // namespace

// Only checks that both folders can be obtained; nothing is kept open.
std::uint32_t ConnectServiceManager(std::string* error) {
  if (ServiceDatabaseFolder(error).empty() || RunFolder(error).empty()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::uint32_t CreateService(const ServiceConfig& config) {
  if (!ValidName(config.name)) return ERROR_INVALID_NAME;
  // Every field checked here is written as one record line, so none may hold a line break.
  bool lines_ok = OneLine(config.display_name) && OneLine(config.executable);
  for (const std::string& dep : config.dependencies) {
    lines_ok = lines_ok && OneLine(dep) && dep.find(',') == std::string::npos;
  }
  if (!lines_ok || config.executable.empty() || config.executable[0] != '/') {
    return ERROR_INVALID_PARAMETER;
  }
  UniqueFd db = OpenManagerFolder(false);
  if (!db.valid()) return ERROR_ACCESS_DENIED;
  ServiceConfig stored = config;
  // Resolves symbolic links and relative parts before storing the path. When that fails, the given
  // path is stored as is.
  if (char* real = realpath(config.executable.c_str(), nullptr)) {
    stored.executable = real;
    std::free(real);
  }
  if (!internal::WriteFileAtomically(db.get(), config.name, FormatConfig(stored), 0600, true)) {
    // An existing record gives EEXIST, reported as ERROR_SERVICE_EXISTS, so it is not overwritten.
    return errno == EEXIST ? ERROR_SERVICE_EXISTS : ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

std::uint32_t OpenService(const std::string& name, ServiceConfig* config) {
  ServiceStatus ignored;
  // The hosted service is answered from memory with this process's executable, even when it has no
  // installed record.
  if (HostedStatus(name, &ignored)) {
    if (config) {
      *config = ServiceConfig();
      config->name = name;
      config->executable = CurrentExecutablePath();
    }
    return ERROR_SUCCESS;
  }
  ServiceConfig read;
  const std::uint32_t rc = ReadConfig(name, &read);
  if (rc == ERROR_SUCCESS && config) *config = std::move(read);
  return rc;
}

std::uint32_t DeleteService(const std::string& name) {
  ServiceConfig config;
  const std::uint32_t rc = ReadConfig(name, &config);
  // A corrupt or unreadable record is still deleted, but then `stopped` is false and the run files
  // stay.
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || rc == ERROR_INVALID_NAME) return rc;
  ServiceStatus status;
  const bool stopped = rc == ERROR_SUCCESS && CurrentStatus(config, &status) == ERROR_SUCCESS &&
                       status.current_state == SERVICE_STOPPED;
  UniqueFd db = OpenManagerFolder(false);
  if (!db.valid()) return ERROR_ACCESS_DENIED;
  if (unlinkat(db.get(), name.c_str(), 0) != 0) {
    return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_ACCESS_DENIED;
  }
  // Status and start lock are removed only for a stopped service; the instance file is always
  // kept.
  if (stopped) {
    UniqueFd run = OpenManagerFolder(true);
    if (run.valid()) {
      unlinkat(run.get(), (name + ".status").c_str(), 0);
      unlinkat(run.get(), (name + ".lock").c_str(), 0);
    }
  }
  return ERROR_SUCCESS;
}

std::uint32_t QueryServiceStatus(const std::string& name, ServiceStatus* status) {
  if (HostedStatus(name, status)) return ERROR_SUCCESS;
  ServiceConfig config;
  const std::uint32_t rc = ReadConfig(name, &config);
  if (rc != ERROR_SUCCESS) return rc;
  return CurrentStatus(config, status);
}

std::uint32_t StartService(const std::string& name) {
  ServiceStatus status;
  // This process already hosts it.
  if (HostedStatus(name, &status)) return ERROR_SERVICE_ALREADY_RUNNING;
  ServiceConfig config;
  std::uint32_t rc = ReadConfig(name, &config);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueFd run = OpenManagerFolder(true);
  if (!run.valid()) return ERROR_ACCESS_DENIED;
  // One start at a time per service, across processes; the lock goes with the descriptor.
  UniqueFd lock(
      openat(run.get(), (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return ERROR_ACCESS_DENIED;
  // Blocks until a concurrent start of the same service, in any process, has finished.
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_ACCESS_DENIED;
  }
  // A damaged status file names no process we could trust: start afresh over it.
  if (CurrentStatus(config, &status) == ERROR_SUCCESS && status.current_state != SERVICE_STOPPED) {
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  // The status counts only the installed executable; the instance lock counts every copy. The
  // recorded copy that has reported stopped, or whose process is ending (killed, crashed), lets
  // the lock go soon: wait for it, as a start right after a stop must. Any other copy runs.
  {
    UniqueFd instance = OpenInstanceFile(name);
    if (!instance.valid()) return ERROR_ACCESS_DENIED;
    const auto deadline = std::chrono::steady_clock::now() + kEndingCopyBound;
    while (!TryLock(instance.get())) {
      if (errno != EWOULDBLOCK) return ERROR_ACCESS_DENIED;
      ServiceStatus recorded;
      std::string ignored;
      // Waiting goes on only while the record says stopped or names a process that is no longer
      // alive. An unreadable record counts as a running copy.
      const bool ending = ReadStatusFile(name, &recorded) == ERROR_SUCCESS &&
                          (recorded.current_state == SERVICE_STOPPED ||
                           !ProcessAlive(recorded.process_id, &ignored));
      if (!ending || std::chrono::steady_clock::now() >= deadline) {
        return ERROR_SERVICE_ALREADY_RUNNING;
      }
      std::this_thread::sleep_for(kEndingCopyPoll);
    }
  }  // unlocked again: the new process takes the lock itself

  LaunchOptions options;
  options.path = config.executable;
  options.working_folder = "/";
  // The child gets this environment without any earlier CORVKEST_ROOT entry (14 is the length of
  // that prefix) plus exactly one set to this machine root, and runs in "/".
  const std::string root_entry = "CORVKEST_ROOT=" + MachineRoot();
  for (char** env = environ; env && *env; ++env) {
    if (std::string_view(*env).substr(0, 14) != "CORVKEST_ROOT=") {
      options.environment.emplace_back(*env);
    }
  }
  options.environment.push_back(root_entry);
  // Records the child's pid as start pending, so a query or a second start sees it at once. A
  // launch error of ECANCELED is reported as access denied.
  options.before_exec = [&](pid_t pid) {
    ServiceStatus pending;
    pending.current_state = SERVICE_START_PENDING;
    pending.wait_hint = kInitialWaitHintMs;
    pending.process_id = pid;
    return WriteStatusFile(name, pending);
  };
  const int err = LaunchDetached(options);
  if (err == 0) return ERROR_SUCCESS;
  rc = err == ECANCELED ? ERROR_ACCESS_DENIED : MapLaunchError(err);
  // A failed launch leaves a stopped record carrying the error, so a later query shows why.
  ServiceStatus failed;
  failed.win32_exit_code = rc;
  WriteStatusFile(name, failed);
  return rc;
}

std::uint32_t ControlService(const std::string& name, std::uint32_t control,
                             ServiceStatus* status_out) {
  // Only controls from stop to shutdown are accepted; interrogate falls in that range.
  if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_SHUTDOWN) {
    return ERROR_INVALID_PARAMETER;
  }
  ServiceStatus status;
  {
    Hosted& h = TheHosted();
    std::lock_guard<std::mutex> lock(h.mutex);
    // The hosted service is controlled through its pipe, not a signal. The mutex is held during
    // the write, so the descriptor cannot be cleared meanwhile.
    if (!h.name.empty() && h.name == name) {
      if (status_out) *status_out = h.status;
      const std::uint32_t rc = CheckControl(h.status, control);
      if (rc != ERROR_SUCCESS || control == SERVICE_CONTROL_INTERROGATE) return rc;
      // The name outlives the dispatcher, so a stopped host lands here.
      if (!h.active || h.control_write < 0) return ERROR_SERVICE_NOT_ACTIVE;
      const unsigned char byte = static_cast<unsigned char>(control);
      // The pipe is non-blocking, so a full pipe fails the write and reads as a timeout.
      return ::write(h.control_write, &byte, 1) == 1 ? ERROR_SUCCESS
                                                     : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  std::uint32_t rc = QueryServiceStatus(name, &status);
  if (rc != ERROR_SUCCESS) return rc;
  if (status_out) *status_out = status;
  rc = CheckControl(status, control);
  if (rc != ERROR_SUCCESS || control == SERVICE_CONTROL_INTERROGATE) return rc;
  // QueryServiceStatus has already checked that this pid still runs the installed executable.
  if (kill(status.process_id, SignalFor(control)) != 0) {
    return errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

std::uint32_t RunServiceDispatcher(const std::string& name, std::function<void()> service_main,
                                   std::function<void(std::uint32_t control)> control_handler) {
  Hosted& h = TheHosted();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // A quick refusal before claiming. It is repeated under the lock below, because another thread
    // may start a dispatcher in between.
    if (h.active) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  const std::uint32_t claimed = ClaimServiceInstance(name);
  if (claimed != ERROR_SUCCESS) return claimed;
  int fds[2];
  // Close-on-exec keeps launched children from inheriting the pipe, and non-blocking keeps the
  // signal handler and ReportServiceStatus from blocking on a full pipe.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  UniqueFd control_read(fds[0]), control_write(fds[1]);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.active) return ERROR_SERVICE_ALREADY_RUNNING;
    h.active = true;
    h.name = name;
    h.status = ServiceStatus();
    h.status.current_state = SERVICE_START_PENDING;
    h.status.process_id = getpid();
    h.control_write = control_write.get();
  }
  // Set before the handlers are installed, so the first signal already finds the pipe.
  g_signal_fd.store(control_write.get());
  struct sigaction action {
  }, previous[std::size(kControlSignals)];
  action.sa_handler = OnControlSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kControlSignals); ++i) {
    sigaction(kControlSignals[i], &action, &previous[i]);
  }

  // Captures by reference; the thread is joined before the function returns.
  std::thread main_thread([&service_main, &name] {
    try {
      service_main();
    } catch (...) {  // CServiceBase catches its handlers' failures; this keeps the thread safe
    }
    // A service that returns without having started or stopped can report nothing more.
    ServiceStatus last;
    // Without this report the loop would wait forever for a status that never comes.
    if (HostedStatus(name, &last) && last.current_state == SERVICE_START_PENDING) {
      ServiceStatus stopped;
      stopped.win32_exit_code = ERROR_SERVICE_REQUEST_TIMEOUT;
      ReportServiceStatus(name, stopped);
    }
  });

  // Holds one stop or shutdown that arrived during the start; a later one replaces an earlier one.
  std::uint32_t deferred = 0;  // a stop or shutdown that came during the start
  for (;;) {
    ServiceStatus now;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      now = h.status;
    }
    if (now.current_state == SERVICE_STOPPED) break;
    // Delivered once the start has ended. `continue` re-reads the status instead of polling, and a
    // stopped status breaks first.
    if (deferred && now.current_state != SERVICE_START_PENDING) {
      const std::uint32_t control = std::exchange(deferred, 0);
      if (AcceptsNow(now, control)) control_handler(control);
      continue;
    }
    pollfd p{control_read.get(), POLLIN, 0};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(&p, 1, -1) < 0) continue;
    unsigned char byte = 0;
    if (::read(control_read.get(), &byte, 1) != 1 || byte == kWakeByte) continue;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      now = h.status;
    }
    // Other controls during a start fail AcceptsNow, because the state is pending, and are
    // dropped.
    if ((byte == SERVICE_CONTROL_STOP || byte == SERVICE_CONTROL_SHUTDOWN) &&
        now.current_state == SERVICE_START_PENDING) {
      deferred = byte;
    } else if (AcceptsNow(now, byte)) {
      control_handler(byte);
    }
  }
  // The service thread must end before the handlers and shared state are reset.
  main_thread.join();

  // Handlers are restored before the descriptor is cleared. The lock below is released before the
  // pipe's descriptors close, so h.control_write is already -1 when they do.
  for (std::size_t i = 0; i < std::size(kControlSignals); ++i) {
    sigaction(kControlSignals[i], &previous[i], nullptr);
  }
  g_signal_fd.store(-1);
  std::lock_guard<std::mutex> lock(h.mutex);
  h.active = false;
  h.control_write = -1;
  return ERROR_SUCCESS;
}

std::uint32_t ClaimServiceInstance(const std::string& name) {
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  UniqueFd file = OpenInstanceFile(name);
  if (!file.valid()) return ERROR_ACCESS_DENIED;
  Hosted& h = TheHosted();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A process hosting one service cannot claim another.
  if (h.active && h.name != name) return ERROR_SERVICE_ALREADY_RUNNING;
  // flock locks belong to an open file, so locking this second opening would conflict with this
  // process's own lock; an existing claim on the same file is therefore accepted first. SameFile
  // catches an instance file that was replaced, for example under another machine root.
  if (h.claim_fd >= 0 && h.claimed == name && SameFile(h.claim_fd, file.get())) {
    return ERROR_SUCCESS;
  }
  if (!TryLock(file.get())) {
    return errno == EWOULDBLOCK ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_ACCESS_DENIED;
  }
  // A lock of an earlier service or machine root of this process is not needed any more.
  if (h.claim_fd >= 0) close(h.claim_fd);
  // Kept open, and so locked, for the rest of the process's life.
  h.claim_fd = file.Release();
  h.claimed = name;
  return ERROR_SUCCESS;
}

bool ReportServiceStatus(const std::string& name, const ServiceStatus& status) {
  Hosted& h = TheHosted();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Only the active hosted service of this name can report; otherwise false and nothing changes.
  if (!h.active || h.name != name) return false;
  h.status = status;
  // The pid is always this process's, whatever the caller passed.
  h.status.process_id = getpid();
  // A failed file write is ignored: the in-memory status is still updated and the call returns
  // true.
  WriteStatusFile(name, h.status);
  const unsigned char wake = kWakeByte;
  const ssize_t n = ::write(h.control_write, &wake, 1);
  (void)n;
  return true;
}

}  // namespace corvkest::platform
