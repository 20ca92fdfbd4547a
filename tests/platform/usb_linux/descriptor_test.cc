/*
 * Runs the HID report-descriptor parser and the UVC descriptor parser on hand-built byte
 * sequences. A two-collection HID descriptor checks that top-level collections come out with their
 * usage, their reports and a length for each report kind. A table of malformed inputs checks that
 * each one is refused and that the output vector is emptied. CameraDescriptors builds one device
 * with a video-control interface, and the UVC tests check the units and extension GUIDs it yields.
 * They also check that single-byte corruptions or truncations of it are refused with the output
 * emptied.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/usb/linux/hid_report_descriptor.h"
#include "platform/usb/linux/uvc_descriptors.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two vendor collections; the first nests a logical collection and carries two input reports
// and an output report, the second a feature report under a four-byte usage.
const Bytes kTwoCollections = {
    0x06, 0x00, 0xFF,        // usage page 0xFF00
    0x09, 0x01,              // usage 1
    0xA1, 0x01,              // collection (application)
    0x75, 0x08,              //   report size 8
    0x85, 0x19, 0x95, 0x3F,  //   id 0x19, count 63
    0x09, 0x02, 0x81, 0x02,  //   input
    0xA1, 0x02,              //   collection (logical)
    0x85, 0x29, 0x95, 0x07,  //     id 0x29, count 7
    0x09, 0x03, 0x81, 0x02,  //     input
    0xC0,                    //   end collection
    0x85, 0x1B, 0x95, 0x3F,  //   id 0x1B, count 63
    0x09, 0x04, 0x91, 0x02,  //   output
    0xC0,                    // end collection
    0x0B, 0x05, 0x00, 0x0C, 0xFF,  // usage 0xFF0C:0005
    0xA1, 0x01,                    // collection
    0xA4,                          //   push
    0x85, 0x60, 0x75, 0x01, 0x96, 0x00, 0x01,  // id 0x60, size 1, count 256
    0xB1, 0x02,                                //   feature
    0xB4,                                      //   pop
    0xC0,
};

// The report nested in the logical collection is counted under the first top-level collection,
// which gives three reports. The input length is 64: report 0x19 has 63 one-byte fields plus its
// id byte. That beats report 0x29's 7 + 1 = 8. The output report 0x1B works out the same way.
TEST(HidReportDescriptor, SplitsTopLevelCollectionsWithTheirReportsAndLengths) {
  std::vector<HidCollection> collections;
  ASSERT_TRUE(ParseHidReportDescriptor(kTwoCollections.data(), kTwoCollections.size(),
                                       &collections));
  ASSERT_EQ(collections.size(), 2u);
  const HidCollection& first = collections[0];
  EXPECT_EQ(first.usagePage, 0xFF00);
  EXPECT_EQ(first.usage, 0x01);
  ASSERT_EQ(first.reports.size(), 3u);
  EXPECT_TRUE(first.Carries(ReportKind::Input, 0x19));
  EXPECT_TRUE(first.Carries(ReportKind::Input, 0x29));
  EXPECT_TRUE(first.Carries(ReportKind::Output, 0x1B));
  // Report 0x60 sits in the second top-level collection, so the first does not carry it and its
  // feature length stays 0.
  EXPECT_FALSE(first.Carries(ReportKind::Feature, 0x60));
  EXPECT_EQ(first.Length(ReportKind::Input), 64u);
  EXPECT_EQ(first.Length(ReportKind::Output), 64u);
  EXPECT_EQ(first.Length(ReportKind::Feature), 0u);
  const HidCollection& second = collections[1];
  // The four-byte usage item holds the usage page in its high half. The bytes 05 00 0C FF give
  // page 0xFF0C and usage 0x0005.
  EXPECT_EQ(second.usagePage, 0xFF0C);
  EXPECT_EQ(second.usage, 0x05);
  ASSERT_EQ(second.reports.size(), 1u);
  EXPECT_EQ(second.reports[0].kind, ReportKind::Feature);
  EXPECT_EQ(second.reports[0].id, 0x60);
  // 256 one-bit fields make 32 bytes, plus the id byte gives 33. The push/pop pair keeps these
  // globals from outliving the feature item.
  EXPECT_EQ(second.reports[0].bytes, 33u);
}

TEST(HidReportDescriptor, RefusesMalformedDescriptors) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // In "report larger than a transfer", the four-byte report size and report count items each hold
  // 0xFFFF, so one report would need 0xFFFF * 0xFFFF bits.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"item cut short", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75}},
      {"long item cut short", {0xFE, 0x05, 0x00, 0x01}},
      {"end without collection", {0xC0}},
      {"collection left open", {0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
      {"report outside a collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
      {"report id zero", {0xA1, 0x01, 0x85, 0x00, 0xC0}},
      {"pop without push", {0xA1, 0x01, 0xB4, 0xC0}},
      {"report larger than a transfer",
       {0xA1, 0x01, 0x77, 0xFF, 0xFF, 0x00, 0x00, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02,
        0xC0}},
      {"no collection at all", {0x06, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    // The vector starts with one element, so the emptiness check below shows that the parser
    // clears its output when it refuses.
    std::vector<HidCollection> collections(1);
    EXPECT_FALSE(ParseHidReportDescriptor(c.bytes.data(), c.bytes.size(), &collections)) << c.what;
    EXPECT_TRUE(collections.empty()) << c.what;
  }
  // Too deep a nesting and more than the kernel's size are refused too.
  Bytes deep;
  // There are 40 nested logical collections, each closed properly, so only the depth can cause the
  // refusal.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0xA1, 0x02});
  for (int i = 0; i < 40; ++i) deep.push_back(0xC0);
  std::vector<HidCollection> collections;
  EXPECT_FALSE(ParseHidReportDescriptor(deep.data(), deep.size(), &collections));
  // The buffer is one byte over kMaxReportDescriptorSize.
  Bytes huge(kMaxReportDescriptorSize + 1, 0x00);
  EXPECT_FALSE(ParseHidReportDescriptor(huge.data(), huge.size(), &collections));
}

// Device descriptor, configuration, the video-control interface with header, input terminal,
// processing unit, two extension units and output terminal, then a video-streaming interface.
Bytes CameraDescriptors() {
  // An 18-byte device descriptor (type 0x01) opens the sequence, as the parser requires.
  Bytes d = {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x6B, 0xFC,
             0x11, 0x0C, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  // A 9-byte configuration descriptor (type 0x02) declaring two interfaces.
  d.insert(d.end(), {9, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA});
  // Interface 0 is class 0x0E, subclass 0x01: the video-control interface whose units are listed.
  d.insert(d.end(), {9, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00});
  // The class-specific (0x24) video-control header, subtype 0x01.
  d.insert(d.end(), {13, 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01});
  // Input terminal, subtype 0x02, with id 1.
  d.insert(d.end(), {18, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x03, 0x00, 0x00, 0x00});
  // Processing unit, subtype 0x05, with id 2 and source 1.
  d.insert(d.end(), {11, 0x24, 0x05, 0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
  // Two extension units, ids 3 and 4, subtype 0x06. Each has a 16-byte GUID at offset 4, then the
  // control count at 20, the source-pin count at 21 and one source id at 22. The control-bitmap
  // size (2) follows at 23, and the bitmap at 24. The GUID's last byte is 0x10 + id, which gives
  // 0x13 and 0x14.
  for (std::uint8_t id : {3, 4}) {
    // GUID 01020304-0506-0708-090a-0b0c0d0e0f1n in its little-endian layout.
    Bytes xu = {27, 0x24, 0x06, id, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, static_cast<std::uint8_t>(0x10 + id),
                0x08, 0x01, 0x02, 0x02, 0xFF, 0x00, 0x00};
    d.insert(d.end(), xu.begin(), xu.end());
  }
  // Output terminal, subtype 0x03, with id 5 and source unit 4.
  d.insert(d.end(), {9, 0x24, 0x03, 0x05, 0x01, 0x01, 0x00, 0x04, 0x00});
  // Interface 1 is class 0x0E, subclass 0x02: video streaming. Its descriptors end the
  // video-control interface's units.
  d.insert(d.end(), {9, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00});
  d.insert(d.end(), {14, 0x24, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00});
  return d;
}

// Units holds all five ids from 1 to 5. Nodes leaves out the two terminals, which keeps the
// processing unit (2) and the extension units (3, 4) in descriptor order.
TEST(UvcDescriptors, ListsUnitsAndExtensionGuidsOfTheVideoControlInterface) {
  const Bytes d = CameraDescriptors();
  std::vector<UvcFunction> functions;
  ASSERT_TRUE(ParseUvcDescriptors(d.data(), d.size(), &functions));
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(functions[0].interfaceNumber, 0);
  EXPECT_EQ(functions[0].units.size(), 5u);
  const std::vector<UvcUnit> nodes = functions[0].Nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, 2);
  EXPECT_EQ(nodes[1].id, 3);
  EXPECT_EQ(nodes[1].subtype, kVcExtensionUnit);
  EXPECT_EQ(FormatGuid(nodes[1].extension), "01020304-0506-0708-090a-0b0c0d0e0f13");
  EXPECT_EQ(FormatGuid(nodes[2].extension), "01020304-0506-0708-090a-0b0c0d0e0f14");
}

TEST(UvcDescriptors, RefusesShortOrLyingDescriptors) {
  const Bytes good = CameraDescriptors();
  // 78 is the sum of the six descriptors before the first extension unit.
  const std::size_t xu = 18 + 9 + 9 + 13 + 18 + 11;  // offset of the first extension unit
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    std::size_t cut;  // bytes to drop from the end (0: none)
  };
  // Offset 1 is the device descriptor's type byte, and offset 18 is the configuration's length
  // byte. good.size() - 14 is the length byte of the final 14-byte descriptor, set to 240. Setting
  // xu + 3 to 0x02 repeats the processing unit's id. Offsets xu + 21 and xu + 23 are the
  // source-pin count and the control-bitmap size.
  const std::vector<Case> cases = {
      {"not a device descriptor", 1, 0x02, 0},
      {"a zero length", 18, 0, 0},
      {"a length beyond the end", good.size() - 14, 0xF0, 0},
      {"cut inside a descriptor", 0, 0, 5},
      {"unit id zero", xu + 3, 0x00, 0},
      {"two units with one id", xu + 3, 0x02, 0},
      {"more source pins than bytes", xu + 21, 0x04, 0},
      {"a control bitmap beyond the unit", xu + 23, 0x05, 0},
      {"an extension unit too short for its GUID", xu, 20, 0},
  };
  for (const Case& c : cases) {
    Bytes d = good;
    // A case either truncates or patches one byte, never both.
    if (c.cut != 0) {
      d.resize(d.size() - c.cut);
    } else {
      d[c.offset] = c.value;
    }
    // The output is pre-filled here too, to show that a refusal empties it.
    std::vector<UvcFunction> functions(1);
    EXPECT_FALSE(ParseUvcDescriptors(d.data(), d.size(), &functions)) << c.what;
    EXPECT_TRUE(functions.empty()) << c.what;
  }
}

}  // namespace
}  // namespace corvkest::platform::usb::linuxhost
