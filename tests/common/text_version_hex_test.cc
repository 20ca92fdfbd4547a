/*
 * Tests the version, text and hex helpers with tables of inputs and the results each must give.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/hex.h"
#include "common/text.h"
#include "common/version.h"

namespace corvkest::common {
namespace {

TEST(CompareVersionsTest, ComparesFirstThreeNumbers) {
  struct Case {
    const char* x;
    const char* y;
    int expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},       {"1.10.0", "1.9.9", 1}, {"2", "1.99.99", 1},
      {"1.2.3.4", "1.2.3.5", 0}, {"1..2", "1.2.0", 0},   {"x.y.z", "0.0.0", 0},
      {"", "0.0.0", 0},          {"1.x.3", "1.0.3", 0},  {"1.12abc", "1.12", 0},
      {"1.2.3", "1.2.4", -1},    {"0.9.9", "1.0.0", -1}, {"2.0.0.1", "2.0.0.7", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.x, c.y), c.expected) << c.x << " vs " << c.y;
  }
}

TEST(TextTest, ParsesIntegersLikeStoi) {
  int value = 7;
  // Like std::stoi, it skips leading spaces, takes a sign and stops at trailing text; any failure,
  // overflow included, leaves the value at 7.
  EXPECT_TRUE(TryParseInt("  -42xyz", &value));
  EXPECT_EQ(value, -42);
  value = 7;
  EXPECT_FALSE(TryParseInt("", &value));
  EXPECT_FALSE(TryParseInt("abc", &value));
  EXPECT_FALSE(TryParseInt("99999999999", &value));
  EXPECT_EQ(value, 7);
  // The 0x prefix is optional.
  EXPECT_TRUE(TryParseHex("0x1F", &value));
  EXPECT_EQ(value, 31);
  EXPECT_TRUE(TryParseHex("ff", &value));
  EXPECT_EQ(value, 255);
}

TEST(TextTest, SplitsOnRunsOfDelimiters) {
  // Empty fields are dropped and each character of the second argument is a delimiter; an empty
  // delimiter set gives an empty result.
  EXPECT_EQ(SplitString("1..2", "."), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(SplitString(".5.", "."), (std::vector<std::string>{"5"}));
  EXPECT_EQ(SplitString("a,b;c", ",;"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitString("", ".").empty());
  EXPECT_TRUE(SplitString("1.2", "").empty());
}

TEST(TextTest, CaseHelpers) {
  EXPECT_EQ(ToLower("USB\\VID_ABCD&Pid_12"), "usb\\vid_abcd&pid_12");
  // The flag has opposite senses: true makes StringEquals ignore case, while StringContains
  // ignores case when it is false. An empty needle counts as found.
  EXPECT_FALSE(StringEquals("ABC", "abc", false));
  EXPECT_TRUE(StringEquals("ABC", "abc", true));
  EXPECT_FALSE(StringEquals("ABC", "abcd", true));
  EXPECT_TRUE(StringContains("\\\\?\\HID#vid", "\\\\?\\hid#", false));
  EXPECT_FALSE(StringContains("\\\\?\\HID#vid", "\\\\?\\hid#", true));
  EXPECT_TRUE(StringContains("abc", "", true));
}

TEST(TextTest, Utf16RoundTripAndInvalidInput) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  const std::u16string wide = Utf8ToWide(utf8);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(WideToUtf8(wide), utf8);
  // A surrogate without its partner, a truncated sequence, an overlong form and an encoded
  // surrogate each throw std::range_error.
  EXPECT_THROW(WideToUtf8(std::u16string{0xD83D}), std::range_error);
  EXPECT_THROW(WideToUtf8(std::u16string{0xDE00, u'a'}), std::range_error);
  EXPECT_THROW(Utf8ToWide("\xC3"), std::range_error);
  EXPECT_THROW(Utf8ToWide("\xC0\xAF"), std::range_error);      // overlong
  EXPECT_THROW(Utf8ToWide("\xED\xA0\x80"), std::range_error);  // encoded surrogate
}

TEST(HexTest, TextToBytesAndBack) {
  Bytes bytes;
  // An odd number of digits makes the first digit a byte by itself. Parsing stops at a non-hex
  // character and keeps the bytes before it. It fails with nothing added when no digit came first,
  // while empty text succeeds.
  EXPECT_TRUE(HexTextToBytes("abc", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x0A, 0xBC}));
  bytes.clear();
  EXPECT_TRUE(HexTextToBytes("0G", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x00}));
  bytes.clear();
  EXPECT_FALSE(HexTextToBytes("zz", &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(HexTextToBytes("", &bytes));
  EXPECT_TRUE(bytes.empty());
  // Lower-case digits, two per byte, with the separator only between bytes.
  EXPECT_EQ(BytesToHex({0xA1, 0xB2, 0xC3}, ":"), "a1:b2:c3");
  EXPECT_EQ(BytesToHex({0x00, 0x0F}), "000f");
  EXPECT_EQ(BytesToHex({}, ":"), "");
  std::uint8_t digit = 0;
  EXPECT_TRUE(HexCharToByte('F', &digit));
  EXPECT_EQ(digit, 15);
  EXPECT_FALSE(HexCharToByte('g', &digit));
}

}  // namespace
}  // namespace corvkest::common
