/*
 * Unit tests for the device-layer helpers: version text formatting, padding, shortening and
 * parsing, number-to-version conversion, byte-to-hex texts, GUID parsing, the log sink, the
 * sleeper, the wall clock, the configuration record's byte layout, and the result-code lookup.
 * Each test that sets a global hook (log sink, sleeper or wall clock) removes it before it ends,
 * so later tests see the defaults.
 */
#include "devices/utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "devices/records.h"
#include "devices/result_codes.h"

namespace corvkest {
namespace {

TEST(VersionTextTest, FormatsParsesAndPads) {
  EXPECT_EQ(FormatVersion3(1, -2, 3), "1.-2.3");
  EXPECT_EQ(FormatVersion2(4, 12), "4.12");
  struct Case {
    const char* in;
    const char* padded;
    const char* shortened;
  };
  // Padding widens the build part to three digits and drops leading zeros elsewhere, so 01.2.34
  // becomes 1.2.034. Shortening keeps the first part and the build part without padding, dropping
  // the middle one.
  const Case cases[] = {
      {"1.2.3", "1.2.003", "1.3"},
      {"01.2.34", "1.2.034", "1.34"},
      {"1.2.345", "1.2.345", "1.345"},
      {"1.2.3456", "1.2.3456", "1.3456"},
      {"", "", ""},
      {"4.7.12", "4.7.012", "4.12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadVersionBuild(c.in), c.padded) << c.in;
    EXPECT_EQ(ShortVersion(c.in), c.shortened) << c.in;
  }
  int a = 9, b = 9, c = 9;
  // A partly readable text still returns true, setting only the parts it could read; .. returns
  // false.
  EXPECT_TRUE(ParseVersion("5.x", &a, &b, &c));
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 9);  // unreadable part leaves its output untouched
  EXPECT_EQ(c, 9);
  EXPECT_FALSE(ParseVersion("..", &a, &b, &c));
}

TEST(VersionTextTest, NumberToVersion) {
  const std::pair<int, const char*> cases[] = {
      {1203, "1.2.3"}, {7, "7.0.0"}, {12345, "1.2.345"}, {0, "0.0.0"}, {1025, "1.0.25"}};
  for (const auto& [n, expected] : cases) {
    std::string text;
    EXPECT_TRUE(NumberToVersion(n, &text));
    EXPECT_EQ(text, expected);
  }
  // A false return must leave the caller's string as it was.
  std::string text = "kept";
  EXPECT_FALSE(NumberToVersion(-1, &text));
  EXPECT_EQ(text, "kept");
}

TEST(ConversionTest, ByteTexts) {
  EXPECT_EQ(BytesToHex({0xA1, 0xB2, 0xC3}), "a1:b2:c3");
  std::string text;
  // Groups come out as 2, 4 and 6 bytes joined by colons. Six bytes fill the first two groups and
  // leave the third empty after its colon.
  EXPECT_TRUE(BytesToGroupedHex(
      {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, &text));
  EXPECT_EQ(text, "aabb:ccddeeff:001122334455");
  EXPECT_TRUE(BytesToGroupedHex({1, 2, 3, 4, 5, 6}, &text));
  EXPECT_EQ(text, "0102:03040506:");
  EXPECT_FALSE(BytesToGroupedHex({1}, nullptr));
  // Reversal is by hex digit, not by byte, so 12 34 gives 4321.
  EXPECT_TRUE(BytesToReversedHex({0x12, 0x34}, &text));
  EXPECT_EQ(text, "4321");
  // Only space characters are removed; the tab stays.
  EXPECT_EQ(RemoveSpaces(" a b\tc "), "ab\tc");
  EXPECT_EQ(RegexReplace("a_b_c", "_", " "), "a b c");
}

TEST(ParseGuidTest, ReadsFieldsAndRejectsMalformedText) {
  // Hex digits of either case are accepted, and FormatGuid writes them back lower-case.
  const platform::usb::Guid g = ParseGuid("A5DCBF10-6530-11d2-901F-00C04FB951ED");
  EXPECT_EQ(g, platform::usb::kUsbDeviceClass);
  EXPECT_EQ(platform::usb::FormatGuid(g), "a5dcbf10-6530-11d2-901f-00c04fb951ed");
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "Invalid GUID format (unexpected length)"},
      {"", "Invalid GUID format (unexpected length)"},
      {"a5dcbg10-6530-11d2-901f-00c04fb951ed", "Invalid GUID format (unable to parse)"},
      {"a5dcbf10+6530-11d2-901f-00c04fb951ed", "Invalid GUID format (unable to parse)"},
  };
  for (const auto& c : bad) {
    try {
      ParseGuid(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(LogSinkTest, PrintsWithoutSinkAndSwapsSafelyWhileLogging) {
  ReleaseLogSink();
  testing::internal::CaptureStdout();
  WriteLogSink("abc", 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc\n");

  std::atomic<int> first{0}, second{0};
  SetLogSink([&](const std::string&, int) { ++first; });
  SetLogSink(LogSink());  // an empty sink keeps the current one
  std::atomic<bool> stop{false};
  // The writer keeps logging while the sink is replaced. The second sink must still receive calls
  // with the writer's text and level.
  std::thread writer([&] {
    while (!stop)
      WriteLogSink("line", 2);
  });
  // Waiting for the first sink to fire makes the swap happen while writing is under way.
  while (first == 0)
    std::this_thread::yield();
  SetLogSink([&](const std::string& text, int level) {
    EXPECT_EQ(text, "line");
    EXPECT_EQ(level, 2);
    ++second;
  });
  while (second == 0)
    std::this_thread::yield();
  stop = true;
  writer.join();
  ReleaseLogSink();
  // After release no sink is set, which is the case where WriteLogSink prints to stdout.
  EXPECT_FALSE(GetLogSink());
}

TEST(SleepTest, SleepsGoThroughTheSleeper) {
  std::vector<long> waits;
  SetSleeperForTesting([&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); });
  // Zero waits never reach the sleeper, and seconds are truncated to whole seconds first. So 0.9
  // and -3 make no call, and 1.9 makes one of 1000 ms.
  SleepMs(0);
  SleepMs(250);
  SleepSeconds(0.9);
  SleepSeconds(1.9);
  SleepSeconds(-3);
  SetSleeperForTesting(nullptr);
  EXPECT_EQ(waits, (std::vector<long>{250, 1000}));
}

TEST(ClockTest, NowSecondsTruncatesTheProcessClock) {
  using namespace std::chrono;
  common::SetWallClockForTesting(
      [] { return system_clock::time_point(seconds(1700000000) + milliseconds(999)); });
  // The 999 ms past the second are dropped, not rounded up.
  EXPECT_EQ(NowSeconds(), 1700000000);
  common::SetWallClockForTesting(nullptr);
}

TEST(RecordsTest, ConfigurationLayoutAndDefaults) {
  device::Configuration c;
  c.micPods = 3;
  c.displayHubs = 1;
  c.lastUpdateTime = 0x0102030405060708;
  c.lastUpdateSucceeded = 1;
  // micPods is byte 0 and displayHubs byte 5. lastUpdateTime fills bytes 8 to 15, least
  // significant byte first, and lastUpdateSucceeded is byte 16.
  const auto bytes = c.ToBytes();
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[5], 1);
  EXPECT_EQ(bytes[6], 0);
  EXPECT_EQ(bytes[8], 0x08);
  EXPECT_EQ(bytes[15], 0x01);
  EXPECT_EQ(bytes[16], 1);
  EXPECT_EQ(device::Configuration::FromBytes(bytes.data()), c);

  device::Configuration countsOnly;
  countsOnly.cameras = 1;
  const auto zeros = countsOnly.ToBytes();
  // Setting only a count leaves every byte from 6 onwards at zero.
  for (std::size_t i = 6; i < zeros.size(); ++i)
    EXPECT_EQ(zeros[i], 0) << i;

  const device::SystemInfo info;
  // A default SystemInfo and SystemInfo::Device() both start with updateState 1.
  EXPECT_EQ(info.updateState, 1);
  EXPECT_EQ(info.connectionState, 0);
  EXPECT_EQ(device::SystemInfo::Device().updateState, 1);
}

TEST(ResultCodesTest, LookupFallsBackToUnknown) {
  // Known codes carry their own group and message, as 10022 maps to group 20000. A code not in the
  // table gets Unknown error in group 10000.
  EXPECT_EQ(result::LookupDeviceError(10022).group, 20000);
  EXPECT_EQ(result::LookupDeviceError(10022).message, "Configuration Data limit reached.");
  EXPECT_EQ(result::LookupDeviceError(40000).group, 30000);
  EXPECT_EQ(result::LookupDeviceError(12345).message, "Unknown error");
  EXPECT_EQ(result::LookupDeviceError(12345).group, 10000);
}

}  // namespace
}  // namespace corvkest
