/*
 * Starts a program in a forked child with CORVKEST_ROOT set and its stdout and stderr redirected
 * to files. A test can then poll for the child's exit, signal it, or leave the destructor to kill
 * and reap it if it is still running. Wait caches the first exit status it reaps, so later calls,
 * including the destructor's, return it without calling waitpid again.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvkest::proxy::testing {

// A program run with CORVKEST_ROOT set, its output going to two files.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& root, const std::string& stdoutPath,
               const std::string& stderrPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("CORVKEST_ROOT", root.c_str(), 1);
      // A failed redirect or exec ends the child with 127, which Wait then reports as an ordinary
      // exit code; _exit skips the atexit handlers and stdio buffers copied from the parent.
      if (!std::freopen(stdoutPath.c_str(), "w", stdout) ||
          !std::freopen(stderrPath.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && Wait(std::chrono::milliseconds(0)) == kStillRunning) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static constexpr int kStillRunning = -1000;

  // The exit code (128 + n for a signal n), or kStillRunning after the time-out.
  int Wait(std::chrono::milliseconds timeout) {
    if (exitCode_ != kStillRunning) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child killed by SIGKILL (9) yields 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return kStillRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exitCode_ = kStillRunning;
};

}  // namespace corvkest::proxy::testing
