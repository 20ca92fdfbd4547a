// Runs the built corvkest-usbsim as a person would: the daemon with products plugged, the
// control commands, and the device layer's tree functions and provider as its clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_tree.h"
#include "devices/pnp_provider.h"
#include "platform/usb/usbsim_client.h"
#include "testing/usb_hosts.h"

extern char** environ;

namespace corvkest {
namespace {

namespace usb = platform::usb;

std::string Tool() {
  return CORVKEST_USBSIM_TOOL;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int RunTool(const std::vector<std::string>& args) {
  const pid_t pid = Spawn(args);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Recorder {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
  }
  bool WaitFor(const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& s : seen_) {
          if (s.find(what) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(UsbSimToolTest, PlugListWatchAndDaemonExit) {
  testing::TempFolder root;
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string tool = Tool();
  const pid_t daemon = Spawn({tool, "--socket", socket, "serve", "--plug", "room:RS01"});
  ASSERT_GT(daemon, 0);
  auto client = std::make_shared<usb::UsbSimClient>(socket);
  for (int i = 0; i < 500 && !client->Reachable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client->Reachable());
  usb::SetHost(client);

  Recorder recorder;
  PlatformPnpProvider provider;
  provider.SetCallbacks([&](const device::DeviceInfo& d) { recorder.Add("arrival " + d.path); },
                        [&](const device::DeviceInfo& d) { recorder.Add("removal " + d.path); });
  provider.Start();

  EXPECT_EQ(RunTool({tool, "--socket", socket, "plug", "camera", "CAM1", "2"}), 0);
  EXPECT_NE(RunTool({tool, "--socket", socket, "plug", "camera", "CAM1"}), 0);  // already there
  EXPECT_TRUE(recorder.WaitFor("arrival \\\\?\\usb#vid_fc6b&pid_0b52#cam1#{f18a0e88"));
  EXPECT_TRUE(recorder.WaitFor("arrival \\\\?\\hid#vid_fc6b&pid_0c11&mi_04#"));

  std::vector<device::DeviceInfo> devices;
  ASSERT_TRUE(EnumerateDevices(&devices, true));
  std::vector<std::string> paths;
  for (const auto& d : devices)
    paths.push_back(d.path);
  for (const char* expected :
       {"\\\\?\\usb#vid_fc6b&pid_0a41#rs01#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        "\\\\?\\usb#vid_fc6b&pid_0e31#rs01-th#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
        "\\\\?\\usb#vid_fc6b&pid_0c11#cam1-v#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected;
  }

  EXPECT_EQ(RunTool({tool, "--socket", socket, "unplug", "RS01"}), 0);
  EXPECT_TRUE(recorder.WaitFor("removal \\\\?\\usb#vid_fc6b&pid_0a41#rs01#"));
  EXPECT_EQ(
      RunTool({tool, "--socket", socket, "fault", "status", "USB\\VID_FC6B&PID_0B52\\CAM1", "on"}),
      0);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "fault", "bogus", "x", "on"}), 2);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "fault", "clear"}), 0);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "list"}), 0);

  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(recorder.WaitFor("removal \\\\?\\usb#vid_fc6b&pid_0b52#cam1#{f18a0e88"));
  EXPECT_NE(RunTool({tool, "--socket", socket, "list"}), 0);  // no daemon any more
  provider.Stop();
  usb::SetHost(nullptr);
}

}  // namespace
}  // namespace corvkest
