#include "handler/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "handler/temp_dir.h"

namespace corvkest::handler {
namespace {

using testing::TempDir;

TEST(UtilsTest, ParsesNumbersAsTheStandardConversionDoes) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    int value;
  };
  const std::vector<Case> cases = {
      {"1f", 16, true, 31},
      {"0x1F", 16, true, 31},
      {"  -a", 16, true, -10},
      {"0G", 16, true, 0},
      {"zz", 16, false, 0},
      {"", 16, false, 0},
      {"7fffffff", 16, true, 2147483647},
      {"80000000", 16, false, 0},
      {"42abc", 10, true, 42},
      {" +7", 10, true, 7},
      {"x1", 10, false, 0},
      {"99999999999", 10, false, 0},
      {"", 10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    int out = -12345;
    const bool ok = c.base == 16 ? ParseHexInt(c.text, &out) : ParseDecInt(c.text, &out);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.ok ? c.value : -12345);  // unchanged on failure
  }
  EXPECT_FALSE(ParseDecInt("1", nullptr));
}

TEST(UtilsTest, SplitsLikeStrtok) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("1..2", "."), (V{"1", "2"}));
  EXPECT_EQ(SplitString(".a,b.", ".,"), (V{"a", "b"}));
  EXPECT_EQ(SplitString("abc", "."), (V{"abc"}));
  EXPECT_EQ(SplitString("...", "."), V{});
  EXPECT_EQ(SplitString("", "."), V{});
  EXPECT_EQ(SplitString("a.b", ""), V{});
}

TEST(UtilsTest, ComparesWithAndWithoutCase) {
  EXPECT_FALSE(CompareNoCase("ABC", "abc", false));
  EXPECT_TRUE(CompareNoCase("ABC", "abc", true));
  EXPECT_TRUE(CompareNoCase("abc", "abc", false));
  EXPECT_FALSE(CompareNoCase("abc", "abcd", true));
}

TEST(UtilsTest, FileExistsOnlyForReadableFiles) {
  TempDir dir;
  const std::string file = dir.File("f");
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists(dir.File("missing")));
  EXPECT_FALSE(FileExists(dir.path().string()));  // a folder
  if (geteuid() != 0) {                           // root reads everything
    chmod(file.c_str(), 0200);
    EXPECT_FALSE(FileExists(file));
  }
}

TEST(UtilsTest, TimeStampsFollowTheClock) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "EST5", 1);
  tzset();
  // 2026-12-14 06:02:03.456 UTC
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797228123456));
  common::SetWallClockForTesting([at] { return at; });

  EXPECT_EQ(GetTimestampMs(), 1797228123456.0);
  EXPECT_EQ(FormatTimestamp(), "12/14/26 01:02:03");  // local time, five hours behind

  common::SetWallClockForTesting(nullptr);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace corvkest::handler
