// The package tool, run as a program: the files it writes are what the services accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/download/parse.h"
#include "common/download/signature.h"
#include "common/download/unzip.h"
#include "common/file_util.h"
#include "common/fw_image_header.h"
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

  // Writes an image with the tool's `args` to path and reads it back with its header.
  static bool WriteImage(const std::string& args, const std::string& path, Bytes* bytes,
                         common::FwImageHeader* header) {
    return Run("image " + args + " --out " + path) != "<failed>" &&
           common::ReadBinaryFile(path, bytes) &&
           common::ParseFwImageHeader(bytes->data(), bytes->size(), header);
  }

  testing::TempDir dir_;
  const std::string key_ = dir_.Sub("key.pem");
  const std::string root_ = dir_.Sub("www");
  Bytes modulus_;
};

TEST_F(PkgtoolTest, WritesASignedFirmwareFamily) {
  const std::string image = dir_.Sub("video.img");
  Bytes bytes;
  common::FwImageHeader header;
  ASSERT_TRUE(
      WriteImage("--type 1 --version 3.4.5 --lead-in AIT842 --size 32", image, &bytes, &header));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "AIT842");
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

TEST_F(PkgtoolTest, ImagesCarryVersionsForOtherDevices) {
  Bytes bytes;
  common::FwImageHeader header;
  ASSERT_TRUE(WriteImage("--type 8 --version 1.2.30 --carry 5=1.6.212 --carry 0=1.6.0",
                         dir_.Sub("tablehub.img"), &bytes, &header));
  EXPECT_EQ(header.carried, (std::vector<common::FwImageVersion>{{5, "1.6.212"}, {0, "1.6.0"}}));

  for (const char* carry : {"5", "13=1.0", "5=x", "=1.0", "5=1.0 --carry 5=1.1"}) {
    EXPECT_EQ(Run("image --type 8 --version 1 --carry " + std::string(carry) + " --out " +
                  dir_.Sub("bad.img")),
              "<failed>")
        << carry;
  }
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
