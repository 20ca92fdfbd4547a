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

#include "devices/audio_device.h"
#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/pnp_provider.h"
#include "devices/result_codes.h"
#include "devices/table_hub_device.h"
#include "devices/utilities.h"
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

// Runs the tool with its standard output caught in *out; its exit status.
int RunToolOutput(const std::vector<std::string>& args, std::string* out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  out->clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    out->append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the daemon on socket with one product plugged and makes it the process's host; false
// when it does not answer within a few seconds.
bool StartDaemon(const std::string& socket, const std::string& plug, pid_t* daemon) {
  *daemon = Spawn({Tool(), "--socket", socket, "serve", "--plug", plug});
  if (*daemon <= 0) return false;
  auto client = std::make_shared<usb::UsbSimClient>(socket);
  for (int i = 0; i < 500 && !client->Reachable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!client->Reachable()) return false;
  usb::SetHost(client);
  return true;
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
  pid_t daemon = -1;
  ASSERT_TRUE(StartDaemon(socket, "room:RS01", &daemon));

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

TEST(UsbSimToolTest, RoomSystemModelCommands) {
  testing::TempFolder root;
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string tool = Tool();
  pid_t daemon = -1;
  ASSERT_TRUE(StartDaemon(socket, "room:R1", &daemon));
  SetSleeperForTesting([](std::chrono::milliseconds) {});
  const auto run = [&](std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {tool, "--socket", socket});
    std::string ignored;
    return RunToolOutput(args, out != nullptr ? out : &ignored);
  };

  std::string out;
  EXPECT_EQ(run({"versions", "R1"}, &out), 0);
  EXPECT_NE(out.find("displayhub 1.5.210\n"), std::string::npos) << out;
  EXPECT_NE(out.find("displayhub-ble 2.3.7\n"), std::string::npos) << out;
  EXPECT_EQ(run({"versions"}, &out), 0);
  EXPECT_NE(out.find("R1 displayhub 1.5.210\n"), std::string::npos) << out;

  // A state report sent from the command line reaches the device layer's timed read.
  device::DeviceInfo record;
  record.vid = kCorvalenVendorId;
  record.pid = kDisplayHubProductId;
  AudioDevice audio(record);  // built from vid and pid alone: it locates its collections
  ASSERT_NE(audio.GetDeviceInfo().path.find("pid_0d21&mi_03&col01"), std::string::npos);
  EXPECT_EQ(run({"state", "R1", "2"}), 0);
  std::vector<std::uint8_t> report(256, 0);
  ASSERT_TRUE(audio.ReadInputReport(&report));
  EXPECT_EQ(report[2], 2);

  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"state", "R1", "3"}, {"state", "R1"},
        {"peripheral", "R1", "add", "0x20"}, {"speaker", "R1", "middle", "on"},
        {"part", "R1", "speaker", "plug"}, {"fault", "collection", "R1", "6", "on"},
        {"fault", "stale", "R1", "1", "on"}}) {
    EXPECT_EQ(run(wrong), 2) << wrong[0];
  }
  EXPECT_EQ(run({"versions", "R2"}), 1);
  EXPECT_EQ(run({"peripheral", "R1", "remove", "0x27"}), 1);
  EXPECT_EQ(run({"fault", "silent", "R1", "on"}), 0);
  EXPECT_EQ(run({"fault", "clear"}), 0);

  // The table hub's version and faults from the command line, as the device layer sees them.
  EXPECT_EQ(run({"version", "R1", "tablehub", "1.4.7"}), 0);
  EXPECT_EQ(run({"versions", "R1"}, &out), 0);
  EXPECT_NE(out.find("tablehub 1.4.7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("peripheral-0x10 1.4.7\n"), std::string::npos) << out;
  device::DeviceInfo hubRecord;
  hubRecord.vid = kCorvalenVendorId;
  hubRecord.pid = kTableHubProductId;
  TableHubDevice tableHub(hubRecord);
  EXPECT_EQ(run({"fault", "handshake", "R1", "5", "on"}), 0);
  EXPECT_EQ(tableHub.Open(), result::kFailedToInitializeBulk);
  ASSERT_EQ(tableHub.Open(), result::kOk);
  std::string version;
  EXPECT_EQ(tableHub.GetVersion(&version), result::kOk);
  EXPECT_EQ(version, "1.4.7");
  tableHub.Close();
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"version", "R1", "toaster", "1.0"},
        {"version", "R1", "peripheral-0x10", "1.0.0"}, {"version", "R1", "tablehub", "1..2"},
        {"fault", "handshake", "R1", "0", "on"}, {"fault", "stayaway", "R1"}}) {
    EXPECT_EQ(run(wrong), 2) << wrong[1] << " " << wrong[2];
  }
  EXPECT_EQ(run({"version", "R1", "tablehub", "12.4.7"}), 1);  // the hub's reply cannot carry it

  EXPECT_EQ(run({"part", "R1", "displayhub", "unplug"}), 0);
  EXPECT_EQ(run({"devices"}, &out), 0);
  EXPECT_EQ(out.find("pid_0d21"), std::string::npos) << out;
  EXPECT_NE(out.find("pid_0e31"), std::string::npos) << out;
  EXPECT_EQ(run({"part", "R1", "displayhub", "unplug"}), 1);
  EXPECT_EQ(run({"part", "R1", "displayhub", "plug"}), 0);
  EXPECT_EQ(run({"devices"}, &out), 0);
  EXPECT_NE(out.find("pid_0d21&mi_03&col01"), std::string::npos) << out;

  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SetSleeperForTesting(nullptr);
  usb::SetHost(nullptr);
}

}  // namespace
}  // namespace corvkest
