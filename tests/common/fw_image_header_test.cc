#include "common/fw_image_header.h"

#include <gtest/gtest.h>

#include <string>

namespace corvkest::common {
namespace {

bool Parse(const std::string& image, FwImageHeader* out) {
  return ParseFwImageHeader(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), out);
}

TEST(FwImageHeader, RoundTripsAfterALeadIn) {
  const std::string line = FormatFwImageHeader({8, "1.2.30"});
  EXPECT_EQ(line, "CKFWIMG1 8 1.2.30\n");
  FwImageHeader header;
  ASSERT_TRUE(Parse(std::string("AIT842") + line + std::string(100, '\0'), &header));
  EXPECT_EQ(header.deviceType, 8);
  EXPECT_EQ(header.version, "1.2.30");
}

TEST(FwImageHeader, RefusesMalformedHeaders) {
  FwImageHeader header;
  for (const std::string& image :
       {std::string("no header"), std::string("CKFWIMG1 8 1.2.30"), std::string("CKFWIMG1 x 1\n"),
        std::string("CKFWIMG1 256 1\n"), std::string("CKFWIMG1 8 \n"),
        std::string("CKFWIMG1 8 1 2\n"), "CKFWIMG1 8 " + std::string(33, '1') + "\n",
        std::string(kFwImageHeaderSearchBytes, 'x') + "CKFWIMG1 8 1\n"}) {
    EXPECT_FALSE(Parse(image, &header)) << image.substr(0, 40);
  }
  EXPECT_EQ(FormatFwImageHeader({8, "1 2"}), "");
  EXPECT_EQ(FormatFwImageHeader({-1, "1"}), "");
}

}  // namespace
}  // namespace corvkest::common
