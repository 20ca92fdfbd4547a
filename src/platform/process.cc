/*
 * Reads process facts from /proc and launches detached programs. The lookups list numeric /proc
 * entries, resolve each exe link and compare its last component, reading /proc/<pid>/status for
 * identities. LaunchDetached forks a middle process that forks the program and exits at once; the
 * program reports its pid and any failure as fixed-size records over a close-on-exec pipe, so end
 * of file on that pipe means exec succeeded. An optional second pipe holds the program before exec
 * until the caller's before_exec hook has answered.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/file_util.h"

namespace corvkest::platform {
namespace {

using internal::UniqueFd;

std::string ReadLink(const std::string& path) {
  // readlink writes at most the buffer and does not say when it cut the target, so a result that
  // fills the buffer is retried with twice the room: 256, 512, 1024 bytes and so on.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded; other bytes must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Records passed from the launched process to the caller.
struct LaunchRecord {
  // Eight-byte records stay far below PIPE_BUF, so each write reaches the pipe whole and the
  // reader never sees half a record.
  std::int32_t tag;
  std::int32_t value;
};
constexpr std::int32_t kRecordPid = 1;
constexpr std::int32_t kRecordError = 2;

void WriteRecord(int fd, std::int32_t tag, std::int32_t value) {
  const LaunchRecord record{tag, value};
  // Only EINTR is retried; any other write failure drops the record.
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Reads one record; false at end of file or after `timeout_ms` without data.
bool ReadRecord(int fd, LaunchRecord* record, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  // timeout_ms bounds only the wait for data to arrive, not the read itself.
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    *timed_out = true;
    return false;
  }
  ssize_t n;
  do {
    n = ::read(fd, record, sizeof *record);
  } while (n < 0 && errno == EINTR);
  // End of file or a short read both give false without setting timed_out.
  return n == static_cast<ssize_t>(sizeof *record);
}

// The launched process, between the second fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const LaunchOptions& options, char* const* argv, char* const* envp,
                           const gid_t* groups, std::size_t group_count, int info_fd, int go_fd) {
  // setsid puts the program in a new session without a controlling terminal. The pid record goes
  // out first so the caller learns the id even if a later step fails.
  setsid();
  WriteRecord(info_fd, kRecordPid, static_cast<std::int32_t>(getpid()));
  // go_fd is -1 when no before_exec hook was given. A read of 0 bytes means the caller closed its
  // end to cancel, so the process ends with 127 without running anything or writing an error
  // record.
  if (go_fd >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = ::read(go_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  // The mask and handlers inherited from the caller are cleared so the program starts with default
  // signal handling.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &dfl, nullptr);

  int fail = 0;
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) fail = errno;
  // dup2 copies do not carry close-on-exec, so 0, 1 and 2 stay on /dev/null after exec while
  // null_fd itself closes.
  for (int fd = 0; fail == 0 && fd < 3; ++fd) {
    if (dup2(null_fd, fd) < 0) fail = errno;
  }
  if (fail == 0 && !options.working_folder.empty() && chdir(options.working_folder.c_str()) != 0) {
    fail = errno;
  }
  if (fail == 0 && options.identity) {
    const ProcessIdentity& id = *options.identity;
    // Identity is switched when we are root or when the wanted ids differ; a non-root caller
    // asking for its own ids skips setgroups, which needs privilege. Groups and group go before
    // the user, because after setuid away from root they could no longer be changed.
    if (geteuid() == 0 || id.uid != geteuid() || id.gid != getegid()) {
      if (setgroups(group_count, groups) != 0 || setgid(id.gid) != 0 || setuid(id.uid) != 0) {
        fail = errno;
      }
    }
  }
  if (fail == 0) {
    // The flag form only marks descriptors 3 and up close-on-exec, so info_fd stays open for the
    // error record below if exec fails and vanishes if it succeeds.
    close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of ours leaks into it
    if (options.program_fd >= 0) {
      // A script's interpreter reopens its file through /dev/fd, so that descriptor alone
      // must survive the exec.
      fcntl(options.program_fd, F_SETFD, 0);
      fexecve(options.program_fd, argv, envp);
    } else {
      execve(options.path.c_str(), argv, envp);
    }
    fail = errno;
  }
  // Reached after any failed step, with fail holding that step's errno.
  WriteRecord(info_fd, kRecordError, fail);
  _exit(127);
}

}  // namespace

std::string CurrentExecutablePath() {
  return ProcessExecutablePath(getpid());
}

bool ListProcessIds(std::vector<pid_t>* out) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  out->clear();
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Only names starting with 1-9 can be pids, which skips "self" and the other non-process
    // entries; the end check rejects names such as "12abc".
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end == '\0' && pid > 0) out->push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  // readdir order is unspecified; sorting gives the lowest-pid-first order the name lookups rely
  // on.
  std::sort(out->begin(), out->end());
  return true;
}

std::string ProcessExecutablePath(pid_t pid) {
  std::string path = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to the link of a removed file; stripping it lets the program
  // keep its name. A target that is exactly " (deleted)" is left as is.
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string ProcessExecutableName(pid_t pid) {
  const std::string path = ProcessExecutablePath(pid);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsProcessRunning(std::string_view name) {
  std::vector<pid_t> pids;
  if (name.empty() || !ListProcessIds(&pids)) return false;
  for (pid_t pid : pids) {
    if (ProcessExecutableName(pid) == name) return true;
  }
  return false;
}

bool ReadProcessIdentity(pid_t pid, ProcessIdentity* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcessIdentity id;
  bool have_uid = false, have_gid = false, have_groups = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    unsigned long real = 0, effective = 0;
    // Uid: and Gid: lines hold real, effective, saved and filesystem ids; the second number, the
    // effective one, is kept.
    if (key == "Uid:") {
      have_uid = static_cast<bool>(fields >> real >> effective);
      id.uid = static_cast<uid_t>(effective);
    } else if (key == "Gid:") {
      have_gid = static_cast<bool>(fields >> real >> effective);
      id.gid = static_cast<gid_t>(effective);
    } else if (key == "Groups:") {
      // An empty Groups: line still counts as present and gives no supplementary groups.
      have_groups = true;
      unsigned long group;
      while (fields >> group)
        id.groups.push_back(static_cast<gid_t>(group));
    }
  }
  // out is written only when all three lines were parsed, so a failure leaves it unchanged.
  if (!have_uid || !have_gid || !have_groups) return false;
  *out = std::move(id);
  return true;
}

bool FindProcessIdentity(std::string_view name, ProcessIdentity* out) {
  std::vector<pid_t> pids;
  if (name.empty() || !ListProcessIds(&pids)) return false;
  for (pid_t pid : pids) {
    // A process whose identity cannot be read is passed over and the search goes on with the next
    // pid.
    if (EqualsIgnoreAsciiCase(ProcessExecutableName(pid), name) && ReadProcessIdentity(pid, out)) {
      return true;
    }
  }
  return false;
}

int LaunchDetached(const LaunchOptions& options, pid_t* pid_out) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<char*> argv;
  // argv and envp are null-terminated arrays pointing into the strings of `options`; after fork
  // each process reads its own copy of this memory.
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const std::string& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (options.identity) groups = options.identity->groups;

  int info[2], go[2] = {-1, -1};
  if (pipe2(info, O_CLOEXEC) != 0) return errno;
  UniqueFd info_read(info[0]), info_write(info[1]);
  // Without before_exec the go pipe is never made and both of its ends stay -1.
  if (options.before_exec && pipe2(go, O_CLOEXEC) != 0) return errno;
  UniqueFd go_read(go[0]), go_write(go[1]);

  const pid_t middle = fork();
  if (middle < 0) return errno;
  // The middle process forks the program and exits at once, so the program is no child of the
  // caller and the caller has only the middle to reap.
  if (middle == 0) {
    const pid_t child = fork();
    if (child < 0) {
      // If the second fork fails, this error is the only record the caller will read.
      WriteRecord(info_write.get(), kRecordError, errno);
      _exit(0);
    }
    if (child == 0) {
      // The program drops the go write end and the info read end, so its read on go_fd sees end of
      // file once the caller closes go_write.
      if (go_write.valid()) ::close(go_write.get());
      ::close(info_read.get());
      RunChild(options, argv.data(), envp.data(), groups.data(), groups.size(), info_write.get(),
               go_read.get());
    }
    _exit(0);
  }
  // The caller's write end is closed so end of file on info_read can arrive once the middle has
  // exited and the program has executed; the go read end is closed because only the program reads
  // it.
  info_write.Reset();
  go_read.Reset();
  int status = 0;
  // Reaps the middle, which exits right after its fork, so it leaves no zombie.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  constexpr int kTimeoutMs = 30000;
  LaunchRecord record{};
  bool timed_out = false;
  if (!ReadRecord(info_read.get(), &record, kTimeoutMs, &timed_out)) {
    return timed_out ? ETIMEDOUT : ECHILD;
  }
  // The first record is the pid, or an error from the second fork.
  if (record.tag == kRecordError) return record.value;
  const pid_t child = static_cast<pid_t>(record.value);
  if (pid_out) *pid_out = child;
  if (go_write.valid()) {
    if (!options.before_exec(child)) return ECANCELED;  // closing the pipe ends the child
    const char byte = 1;
    if (::write(go_write.get(), &byte, 1) != 1) return errno;
    go_write.Reset();
  }
  // A second record can only come from a failed step in RunChild; anything but an error with a
  // nonzero value is reported as EIO.
  if (ReadRecord(info_read.get(), &record, kTimeoutMs, &timed_out)) {
    return record.tag == kRecordError && record.value != 0 ? record.value : EIO;
  }
  return 0;  // end of file: exec succeeded (or still pending after the time-out)
}

}  // namespace corvkest::platform
