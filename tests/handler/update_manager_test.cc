/*
 * Drives UpdateManager's self-update against a loopback HTTP server whose installers and manifests
 * are signed with a key generated for each test, with settings written through MachineRoot. The
 * fixture points the manager at the server and that key, names this test program as the logon
 * shell process so an installer can be launched as the session user, and waits for the manager's
 * start-up clean-up of the download folder before any test downloads. Published installers are
 * shell scripts that record how they were started, so each test can check return code, log lines,
 * reschedule count, requested paths and the download folder's contents.
 */
#include "handler/update_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "handler/host_checks.h"
#include "handler/log_capture.h"
#include "handler/machine_root.h"
#include "handler/wait.h"
#include "pkgtool/package.h"
#include "support/http_server.h"

namespace corvkest::handler {
namespace {

using corvkest::testing::ReadFile;
using testing::MachineRoot;
using testing::WaitUntil;

// Children of this process that have ended but were never reaped.
int ZombieChildren() {
  // Counts /proc entries whose stat line shows state Z and this process as parent.
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'; entries with none are skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ')' and the following space: from "123 (sh) Z 456 ..." the stream reads state 'Z' and
    // parent 456.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

std::vector<std::string> DownloadFolderFiles() {
  std::vector<std::string> names = ListFiles(GetDownloadFolder());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    key_ = pkgtool::GenerateSigningKey();
    ASSERT_TRUE(key_);
    MachineRoot::SetString(kServerUrlValue, server_.BaseUrl());
    MachineRoot::SetString(kSigningKeyValue1, pkgtool::PublicModulusHex(key_.get()));
    // The first logon name matches nothing; this test program stands in for the shell.
    MachineRoot::SetString(kLogonProcessValue, "no-such-logon-process");
    // The file name of this executable from /proc/self/exe, so a process with that name, this one,
    // runs for the whole test.
    MachineRoot::SetString(kLogonShellProcessValue,
                           std::filesystem::read_symlink("/proc/self/exe").filename().string());
    record_ = root_.path() + "/installer-ran";
    // The manager empties the download folder on a thread of its own as it starts; a file
    // left there shows when that is done, so that it cannot take this test's downloads.
    const std::string marker = MakeDownloadPath("marker", "");
    // Written before the manager exists, so its disappearance can only come from the manager's
    // clean-up.
    std::ofstream(marker) << "x";
    manager_ = std::make_unique<UpdateManager>();
    ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(marker); }));
    // Set after the clean-up has finished; each test reads reschedules_ to see whether another
    // check was armed.
    manager_->rescheduleCallback_ = [this] { ++reschedules_; };
  }

  // A published installer (a script that records how it was started) and its manifest.
  void Publish(const std::string& product, const std::string& version) {
    // Prints the effective uid, the arguments, the byte count of its environment and its working
    // directory into a temporary file, then moves it into place so a waiter never sees a
    // half-written record.
    const std::string script =
        "#!/bin/sh\n{ /usr/bin/id -u; echo \"$@\"; /usr/bin/wc -c < /proc/$$/environ; pwd; } > " +
        record_ + ".tmp && /bin/mv " + record_ + ".tmp " + record_ + "\n";
    ASSERT_TRUE(pkgtool::WriteInstaller(key_.get(), server_.root(), product, version,
                                        pkgtool::Bytes(script.begin(), script.end())));
  }
  bool Requested(const std::string& path) {
    const auto requests = server_.Requests();
    return std::find(requests.begin(), requests.end(), path) != requests.end();
  }

  // root_ is declared first and manager_ last, so the settings root exists before the manager is
  // built and outlives its destruction.
  MachineRoot root_;
  testing::LogCapture log_;
  corvkest::testing::LoopbackHttpServer server_;
  pkgtool::SigningKey key_;
  std::string record_;
  int reschedules_ = 0;
  std::unique_ptr<UpdateManager> manager_;
};

constexpr char kAppInstallerPath[] = "/corvalen/vc/installers/latest/CorvKestApp-Setup.exe";
constexpr char kOrigin[] = "[UpdateManager::ProcessSelfUpdate] - ";

TEST_F(UpdateManagerTest, AppUpToDateDownloadsNoInstaller) {
  MachineRoot::SetString("DisplayVersion", "1.2.0.9", kAppUninstallKeyPath);
  Publish("CorvKestApp", "1.2");
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 0);
  EXPECT_EQ(reschedules_, 1);
  EXPECT_FALSE(Requested(kAppInstallerPath));
  EXPECT_EQ(
      log_.Count(spdlog::level::warn, std::string(kOrigin) + "Unable to get kest agent version."),
      1);
  EXPECT_EQ(
      log_.Count(spdlog::level::info,
                 std::string(kOrigin) + "Kest app Local version: 1.2.0.9, Remote version: 1.2"),
      1);
}

TEST_F(UpdateManagerTest, RunningAppIsNotUpdated) {
  MachineRoot::SetString("DisplayVersion", "1.0.0", kAppUninstallKeyPath);
  Publish("CorvKestApp", "2.0.0");
  const std::string app = root_.path() + "/Kest";
  // A copy of sleep named Kest gives a running process with that name; the child's exit with 127
  // on a failed exec keeps it from running the parent's test code.
  std::filesystem::copy_file("/bin/sleep", app);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(app.c_str(), "Kest", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitUntil([] { return IsProcessRunning("Kest"); }));
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 0);
  // Killed and reaped so no stray or zombie process stays behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(log_.Count(spdlog::level::info, std::string(kOrigin) + "Gui is running"), 1);
  EXPECT_FALSE(Requested(kAppInstallerPath));
  EXPECT_EQ(reschedules_, 1);
}

TEST_F(UpdateManagerTest, NewerInstallerIsVerifiedAndLaunchedAsTheSessionUser) {
  MachineRoot::SetString("DisplayVersion", "1.0.0", kAppUninstallKeyPath);
  Publish("CorvKestApp", "1.0.1");
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 0);
  EXPECT_EQ(reschedules_, 0);  // an installer runs: no further check is armed
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record_); }));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The script ran with this process's effective uid, got the single argument /S, had an empty
  // environment (0 bytes) and started in this process's working directory.
  EXPECT_EQ(ReadFile(record_), std::to_string(geteuid()) + "\n/S\n0\n" + cwd + "\n");
  EXPECT_EQ(ZombieChildren(), 0);
  // The installer stays in the download folder (executable now); its signature and the
  // manifest, once read, are gone.
  const auto files = DownloadFolderFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string installer = GetDownloadFolder() + "/" + files[0];
  EXPECT_EQ(files[0].find(".manifest"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(installer).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST_F(UpdateManagerTest, AgentInstallerWithABadSignatureIsRemoved) {
  // No application and no agent: the agent counts as 0.0.0.
  Publish("CorvKestAgent", "3.1");
  const auto other = pkgtool::GenerateSigningKey();
  const std::string installer =
      server_.root() + "/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe";
  // Overwrites the published installer with a file signed by another key, so its signature check
  // fails and ProcessSelfUpdate returns 70006.
  ASSERT_TRUE(pkgtool::WriteSignedFile(other.get(), installer, pkgtool::Bytes{'x'}));
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 70006);
  EXPECT_EQ(
      log_.Count(spdlog::level::warn, std::string(kOrigin) + "agent version field is empty!!."), 1);
  EXPECT_EQ(log_.Count(spdlog::level::err,
                       std::string(kOrigin) +
                           "failed to download kest agent installer file - Error Code: 70006"),
            1);
  EXPECT_EQ(reschedules_, 1);
  // The rejected installer was deleted and never ran.
  EXPECT_TRUE(DownloadFolderFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(UpdateManagerTest, MissingManifestIsReportedAsNotFound) {
  MachineRoot::SetString("DisplayVersion", "1.0", kAgentKeyPath);
  // Nothing is published, so the manifest fetch fails with 70007.
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 70007);
  EXPECT_EQ(log_.Count(spdlog::level::err,
                       std::string(kOrigin) +
                           "failed to download kest agent manifest file - Error Code: 70007"),
            1);
  EXPECT_EQ(reschedules_, 1);
  EXPECT_TRUE(DownloadFolderFiles().empty());
}

TEST_F(UpdateManagerTest, NoLogonProcessLeavesTheInstaller) {
  MachineRoot::SetString(kLogonShellProcessValue, "no-such-shell");
  MachineRoot::SetString("DisplayVersion", "1.0", kAgentKeyPath);
  Publish("CorvKestAgent", "1.1");
  // The shell name now matches no process, so no session token exists; no check is rescheduled and
  // the downloaded installer is kept.
  EXPECT_EQ(manager_->ProcessSelfUpdate(), kNoLogonToken);
  EXPECT_EQ(log_.Count(spdlog::level::err,
                       "[LaunchManager::ExecuteProgram] - Failed to get process token: 100004"),
            1);
  EXPECT_EQ(reschedules_, 0);
  EXPECT_EQ(DownloadFolderFiles().size(), 1u);  // the installer
}

// A manifest is a small file: one past its size cap is refused before its body, while an
// installer of that size is not.
TEST_F(UpdateManagerTest, ManifestPastTheSmallFileCapIsRefused) {
  MachineRoot::SetString("DisplayVersion", "1.0", kAgentKeyPath);
  Publish("CorvKestAgent", "1.1");
  server_.Serve("/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe.manifest",
                {download::kSmallFileMaxBytes + 1});
  EXPECT_EQ(manager_->ProcessSelfUpdate(), 70003);
  EXPECT_EQ(reschedules_, 1);
  EXPECT_TRUE(DownloadFolderFiles().empty());

  std::string installer;
  const std::string large(download::kSmallFileMaxBytes + 1, 'x');
  ASSERT_TRUE(pkgtool::WriteInstaller(key_.get(), server_.root(), "CorvKestAgent", "1.1",
                                      pkgtool::Bytes(large.begin(), large.end())));
  // An installer one past the same cap, downloaded directly, succeeds, so the cap holds only for
  // the manifest.
  EXPECT_EQ(manager_->DownloadFile(UpdateManager::AgentInstaller, &installer), 0);
}

TEST_F(UpdateManagerTest, ManifestVersionTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* version;
  };
  const std::vector<Case> cases = {
      {"{\"version\": \"1.2.3\"}", true, "1.2.3"},
      {"null", true, "unchanged"},
      {"{}", true, "unchanged"},
      {"[]", true, "unchanged"},
      {"{\"version\": 3}", false, "unchanged"},
      {"[1]", false, "unchanged"},
      {"{\"name\": \"x\"}", false, "unchanged"},
      {"not json", false, "unchanged"},
  };
  const std::string path = root_.path() + "/manifest";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(path) << c.text;
    std::string version = "unchanged";
    // Null, an empty object or an empty array succeed without touching the version; a non-string
    // version, an array with items, an object without version and invalid text fail and also leave
    // it untouched.
    EXPECT_EQ(manager_->ReadManifestVersion(path, &version) == 0, c.ok);
    EXPECT_EQ(version, c.version);
  }
  std::string version;
  EXPECT_NE(manager_->ReadManifestVersion(root_.path() + "/missing", &version), 0);
}

TEST_F(UpdateManagerTest, FirmwareInstructionTable) {
  struct Case {
    int flag, model;  // -1: value absent
    bool result;
    int model_out;
  };
  // Only flag 1 with a nonzero model returns true; flag 2 also writes the model out but returns
  // false, and every other case leaves -5 in place.
  const std::vector<Case> cases = {
      {1, 20, true, 20},  {2, 20, false, 20},  {1, 0, false, -5},
      {0, 21, false, -5}, {-1, 20, false, -5}, {1, -1, false, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + "/" + std::to_string(c.model));
    platform::SettingsKey key;
    ASSERT_TRUE(key.CreateOrOpen(kHandlerKeyPath));
    // Both values are removed first so each case sees only its own values.
    key.DeleteValue("update_firmware_flag");
    key.DeleteValue("product_model");
    if (c.flag >= 0) key.WriteDword("update_firmware_flag", static_cast<std::uint32_t>(c.flag));
    if (c.model >= 0) key.WriteDword("product_model", static_cast<std::uint32_t>(c.model));
    int model = -5;
    EXPECT_EQ(manager_->IsOptionalDriver(&model), c.result);
    EXPECT_EQ(model, c.model_out);
  }
}

TEST(UpdateManagerCleanupTest, StartEmptiesTheDownloadFolderButKeepsSubfolders) {
  MachineRoot root;
  const std::string left = MakeDownloadPath("Old", ".exe");
  ASSERT_FALSE(left.empty());
  std::ofstream(left) << "old";
  std::filesystem::create_directory(GetDownloadFolder() + "/keep");
  { UpdateManager manager; }  // the destructor waits for the clean-up
  EXPECT_FALSE(std::filesystem::exists(left));
  // The clean-up removes files but leaves folders inside the download folder.
  EXPECT_TRUE(std::filesystem::is_directory(GetDownloadFolder() + "/keep"));
}

}  // namespace
}  // namespace corvkest::handler
