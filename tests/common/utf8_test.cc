/*
 * SanitizeUtf8 returns its input with each ill-formed part replaced by one U+FFFD, held in R here.
 * Valid text passes unchanged, embedded NULs included. One parameterized test runs over both
 * tables, and CaseName and PrintTo show each case by its name.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvkest::common {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.name;
}

class SanitizeUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(SanitizeUtf8Test, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(SanitizeUtf8(GetParam().in), GetParam().out);
}

const Utf8Case kValid[] = {
    {"Empty", "", ""},
    {"Ascii", "Room 4.12", "Room 4.12"},
    {"TwoThreeFourByte",
     "Gr\xC3\xB6\xC3\x9F"
     "e \xE6\x97\xA5 \xF0\x9F\x98\x80",
     "Gr\xC3\xB6\xC3\x9F"
     "e \xE6\x97\xA5 \xF0\x9F\x98\x80"},
    {"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"Boundaries", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+D7FF U+E000 U+FFFF U+10FFFF
};

// A sequence that starts validly but is cut short becomes one R. A lead byte that no valid
// sequence can have, or a second byte out of its lead's range, leaves each byte its own R, as
// OverlongThreeByte and AboveMax show. Literals are split after a hex escape so the next letter is
// not read as part of it.
const Utf8Case kInvalid[] = {
    {"LoneFF", "\xFF", R},
    {"StrayContinuation",
     "a\x80"
     "b",
     "a" + R + "b"},
    {"OverlongTwoByte", "\xC0\xAF", R + R},
    {"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", R + R + R + R},
    {"Surrogate", "\xED\xA0\x80", R + R + R},
    {"AboveMax", "\xF4\x90\x80\x80", R + R + R + R},
    {"LeadF5", "\xF5\x80", R + R},
    {"TruncatedAtEnd", "x\xE2\x82", "x" + R},
    {"TruncatedBeforeAscii", "\xE2\x82x", R + "x"},
    {"TruncatedFourByte",
     "\xF0\x9F\x98"
     "ok",
     R + "ok"},
    {"TruncatedThenValid", "\xE2\xC3\xA9", R + "\xC3\xA9"},
    // Each ill-formed subpart gives one replacement, stray continuations one each.
    {"MixedSequence",
     "a\xF1\x80\x80\xE1\x80\xC2"
     "b\x80"
     "c\x80\xBF"
     "d",
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
};

std::string CaseName(const testing::TestParamInfo<Utf8Case>& info) {
  return info.param.name;
}

// Both tables run the same test body, and CaseName turns each entry's name into its test name.
INSTANTIATE_TEST_SUITE_P(Valid, SanitizeUtf8Test, testing::ValuesIn(kValid), CaseName);
INSTANTIATE_TEST_SUITE_P(Invalid, SanitizeUtf8Test, testing::ValuesIn(kInvalid), CaseName);

}  // namespace
}  // namespace corvkest::common
