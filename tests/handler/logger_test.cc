#include "handler/logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace corvkest::handler {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LoggerTest, LevelFiltersAndEveryWrittenLineReachesTheFileAtOnce) {
  corvkest::testing::TempDir dir;
  const std::string path = dir.Sub("CorvKestHandler.log");
  Logger::GetInstance().Init(path, "__kest_handler_logger__", 4);
  Log()->info("[Test] - not written");
  Log()->warn("[Test] - not written either");
  Log()->error("[Test] - written {0}", 42);
  // No flush and no shutdown: the line must already be in the file.
  const std::string text = ReadAll(path);
  Logger::GetInstance().SetLogger(nullptr);

  EXPECT_EQ(text.find("not written"), std::string::npos);
  // "%D %H:%M:%S:%e %t %l - %v": date, time with milliseconds, thread id, level, text.
  const std::string stamp = "99/99/99 99:99:99:999 ";
  ASSERT_GT(text.size(), stamp.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    EXPECT_EQ(stamp[i] == '9', std::isdigit(static_cast<unsigned char>(text[i])) != 0) << text;
  }
  const size_t thread_end = text.find(' ', stamp.size());
  ASSERT_NE(thread_end, std::string::npos);
  EXPECT_GT(thread_end, stamp.size());
  for (size_t i = stamp.size(); i < thread_end; ++i) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
  }
  EXPECT_EQ(text.substr(thread_end), " error - [Test] - written 42\n");
}

}  // namespace
}  // namespace corvkest::handler
