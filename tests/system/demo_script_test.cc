// The demo script as a person runs it, on the programs of this build: piped into a reader that
// goes away early, or piped into tee and ended with Ctrl-C in the middle of an update. Either way
// it must stop and remove the services and leave no process and no listening port behind. A
// demo started while another process holds a fixed port ends at once and names it. The scripts'
// help and usage errors (the demo's time scale among them) need nothing installed or built.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "support/processes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvkest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessesUnder;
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

// The ports the demo's programs listen on: the services' fixed ones and the update server's.
std::vector<int> DemoPorts(const std::string& root) {
  std::vector<int> ports = {9506, 6110, 5835};
  const std::string text = ReadFile(root + "/demo/http.out");
  static const std::regex port(R"(port (\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), port), end; it != end; ++it)
    ports.push_back(std::stoi((*it)[1]));
  return ports;
}

// How often `text` holds `word`.
int Count(const std::string& text, const std::string& word) {
  int count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++count;
  return count;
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
        [this] { return ended_ || (ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_); }, limit);
  }
  // The exit status once Ended, else -1.
  int ExitStatus() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

TEST(DemoScript, EndsEveryProcessWhenItsReaderGoesAwayOrOnCtrlC) {
  const struct {
    const char* name;
    const char* command;
    bool interrupt;  // Ctrl-C once the room system's update runs
  } cases[] = {
      {"reader leaves", "DEMO_SECONDS=3 bash scripts/demo.sh | head -c 200", false},
      // tee -i: the reader stays to show what the demo prints while it stops.
      {"Ctrl-C", "bash scripts/demo.sh | tee -i \"$DEMO_ROOT.log\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string root = dir.Sub("root");
    const std::string output = dir.Sub("output.txt");
    {
      Job job(c.command, root, output);
      if (c.interrupt) {
        // A demo that ended early fails here at once, with what it printed.
        ASSERT_TRUE(Eventually(
            [&] {
              return job.Ended(0ms) ||
                     ReadFile(root + ".log").find("update-progress DEMO-ROOM-0001") !=
                         std::string::npos;
            },
            300s))
            << ReadFile(output);
        ASSERT_FALSE(job.Ended(0ms)) << "the demo ended before the update:\n" << ReadFile(output);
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
    if (!c.interrupt) continue;

    // The products by their serials; the camera's update shown a line per 10 %.
    const std::string shown = ReadFile(output);
    EXPECT_NE(shown.find("product DEMO-ROOM-0001\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("update-progress \\\\?\\"), std::string::npos) << shown;
    EXPECT_GT(Count(shown, "update-progress DEMO-CAM-0001 "), 0) << shown;
    EXPECT_LE(Count(shown, "update-progress DEMO-CAM-0001 "), 11) << shown;
    EXPECT_NE(shown.find("camera DEMO-CAM-0001 video 1.0.0 -> 2.10.0"), std::string::npos);
    // Ctrl-C in the middle of the room system's update: the demo says why it waits and shows
    // the versions the devices take; the update ends on a live bus before the device manager
    // has stopped (the table hub runs its new image).
    const std::size_t waiting = shown.find(
        "waiting for the running update to finish; the device manager never leaves a device "
        "half-written");
    ASSERT_NE(waiting, std::string::npos) << shown;
    const std::size_t taken = shown.find("room system DEMO-ROOM-0001 tablehub 1.5.34 -> 3.4.0");
    EXPECT_NE(taken, std::string::npos) << shown;
    EXPECT_GT(taken, waiting) << shown;
    EXPECT_LT(taken, shown.find("CorvKestMiddleware stopped and removed")) << shown;
  }
}

TEST(DemoScript, EndsAtOnceNamingTheProcessThatHoldsAFixedPort) {
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the demo must not hold it
  ASSERT_GE(held, 0);
  const int on = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5835);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 5835 is in use";
  ASSERT_EQ(::listen(held, 1), 0);

  testing::TempDir dir;
  const std::string root = dir.Sub("root");
  const std::string output = dir.Sub("output.txt");
  {
    Job job("bash scripts/demo.sh", root, output);
    ASSERT_TRUE(job.Ended(30s)) << ReadFile(output);
    EXPECT_EQ(job.ExitStatus(), 1);
  }
  ::close(held);
  const std::string shown = ReadFile(output);
  EXPECT_NE(shown.find("port 5835 (the device manager's ZeroMQ port) is taken by process " +
                       std::to_string(::getpid()) + " ("),
            std::string::npos)
      << shown;
  EXPECT_EQ(Count(shown, "is taken by"), 1) << shown;
  EXPECT_FALSE(fs::exists(root)) << "the demo went on: " << shown;
}

TEST(DemoScript, ScriptsHelpAndUsageErrorsNeedNothingInstalledOrBuilt) {
  const std::string source = std::string(CORVKEST_SOURCE_DIR) + "/";
  const struct {
    const char* script;
    std::vector<std::string> words;
  } cases[] = {
      {"scripts/test.sh",
       {"BUILD_DIR=", "BUILD_TYPE=", "JOBS=", "CORVKEST_SANITIZE=", "CTEST_ARGS="}},
      {"scripts/demo.sh",
       {"DEMO_SECONDS=20 bash scripts/demo.sh   stops 20 seconds after the updates",
        "DEMO_BUILD_DIR=", "BUILD_TYPE=", "JOBS=", "CORVKEST_TIME_SCALE=", "6110, 5835 and 9506"}},
      {".ci/run", {"AddressSanitizer", "JOBS=", "CTEST_ARGS="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const testing::ProgramResult help =
        testing::RunProgram({"/bin/bash", source + c.script, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    for (const std::string& word : c.words)
      EXPECT_NE(help.out.find(word), std::string::npos) << word << " in\n" << help.out;
    EXPECT_EQ(help.out.find("install-deps"), std::string::npos) << help.out;  // nothing run
    const testing::ProgramResult wrong =
        testing::RunProgram({"/bin/bash", source + c.script, "now"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("unknown argument 'now'"), std::string::npos) << wrong.err;
  }

  // A time scale that is not a positive number: one line saying so and the usage, before the
  // demo checks, installs, builds or makes anything.
  testing::TempDir dir;
  const std::string root = dir.Sub("root");
  for (const char* scale : {"abc", "0", "-2", "20x", "1e", "0x10", "1e999"}) {
    SCOPED_TRACE(scale);
    const testing::ProgramResult r =
        testing::RunProgram({"/bin/bash", source + "scripts/demo.sh"},
                            {std::string("CORVKEST_TIME_SCALE=") + scale, "DEMO_ROOT=" + root});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "demo: CORVKEST_TIME_SCALE '" + std::string(scale) +
                         "' is not a positive number (leave it unset for the demo's 20)\n"
                         "usage: bash scripts/demo.sh [--help]\n");
    EXPECT_FALSE(fs::exists(root));
  }
}

}  // namespace
}  // namespace corvkest
