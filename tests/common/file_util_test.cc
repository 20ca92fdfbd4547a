/*
 * Tests ReadLines, ReadBinaryFile and FileExists on files written into a fresh mkdtemp directory
 * per test, which TearDown removes with rm -rf.
 */
#include "common/file_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace corvkest::common {
namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/corvkest-file-util-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(FileUtilTest, ReadLinesStripsLineEnds) {
  std::vector<std::string> lines{"kept"};
  // ReadLines appends to what the vector already holds, strips "\r\n" as well as "\n", and keeps a
  // last line that has no line end.
  ASSERT_TRUE(ReadLines(Write("v.txt", "camera=1.2.3\r\ntable_hub=4.5\nlast"), &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "camera=1.2.3", "table_hub=4.5", "last"}));
  lines.clear();
  // A missing file counts as success with no lines; an empty path or a null output does not.
  EXPECT_TRUE(ReadLines(dir_ + "/missing", &lines));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(ReadLines("", &lines));
  EXPECT_FALSE(ReadLines(dir_ + "/v.txt", nullptr));
}

TEST_F(FileUtilTest, ReadBinaryFileAndFileExists) {
  std::vector<std::uint8_t> bytes{9};
  const std::string path = Write("b.bin", std::string("a\r\n\0z", 5));
  ASSERT_TRUE(ReadBinaryFile(path, &bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', '\r', '\n', 0, 'z'}));
  EXPECT_TRUE(ReadBinaryFile(Write("empty", ""), &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ReadBinaryFile(dir_ + "/missing", &bytes));
  EXPECT_TRUE(FileExists(path));
  // A directory does not count as an existing file.
  EXPECT_FALSE(FileExists(dir_));
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  EXPECT_FALSE(FileExists(""));
}

}  // namespace
}  // namespace corvkest::common
