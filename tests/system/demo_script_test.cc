// The demo script as a person runs it, on the programs of this build: piped into a reader that
// goes away early, or piped into tee and ended with Ctrl-C. Either way it must stop and remove
// the services and leave no process and no listening port behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvkest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;

// Polls until `done` holds, for at most `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The processes whose environment holds CORVKEST_ROOT=root, as "pid command line".
std::vector<std::string> ProcessesUnder(const std::string& root) {
  const std::string entry = "CORVKEST_ROOT=" + root + '\0';
  std::vector<std::string> found;
  std::error_code ignored;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = '\0' + ReadFile(process.path() / "environ");
    if (environment.find('\0' + entry) == std::string::npos) continue;
    std::string command = ReadFile(process.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + " " + command);
  }
  return found;
}

// The TCP ports something listens on, IPv4 and IPv6.
std::set<int> ListeningPorts() {
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The ports the demo chose under `root`: the proxy's three and the update server's.
std::vector<int> DemoPorts(const std::string& root) {
  std::vector<int> ports;
  const std::string text =
      ReadFile(root + "/var/lib/corvkest/local/Corvalen/CorvKest/CorvKestServer.config") +
      ReadFile(root + "/demo/http.out");
  static const std::regex port(R"([pP]ort"?:?\s+(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), port), end; it != end; ++it)
    ports.push_back(std::stoi((*it)[1]));
  return ports;
}

// `command` run by bash in a process group of its own, as a terminal runs a job.
class Job {
 public:
  Job(const std::string& command, const std::string& root, const std::string& output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        ::signal(signal, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::unsetenv("CORVKEST_ROOT");
      ::unsetenv("DEMO_SECONDS");
      ::setenv("DEMO_ROOT", root.c_str(), 1);
      ::setenv("DEMO_BUILD_DIR", CORVKEST_BUILD_DIR, 1);
      if (::chdir(CORVKEST_SOURCE_DIR) != 0 || !std::freopen(output.c_str(), "w", stdout) ||
          !std::freopen(output.c_str(), "a", stderr)) {
        ::_exit(127);
      }
      ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Job() {
    if (pid_ > 0 && !Ended(0ms)) {
      ::kill(-pid_, SIGKILL);
      Ended(5s);
    }
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Ctrl-C: SIGINT to every process of the job.
  void Interrupt() { ::kill(-pid_, SIGINT); }
  bool Ended(std::chrono::milliseconds limit) {
    return Eventually(
        [this] { return ended_ || (ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_); }, limit);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

TEST(DemoScript, EndsEveryProcessWhenItsReaderGoesAwayOrOnCtrlC) {
  const struct {
    const char* name;
    const char* command;
    bool interrupt;  // Ctrl-C once the demo waits for the camera's update
  } cases[] = {
      {"reader leaves", "DEMO_SECONDS=3 bash scripts/demo.sh | head -c 200", false},
      {"Ctrl-C", "bash scripts/demo.sh | tee \"$DEMO_ROOT.log\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir.Sub("root");
    const std::string output = dir.Sub("output.txt");
    {
      Job job(c.command, root, output);
      if (c.interrupt) {
        ASSERT_TRUE(Eventually(
            [&] {
              return ReadFile(root + ".log").find("Waiting (at most 6 minutes)") !=
                     std::string::npos;
            },
            180s))
            << ReadFile(output);
        job.Interrupt();
      }
      ASSERT_TRUE(job.Ended(180s)) << ReadFile(output);
    }
    // Services the service manager started run in sessions of their own: give them the same
    // bounded moment the demo gives them to be gone.
    std::vector<std::string> left;
    EXPECT_TRUE(Eventually([&] { return (left = ProcessesUnder(root)).empty(); }, 10s))
        << "still running: " << ::testing::PrintToString(left) << "\n"
        << ReadFile(output);
    const std::set<int> listening = ListeningPorts();
    for (int port : DemoPorts(root))
      EXPECT_EQ(listening.count(port), 0u) << "port " << port << " still listened on";
    const fs::path services = root + "/etc/corvkest/services";
    EXPECT_TRUE(!fs::exists(services) || fs::is_empty(services)) << "services left installed";
  }
}

}  // namespace
}  // namespace corvkest
