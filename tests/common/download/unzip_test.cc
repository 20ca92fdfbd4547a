/*
 * UnzipPackage unpacks an archive into a folder next to it, named after the archive with
 * "-unzipped" added. It returns a code from codes.h and reports trouble through a callback that
 * gets a level and a text. The fixture writes entries to one archive path under a temporary
 * directory with pkgtool::WriteZip, then unpacks it. It keeps each message as "level text" in
 * lines_, so tests can compare messages whole. The tests cover implicit folders, names that point
 * outside the folder, broken archives and folders, an unwritable entry, and size and ratio limits
 * under which nothing stays on disk.
 */
#include "common/download/unzip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/download/codes.h"
#include "common/download/signature.h"
#include "common/file_util.h"
#include "pkgtool/package.h"
#include "support/temp_dir.h"

namespace corvkest::download {
namespace {

namespace fs = std::filesystem;
using pkgtool::ZipEntry;

class UnzipTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only work in functions
  // returning void; a failed write is still reported.
  int Unpack(const std::vector<ZipEntry>& entries, std::string* folder,
             const UnpackLimits& limits = UnpackLimits()) {
    EXPECT_TRUE(pkgtool::WriteZip(archive_, entries));
    return UnpackWritten(folder, limits);
  }
  // Unpacks whatever is at archive_ now, so a test can change the written bytes first, as the
  // limits test does with UnderstateSize.
  int UnpackWritten(std::string* folder, const UnpackLimits& limits = UnpackLimits()) {
    return UnzipPackage(
        archive_, folder,
        [this](int level, const std::string& text) {
          // The level becomes a numeric prefix, so an error at level 4 reads "4 Error ...".
          lines_.push_back(std::to_string(level) + " " + text);
        },
        limits);
  }

  static std::string Read(const std::string& path) {
    std::string text;
    // A file that cannot be read yields "<missing>", which no test writes as content.
    return ReadWholeFile(path, &text) ? text : "<missing>";
  }

  static ZipEntry File(const std::string& name, const std::string& text) {
    return {name, Bytes(text.begin(), text.end()), ZipEntry::Kind::kFile};
  }

  testing::TempDir dir_;
  // Its initializer calls dir_, so dir_ must stay declared first; the unpack folder is this path
  // plus "-unzipped".
  const std::string archive_ = dir_.Sub("pkg/FirmwareDownload-17");
  std::vector<std::string> lines_;
};

TEST_F(UnzipTest, UnpacksNestedAndImplicitFolders) {
  std::string folder;
  // deep/er has no folder entries, so the unpack must create parent folders for a file entry; a
  // clean unpack sends no message.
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
  // Each name tries a different way out: parent steps, parent steps after a folder, an absolute
  // path, a drive-relative name, and a link to /etc with a file below it. The unpack still returns
  // kOk and writes ok.bin.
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

  // A file that is not an archive gives one level-4 message; rfind at position 0 tests only the
  // prefix, since the rest comes from the unzip library.
  ASSERT_TRUE(pkgtool::WriteFile(archive_, std::string("not a zip archive")));
  EXPECT_EQ(UnzipPackage(archive_, &folder,
                         [this](int level, const std::string& text) {
                           lines_.push_back(std::to_string(level) + " " + text);
                         }),
            kUnzipFailed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("4 Error unzip file " + archive_ + ". Error: ", 0), 0u) << lines_[0];

  lines_.clear();
  // An existing output folder makes the unpack fail rather than write into it, and on failure
  // *folder keeps its old value.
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
  // The file entry wins; the entry below it is skipped with a message naming its full path, b.bin
  // is still written, and the result is kOk.
  EXPECT_EQ(Read(folder + "/images"), "file");
  EXPECT_EQ(Read(folder + "/b.bin"), "B");
  EXPECT_EQ(lines_, std::vector<std::string>{"4 Error creating directory to unzipped file " +
                                             folder + "/images/a.bin"});
}

// Bytes that do not compress.
Bytes Noise(std::size_t size, std::uint32_t seed) {
  // Each byte is the top byte of the next linear congruential step, so a seed always gives the
  // same bytes and the data barely compresses.
  Bytes bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// Rewrites the uncompressed size that the archive's only entry declares, in its local header and
// in the central directory, so that it claims less than it holds.
bool UnderstateSize(const std::string& archive, std::uint32_t size) {
  Bytes bytes;
  if (!common::ReadBinaryFile(archive, &bytes)) return false;
  // Finds the first place whose four bytes read as the signature and writes size at the given
  // offset from it; returns false if there is none.
  const auto patch = [&](std::uint32_t signature, std::size_t offset) {
    for (std::size_t i = 0; i + offset + 4 <= bytes.size(); ++i) {
      std::uint32_t found = 0;
      std::memcpy(&found, &bytes[i], 4);
      if (found == signature) {
        std::memcpy(&bytes[i + offset], &size, 4);
        return true;
      }
    }
    return false;
  };
  // The && stops at the first header that is not found, so the file is rewritten only when both
  // were patched.
  return patch(0x04034b50, 22) && patch(0x02014b50, 24) && pkgtool::WriteFile(archive, bytes);
}

// 100 KiB in all, at most 100 times an entry's compressed size, and entries up to 64 KiB are
// exempt from the ratio.
TEST_F(UnzipTest, ArchivePastItsLimitsIsRefusedAndLeavesNothing) {
  UnpackLimits limits;
  limits.maxTotalBytes = 100 * 1024;
  limits.maxEntryRatio = 100;
  limits.ratioFreeEntryBytes = 64 * 1024;
  const ZipEntry ok = File("ok.bin", "ok");
  const auto entry = [](const std::string& name, Bytes data) {
    return ZipEntry{name, std::move(data), ZipEntry::Kind::kFile};
  };
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool understate;  // the last entry declares less than it holds
  };
  // The second case holds 3 × 40 KiB plus two bytes, past the total though each entry alone is
  // within it. The third declares 1000 bytes, within every limit, so the refusal must come from
  // what the entry really yields.
  const Case cases[] = {
      {"an entry of zeros past its ratio", {ok, entry("bomb.bin", Bytes(4 << 20, 0))}, false},
      {"entries past the total",
       {ok, entry("a.bin", Noise(40 * 1024, 1)), entry("b.bin", Noise(40 * 1024, 2)),
        entry("c.bin", Noise(40 * 1024, 3))},
       false},
      {"an entry that holds more than it declares", {entry("bomb.bin", Bytes(4 << 20, 0))}, true},
  };
  for (const Case& c : cases) {
    lines_.clear();
    ASSERT_TRUE(pkgtool::WriteZip(archive_, c.entries)) << c.what;
    if (c.understate) {
      ASSERT_TRUE(UnderstateSize(archive_, 1000)) << c.what;
    }
    std::string folder = "unchanged";
    EXPECT_EQ(UnpackWritten(&folder, limits), kUnzipFailed) << c.what;
    EXPECT_EQ(folder, "unchanged") << c.what;
    // Leaving nothing also means the next case starts without an output folder, which would
    // otherwise fail it on its own.
    EXPECT_FALSE(fs::exists(archive_ + "-unzipped")) << c.what;
    ASSERT_FALSE(lines_.empty()) << c.what;
    EXPECT_NE(lines_.back().find(" unpacks past the limits: nothing is kept"), std::string::npos)
        << lines_.back();
  }

  // Small entries are not held to the ratio; the total may be reached exactly.
  std::string folder;
  // zeros.bin compresses far past 100:1 but, at 60 KiB, is under the 64 KiB exemption; 60 + 40 KiB
  // is exactly the total and is accepted.
  ASSERT_EQ(
      Unpack({entry("zeros.bin", Bytes(60 * 1024, 0)), entry("noise.bin", Noise(40 * 1024, 4))},
             &folder, limits),
      kOk);
  EXPECT_EQ(fs::file_size(folder + "/zeros.bin") + fs::file_size(folder + "/noise.bin"),
            100u * 1024);
}

}  // namespace
}  // namespace corvkest::download
