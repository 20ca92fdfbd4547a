#pragma once

// Runs a built program as a person would from a shell: its arguments, an environment, and what
// it prints on standard output and standard error with its exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace corvkest::testing {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when it did not exit by itself in time
  std::string out;
  std::string err;
};

// A started program whose standard output and error go to pipes.
class Program {
 public:
  // env: "NAME=value" entries added to (or replacing) the test's environment.
  explicit Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& mine : env) {
        replaced =
            replaced || mine.substr(0, mine.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
      }
      if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : environment)
      envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Reads what it prints until standard output holds `text` or the limit passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(&ProgramResult::out, text, limit);
  }
  // The same for standard error.
  bool WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(&ProgramResult::err, text, limit);
  }

  // Reads until it ends (killing it once the limit has passed) and gives its result.
  ProgramResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        Signal(SIGKILL);
        break;
      }
      if (!ReadSome(left)) break;
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    return result_;
  }

 private:
  bool WaitFor(std::string ProgramResult::*stream, const std::string& text,
               std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((result_.*stream).find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return false;
    }
    return true;
  }
  // Waits up to `limit` for output and appends it; false once both pipes are closed.
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
    int* ends[2] = {&out_, &err_};
    std::string* texts[2] = {&result_.out, &result_.err};
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(*ends[i], buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(*ends[i]);
        *ends[i] = -1;
      }
    }
    return out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  ProgramResult result_;
};

// Runs the program to its end (bounded) and gives what it printed and its exit status.
inline ProgramResult RunProgram(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Program program(args, env);
  return program.Finish(limit);
}

}  // namespace corvkest::testing
