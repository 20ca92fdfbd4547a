/*
 * Checks, through a usbsim daemon client, which version and fault commands the camera models take
 * on a standalone camera and a room system, then replugs the camera and reads every part's version
 * back with one query.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/usb/usbsim_client.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;

// The cameras' control commands as the usbsim daemon takes them, for the standalone camera and
// the room system's camera alike; the camera keeps its state across a replug.
TEST(CameraModelControlTest, TakesItsCommandsThroughTheDaemon) {
  testing::RemoteHost remote;
  ASSERT_TRUE(remote.started);
  // The remote fixture's host is the daemon client, so it is cast to reach the product and
  // model-control calls.
  auto client = std::static_pointer_cast<usb::UsbSimClient>(remote.host);
  ASSERT_NE(client->PlugProduct("camera", "C1", 2), 0u);
  ASSERT_NE(client->PlugProduct("room", "R1", 1), 0u);

  struct Case {
    const char* serial;
    const char* command;
    bool ok;
  };
  const Case cases[] = {
      {"C1", "version camera 2.0.31", true},
      {"C1", "version camera-ble 2.7", true},
      {"R1", "version camera-eeprom 1.9", true},
      {"C1", "version camera 2.7", false},
      {"C1", "version camera-eeprom 1.256", false},
      {"C1", "fault camera control info 1 on", true},
      {"C1", "fault camera control sensor 1 on", false},
      {"C1", "fault camera control eeprom 1x on", false},
      {"C1", "fault camera away maybe", false},
      {"R1", "fault camera busy on", true},
      {"R1", "fault camera clear", true},
      {"C1", "fault clear", true},
      {"C1", "bogus", false},
  };
  std::string reply;
  // Each mismatch prints the command together with the daemon's reply text for it.
  for (const Case& c : cases)
    EXPECT_EQ(client->ModelControl(c.serial, c.command, &reply), c.ok)
        << c.command << ": " << reply;

  ASSERT_TRUE(client->UnplugProduct("C1"));
  ASSERT_NE(client->PlugProduct("camera", "C1", 2), 0u);
  // An empty serial queries every product: C1's eeprom stays at 1.0 because its 1.256 command was
  // refused, and R1's camera keeps 1.0.0 because only its eeprom was set.
  ASSERT_TRUE(client->ModelControl("", "versions", &reply));
  for (const char* line : {"C1 camera 2.0.31\n", "C1 camera-ble 2.7\n", "C1 camera-eeprom 1.0\n",
                           "R1 camera 1.0.0\n", "R1 camera-eeprom 1.9\n"}) {
    EXPECT_NE(reply.find(line), std::string::npos) << line << reply;
  }
}

}  // namespace
}  // namespace corvkest
