/*
 * Runs the built handler as a child process under a temporary machine root and checks its
 * command-line actions against the platform service manager. It also covers its foreground run
 * stopped by SIGTERM, its exit when the service manager's folder is unusable, and the refusal of a
 * second copy. Program forks and execs the executable with stdout redirected to a file. The tests
 * then judge the run by its exit status, the handler's log file, the event log and the status
 * file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handler/machine_root.h"
#include "handler/wait.h"
#include "platform/service_base.h"
#include "platform/service_manager.h"

namespace corvkest::handler {
namespace {

using corvkest::testing::ReadFile;
using testing::MachineRoot;
using testing::WaitUntil;

// The built CorvKestHandler (or the same program at `exe`), run under the test's machine root
// with its output in a file.
class Program {
 public:
  Program(const MachineRoot& root, const std::vector<std::string>& args,
          const std::string& exe = CORVKEST_HANDLER_EXE)
      : out_(root.path() + "/stdout") {
    // In the child, stdout goes to the file and argv is built with the executable as argv[0] and a
    // closing nullptr. _exit(127) is reached only if execv fails, and it skips the parent's atexit
    // handlers and static destructors in the child.
    pid_ = fork();
    if (pid_ == 0) {
      freopen(out_.c_str(), "w", stdout);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      setenv("CORVKEST_PROXY_PORT", "1", 1);  // nothing listens there
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Program() {
    // status_ still -1 means Wait never saw the child end, so the child is killed and reaped and
    // does not outlive the test.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time.
  int Wait() {
    WaitUntil([&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
      // A normal exit yields its code, and a death by signal yields 128 plus the signal number, so
      // SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    return status_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string LogText(const MachineRoot& root) {
  return ReadFile(root.path() + "/var/lib/corvkest/tmp/CorvKest/CorvKestHandler.log");
}

TEST(HandlerProgramTest, CommandLineTable) {
  MachineRoot root;
  struct Case {
    std::string arg;
    int exit_status;
    const char* line;  // a log line the action writes
  };
  // The cases run in this order against one shared root, so each sees the service state the
  // previous left; "-stop" runs after "/Remove". The exit status is the low byte of the error
  // code: 1073 is 0x431, so the process exits with 0x31 = 49 while the log shows the full 0x0431.
  const std::vector<Case> cases = {
      {"-install", 0, "[ServiceInstaller::Install] - CorvKestHandler is installed."},
      {"/INSTALL", 1073 & 0xff, "[main] - Returning with 0x0431"},
      {"-bogus", 0, "[main] - Returning with 0x0000"},
      {"/Remove", 0, "[ServiceInstaller::Remove] - CorvKestHandler is removed."},
      {"-stop", 1060 & 0xff, "[ServiceInstaller::Stop] - OpenService failed with error 0x00000424"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The trailing argument is there to show that extra arguments do not change the action's
    // result.
    Program program(root, {c.arg, "ignored"});
    EXPECT_EQ(program.Wait(), c.exit_status);
    EXPECT_NE(LogText(root).find(c.line), std::string::npos) << LogText(root);
    // None of these actions prints the usage text; the foreground run at the end of this file
    // does.
    EXPECT_EQ(program.Output().find("Parameters:"), std::string::npos);
  }
  EXPECT_EQ(platform::OpenService("CorvKestHandler"), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(HandlerProgramTest, RunsAsAServiceOfThePlatformServiceManager) {
  MachineRoot root;
  ASSERT_EQ(Program(root, {"-install"}).Wait(), 0);
  ASSERT_EQ(Program(root, {"-start"}).Wait(), 0);
  // On a loaded machine -start may give up waiting while the start is still pending; the
  // service then reports running on its own.
  platform::ServiceStatus status;
  // Polls for up to 30 seconds because the state may turn to running only after -start has
  // returned.
  EXPECT_TRUE(WaitUntil([&] {
    return platform::QueryServiceStatus("CorvKestHandler", &status) == 0u &&
           status.current_state == platform::SERVICE_RUNNING;
  }, std::chrono::seconds(30))) << "state " << status.current_state;
  const pid_t service = status.process_id;
  ASSERT_GT(service, 0);
  EXPECT_EQ(Program(root, {"-stop"}).Wait(), 0);
  ASSERT_EQ(platform::QueryServiceStatus("CorvKestHandler", &status), 0u);
  EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
  // Signal 0 only checks that the process exists, so kill fails once the service process has
  // exited.
  EXPECT_TRUE(WaitUntil([&] { return kill(service, 0) != 0; }));
  EXPECT_NE(LogText(root).find("[ServiceInstaller::Stop] - CorvKestHandler is stopped."),
            std::string::npos);
}

TEST(HandlerProgramTest, UnusableServiceManagerEndsWithOne) {
  MachineRoot root;
  // A regular file where the etc folder belongs leaves the service manager unusable. The missing
  // "Returning with" line then shows main ends before its usual final log line.
  std::ofstream(root.path() + "/etc") << "not a folder";
  Program program(root, {"-install"});
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_EQ(LogText(root).find("[main] - Returning with"), std::string::npos);
}

TEST(HandlerProgramTest, RunsInTheForegroundAndStopsCleanlyOnSigterm) {
  MachineRoot root;
  Program program(root, {});
  ASSERT_TRUE(WaitUntil(
      [&] { return LogText(root).find("Set state SERVICE_RUNNING") != std::string::npos; }));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  const std::string log = LogText(root);
  EXPECT_NE(log.find("[KestHandlerWinService::OnStop] - Stopping CorvKestHandler Service"),
            std::string::npos);
  // The return line must be the very last thing in the log, so nothing may be logged after main
  // reports its result.
  const std::string last = "[main] - Returning with 0x0000\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
  EXPECT_EQ(program.Output().rfind("Parameters:\n -install  to install the service.\n", 0), 0u);
  const std::string events = ReadFile(root.path() + "/var/log/corvkest/eventlog.jsonl");
  EXPECT_NE(events.find("Starting CorvKestHandler Service"), std::string::npos);
  EXPECT_NE(events.find("Stopping CorvKestHandler Service"), std::string::npos);
}

// A second copy under the same machine root, here the same program at another path, ends with
// its error and one line, before it reports anything.
TEST(HandlerProgramTest, SecondCopyFailsWithItsError) {
  MachineRoot root;
  corvkest::testing::TempDir elsewhere;
  const std::string copy = elsewhere.Sub("CorvKestHandler");
  ASSERT_TRUE(corvkest::testing::CopyProgram(CORVKEST_HANDLER_EXE, copy));
  Program first(root, {});
  const std::string status_path = root.path() + "/run/corvkest/CorvKestHandler.status";
  // The second copy is started only after the first has written this state line to its status
  // file.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(status_path).rfind("state=4\n", 0) == 0; }));
  const std::string status = ReadFile(status_path);
  Program second(root, {}, copy);
  // The expected status comes from the error code through ExitStatusFor and is not written as a
  // literal.
  EXPECT_EQ(second.Wait(), platform::ExitStatusFor(platform::ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_NE(LogText(root).find("CorvKestHandler is already running under the machine root " +
                               root.path() + ": this copy does not start.\n"),
            std::string::npos);
  // An unchanged status file shows that the refused copy wrote nothing there.
  EXPECT_EQ(ReadFile(status_path), status);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace corvkest::handler
