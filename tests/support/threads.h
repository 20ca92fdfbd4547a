#pragma once

// What the threads of this process are doing, as the kernel sees them: a test that must know a
// thread is blocked in a wait (a receive, a join) waits for that, instead of sleeping a while
// and hoping the thread got there on a loaded machine.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest::testing {

// The kernel's id of the calling thread.
inline pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread of this process sleeps in the kernel: blocked in a wait, neither running
// nor ready to run. False for a thread that is gone.
inline bool ThreadAsleep(pid_t thread) {
  const std::string stat = ReadFile("/proc/self/task/" + std::to_string(thread) + "/stat");
  const auto name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
}

// The threads of this process other than the calling one.
inline std::vector<pid_t> OtherThreads() {
  std::vector<pid_t> threads;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const pid_t thread = static_cast<pid_t>(std::stoi(task.path().filename().string()));
    if (thread != ThisThread()) threads.push_back(thread);
  }
  return threads;
}

// Waits (for bound at most) until every given thread sleeps at the same moment.
inline bool AwaitAsleep(const std::vector<pid_t>& threads,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool asleep = true;
    for (const pid_t thread : threads)
      asleep = asleep && ThreadAsleep(thread);
    if (asleep) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace corvkest::testing
