#pragma once

// Processes: finding running programs by executable name, the identity (user, group, groups) of a
// running program, and launching a program detached from the caller.
//
// A process's executable name is the last component of the link /proc/<pid>/exe (not the kernel's
// "comm", which is cut at 15 characters); a program whose file was replaced or deleted while it
// runs keeps its name. Processes whose executable cannot be read (kernel threads, other users'
// processes when we are not root) have no name and match nothing. Every process is examined, in pid
// order.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvkest::platform {

// Executables carry no suffix on this system: a service's executable is named after the service
// alone. Code that builds an executable name from a service name appends this constant.
inline constexpr char kExecutableSuffix[] = "";

// The full path of the running program, or the empty text when it cannot be read.
std::string CurrentExecutablePath();

// The ids of all processes, ascending. False when /proc cannot be listed.
bool ListProcessIds(std::vector<pid_t>* out);

// The executable name of a process, or the empty text when unknown.
std::string ProcessExecutableName(pid_t pid);

// The full executable path of a process (without the " (deleted)" mark), or the empty text.
std::string ProcessExecutablePath(pid_t pid);

// True when some process's executable name equals `name` exactly, byte for byte (letter case
// counts). False for an empty name.
bool IsProcessRunning(std::string_view name);

// Who a process runs as: effective user and group, and its supplementary groups.
struct ProcessIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The identity of a process, read from /proc/<pid>/status. False when it cannot be read.
bool ReadProcessIdentity(pid_t pid, ProcessIdentity* out);

// The identity of the first process (lowest pid) whose executable name equals `name` without regard
// to ASCII letter case and whose identity can be read. False when there is none.
bool FindProcessIdentity(std::string_view name, ProcessIdentity* out);

struct LaunchOptions {
  std::string path;  // the program, an absolute path
  // When set, the program is executed from this open descriptor of it rather than by `path`
  // (which then only names it as argv[0]): what runs is the file that was opened and checked,
  // and the new identity needs no access to the folders on its path. The caller keeps and
  // closes the descriptor.
  int program_fd = -1;
  std::vector<std::string> args;            // its arguments after argv[0] (which is `path`)
  std::vector<std::string> environment;     // "NAME=value" entries; empty: no variables at all
  std::string working_folder;               // empty: the caller's current folder
  std::optional<ProcessIdentity> identity;  // run as this identity (needs root); none: as we are
  // Called in the caller with the new process's id once it exists and before the program is
  // executed; returning false cancels the launch (the process ends without running the program).
  std::function<bool(pid_t)> before_exec;
};

// Starts a program detached from the caller: double fork, a new session, standard input and outputs
// on /dev/null, signal mask and handlers reset, no descriptors of the caller inherited. The program
// is never a child of the caller, so it leaves no zombie behind. Returns 0 when the program was
// executed (its id in `pid`), otherwise the errno value of the step that failed (fork, changing
// folder or identity, exec), which is reported back through a close-on-exec pipe; ECANCELED when
// `before_exec` refused. Safe to call from several threads.
int LaunchDetached(const LaunchOptions& options, pid_t* pid = nullptr);

}  // namespace corvkest::platform
