/*
 * Tests ImageProvider on two jobs: parsing a version file into the fields of an image_version
 * record, and finding a device type's image file inside a package folder. Each test writes its
 * files into a temporary directory and then checks the record fields or the image bytes the
 * provider returns.
 */
#include "devices/image_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest {
namespace {

// Creates the parent directories first so nested package paths such as hub/fw exist. Opening in
// binary mode keeps the CR LF of the first case as written.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(ImageProviderTest, VersionFileLines) {
  struct Case {
    const char* name;
    std::string content;
    // Member pointer naming the one field each case checks, read back through record.*c.field.
    std::string image_version::*field;
    std::string expected;
  };
  // Expectations traced from the table: "2_4_17" under videoble gives "2.17" (parts one and
  // three), a lone "7" gives "7.0", and a tab before the value survives while spaces are dropped.
  const Case cases[] = {
      {"CR LF, blanks, key case", "x: 1\r\nZANDOR_TABLEHUB : 1_0_5\r\n", &image_version::table_hub,
       "1.0.5"},
      {"videoble is first.third", "videoble:2_4_17\n", &image_version::video_ble, "2.17"},
      {"BLE with one part", "Zandor_BLE: 7\n", &image_version::video_ble, "7.0"},
      {"BLE without a number part", "Zandor_BLE: a_b_c\n", &image_version::video_ble, "0.0"},
      {"date cut at '-'", "release_date: 2019-05-10\n", &image_version::release_date, "2019"},
      {"URL cut at ':'", "release_note_url: https://example.invalid/notes\n",
       &image_version::release_note_url, "https"},
      {"no separator", "Zandor_MicPod 1_2_3\n", &image_version::mic_pod, ""},
      {"key alone", "Zandor_MicPod:\n", &image_version::mic_pod, ""},
      {"later key wins", "Zandor_Splitter: 1_1\nZandor_Splitter: 1_2\n", &image_version::splitter,
       "1.2"},
      {"two keys, one field", "Zandor_VideoBuild:4_5_6\nvideo: 1_2_3\n", &image_version::video,
       "1.2.3"},
      {"separator runs and ends", "::Zandor_TVHub:-:3_1--x\n", &image_version::display_hub, "3.1"},
      {"only blanks removed", "Zandor_Audio:\t1_2\n", &image_version::display_hub_ble, "\t1.2"},
      {"package", "Zandor_System_Version: 2_3_4\n", &image_version::system_version, "2.3.4"},
      {"unknown key", "Zandor_Unknown: 9\n", &image_version::system_version, ""},
  };
  testing::TempDir dir;
  const std::string path = dir.Sub("versions.txt");
  // Every case rewrites the same file with a new provider and record, so no field carries over
  // between cases.
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    ImageProvider provider;
    provider.SetVersionFilePath(path);
    image_version record;
    ASSERT_TRUE(provider.ReadVersionFile(&record)) << c.name;
    EXPECT_EQ(record.*c.field, c.expected) << c.name;
  }

  // Without a path the read fails and leaves the record alone; a missing file succeeds and clears
  // codec.
  ImageProvider provider;
  image_version record;
  record.codec = "kept";
  EXPECT_FALSE(provider.ReadVersionFile(&record));  // no path set
  EXPECT_EQ(record.codec, "kept");
  provider.SetVersionFilePath(dir.Sub("missing.txt"));
  EXPECT_TRUE(provider.ReadVersionFile(&record));  // a missing file reads as no lines
  EXPECT_EQ(record.codec, "");
}

TEST(ImageProviderTest, ImagesAreFoundByTypeAnywhereInThePackage) {
  testing::TempDir dir;
  const std::string package = dir.Sub("package-unzipped");
  WriteFile(package + "/hub/fw/tablehub.BIN", "hub image");
  WriteFile(package + "/AUDIO.bin", "audio image");
  WriteFile(package + "/MCU.bin", "mcu");  // no type takes these two
  WriteFile(package + "/MICPOD.bin", "micpod");
  ImageProvider provider;
  // Seeded with {1} so the checks prove GetImage replaces the contents rather than appending.
  std::vector<std::uint8_t> image = {1};
  EXPECT_FALSE(provider.GetImage(DeviceType::TableHub, &image));  // no package folder yet
  provider.SetPackageFolder(package);

  ASSERT_TRUE(provider.GetImage(DeviceType::TableHub, &image));
  EXPECT_EQ(std::string(image.begin(), image.end()), "hub image");
  ASSERT_TRUE(provider.GetImage(DeviceType::Audio, &image));
  EXPECT_EQ(std::string(image.begin(), image.end()), "audio image");
  // Mcu and MicPod have no image file name, and no Video file was written, so each call fails and
  // leaves the vector as it was.
  for (DeviceType type : {DeviceType::Mcu, DeviceType::MicPod, DeviceType::Video}) {
    std::vector<std::uint8_t> untouched = {7};
    EXPECT_FALSE(provider.GetImage(type, &untouched)) << static_cast<int>(type);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
  }
  EXPECT_EQ(ImageFileName(DeviceType::Mcu), "");
  EXPECT_EQ(ImageFileName(DeviceType::MicPod), "");
}

}  // namespace
}  // namespace corvkest
