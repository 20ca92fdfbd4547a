/*
 * Tests the folder helpers: MachineRoot reads CORVKEST_ROOT and PathUnderRoot joins paths beneath
 * it. Each known-folder getter creates its folder with mode 0700. A getter returns "" with a
 * "refusing folder" or owner message when it finds a symlink, a file, a world-writable folder or
 * another user's folder. MakePrivateFolder accepts only absolute paths strictly below the root.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

namespace fs = std::filesystem;
using FoldersTest = testing::TempRootTest;

TEST_F(FoldersTest, RootComesFromTheEnvironment) {
  EXPECT_EQ(MachineRoot(), root_);
  EXPECT_EQ(PathUnderRoot("/run/corvkest"), root_ + "/run/corvkest");
  // An empty variable means the real root "/", and trailing slashes are dropped, so root_ + "//"
  // still gives root_.
  setenv("CORVKEST_ROOT", "", 1);
  EXPECT_EQ(MachineRoot(), "/");
  EXPECT_EQ(PathUnderRoot("etc"), "/etc");
  setenv("CORVKEST_ROOT", (root_ + "//").c_str(), 1);
  EXPECT_EQ(MachineRoot(), root_);
}

TEST_F(FoldersTest, KnownFoldersAreCreatedPrivate) {
  const struct {
    std::function<std::string(std::string*)> get;
    const char* relative;
  } cases[] = {
      {TempFolder, "var/lib/corvkest/tmp"},
      {LocalAppDataFolder, "var/lib/corvkest/local"},
      {CommonAppDataFolder, "var/lib/corvkest/common"},
      {RegistryFolder, "var/lib/corvkest/registry"},
      {RunFolder, "run/corvkest"},
      {LogFolder, "var/log/corvkest"},
      {ServiceDatabaseFolder, "etc/corvkest/services"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.get(&error), Path(c.relative)) << error;
    // The second call finds the folder already there and must accept it; nullptr shows the error
    // pointer is optional.
    EXPECT_EQ(c.get(nullptr), Path(c.relative)) << "second call";
    struct stat st {};
    // lstat, not stat, so a symlink standing in for the folder would show its own mode and fail
    // the 0700 check.
    ASSERT_EQ(lstat(Path(c.relative).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.relative;
  }
}

TEST_F(FoldersTest, UnsafeFoldersAreRefused) {
  const struct {
    const char* what;
    std::function<void(const std::string& tmp)> spoil;
  } cases[] = {
      {"symbolic link",
       [&](const std::string& tmp) {
         fs::create_directories(Path("elsewhere"));
         fs::create_directory_symlink(Path("elsewhere"), tmp);
       }},
      {"parent symbolic link",
       [&](const std::string& tmp) {
         fs::create_directories(Path("elsewhere/tmp"));
         fs::create_directory_symlink(Path("elsewhere"), fs::path(tmp).parent_path());
       }},
      {"not a folder", [](const std::string& tmp) { std::ofstream(tmp) << "x"; }},
      {"writable by everyone",
       [](const std::string& tmp) {
         fs::create_directory(tmp);
         chmod(tmp.c_str(), 0777);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a bare var/lib; the parent-symlink case leaves var/lib/corvkest
    // missing so its symlink can take that place.
    fs::remove_all(Path("var"));
    fs::create_directories(Path("var/lib"));
    const std::string tmp = Path("var/lib/corvkest/tmp");
    if (std::string(c.what) != "parent symbolic link")
      fs::create_directories(Path("var/lib/corvkest"));
    c.spoil(tmp);
    std::string error;
    EXPECT_EQ(TempFolder(&error), "") << c.what;
    EXPECT_NE(error.find("refusing folder"), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(FoldersTest, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::create_directories(Path("run/corvkest"));
  // The folder exists with the right mode but a foreign owner, so only the ownership check can
  // refuse it.
  ASSERT_EQ(chown(Path("run/corvkest").c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_EQ(RunFolder(&error), "");
  EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
}

TEST_F(FoldersTest, PathsOutsideTheRootAreRefused) {
  for (const std::string& path :
       {std::string("/tmp"), root_, Path("var/../../x"), std::string("rel")}) {
    EXPECT_FALSE(MakePrivateFolder(path)) << path;
  }
  EXPECT_TRUE(MakePrivateFolder(Path("var/lib/corvkest/tmp/CorvKest/Download")));
}

}  // namespace
}  // namespace corvkest::platform
