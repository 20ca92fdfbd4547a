#include "common/download/parse.h"

#include <gtest/gtest.h>

namespace corvkest::download {
namespace {

TEST(SigHexToBytes, ReadsPairsLikeABase16Conversion) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"00ff10Ab", true, {0x00, 0xff, 0x10, 0xab}},
      {"ABCDEF", true, {0xab, 0xcd, 0xef}},
      {"abc", true, {0x0a, 0xbc}},           // odd count: read as if it began with "0"
      {"", true, {}},                        // nothing to read; the signature check fails later
      {" a1b", true, {0x0a, 0x1b}},          // leading blank of a pair is skipped
      {"a 1b", true, {0x0a, 0x1b}},          // digits of a pair end at the first non-digit...
      {"g1", false, {}},                     // ...but a pair must start with one
      {"abcd\n", true, {0x0a, 0xbc, 0x0d}},  // a trailing newline shifts every pair
      {"ab\r\n", false, {}},                 // a pair of line-break characters holds no digit
      {"0x", true, {0x00}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes{0x55};
    EXPECT_EQ(SigHexToBytes(c.text, &bytes), c.ok) << c.text;
    const std::vector<std::uint8_t> expected = c.ok ? c.bytes : std::vector<std::uint8_t>{0x55};
    EXPECT_EQ(bytes, expected) << c.text;  // untouched on failure
  }
}

TEST(StrictHexToBytes, AcceptsOnlyWholeHexText) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(StrictHexToBytes(" 0aFF\n", &bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x0a, 0xff}));
  for (const char* bad : {"", "  ", "abc", "0g", "0a ff", "0x0a"}) {
    EXPECT_FALSE(StrictHexToBytes(bad, &bytes)) << bad;
  }
}

TEST(EntryNames, OnlyNamesInsideTheFolderAreSafe) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {
      {"images/a.bin", true},  {"images/", true},   {"./a.bin", true},      {"a..b/c", true},
      {"..a", true},           {"", false},         {"/etc/passwd", false}, {"\\evil", false},
      {"C:evil", false},       {"c:\\evil", false}, {"../a", false},        {"a/../../b", false},
      {"a\\..\\..\\b", false}, {"..", false},       {"a/..", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeEntryName(c.name), c.safe) << c.name;
  EXPECT_EQ(SplitEntryName("a//./b\\c/"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StripExtension, CutsTheFileNameOnly) {
  EXPECT_EQ(StripExtension("/tmp/dl/FirmwareDownload-12"), "/tmp/dl/FirmwareDownload-12");
  EXPECT_EQ(StripExtension("/tmp/dl/package.zip"), "/tmp/dl/package");
  EXPECT_EQ(StripExtension("/tmp/x.d/FirmwareDownload-12"), "/tmp/x.d/FirmwareDownload-12");
  EXPECT_EQ(StripExtension("a.b.c"), "a.b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
}

}  // namespace
}  // namespace corvkest::download
