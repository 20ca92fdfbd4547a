// Runs the built corvkest-usbsim as a person would: the daemon with products plugged, the
// control commands, and the device layer's tree functions and provider as its clients.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "support/command_cases.h"
#include "support/run_program.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using testing::Program;
using testing::ProgramResult;
using testing::RunProgram;

// The path of the built usbsim tool, fixed when the tests are built.
std::string Tool() {
  return CORVKEST_USBSIM_TOOL;
}

// Only the exit status is kept; the output is dropped.
int RunTool(const std::vector<std::string>& args) {
  return RunProgram(args).status;
}

// Collects the provider's arrival and removal lines under a mutex, so callbacks can add while the
// test thread waits in WaitFor.
class Recorder {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
  }
  // Polls up to 500 times, 10 ms apart, for about 5 s in all. A line matches if it contains the
  // text, so a path prefix is enough. Lines added before the call count as well.
  bool WaitFor(const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is held only while scanning and is let go before the sleep, so Add is never
        // blocked for the whole wait.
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
  // The socket sits under folders that do not exist yet. The daemon makes them, and the end of
  // this test checks they are gone once it exits.
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string tool = Tool();
  Program daemon({tool, "--socket", socket, "serve", "--plug", "room:RS01"});
  ASSERT_TRUE(daemon.WaitForOutput("serving on", std::chrono::seconds(10))) << daemon.Finish().err;
  // Shared because SetHost keeps the host, and the test also calls Reachable on it.
  auto client = std::make_shared<usb::UsbSimClient>(socket);
  // Waits up to about 5 s for the daemon to answer on the socket after it prints that it is
  // serving.
  for (int i = 0; i < 500 && !client->Reachable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client->Reachable());
  // The device layer's USB calls now go to this daemon. The host is reset to null at the end, so
  // later tests do not inherit it.
  usb::SetHost(client);

  Recorder recorder;
  PlatformPnpProvider provider;
  // Arrival and removal are recorded with the device path, which the WaitFor calls below match by
  // prefix.
  provider.SetCallbacks([&](const device::DeviceInfo& d) { recorder.Add("arrival " + d.path); },
                        [&](const device::DeviceInfo& d) { recorder.Add("removal " + d.path); });
  // Started before anything is plugged, so the camera plugged next is seen as an arrival.
  provider.Start();

  // Plugs a camera with model 2. The next line shows that plugging the same serial again fails
  // while it is present.
  EXPECT_EQ(RunTool({tool, "--socket", socket, "plug", "camera", "CAM1", "2"}), 0);
  EXPECT_NE(RunTool({tool, "--socket", socket, "plug", "camera", "CAM1"}), 0);  // already there
  EXPECT_TRUE(recorder.WaitFor("arrival \\\\?\\usb#vid_fc6b&pid_0b52#cam1#{f18a0e88"));
  EXPECT_TRUE(recorder.WaitFor("arrival \\\\?\\hid#vid_fc6b&pid_0c11&mi_04#"));

  std::vector<device::DeviceInfo> devices;
  // The room system plugged at start and the camera plugged above must both appear among the
  // enumerated device paths.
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

  // Unplugging by serial removes the room system, and the provider reports its removal.
  EXPECT_EQ(RunTool({tool, "--socket", socket, "unplug", "RS01"}), 0);
  EXPECT_TRUE(recorder.WaitFor("removal \\\\?\\usb#vid_fc6b&pid_0a41#rs01#"));
  // The fault is addressed by device instance id. An unknown fault kind is a usage error with exit
  // 2, and clear switches every fault off.
  EXPECT_EQ(
      RunTool({tool, "--socket", socket, "fault", "status", "USB\\VID_FC6B&PID_0B52\\CAM1", "on"}),
      0);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "fault", "bogus", "x", "on"}), 2);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "fault", "clear"}), 0);
  EXPECT_EQ(RunTool({tool, "--socket", socket, "list"}), 0);

  // A clean SIGTERM exits 0. The daemon's devices then go away, so the provider reports the
  // camera's removal.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Finish().status, 0);
  EXPECT_TRUE(recorder.WaitFor("removal \\\\?\\usb#vid_fc6b&pid_0b52#cam1#{f18a0e88"));
  // With the daemon gone, list cannot connect and fails.
  EXPECT_NE(RunTool({tool, "--socket", socket, "list"}), 0);  // no daemon any more
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/run"));  // the folders it made are gone
  // The provider is stopped before the host is cleared.
  provider.Stop();
  usb::SetHost(nullptr);
}

// Help, usage errors and the missing daemon, with no daemon anywhere under the machine root.
TEST(UsbSimToolTest, CommandLineWithoutADaemon) {
  // The daemon's default socket is derived from CORVKEST_ROOT. The socket built below is where the
  // tool looks when no --socket is given, so help and errors name it.
  testing::TempFolder root;
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string noDaemon = "no corvkest-usbsim daemon answers on " + socket;
  // Exit 2 marks usage errors and exit 1 means no daemon answered. None of these cases starts a
  // daemon.
  testing::ExpectCommandCases(
      {Tool()}, {"CORVKEST_ROOT=" + root.path()},
      {
          {{"--help"}, 0, {"usage: corvkest-usbsim", "commands:", "watch [SECONDS]"}},
          {{"-h"}, 0, {"usage: corvkest-usbsim"}},
          {{"help"}, 0, {"usage: corvkest-usbsim", socket}},
          {{"help", "plug"}, 0, {"plug KIND SERIAL [MODEL]", "room, camera", "1 to 4"}},
          {{"plug", "--help"}, 0, {"plug KIND SERIAL [MODEL]"}},
          {{"fault", "-h"}, 0, {"list, detail, status, parent, unlisted, open"}},
          {{"-v", "--socket", "/x", "watch", "--help"}, 0, {"1 to 86400"}},
          {{}, 2, {"no command given"}},
          {{"toast"}, 2, {"unknown command 'toast'"}},
          {{"help", "toast"}, 2, {"unknown command 'toast'"}},
          {{"--bogus", "list"}, 2, {"unknown option --bogus"}},
          {{"list", "--bogus"}, 2, {"unknown option --bogus"}},
          {{"--socket"}, 2, {"option --socket needs a value (PATH)"}},
          {{"--socket=", "list"}, 2, {"not an empty one"}},
          {{"list", "extra"}, 2, {"unexpected argument 'extra'"}},
          {{"unplug"}, 2, {"missing arguments"}},
          {{"watch", "abc"}, 2, {"SECONDS 'abc' is not a whole number from 1 to 86400"}},
          {{"watch", "0"}, 2, {"SECONDS '0'"}},
          {{"watch", "-5"}, 2, {"SECONDS '-5'"}},
          {{"watch", "2s"}, 2, {"SECONDS '2s'"}},
          {{"plug", "toaster", "T1"}, 2, {"unknown product kind 'toaster' (valid: room, camera)"}},
          {{"plug", "room", "R#1"}, 2, {"serial 'R#1' may hold only letters, digits"}},
          {{"plug", "room", "R\\1"}, 2, {"may hold only"}},
          {{"unplug", "R 1"}, 2, {"may hold only"}},
          {{"plug", "room", "R\n1"}, 2, {"serial 'R\\x0a1' may hold only"}},
          {{"plug", "camera", "C1", "5"}, 2, {"MODEL '5' is not a whole number from 1 to 4"}},
          {{"plug", "room", "R1", "2"}, 2, {"only a camera takes a MODEL"}},
          {{"fault", "bogus", "x", "on"}, 2, {"unknown fault kind 'bogus'"}},
          {{"fault", "open", "x", "maybe"}, 2, {"unknown switch 'maybe' (valid: on, off)"}},
          {{"fault", "open", "nothing"}, 2, {"expected KIND TARGET on|off, or clear"}},
          {{"serve", "--plug", "toaster:T1"}, 2, {"--plug toaster:T1: unknown product kind"}},
          {{"serve", "--plug", "camera:C1:9"}, 2, {"MODEL '9'"}},
          {{"serve", "--plug", "room"},
           2,
           {"--plug room: a product is KIND:SERIAL[:MODEL] (KIND: room, camera; MODEL for a "
            "camera only)"}},
          {{"serve", "--plug", "camera:C1:2:3"}, 2, {"a product is KIND:SERIAL[:MODEL]"}},
          {{"list"}, 1, {noDaemon, "No such file or directory", "CORVKEST_ROOT or --socket"}},
          {{"plug", "room", "R1"}, 1, {noDaemon}},
          {{"watch", "2"}, 1, {noDaemon}},
          {{"--socket", root.path() + "/other.sock", "devices"}, 1,
           {"answers on " + root.path() + "/other.sock"}},
      });
  // A time scale the device models would not take is refused before anything starts; help
  // still answers.
  for (const std::string scale : {"abc", "0", "-1", "20x"}) {
    SCOPED_TRACE(scale);
    // Every case under this scale gets the same refusal text, prefixed with the command's name.
    const std::string refused = "CORVKEST_TIME_SCALE '" + scale + "' is not a positive number";
    // An invalid CORVKEST_TIME_SCALE stops serve and list with exit 2, while help still answers
    // with exit 0.
    testing::ExpectCommandCases(
        {Tool()}, {"CORVKEST_ROOT=" + root.path(), "CORVKEST_TIME_SCALE=" + scale},
        {
            {{"serve", "--plug", "room:R1"}, 2, {"corvkest-usbsim serve: " + refused}},
            {{"list"}, 2, {"corvkest-usbsim list: " + refused}},
            {{"help", "serve"}, 0, {"usage: corvkest-usbsim"}},
        });
    // A refused serve must not have made the run folder under the root.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/run"));
  }
  // A fractional scale such as 0.5 is accepted: list gets past the check and fails only because no
  // daemon answers.
  testing::ExpectCommandCases({Tool()}, {"CORVKEST_ROOT=" + root.path(), "CORVKEST_TIME_SCALE=0.5"},
                              {{{"list"}, 1, {noDaemon}}});
}

// Starts a daemon with room system RS01 for each test. The socket sits straight in the temporary
// folder, so the daemon makes no folders.
class UsbSimToolWithDaemon : public ::testing::Test {
 protected:
  // If the daemon never says it serves, Finish collects its standard error for the failure
  // message.
  void SetUp() override {
    ASSERT_TRUE(daemon_.WaitForOutput("serving on", std::chrono::seconds(10)))
        << daemon_.Finish().err;
  }
  // Declaration order matters here: the socket path needs root_, and the daemon, started as it is
  // built, needs socket_.
  testing::TempFolder root_;
  const std::string socket_ = root_.path() + "/usbsim.sock";
  Program daemon_{{Tool(), "--socket", socket_, "serve", "--plug", "room:RS01"}};
};

// The cases run in order, and the daemon keeps its state between them. CAM2 is plugged, faulted
// and unplugged, then the leftover fault is switched off and the rest cleared.
TEST_F(UsbSimToolWithDaemon, ControlSaysWhyItFails) {
  const std::string camera = "USB\\VID_FC6B&PID_0B53\\CAM2";
  testing::ExpectCommandCases(
      {Tool(), "--socket", socket_}, {},
      {
          {{"plug", "room", "RS01"}, 1, {"cannot plug room RS01", "RS01 is already plugged"}},
          {{"plug", "camera", "CAM2", "3"}, 0, {"plugged camera CAM2"}},
          // An unknown serial is the same fault for every command; a camera has no hub state.
          {{"unplug", "NOPE"}, 1, {"no product with serial 'NOPE' (products: CAM2, RS01)"}},
          {{"state", "NOPE", "1"}, 1, {"no product with serial 'NOPE' (products: CAM2, RS01)"}},
          {{"state", "cam2", "1"}, 1, {"CAM2 is a standalone camera; state needs a room system"}},
          {{"fault", "silent", "CAM2", "on"}, 1, {"fault silent needs a room system"}},
          {{"version", "CAM2", "tablehub", "1.2.3"}, 1, {"version tablehub needs a room system"}},
          {{"fault", "open", "nothing", "on"}, 1, {"no interface with path 'nothing'"}},
          {{"fault", "status", "USB\\VID_FC6B&PID_0B52\\CAM2", "on"},
           1,
           {"no device with instance id"}},
          {{"fault", "list", "1234", "on"},
           1,
           {"unknown interface class '1234' (valid: f18a0e88-c30c-11d0-8815-00a0c906bed8"}},
          {{"fault", "status", camera, "on"}, 0, {"fault status"}},
          {{"unplug", "CAM2"}, 0, {"unplugged CAM2"}},
          {{"unplug", "CAM2"}, 1, {"product CAM2 is not plugged"}},
          {{"fault", "status", camera, "off"}, 0, {"off"}},  // on until now: allowed
          {{"fault", "status", camera, "off"}, 1, {"no device with instance id"}},
          {{"fault", "clear"}, 0, {"every fault cleared"}},
      });
}

// watch with a time limit exits 0 when the time is up. Its second run with -v shows the device
// layer's log lines on standard error.
TEST_F(UsbSimToolWithDaemon, WatchEndsAfterItsTimeAndWhenTheDaemonLeaves) {
  const ProgramResult timed = RunProgram({Tool(), "--socket", socket_, "watch", "1"});
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_EQ(timed.err, "");  // the device layer's log lines only with -v
  const ProgramResult verbose = RunProgram({Tool(), "-v", "--socket", socket_, "watch", "1"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find("PlatformPnpProvider"), std::string::npos) << verbose.err;

  // With no time given, watch runs until interrupted, and SIGINT ends it with exit 0.
  Program interrupted({Tool(), "--socket", socket_, "watch"});
  ASSERT_TRUE(interrupted.WaitForOutput("watching", std::chrono::seconds(10)));
  interrupted.Signal(SIGINT);
  EXPECT_EQ(interrupted.Finish().status, 0);

  // This watch would run 60 s, but it ends early with exit 1 once the daemon it watches is
  // terminated.
  Program watch({Tool(), "--socket", socket_, "watch", "60"});
  ASSERT_TRUE(watch.WaitForOutput("watching", std::chrono::seconds(10)));
  EXPECT_EQ(RunTool({Tool(), "--socket", socket_, "plug", "camera", "CAM3"}), 0);
  ASSERT_TRUE(watch.WaitForOutput("arrival", std::chrono::seconds(10)));
  daemon_.Signal(SIGTERM);
  EXPECT_EQ(daemon_.Finish().status, 0);
  const ProgramResult left = watch.Finish();
  EXPECT_EQ(left.status, 1);
  EXPECT_NE(left.err.find("the daemon on " + socket_ + " went away"), std::string::npos)
      << left.err;
  // The daemon leaving is reported as an error, not as the removal of each device.
  EXPECT_EQ(left.out.find("removal"), std::string::npos) << left.out;
}

// The versions of both products and the cameras' faults, through the products' models.
TEST(UsbSimToolCameraTest, ListsAndSetsVersionsAndSwitchesCameraFaults) {
  testing::TempFolder root;
  const std::string socket = root.path() + "/usbsim.sock";
  // A room system and a standalone camera are plugged together, so the version and fault commands
  // can be checked on both kinds of product.
  Program daemon({Tool(), "--socket", socket, "serve", "--plug", "room:R1", "--plug", "camera:C1"});
  ASSERT_TRUE(daemon.WaitForOutput("serving on", std::chrono::seconds(10))) << daemon.Finish().err;
  testing::ExpectCommandCases(
      {Tool(), "--socket", socket}, {},
      {
          {{"version", "C1", "camera", "2.3.4"}, 0, {"camera 2.3.4"}},
          {{"versions"},
           0,
           {"C1 camera 2.3.4\n", "C1 camera-ble 1.0\n", "C1 camera-eeprom 1.0\n", "R1 displayhub ",
            "R1 tablehub ", "R1 peripheral-0x21 ", "R1 camera 1.0.0\n", "R1 camera-ble 1.0\n",
            "R1 camera-eeprom 1.0\n"}},
          {{"version", "C1", "camera", "2.3"}, 1, {"camera takes a version A.B.C"}},
          {{"version", "R1", "camera-eeprom", "1.256"}, 1, {"camera-eeprom takes a version A.B"}},
          {{"version", "NOPE", "camera", "2.3.4"}, 1, {"no product with serial 'NOPE'"}},
          {{"version", "C1", "camera"}, 2, {"missing arguments"}},
          {{"fault", "camera", "C1", "finish", "on"}, 0, {"camera finish on"}},
          {{"fault", "camera", "R1", "control", "firmware", "5", "on"}, 0, {"control firmware 5"}},
          {{"fault", "camera", "C1", "control", "lens", "5", "on"}, 2, {"unknown unit 'lens'"}},
          {{"fault", "camera", "C1", "control", "info", "256", "on"}, 2, {"SELECTOR '256'"}},
          {{"fault", "camera", "C1", "away"}, 2, {"expected camera SERIAL"}},
          {{"fault", "camera", "C1", "away", "on", "now"}, 2, {"expected camera SERIAL"}},
          {{"fault", "camera", "C#1", "busy", "on"}, 2, {"may hold only"}},
          {{"fault", "clear"}, 0, {}},
      });
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Finish().status, 0);
}

// Drives the room system's model from the command line and checks the effects through the device
// layer, which talks to the same daemon.
TEST(UsbSimToolTest, RoomSystemModelCommands) {
  testing::TempFolder root;
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string tool = Tool();
  Program daemon({tool, "--socket", socket, "serve", "--plug", "room:R1"});
  ASSERT_TRUE(daemon.WaitForOutput("serving on", std::chrono::seconds(10))) << daemon.Finish().err;
  usb::SetHost(std::make_shared<usb::UsbSimClient>(socket));
  // A sleeper that does nothing lets the device layer skip its waits. It is reset to null at the
  // end.
  SetSleeperForTesting([](std::chrono::milliseconds) {});
  // Puts the tool and socket before the arguments, returns the exit status, and copies standard
  // output into out when asked.
  const auto run = [&](std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {tool, "--socket", socket});
    const ProgramResult result = RunProgram(args);
    if (out != nullptr) *out = result.out;
    return result.status;
  };

  std::string out;
  // Asked for one serial, versions prints lines without the serial. Asked for all products, each
  // line starts with the serial.
  EXPECT_EQ(run({"versions", "R1"}, &out), 0);
  EXPECT_NE(out.find("displayhub 1.5.210\n"), std::string::npos) << out;
  EXPECT_NE(out.find("displayhub-ble 2.3.7\n"), std::string::npos) << out;
  EXPECT_EQ(run({"versions"}, &out), 0);
  EXPECT_NE(out.find("R1 displayhub 1.5.210\n"), std::string::npos) << out;

  // A state report sent from the command line reaches the device layer's timed read.
  device::DeviceInfo record;
  // Only vid and pid are set, and the device finds its HID collection through the daemon.
  record.vid = kCorvalenVendorId;
  record.pid = kDisplayHubProductId;
  AudioDevice audio(record);  // built from vid and pid alone: it locates its collections
  ASSERT_NE(audio.GetDeviceInfo().path.find("pid_0d21&mi_03&col01"), std::string::npos);
  // The value sent with state shows up at index 2 of the report read by the device layer.
  EXPECT_EQ(run({"state", "R1", "2"}), 0);
  std::vector<std::uint8_t> report(256, 0);
  ASSERT_TRUE(audio.ReadInputReport(&report));
  EXPECT_EQ(report[2], 2);

  // Each of these arguments is refused as a usage error, with exit 2.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"state", "R1", "3"}, {"state", "R1"},
        {"peripheral", "R1", "add", "0x20"}, {"speaker", "R1", "middle", "on"},
        {"part", "R1", "speaker", "plug"}, {"fault", "collection", "R1", "6", "on"},
        {"fault", "stale", "R1", "1", "on"}}) {
    EXPECT_EQ(run(wrong), 2) << wrong[0];
  }
  // Well-formed commands that the daemon refuses, for an unknown serial or a peripheral that is
  // not there, exit 1.
  EXPECT_EQ(run({"versions", "R2"}), 1);
  EXPECT_EQ(run({"peripheral", "R1", "remove", "0x27"}), 1);
  EXPECT_EQ(run({"fault", "silent", "R1", "on"}), 0);
  EXPECT_EQ(run({"fault", "clear"}), 0);

  // The table hub's version and faults from the command line, as the device layer sees them.
  EXPECT_EQ(run({"version", "R1", "tablehub", "1.4.7"}), 0);
  // Setting the table hub's version also changes the version listed for peripheral 0x10 to match.
  EXPECT_EQ(run({"versions", "R1"}, &out), 0);
  EXPECT_NE(out.find("tablehub 1.4.7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("peripheral-0x10 1.4.7\n"), std::string::npos) << out;
  // The hub keeps the padded build it is sent; the tool shows the numbers, as the device layer.
  EXPECT_EQ(run({"version", "R1", "tablehub", "1.4.070"}, &out), 0);
  EXPECT_EQ(out, "tablehub 1.4.70\n");
  EXPECT_EQ(run({"versions"}, &out), 0);
  EXPECT_NE(out.find("R1 tablehub 1.4.70\n"), std::string::npos) << out;
  EXPECT_NE(out.find("R1 peripheral-0x10 1.4.70\n"), std::string::npos) << out;
  // Brings the version back to 1.4.7, which GetVersion is expected to return below.
  EXPECT_EQ(run({"version", "R1", "tablehub", "1.4.7"}), 0);
  device::DeviceInfo hubRecord;
  hubRecord.vid = kCorvalenVendorId;
  hubRecord.pid = kTableHubProductId;
  TableHubDevice tableHub(hubRecord);
  // With this fault on, the test expects the first Open to fail to set up its bulk transfer and
  // the next Open to succeed.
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
  // The form is valid, but the daemon refuses the value with exit 1, not exit 2.
  EXPECT_EQ(run({"version", "R1", "tablehub", "12.4.7"}), 1);  // the hub's reply cannot carry it

  // Unplugging the display hub part removes its interfaces while the table hub stays listed. A
  // second unplug fails, and plug brings the collection back.
  EXPECT_EQ(run({"part", "R1", "displayhub", "unplug"}), 0);
  EXPECT_EQ(run({"devices"}, &out), 0);
  EXPECT_EQ(out.find("pid_0d21"), std::string::npos) << out;
  EXPECT_NE(out.find("pid_0e31"), std::string::npos) << out;
  EXPECT_EQ(run({"part", "R1", "displayhub", "unplug"}), 1);
  EXPECT_EQ(run({"part", "R1", "displayhub", "plug"}), 0);
  EXPECT_EQ(run({"devices"}, &out), 0);
  EXPECT_NE(out.find("pid_0d21&mi_03&col01"), std::string::npos) << out;

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Finish().status, 0);
  SetSleeperForTesting(nullptr);
  usb::SetHost(nullptr);
}

// The daemon frozen during the device layer's timed read: once it answers again and the
// client's stall window has passed, the same device reads again within one call, without a
// replug.
TEST(UsbSimToolTest, TimedReadWorksAgainAfterTheDaemonWasFrozen) {
  using namespace std::chrono_literals;
  // The device layer reads through a client whose timed calls must recover after the daemon has
  // been stopped and resumed.
  testing::TempFolder root;
  const std::string socket = root.path() + "/run/corvkest/usbsim.sock";
  const std::string tool = Tool();
  Program daemon({tool, "--socket", socket, "serve", "--plug", "room:R1"});
  ASSERT_TRUE(daemon.WaitForOutput("serving on", 10s)) << daemon.Finish().err;
  const auto client = std::make_shared<usb::UsbSimClient>(socket);
  usb::SetHost(client);
  device::DeviceInfo record;
  record.vid = kCorvalenVendorId;
  record.pid = kDisplayHubProductId;
  AudioDevice audio(record);
  std::vector<std::uint8_t> report(256, 0);
  // The first read opens the handle and returns false because no report has been sent.
  EXPECT_FALSE(audio.ReadInputReport(&report));  // the read handle is open; nothing came

  // SIGSTOP freezes the daemon without closing its socket, so the read below gets no answer and
  // must give up within its bound.
  daemon.Signal(SIGSTOP);
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_FALSE(audio.ReadInputReport(&report));  // no answer within the bound
  // Keeps the daemon frozen until 3 s after the freeze began.
  std::this_thread::sleep_until(frozen + 3s);
  daemon.Signal(SIGCONT);
  bool answering = false;
  // Polls for up to 20 s, because the client answers false at once during its stall window even
  // though the daemon runs again.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       !answering && std::chrono::steady_clock::now() < end;) {
    answering = client->Reachable();  // false at once while the client takes it for stalled
    if (!answering) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answering);
  // A fresh state report, which the same AudioDevice must read without being rebuilt.
  ASSERT_EQ(RunTool({tool, "--socket", socket, "state", "R1", "2"}), 0);
  ASSERT_TRUE(audio.ReadInputReport(&report));
  EXPECT_EQ(report[2], 2);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Finish().status, 0);
  usb::SetHost(nullptr);
}

}  // namespace
}  // namespace corvkest
