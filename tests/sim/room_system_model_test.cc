/*
 * Drives a room system model on a simulated bus through its typed calls and its text `Control`
 * command interface. The checks cover three areas: plugging parts in and out, the display hub's
 * information report, and the command parser. The fixture's `Present` finds nodes by instance-id
 * suffix, and `Run` asserts each command's success flag while returning the reply. Parts unplugged
 * before a product unplug must stay out after replug until plugged again. Peripheral changes made
 * through the hub object and through commands both show up in the same report and version listing.
 */
#include "sim/room_system_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace corvkest::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RoomSystemModelTest : public ::testing::Test {
 protected:
  // Matches case-insensitively on the end of each instance id, so "\\rs01-dh" finds a node ending
  // "\\RS01-DH".
  bool Present(const std::string& ending) const {
    for (const NodeView& v : bus_.ListNodes()) {
      const std::string id = common::ToLower(v.instanceId);
      const std::string tail = common::ToLower(ending);
      if (id.size() >= tail.size() && id.compare(id.size() - tail.size(), tail.size(), tail) == 0)
        return true;
    }
    return false;
  }
  // The expected result is `ok`, so a command meant to fail is checked with `ok` false; the reply
  // is printed when the result differs.
  std::string Run(const std::string& command, bool ok = true) {
    std::string reply;
    EXPECT_EQ(model_.Control(command, &reply), ok) << command << ": " << reply;
    return reply;
  }

  SimBus bus_;
  RoomSystemModel model_{bus_, "RS01"};
};

TEST_F(RoomSystemModelTest, PartsLeaveAndComeBackAndStayOutAcrossAProductReplug) {
  // Fails before `Plug` because no product is on the bus.
  EXPECT_FALSE(model_.PlugPart(RoomPartId::DisplayHub));  // the product is not plugged
  ASSERT_TRUE(model_.Plug());
  // A second `Plug` while plugged is refused.
  EXPECT_FALSE(model_.Plug());
  const struct {
    RoomPartId part;
    const char* ending;
    const char* parentEnding;
  } parts[] = {{RoomPartId::DisplayHub, "\\RS01-DH", "\\RS01-B"},
               {RoomPartId::TableHub, "\\RS01-TH", "\\RS01-B"},
               {RoomPartId::Camera, "\\RS01-CAM", "\\RS01"}};
  for (const auto& p : parts) {
    const std::string name = RoomPartName(p.part);
    EXPECT_EQ(Run("part " + name + " unplug"), name + " unplugged");
    EXPECT_FALSE(Present(p.ending)) << name;
    // Unplugging an already unplugged part must fail.
    Run("part " + name + " unplug", false);
    EXPECT_EQ(Run("part " + name + " plug"), name + " plugged");
    ASSERT_TRUE(Present(p.ending)) << name;
    usb::DevNode parent = 0;
    // Looks up the part's node by the instance id from its spec, then checks the parent's id ends
    // as listed: both hubs hang under "\\RS01-B", the camera directly under "\\RS01".
    ASSERT_TRUE(bus_.Parent(bus_.FindNode(model_.PartSpec(p.part, nullptr).instanceId), &parent));
    std::string parentId;
    ASSERT_TRUE(bus_.InstanceId(parent, &parentId));
    EXPECT_EQ(parentId.substr(parentId.size() - std::string(p.parentEnding).size()),
              p.parentEnding);
  }
  EXPECT_EQ(bus_.ListNodes().size(), 13u);  // root hub + the whole product

  // The display hub is left out before the product goes away, so the replug below must not bring
  // it back.
  ASSERT_TRUE(model_.UnplugPart(RoomPartId::DisplayHub));
  ASSERT_TRUE(model_.Unplug());
  EXPECT_FALSE(Present("\\RS01"));
  ASSERT_TRUE(model_.Plug());
  EXPECT_TRUE(Present("\\RS01-TH"));
  EXPECT_FALSE(Present("\\RS01-DH"));
  // The part's own unplugged state survives the product's unplug and replug.
  EXPECT_FALSE(model_.IsPartPlugged(RoomPartId::DisplayHub));
  ASSERT_TRUE(model_.PlugPart(RoomPartId::DisplayHub));
  EXPECT_TRUE(Present("\\RS01-DH"));
}

TEST_F(RoomSystemModelTest, InformationReportFollowsTheState) {
  DisplayHubModel& hub = model_.displayHub();
  Bytes report = hub.InformationReport();
  ASSERT_EQ(report.size(), 513u);
  EXPECT_EQ(report[0], 0x3E);
  // Slots in order: table hub, two mic pods, one splitter; code, progress at 3, version at 4-7.
  const Bytes expectedSlots[] = {{0x10, 0, 0, 0, 1, 5, 34, 0},
                                 {0x21, 0, 0, 0, 1, 2, 8, 0},
                                 {0x22, 0, 0, 0, 1, 2, 8, 0},
                                 {0x31, 0, 0, 0, 1, 1, 4, 0},
                                 {0, 0, 0, 0, 0, 0, 0, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    // Slot i starts at byte 4 + 12 * i, so slot 1 starts at 16 and slot 2 at 28; only the first 8
    // bytes of each slot are compared.
    const auto at = report.begin() + 4 + 12 * static_cast<long>(i);
    EXPECT_EQ(Bytes(at, at + 8), expectedSlots[i]) << i;
  }
  EXPECT_EQ(Bytes(report.begin() + 184, report.begin() + 187), (Bytes{1, 5, 2}));
  EXPECT_EQ(Bytes(report.begin() + 191, report.begin() + 195), (Bytes{0x6A, 0x3B, 0, 0}));  // 15210
  EXPECT_EQ(Bytes(report.begin() + 199, report.begin() + 203), (Bytes{0xED, 0, 0, 0}));     // 237
  EXPECT_EQ(Bytes(report.begin() + 227, report.begin() + 230), (Bytes{1, 1, 1}));

  // Replaces the 0x21 pod in place, since the code already exists.
  HubPeripheral pod{0x21, "3.4.300", 0xC2};
  hub.SetPeripheral(pod);
  Run("peripheral remove 0x22");
  Run("peripheral add 37");
  Run("speaker left off");
  ASSERT_TRUE(hub.SetVersion("7.0.0"));
  report = hub.InformationReport();
  // The version patch 300 shows as 0x2C, 0x01 in little-endian order at slot bytes 6 and 7.
  EXPECT_EQ(Bytes(report.begin() + 16, report.begin() + 24),
            (Bytes{0x21, 0, 0, 0x42, 3, 4, 0x2C, 1}));
  // With 0x22 removed, 0x31 moves up to slot 2 (4 + 24); the newly added 0x37 lands in slot 3 at
  // byte 40.
  EXPECT_EQ(report[28], 0x31);
  EXPECT_EQ(report[40], 0x37);
  EXPECT_EQ(Bytes(report.begin() + 191, report.begin() + 195), (Bytes{0xBC, 0x02, 0, 0}));  // 700
  // "speaker left off" clears byte 227 and leaves the next byte at 1.
  EXPECT_EQ(report[227], 0);
  EXPECT_EQ(report[228], 1);
  EXPECT_FALSE(hub.SetVersion("10.1.1"));  // the report cannot carry a two-digit major

  EXPECT_EQ(Run("versions"),
            "package 1.5.2\ndisplayhub 7.0.0\ndisplayhub-ble 2.3.7\nperipheral-0x10 1.5.34\n"
            "peripheral-0x21 3.4.300\nperipheral-0x31 1.1.4\nperipheral-0x37 1.1.4\n"
            "tablehub 1.5.34\ncamera 1.0.0\ncamera-ble 1.0\ncamera-eeprom 1.0\n");
}

TEST_F(RoomSystemModelTest, CommandsAreCheckedStrictly) {
  for (const char* command : {"",
                              "bogus",
                              "part",
                              "part displayhub",
                              "part speaker plug",
                              "part camera reboot",
                              "state",
                              "state 256",
                              "state -1",
                              "state 1 2",
                              "state x",
                              "peripheral add 0x20",
                              "peripheral add 0x10",
                              "peripheral remove 0x23",
                              "peripheral add 0x2100",
                              "speaker up on",
                              "speaker left maybe",
                              "fault collection 6 on",
                              "fault input zz on",
                              "fault stale",
                              "fault bogus on",
                              "versions now"}) {
    Run(command, false);
  }
  // Rejected because the product is not plugged in.
  Run("part displayhub plug", false);  // the product is not plugged
  ASSERT_TRUE(model_.Plug());
  Run("part displayhub plug", false);  // plugged already
  for (std::uint8_t code = 0x32; code <= 0x37; ++code)
    model_.displayHub().AddPeripheral(code);
  for (std::uint8_t code = 0x23; code <= 0x27; ++code)
    model_.displayHub().AddPeripheral(code);
  // The four starting peripherals plus six (0x32..0x37) plus five (0x23..0x27) give 15.
  EXPECT_EQ(model_.displayHub().Peripherals().size(), 15u);
  model_.displayHub().RemovePeripheral(0x10);
  // 0x10 is refused in the strict list while present, and accepted here once removed.
  Run("peripheral add 0x10");
  Run("peripheral remove 0x27");
  // Adds append at the end, so the re-added 0x10 is last after 0x27 is removed.
  EXPECT_EQ(model_.displayHub().Peripherals().back().code, 0x10);
}

}  // namespace
}  // namespace corvkest::sim
