/*
 * FormatFwImageHeader writes one text line: "CKFWIMG1", a device type, a version, and optional
 * type=version pairs, ending in a newline. It returns "" when a value cannot be written.
 * ParseFwImageHeader finds such a line after leading bytes and fills the header.
 */
#include "common/fw_image_header.h"

#include <gtest/gtest.h>

#include <string>

namespace corvkest::common {
namespace {

bool Parse(const std::string& image, FwImageHeader* out) {
  return ParseFwImageHeader(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), out);
}

TEST(FwImageHeader, RoundTripsAfterALeadIn) {
  const std::string line = FormatFwImageHeader({8, "1.2.30", {}});
  EXPECT_EQ(line, "CKFWIMG1 8 1.2.30\n");
  FwImageHeader header;
  // Bytes before the tag and NULs after the newline do not stop the parse.
  ASSERT_TRUE(Parse(std::string("AIT842") + line + std::string(100, '\0'), &header));
  EXPECT_EQ(header.deviceType, 8);
  EXPECT_EQ(header.version, "1.2.30");
}

TEST(FwImageHeader, CarriedVersionsRoundTrip) {
  const FwImageHeader written{
      8, "1.2.30", {{5, "1.4.2"}, {9, "2.0.7"}, {kFwImagePackageType, "3.1"}}};
  const std::string line = FormatFwImageHeader(written);
  EXPECT_EQ(line, "CKFWIMG1 8 1.2.30 5=1.4.2 9=2.0.7 0=3.1\n");
  FwImageHeader header;
  ASSERT_TRUE(Parse(line + "image body", &header));
  EXPECT_EQ(header.deviceType, 8);
  EXPECT_EQ(header.version, "1.2.30");
  EXPECT_EQ(header.carried, written.carried);

  // Refused: an empty version, an empty type, type 256, two spaces between pairs, and a space
  // before the newline.
  for (const std::string& image :
       {std::string("CKFWIMG1 8 1 5=\n"), std::string("CKFWIMG1 8 1 =1\n"),
        std::string("CKFWIMG1 8 1 256=1\n"), std::string("CKFWIMG1 8 1 5=1  9=2\n"),
        std::string("CKFWIMG1 8 1 5=1 \n")}) {
    EXPECT_FALSE(Parse(image, &header)) << image;
  }
  // Type 300, or one pair more than kFwImageMaxCarried, makes the formatter return "".
  EXPECT_EQ(FormatFwImageHeader({8, "1", {{300, "1"}}}), "");
  EXPECT_EQ(
      FormatFwImageHeader({8, "1", std::vector<FwImageVersion>(kFwImageMaxCarried + 1, {5, "1"})}),
      "");
}

TEST(FwImageHeader, RefusesMalformedHeaders) {
  FwImageHeader header;
  // The last image puts the tag exactly kFwImageHeaderSearchBytes in, past where the parser looks.
  // The others lack the newline, have a non-number or 256 as type, have an empty or 33-character
  // version, or have a pair without '='.
  for (const std::string& image :
       {std::string("no header"), std::string("CKFWIMG1 8 1.2.30"), std::string("CKFWIMG1 x 1\n"),
        std::string("CKFWIMG1 256 1\n"), std::string("CKFWIMG1 8 \n"),
        std::string("CKFWIMG1 8 1 2\n"), "CKFWIMG1 8 " + std::string(33, '1') + "\n",
        std::string(kFwImageHeaderSearchBytes, 'x') + "CKFWIMG1 8 1\n"}) {
    EXPECT_FALSE(Parse(image, &header)) << image.substr(0, 40);
  }
  // A version containing a space, or a negative type, cannot be written.
  EXPECT_EQ(FormatFwImageHeader({8, "1 2", {}}), "");
  EXPECT_EQ(FormatFwImageHeader({-1, "1", {}}), "");
}

}  // namespace
}  // namespace corvkest::common
