// Runs the built corvkest-usbsim as a person would: the daemon with products plugged, the
// control commands, and the device layer's tree functions and provider as its clients.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Runs the tool and gives what it printed on standard output (its exit status in *status).
std::string ToolOutput(const std::vector<std::string>& args, int* status) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int raw = 0;
  *status = spawned && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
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

TEST(UsbSimToolTest, ListsAndSetsTheProductsVersionsAndCameraFaults) {
  testing::TempFolder root;
  const std::string socket = root.path() + "/usbsim.sock";
  const std::string tool = Tool();
  const pid_t daemon =
      Spawn({tool, "--socket", socket, "serve", "--plug", "room:R1", "--plug", "camera:C1"});
  ASSERT_GT(daemon, 0);
  auto client = std::make_shared<usb::UsbSimClient>(socket);
  for (int i = 0; i < 500 && !client->Reachable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client->Reachable());

  int status = -1;
  EXPECT_EQ(ToolOutput({tool, "--socket", socket, "version", "C1", "camera", "2.3.4"}, &status),
            "camera 2.3.4\n");
  EXPECT_EQ(status, 0);
  const std::string versions = ToolOutput({tool, "--socket", socket, "versions"}, &status);
  EXPECT_EQ(status, 0);
  for (const char* line : {"C1 camera 2.3.4\n", "C1 camera-ble 1.0\n", "C1 camera-eeprom 1.0\n",
                           "R1 displayhub ", "R1 camera 1.0.0\n", "R1 camera-eeprom 1.0\n"}) {
    EXPECT_NE(versions.find(line), std::string::npos) << line << versions;
  }

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"version", "C1", "camera", "2.3"}, 1},       // the model's reason
      {{"version", "NOPE", "camera", "2.3.4"}, 1},   // no such product
      {{"version", "C1", "camera"}, 2},
      {{"fault", "camera", "C1", "finish", "on"}, 0},
      {{"fault", "camera", "R1", "control", "firmware", "5", "on"}, 0},
      {{"fault", "camera", "C1", "control", "lens", "5", "on"}, 2},
      {{"fault", "camera", "C1", "control", "info", "256", "on"}, 2},
      {{"fault", "camera", "C1", "away"}, 2},
      {{"fault", "camera", "C1", "away", "on", "now"}, 2},
      {{"fault", "clear"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {tool, "--socket", socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunTool(args), c.status) << c.args[0] << " " << c.args.back();
  }
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
}

}  // namespace
}  // namespace corvkest
