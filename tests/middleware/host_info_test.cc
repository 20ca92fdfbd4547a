/*
 * Tests GetHostInformation against a fake host tree whose root is passed in, and once against the
 * real host when no root is given. The function reads the kernel name, release and architecture,
 * the DMI vendor and product, os-release, cpuinfo, meminfo, and the DRM connector folders. It
 * returns 0 even when sources are missing or unreadable and leaves their fields empty. Further
 * tests cover the path helpers, recursive deletion that does not follow links, and the service
 * folders placed under the machine root.
 */
#include "middleware/host_info.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace corvkest::middleware {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A host tree with every source the service reads.
void WriteFullHost(const std::filesystem::path& root) {
  // Only the trailing newline is trimmed; the non-ASCII bytes of the name must come back
  // unchanged.
  WriteFile(root / "proc/sys/kernel/hostname", "Salle-\xc3\xa9t\xc3\xa9\n");
  WriteFile(root / "proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
  WriteFile(root / "proc/sys/kernel/arch", "x86_64\n");
  WriteFile(root / "sys/class/dmi/id/sys_vendor", "Acme Computers\n");
  WriteFile(root / "sys/class/dmi/id/product_name", "RoomBox 3000\n");
  WriteFile(root / "sys/class/dmi/id/product_family", "RoomBox\n");
  // PRETTY_NAME is preferred over NAME, its quotes are stripped, and the comment line is skipped.
  WriteFile(root / "etc/os-release",
            "NAME=\"Debian GNU/Linux\"\n# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 "
            "(bookworm)\"\nVERSION_ID=\"12\"\n");
  // Two processor blocks are present, and only the first model name is kept.
  WriteFile(root / "proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Example CPU @ 3.00GHz\n\nprocessor\t: 1\n"
            "model name\t: Other CPU\n");
  WriteFile(root / "proc/meminfo", "MemTotal:       16694836 kB\nMemFree:         1000 kB\n");
  // Two connected outputs (listed out of order), one disconnected, and a non-connector entry.
  WriteFile(root / "sys/class/drm/card0-HDMI-A-2/status", "connected\n");
  // The first listed mode becomes the resolution: 2560x1440 is reported as "2560 x 1440".
  WriteFile(root / "sys/class/drm/card0-HDMI-A-2/modes", "2560x1440\n1920x1080\n");
  WriteFile(root / "sys/class/drm/card0-DP-1/status", "connected\n");
  WriteFile(root / "sys/class/drm/card0-DP-1/modes", "1920x1080\n");
  // The disconnected DP-2 is left out, and "version" is not a connector folder, so exactly two
  // displays remain.
  WriteFile(root / "sys/class/drm/card0-DP-2/status", "disconnected\n");
  WriteFile(root / "sys/class/drm/card0-DP-2/modes", "");
  WriteFile(root / "sys/class/drm/version", "drm 1.1.0\n");
}

TEST(HostInfoTest, ReadsEverySourceOfAFixtureHost) {
  TempDir root;
  WriteFullHost(root.path());
  HostInfo host;
  EXPECT_EQ(GetHostInformation(&host, root.path()), 0);
  EXPECT_EQ(host.hostName, "Salle-\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(host.manufacturer, "Acme Computers");
  EXPECT_EQ(host.model, "RoomBox 3000");
  EXPECT_EQ(host.systemFamily, "RoomBox");
  EXPECT_EQ(host.osCaption, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(host.osVersion, "12");
  EXPECT_EQ(host.buildNumber, "6.1.0-13-amd64");
  EXPECT_EQ(host.osArchitecture, "x86_64");
  EXPECT_EQ(host.processorName, "Example CPU @ 3.00GHz");
  // 16694836 KiB = 17,095,512,064 bytes: 17 whole decimal gigabytes.
  EXPECT_EQ(host.memory, "17.00 GB");
  ASSERT_EQ(host.displays.size(), 2u);
  // The displays come back sorted by connector name with the "card0-" prefix removed, so DP-1
  // comes before HDMI-A-2.
  EXPECT_EQ(host.displays[0].deviceName, "DP-1");
  EXPECT_EQ(host.displays[0].resolution, "1920 x 1080");
  EXPECT_EQ(host.displays[1].deviceName, "HDMI-A-2");
  EXPECT_EQ(host.displays[1].resolution, "2560 x 1440");
  for (const auto& display : host.displays)
    EXPECT_EQ(display.refreshRate, "");
}

TEST(HostInfoTest, MissingOrBrokenSourcesLeaveFieldsEmpty) {
  TempDir root;
  // With etc/os-release absent, this fallback file is read, and NAME serves as the caption.
  WriteFile(root.path() / "usr/lib/os-release", "NAME=Linux\n");  // fallback file, no PRETTY_NAME
  // A MemTotal that is not a number leaves memory empty rather than reporting zero.
  WriteFile(root.path() / "proc/meminfo", "MemTotal: lots\n");
  WriteFile(root.path() / "sys/class/drm/card0-DP-1/status", "connected\n");
  // A connected output whose mode cannot be parsed is dropped entirely instead of being listed
  // without a resolution.
  WriteFile(root.path() / "sys/class/drm/card0-DP-1/modes", "garbage\n");
  HostInfo host;
  EXPECT_EQ(GetHostInformation(&host, root.path()), 0);
  EXPECT_EQ(host.osCaption, "Linux");
  for (const std::string* field :
       {&host.hostName, &host.manufacturer, &host.model, &host.systemFamily, &host.osVersion,
        &host.buildNumber, &host.osArchitecture, &host.processorName, &host.memory}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_TRUE(host.displays.empty());

  HostInfo none;
  // Even a root that does not exist yields 0, with every field left empty.
  EXPECT_EQ(GetHostInformation(&none, root.path() / "does-not-exist"), 0);
  EXPECT_EQ(none.osCaption, "");
}

TEST(HostInfoTest, TheRealHostAnswers) {
  HostInfo host;
  // Without a root argument, the live system is read; only fields every host has are checked.
  EXPECT_EQ(GetHostInformation(&host), 0);
  EXPECT_FALSE(host.hostName.empty());
  EXPECT_FALSE(host.memory.empty());
}

TEST(HostInfoTest, PathHelpers) {
  EXPECT_EQ(GetServiceVersion(), "0.0.75.0");
  // An empty second part returns the first unchanged, without adding a trailing separator.
  EXPECT_EQ(JoinPath("/tmp/a", ""), "/tmp/a");
  EXPECT_EQ(JoinPath("/tmp/a", "b.bin"), "/tmp/a/b.bin");

  TempDir dir;
  const auto tree = dir.path() / "FirmwareDownload-1-unzipped";
  WriteFile(tree / "sub/image.bin", "x");
  const auto outside = dir.path() / "outside";
  WriteFile(outside / "keep.txt", "keep");
  std::filesystem::create_directory_symlink(outside, tree / "link");
  // An empty path is refused. Deleting the same folder a second time fails because it is already
  // gone.
  EXPECT_FALSE(DeleteFolder(""));
  EXPECT_TRUE(DeleteFolder(tree.string()));
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));  // the link was not followed
  EXPECT_FALSE(DeleteFolder(tree.string()));
}

TEST(HostInfoTest, ServiceFoldersLieInThePrivateTemporaryFolder) {
  testing::ScopedMachineRoot root;
  const std::filesystem::path logFolder = root.path() / "var/lib/corvkest/tmp/CorvKest";
  // An empty name selects the default log file name; a second call with the folder already present
  // still succeeds.
  EXPECT_EQ(CreateLogFolder(""), (logFolder / "CorvKest-Core-Service.log").string());
  EXPECT_EQ(CreateLogFolder("other.log"), (logFolder / "other.log").string());  // again: fine
  EXPECT_TRUE(std::filesystem::is_directory(logFolder));

  // The name is the prefix followed by a number greater than 1,600,000,000,000, and the folder
  // itself is not created.
  const std::string download = MakeFirmwareDownloadFolder();
  const std::string prefix = (logFolder / "FirmwareDownload-").string();
  ASSERT_EQ(download.rfind(prefix, 0), 0u) << download;
  EXPECT_GT(std::stoull(download.substr(prefix.size())), 1'600'000'000'000ull);
  EXPECT_FALSE(std::filesystem::exists(download));

  // A log folder that is a link to somewhere else is refused.
  std::filesystem::remove_all(logFolder);
  std::filesystem::create_directory_symlink(root.path(), logFolder);
  // Refusal is signalled by an empty path instead of a folder path.
  EXPECT_EQ(CreateLogFolder(""), "");
}

}  // namespace
}  // namespace corvkest::middleware
