#include "common/download/unzip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/download/codes.h"
#include "common/download/signature.h"
#include "pkgtool/package.h"
#include "support/temp_dir.h"

namespace corvkest::download {
namespace {

namespace fs = std::filesystem;
using pkgtool::ZipEntry;

class UnzipTest : public ::testing::Test {
 protected:
  int Unpack(const std::vector<ZipEntry>& entries, std::string* folder) {
    EXPECT_TRUE(pkgtool::WriteZip(archive_, entries));
    return UnzipPackage(archive_, folder, [this](int level, const std::string& text) {
      lines_.push_back(std::to_string(level) + " " + text);
    });
  }

  static std::string Read(const std::string& path) {
    std::string text;
    return ReadWholeFile(path, &text) ? text : "<missing>";
  }

  static ZipEntry File(const std::string& name, const std::string& text) {
    return {name, Bytes(text.begin(), text.end()), ZipEntry::Kind::kFile};
  }

  testing::TempDir dir_;
  const std::string archive_ = dir_.Sub("pkg/FirmwareDownload-17");
  std::vector<std::string> lines_;
};

TEST_F(UnzipTest, UnpacksNestedAndImplicitFolders) {
  std::string folder;
  ASSERT_EQ(Unpack({{"images/", {}, ZipEntry::Kind::kFolder},
                    File("images/a.bin", "A"),
                    File("deep/er/TABLEHUB.bin", "T"),  // no folder entries for deep/er
                    File("top.bin", "top")},
                   &folder),
            kOk);
  EXPECT_EQ(folder, archive_ + "-unzipped");
  EXPECT_EQ(Read(folder + "/images/a.bin"), "A");
  EXPECT_EQ(Read(folder + "/deep/er/TABLEHUB.bin"), "T");
  EXPECT_EQ(Read(folder + "/top.bin"), "top");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UnzipTest, WritesNothingOutsideTheFolder) {
  std::string folder;
  ASSERT_EQ(Unpack({File("../escaped.bin", "x"),
                    File("a/../../escaped2.bin", "x"),
                    File("/tmp/absolute-" + fs::path(dir_.path()).filename().string(), "x"),
                    File("C:evil.bin", "x"),
                    {"link", Bytes{'/', 'e', 't', 'c'}, ZipEntry::Kind::kLink},
                    File("link/passwd", "x"),
                    File("ok.bin", "ok")},
                   &folder),
            kOk);
  EXPECT_EQ(Read(folder + "/ok.bin"), "ok");
  EXPECT_FALSE(fs::exists(dir_.Sub("escaped.bin")));
  EXPECT_FALSE(fs::exists(dir_.Sub("pkg/escaped2.bin")));
  EXPECT_FALSE(fs::exists("/tmp/absolute-" + fs::path(dir_.path()).filename().string()));
  EXPECT_FALSE(fs::exists(folder + "/C:evil.bin"));
  EXPECT_FALSE(fs::is_symlink(folder + "/link"));
  // "link/passwd" went into a real folder named link, not through a link.
  EXPECT_EQ(Read(folder + "/link/passwd"), "x");
}

TEST_F(UnzipTest, ReportsArchiveAndFolderFailures) {
  std::string folder = "unchanged";
  EXPECT_EQ(UnzipPackage("", &folder, nullptr), kInvalidZipPath);

  ASSERT_TRUE(pkgtool::WriteFile(archive_, std::string("not a zip archive")));
  EXPECT_EQ(UnzipPackage(archive_, &folder,
                         [this](int level, const std::string& text) {
                           lines_.push_back(std::to_string(level) + " " + text);
                         }),
            kUnzipFailed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("4 Error unzip file " + archive_ + ". Error: ", 0), 0u) << lines_[0];

  lines_.clear();
  fs::create_directories(archive_ + "-unzipped");
  EXPECT_EQ(Unpack({File("a.bin", "a")}, &folder), kUnzipFailed);
  EXPECT_EQ(lines_, std::vector<std::string>{"4 Error creating directory to unzipped file " +
                                             archive_ + "-unzipped"});
  EXPECT_EQ(folder, "unchanged");
}

TEST_F(UnzipTest, SkipsAnEntryThatCannotBeWritten) {
  std::string folder;
  // A file and then a folder entry of the same name: the folder cannot be made.
  ASSERT_EQ(
      Unpack({File("images", "file"), File("images/a.bin", "A"), File("b.bin", "B")}, &folder),
      kOk);
  EXPECT_EQ(Read(folder + "/images"), "file");
  EXPECT_EQ(Read(folder + "/b.bin"), "B");
  EXPECT_EQ(lines_, std::vector<std::string>{"4 Error creating directory to unzipped file " +
                                             folder + "/images/a.bin"});
}

}  // namespace
}  // namespace corvkest::download
