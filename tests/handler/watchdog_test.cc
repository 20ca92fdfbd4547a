/*
 * Runs PlatformWatchdog against the platform's service manager, with its database kept under the
 * MachineRoot fixture's path. SetUp selects the handler flavour and scales the installer's waits
 * down. Install copies the test service binary into the root and registers it. Each test then
 * drives RestartService and IsProcessRunning and reads back how often the injected sleep ran and
 * which lines LogCapture caught. TearDown kills any process the service still has.
 */
#include "handler/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "handler/log_capture.h"
#include "handler/machine_root.h"
#include "handler/wait.h"
#include "platform/service_base.h"
#include "platform/service_manager.h"

namespace corvkest::handler {
namespace {

using namespace std::chrono_literals;
using testing::MachineRoot;
using testing::WaitUntil;

// The platform's test service, installed under an executable named after its service.
constexpr char kService[] = "CorvKestTestService";

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ConfigureServiceFramework(platform::ServiceFlavor::kHandler, nullptr);
    // The installer's waits, ten times faster.
    platform::SetServiceTimingForTesting(
        {[](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms / 10); },
         [] {
           // The tick source is ten times the elapsed steady-clock milliseconds, cut to 32 bits,
           // so a deadline counted in ticks runs out ten times sooner, in step with the sleeps
           // above that are divided by ten.
           return static_cast<std::uint32_t>(
               10 * std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
         }});
  }
  void TearDown() override {
    platform::ServiceStatus status;
    // A process_id of 0 is skipped because kill(0, ...) would signal the whole process group, the
    // test runner included.
    if (platform::QueryServiceStatus(kService, &status) == 0 && status.process_id > 0) {
      kill(status.process_id, SIGKILL);
    }
    platform::SetServiceTimingForTesting({});
  }

  void Install() {
    const std::string exe = root_.path() + "/bin/" + kService;
    std::filesystem::create_directories(root_.path() + "/bin");
    // copy_file fails if the target already exists, so Install can run at most once per test.
    std::filesystem::copy_file(TEST_SERVICE_PATH, exe);
    platform::ServiceConfig config;
    config.name = kService;
    config.display_name = std::string(kService) + " Service";
    config.executable = exe;
    ASSERT_EQ(platform::ConnectServiceManager(), 0u);
    ASSERT_EQ(platform::CreateService(config), 0u);
  }

  MachineRoot root_;
  testing::LogCapture log_;
  int sleeps_ = 0;
  // Declared after sleeps_, so the counter is initialised before the watchdog that increments it
  // is constructed.
  PlatformWatchdog watchdog_{[this] { ++sleeps_; }};
};

TEST_F(WatchdogTest, StartsAServiceWhoseProcessIsGone) {
  Install();
  EXPECT_FALSE(watchdog_.IsProcessRunning(kService));
  EXPECT_EQ(watchdog_.RestartService(kService), 0);
  ASSERT_TRUE(WaitUntil([&] { return watchdog_.IsProcessRunning(kService); }));

  platform::ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus(kService, &status), 0u);
  ASSERT_GT(status.process_id, 0);
  // Killing the process directly leaves the service registered while its process is gone, which is
  // the case this test names.
  kill(status.process_id, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !watchdog_.IsProcessRunning(kService); }));
  EXPECT_EQ(watchdog_.RestartService(kService), 0);
  EXPECT_TRUE(WaitUntil([&] { return watchdog_.IsProcessRunning(kService); }));
  EXPECT_EQ(sleeps_, 0);  // each start succeeded at once
  EXPECT_EQ(log_.CountPrefix("[PlatformWatchdog::RestartService] - Retrying"), 0);
  // The name must match exactly, letter case included.
  EXPECT_FALSE(watchdog_.IsProcessRunning("corvkesttestservice"));
}

TEST_F(WatchdogTest, ThreeFailedAttemptsAndTheirLines) {
  ASSERT_EQ(platform::ConnectServiceManager(), 0u);
  // With a service that is not installed every attempt fails, so there are two sleeps between
  // three attempts, one debug line and two retry warnings; the warning text keeps a double space
  // before Error code.
  EXPECT_EQ(watchdog_.RestartService("CorvKestProxy"), 1060);  // not installed
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(
      log_.Count(spdlog::level::debug,
                 "[PlatformWatchdog::RestartService] - Service: CorvKestProxy Error code: 1060"),
      1);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[PlatformWatchdog::RestartService] - Retrying restart Service: "
                       "CorvKestProxy  Error code: 1060"),
            2);
}

TEST_F(WatchdogTest, NoServiceManagerGivesOneInsteadOfThrowing) {
  // A file where the service database's folder must go: the manager cannot be used.
  std::ofstream(root_.path() + "/etc") << "not a folder";
  int result = 0;
  // When no manager is usable, the call returns 1 without sleeping, so no retry loop runs.
  EXPECT_NO_THROW(result = watchdog_.RestartService("CorvKestProxy"));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(sleeps_, 0);
}

}  // namespace
}  // namespace corvkest::handler
