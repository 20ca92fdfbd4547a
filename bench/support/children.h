#pragma once

// The processes a benchmark starts end with it. On a normal exit their owners end them; on
// SIGTERM or SIGINT a watcher thread sends every listed child SIGTERM, kills what is still
// running after a grace period, removes the listed folders and ends the benchmark with 128 + the
// signal's number.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvkest::bench {

class ChildGuard {
 public:
  // Installs the handlers of SIGTERM and SIGINT; one guard per process, made before any child.
  ChildGuard() {
    if (::pipe2(Pipe(), O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = [](int signal) {
      const char byte = static_cast<char>(signal);
      [[maybe_unused]] const ssize_t written = ::write(Pipe()[1], &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    watcher_ = std::thread([this] { Watch(); });
  }
  ~ChildGuard() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const char stop = 0;
    if (watcher_.joinable()) {
      [[maybe_unused]] const ssize_t written = ::write(Pipe()[1], &stop, 1);
      watcher_.join();
    }
    ::close(Pipe()[0]);
    ::close(Pipe()[1]);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Runs `start`, which forks a child and gives its pid, and lists the child, both under the lock
  // the watcher holds from the signal to the end: a signal that comes between the fork and the
  // listing still ends the child, and nothing starts once the watcher is ending the children.
  template <typename Fork>
  void Start(Fork&& fork) {
    std::lock_guard<std::mutex> lock(mutex_);
    const pid_t pid = fork();
    if (pid > 0) children_.push_back(pid);
  }
  // A child its owner has reaped: its pid may be reused.
  void Remove(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  }
  void AddFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(folder);
  }

 private:
  static int* Pipe() {
    static int fds[2] = {-1, -1};
    return fds;
  }

  void Watch() {
    char signal = 0;
    for (;;) {
      const ssize_t got = ::read(Pipe()[0], &signal, 1);
      if (got == 1) break;
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    if (signal == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const pid_t pid : children_)
      ::kill(pid, SIGTERM);
    // The services stop within seconds even with a device call under way.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> running = children_;
    while (!running.empty() && std::chrono::steady_clock::now() < end) {
      running.erase(std::remove_if(running.begin(), running.end(),
                                   [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
                    running.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const pid_t pid : running) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    for (const std::string& folder : folders_)
      std::filesystem::remove_all(folder, ignored);
    ::_exit(128 + signal);
  }

  std::mutex mutex_;
  std::vector<pid_t> children_;
  std::vector<std::string> folders_;
  std::thread watcher_;
};

}  // namespace corvkest::bench
