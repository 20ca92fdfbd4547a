/*
 * Tests process lookup and detached launching against real child processes. IsProcessRunning and
 * ProcessExecutableName match the full executable name exactly, while FindProcessIdentity ignores
 * letter case and reports uid and gid. LaunchDetached is checked through launch_probe, whose
 * output file records identity, folder, environment size and parent, and each launch must leave
 * the test with no child or zombie. Failures come back as errno values, and a before_exec hook can
 * cancel a launch.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public testing::TempRootTest {
 protected:
  // True when this process has no child left, not even a zombie.
  static bool NoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

  // Waits for the probe's file, which appears whole.
  static bool WaitForFile(const std::string& path) {
    // Polls every 10 ms for up to about 10 s; the probe renames its file into place, so existence
    // means the contents are complete.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
  }
};

TEST_F(ProcessTest, FindsProgramsByExactExecutableName) {
  // A name longer than the kernel's 15-character command name.
  const std::string name = "CorvKestSleeperWithALongName" + std::to_string(getpid());
  const std::string copy = Path(name);
  // A private copy of sleep under the long name, so the process's executable name is unique to
  // this test run.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(copy.c_str(), copy.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  bool found = false;
  // The child may not have reached exec yet, so the lookup is retried for up to about 5 s.
  for (int i = 0; i < 500 && !found; ++i) {
    found = IsProcessRunning(name);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(IsProcessRunning(upper)) << "letter case counts";
  EXPECT_FALSE(IsProcessRunning(name.substr(0, 15))) << "no match on the short command name";
  EXPECT_FALSE(IsProcessRunning(name + "x"));
  EXPECT_FALSE(IsProcessRunning(""));
  EXPECT_EQ(ProcessExecutableName(child), name);

  ProcessIdentity id;
  ASSERT_TRUE(FindProcessIdentity(upper, &id)) << "the identity lookup ignores letter case";
  EXPECT_EQ(id.uid, geteuid());
  EXPECT_EQ(id.gid, getegid());
  EXPECT_FALSE(FindProcessIdentity("CorvKestNoSuchProgram", &id));

  // Replacing the file under a running program keeps its name.
  fs::remove(copy);
  EXPECT_TRUE(IsProcessRunning(name));

  kill(child, SIGKILL);
  // The killed child is reaped before the last lookup so no zombie of it is left.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(IsProcessRunning(name));
}

TEST_F(ProcessTest, LaunchesDetachedAsAnotherIdentity) {
  // The probe writes where the launched identity may write.
  char pattern[] = "/tmp/corvkest-probe-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // World-writable so the probe, running as another identity, can create its output file here.
  chmod(folder.c_str(), 0777);
  const std::string work = folder + "/work";
  fs::create_directory(work);
  const std::string out = folder + "/out";

  // A copy of the probe that the other identity may run wherever the build tree lies.
  const std::string probe = folder + "/probe";
  fs::copy_file(LAUNCH_PROBE_PATH, probe);
  chmod(probe.c_str(), 0755);

  LaunchOptions options;
  options.path = probe;
  options.args = {out};
  options.working_folder = work;
  ProcessIdentity expected{geteuid(), getegid(), {}};
  // Only root can switch identity, so a non-root run expects its own uid and gid and skips the
  // group check below.
  if (geteuid() == 0) expected = {65534, 65534, {65534}};
  options.identity = expected;
  pid_t pid = 0;
  ASSERT_EQ(LaunchDetached(options, &pid), 0);
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitForFile(out));
  std::ifstream in(out);
  std::string uid, gid, groups, cwd, env_count, parent;
  std::getline(in, uid);
  std::getline(in, gid);
  std::getline(in, groups);
  std::getline(in, cwd);
  std::getline(in, env_count);
  std::getline(in, parent);
  EXPECT_EQ(uid, std::to_string(expected.uid));
  EXPECT_EQ(gid, std::to_string(expected.gid));
  if (geteuid() == 0) {
    EXPECT_EQ(groups, "65534 ");
  }
  EXPECT_EQ(cwd, work);
  // No environment is set in the options, and the probe counts zero variables.
  EXPECT_EQ(env_count, "0");
  // The parent differs from the test and NoChildren holds, so the launched program is not left as
  // the test's own child.
  EXPECT_NE(parent, std::to_string(getpid()));
  EXPECT_TRUE(NoChildren());
  fs::remove_all(folder);
}

TEST_F(ProcessTest, LaunchesFromADescriptorWhatTheIdentityCannotReachByPath) {
  if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  char pattern[] = "/tmp/corvkest-probe-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  chmod(folder.c_str(), 0777);
  const std::string out = folder + "/out";
  // The program lies in a folder only root may enter.
  const std::string hidden = folder + "/private";
  fs::create_directory(hidden);
  chmod(hidden.c_str(), 0700);
  const std::string probe = hidden + "/probe";
  fs::copy_file(LAUNCH_PROBE_PATH, probe);
  chmod(probe.c_str(), 0755);

  LaunchOptions options;
  options.path = probe;
  options.args = {out};
  options.working_folder = folder;
  options.identity = ProcessIdentity{65534, 65534, {65534}};
  EXPECT_EQ(LaunchDetached(options), EACCES);  // by path it cannot be reached

  // Opened while still root, the descriptor lets the launch run the program without the other
  // identity resolving its path.
  options.program_fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(options.program_fd, 0);
  EXPECT_EQ(LaunchDetached(options), 0);
  close(options.program_fd);
  ASSERT_TRUE(WaitForFile(out));
  std::ifstream in(out);
  std::string uid;
  std::getline(in, uid);
  EXPECT_EQ(uid, "65534");
  EXPECT_TRUE(NoChildren());
  fs::remove_all(folder);
}

TEST_F(ProcessTest, LaunchFailuresAreReported) {
  std::ofstream(Path("text")) << "not a program";
  const struct {
    const char* what;
    std::string path;
    std::string folder;
    int error;
  } cases[] = {
      {"missing program", Path("missing"), "", ENOENT},
      {"not executable", Path("text"), "", EACCES},
      {"missing folder", LAUNCH_PROBE_PATH, Path("no-folder"), ENOENT},
  };
  for (const auto& c : cases) {
    LaunchOptions options;
    options.path = c.path;
    options.working_folder = c.folder;
    // Each failure is returned as its errno value: ENOENT for a missing program or working folder,
    // EACCES for a file that is not executable.
    EXPECT_EQ(LaunchDetached(options), c.error) << c.what;
  }

  // A launch cancelled before exec never runs the program.
  LaunchOptions options;
  options.path = LAUNCH_PROBE_PATH;
  options.args = {Path("cancelled")};
  pid_t seen = 0;
  // The hook receives the child's pid before exec; returning false cancels the launch, so
  // LaunchDetached returns ECANCELED.
  options.before_exec = [&seen](pid_t pid) {
    seen = pid;
    return false;
  };
  EXPECT_EQ(LaunchDetached(options), ECANCELED);
  EXPECT_GT(seen, 0);
  // A short wait gives a wrongly run probe time to write its file before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(Path("cancelled")));
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace corvkest::platform
