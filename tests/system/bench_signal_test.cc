// A benchmark stopped with SIGTERM or SIGINT leaves none of the programs it started running.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvkest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fields of /proc/<pid>/stat after the command: state first, then the parent's pid.
bool ReadStat(pid_t pid, char* state, pid_t* parent) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  *state = text[close + 2];
  *parent = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
  return true;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t up = 0;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ReadStat(pid, &state, &up) && up == parent && state != 'Z') children.push_back(pid);
  }
  return children;
}

bool Ended(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return !ReadStat(pid, &state, &parent) || state == 'Z';
}

TEST(SystemBenchSignal, EndsEveryChildItStarted) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const pid_t bench = ::fork();
    if (bench == 0) {
      ::execl(SYSTEM_BENCH_PROGRAM, SYSTEM_BENCH_PROGRAM, "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(bench, 0);
    // The usbsim daemon, the update server, the two proxies and the device manager.
    std::vector<pid_t> children;
    for (const auto end = Clock::now() + 90s; Clock::now() < end && children.size() < 5;) {
      std::this_thread::sleep_for(100ms);
      children = ChildrenOf(bench);
    }
    EXPECT_EQ(children.size(), 5u);
    ::kill(bench, signal);
    int status = 0;
    pid_t waited = 0;
    for (const auto end = Clock::now() + 60s; Clock::now() < end && waited == 0;) {
      waited = ::waitpid(bench, &status, WNOHANG);
      if (waited == 0) std::this_thread::sleep_for(50ms);
    }
    if (waited == 0) {
      ::kill(bench, SIGKILL);
      ::waitpid(bench, &status, 0);
      ADD_FAILURE() << "the benchmark did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
    // What the benchmark had not reaped itself ends with it (the update server on its parent's
    // end): give that a moment.
    for (const pid_t child : children) {
      for (int i = 0; i < 50 && !Ended(child); ++i)
        std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(Ended(child)) << child;
    }
  }
}

}  // namespace
}  // namespace corvkest
