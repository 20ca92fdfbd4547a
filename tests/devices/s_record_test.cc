/*
 * Checks the S-record reader against a table of texts, and the byte lookup against one parsed
 * image. ReadsTheTable passes each case's text to ReadSRecords and compares the result code. For
 * accepted texts it also compares the block count and the record count of the last block.
 * KeepsHeaderAndDataAndLooksBytesUp parses a header, two data records and a terminator, then
 * checks the kept header and reads bytes inside and outside the data.
 */
#include "devices/s_record.h"

#include <gtest/gtest.h>

#include <string>

#include "devices/result_codes.h"

namespace corvkest {
namespace {

// Copies each char of the text into the byte vector ReadSRecords takes, with no terminating zero
// added.
std::vector<std::uint8_t> Text(const std::string& text) {
  return {text.begin(), text.end()};
}

// S0 "HDR" at 0000, S1 AA 55 08 01 at 0000, S9 at 0000.
constexpr char kS0[] = "S00600004844521B";
constexpr char kS1[] = "S1070000AA550801F0";
constexpr char kS9[] = "S9030000FC";

TEST(SRecordTest, ReadsTheTable) {
  struct Case {
    const char* name;
    std::string text;
    std::int32_t code;
    // The expected block count and the record count of the final block; these are checked only
    // when the case expects kOk.
    std::size_t blocks;
    std::size_t recordsInLast;
  };
  const std::string s0(kS0), s1(kS1), s9(kS9);
  const Case cases[] = {
      {"S0 S1 S9", s0 + "\n" + s1 + "\n" + s9 + "\n", result::kOk, 1, 1},
      {"carriage returns", s0 + "\r\n" + s1 + "\r\n" + s9 + "\r\n", result::kOk, 1, 1},
      {"no final line end drops the S9", s0 + "\n" + s1 + "\n" + s9, result::kOk, 0, 0},
      {"blank lines are skipped", "\n" + s0 + "\n\n" + s1 + "\n\r\n" + s9 + "\n", result::kOk, 1,
       1},
      {"lower-case hex", "S00600004844521b\nS1070000aa550801f0\n" + s9 + "\n", result::kOk, 1, 1},
      {"a repeated S9 appends the block again with later records",
       s0 + "\n" + s1 + "\n" + s9 + "\nS1040010AB40\n" + s9 + "\n", result::kOk, 2, 2},
      {"checksum off by one", s0 + "\nS1070000AA550801F1\n" + s9 + "\n", result::kCouldNotParseS19,
       0, 0},
      {"S5 record", s0 + "\nS5030001FB\n" + s9 + "\n", result::kCouldNotParseS19, 0, 0},
      {"count longer than the line", s0 + "\nS1080000AA550801F0\n" + s9 + "\n",
       result::kCouldNotParseS19, 0, 0},
      {"count too small to hold a checksum", "S1020000FD\n", result::kCouldNotParseS19, 0, 0},
      {"line shorter than its fields", "S107\n", result::kCouldNotParseS19, 0, 0},
      {"non-hex digit in the data", s0 + "\nS1070000AG550801F0\n", result::kCouldNotParseS19, 0, 0},
      {"a space rejects the whole text", s0 + "\n" + s1 + " \n" + s9 + "\n",
       result::kCouldNotParseS19, 0, 0},
      {"no lines at all", "\r\n\n", result::kCouldNotParseS19, 0, 0},
      {"empty text", "", result::kFailedToReadImageData, 0, 0},
  };
  for (const Case& c : cases) {
    SRecordImage image;
    EXPECT_EQ(ReadSRecords(Text(c.text), &image), c.code) << c.name;
    // A rejected text leaves the image unchecked, so failure cases carry zeros for blocks and
    // records.
    if (c.code != result::kOk) continue;
    ASSERT_EQ(image.blocks.size(), c.blocks) << c.name;
    // With zero blocks there is no last block to look at, as in the case whose final S9 has no
    // line end.
    if (c.blocks > 0) {
      EXPECT_EQ(image.blocks.back().records.size(), c.recordsInLast) << c.name;
    }
  }
}

TEST(SRecordTest, KeepsHeaderAndDataAndLooksBytesUp) {
  SRecordImage image;
  ASSERT_EQ(
      ReadSRecords(Text(std::string(kS0) + "\n" + kS1 + "\nS1040010AB40\n" + kS9 + "\n"), &image),
      result::kOk);
  ASSERT_EQ(image.blocks.size(), 1u);
  EXPECT_EQ(image.blocks[0].header, (std::vector<std::uint8_t>{'H', 'D', 'R'}));
  struct Lookup {
    std::uint32_t address;
    std::int32_t code;
    std::uint8_t value;
  };
  // Addresses 0 and 3 fall inside the first data record's four bytes, and 0x10 is the second
  // record's one byte. Address 4 is just past the first record and 0x10000 is beyond any 16-bit S1
  // address, so both report kCouldNotReadS19Byte.
  for (const Lookup& l :
       {Lookup{0, result::kOk, 0xAA}, Lookup{3, result::kOk, 0x01}, Lookup{0x10, result::kOk, 0xAB},
        Lookup{4, result::kCouldNotReadS19Byte, 0},
        Lookup{0x10000, result::kCouldNotReadS19Byte, 0}}) {
    std::uint8_t value = 0;
    EXPECT_EQ(ReadImageByte(image, l.address, &value), l.code) << l.address;
    // On a failed lookup the output byte is not checked, so these tests set no rule for what it
    // holds.
    if (l.code == result::kOk) {
      EXPECT_EQ(value, l.value) << l.address;
    }
  }
}

}  // namespace
}  // namespace corvkest
