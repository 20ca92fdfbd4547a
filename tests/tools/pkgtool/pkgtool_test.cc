// The package tool, run as a program: the files it writes are what the services accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/download/parse.h"
#include "common/download/signature.h"
#include "common/download/unzip.h"
#include "common/file_util.h"
#include "common/fw_image_header.h"
#include "devices/result_codes.h"
#include "devices/s_record.h"
#include "support/temp_dir.h"

namespace corvkest {
namespace {

using download::Bytes;

class PkgtoolTest : public ::testing::Test {
 protected:
  // Runs the tool with `args`; gives its standard output, or "<failed>" on a non-zero exit.
  static std::string Run(const std::string& args) {
    std::FILE* pipe = ::popen((std::string(CORVKEST_PKGTOOL) + " " + args).c_str(), "r");
    if (pipe == nullptr) return "<failed>";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
      out += buffer;
    return ::pclose(pipe) == 0 ? out : "<failed>";
  }

  void SetUp() override {
    const std::string modulus = Run("genkey --key " + key_);
    ASSERT_TRUE(download::StrictHexToBytes(modulus, &modulus_)) << modulus;
    EXPECT_EQ(modulus_.size(), 64u);
    EXPECT_EQ(Run("pubkey --key " + key_), modulus);
  }

  bool Verified(const std::string& path) {
    return download::VerifySignature(path, path + ".sig", modulus_);
  }

  testing::TempDir dir_;
  const std::string key_ = dir_.Sub("key.pem");
  const std::string root_ = dir_.Sub("www");
  Bytes modulus_;
};

TEST_F(PkgtoolTest, WritesASignedFirmwareFamily) {
  const std::string image = dir_.Sub("video.img");
  ASSERT_NE(Run("image --type 1 --version 3.4.5 --lead-in AIT842 --size 32 --out " + image),
            "<failed>");
  Bytes bytes;
  ASSERT_TRUE(common::ReadBinaryFile(image, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "AIT842");
  common::FwImageHeader header;
  ASSERT_TRUE(common::ParseFwImageHeader(bytes.data(), bytes.size(), &header));
  EXPECT_EQ(header.version, "3.4.5");

  ASSERT_NE(Run("firmware --key " + key_ + " --root " + root_ +
                " --family 2 --version video=3.4.5 --version system_version=1.0 --file "
                "images/VIDEO.bin=" +
                image),
            "<failed>");
  const std::string folder = root_ + "/corvalen/vc/fw/tamrock/latest/any/";
  std::string versions;
  ASSERT_TRUE(download::ReadWholeFile(folder + "versions.bin", &versions));
  EXPECT_EQ(versions, "video: 3_4_5\nsystem_version: 1_0\n");
  EXPECT_TRUE(Verified(folder + "versions.bin"));
  EXPECT_TRUE(Verified(folder + "firmware.bin"));

  std::string unpacked;
  ASSERT_EQ(download::UnzipPackage(folder + "firmware.bin", &unpacked, nullptr), 0);
  Bytes packed;
  ASSERT_TRUE(common::ReadBinaryFile(unpacked + "/images/VIDEO.bin", &packed));
  EXPECT_EQ(packed, bytes);

  EXPECT_EQ(Run("firmware --key " + key_ + " --root " + root_ + " --family 3"), "<failed>");
}

TEST_F(PkgtoolTest, WritesTheCamerasEepromAndBleImages) {
  const std::string eeprom = dir_.Sub("e.bin");
  ASSERT_NE(Run("image --type 2 --version 1.8 --size 40 --out " + eeprom), "<failed>");
  Bytes text;
  ASSERT_TRUE(common::ReadBinaryFile(eeprom, &text));
  SRecordImage image;
  ASSERT_EQ(ReadSRecords(text, &image), result::kOk);
  ASSERT_EQ(image.blocks.size(), 1u);
  struct Byte {
    std::uint32_t address;
    std::uint8_t value;
  };
  for (const Byte& b : {Byte{0, 0xAA}, Byte{1, 0x55}, Byte{2, 8}, Byte{3, 1}, Byte{0x200, 3}}) {
    std::uint8_t value = 0;
    EXPECT_EQ(ReadImageByte(image, b.address, &value), result::kOk) << b.address;
    EXPECT_EQ(value, b.value) << b.address;
  }
  std::uint8_t value = 0;
  EXPECT_EQ(ReadImageByte(image, 0x200 + 40, &value), result::kCouldNotReadS19Byte);
  // The camera's serial number, brand flag and BLE address are left alone.
  for (std::uint32_t kept : {0x0Bu, 0x121u, 0x1A0u})
    EXPECT_EQ(ReadImageByte(image, kept, &value), result::kCouldNotReadS19Byte) << kept;
  EXPECT_EQ(Run("image --type 2 --version 1.8.0 --out " + eeprom), "<failed>");
  EXPECT_EQ(Run("image --type 2 --version 1.8 --lead-in x --out " + eeprom), "<failed>");

  const std::string ble = dir_.Sub("b.bin");
  ASSERT_NE(Run("image --type 3 --version 3.0.12 --out " + ble), "<failed>");
  Bytes bytes;
  ASSERT_TRUE(common::ReadBinaryFile(ble, &bytes));
  common::FwImageHeader header;
  ASSERT_TRUE(common::ParseFwImageHeader(bytes.data() + 16, bytes.size() - 16, &header));
  EXPECT_EQ(header.version, "3.0.12");
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), Bytes(16, 0));
}

TEST_F(PkgtoolTest, WritesSignedInstallersAndManifests) {
  const std::string setup = dir_.Sub("setup.bin");
  ASSERT_NE(Run("image --type 0 --version 1 --out " + setup), "<failed>");
  for (const char* product : {"CorvKestApp", "CorvKestAgent"}) {
    ASSERT_NE(Run("installer --key " + key_ + " --root " + root_ + " --product " + product +
                  " --version 2.5.1 --file " + setup),
              "<failed>");
    const std::string path =
        root_ + "/corvalen/vc/installers/latest/" + std::string(product) + "-Setup.exe";
    EXPECT_TRUE(Verified(path)) << product;
    EXPECT_TRUE(Verified(path + ".manifest")) << product;
    std::string manifest;
    ASSERT_TRUE(download::ReadWholeFile(path + ".manifest", &manifest));
    EXPECT_EQ(nlohmann::json::parse(manifest).at("version"), "2.5.1");
  }
}

}  // namespace
}  // namespace corvkest
