// The package tool, run as a program: the files it writes are what the services accept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/download/parse.h"
#include "common/download/signature.h"
#include "common/download/unzip.h"
#include "common/file_util.h"
#include "common/fw_image_header.h"
#include "devices/result_codes.h"
#include "devices/s_record.h"
#include "support/command_cases.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvkest {
namespace {

using download::Bytes;

// Each test gets its own temporary folder. SetUp makes a key in it with the tool and keeps its
// modulus, so Verified can check the signatures the tool writes under root_.
class PkgtoolTest : public ::testing::Test {
 protected:
  // Runs the tool with `args` (words split at blanks); gives its standard output, or
  // "<failed>" on a non-zero exit.
  static std::string Run(const std::string& args) {
    // The first word is the tool's path, fixed when the tests are built. Splitting at blanks means
    // no argument here can hold a blank or be empty, so cases that need those pass explicit
    // vectors to ExpectCommandCases.
    std::vector<std::string> argv = {CORVKEST_PKGTOOL};
    std::istringstream words(args);
    for (std::string word; words >> word;)
      argv.push_back(word);
    const testing::ProgramResult result = testing::RunProgram(argv);
    // Standard error is dropped, and any non-zero exit gives the same marker. Callers can only
    // compare with "<failed>", not tell one failure from another.
    return result.status == 0 ? result.out : "<failed>";
  }

  void SetUp() override {
    // genkey prints the new key's modulus as hex on standard output.
    const std::string modulus = Run("genkey --key " + key_);
    // A strict parse fails on any stray character, such as a trailing newline. The ASSERT then
    // ends SetUp, so no test runs with an empty modulus_.
    ASSERT_TRUE(download::StrictHexToBytes(modulus, &modulus_)) << modulus;
    // 64 bytes is a 512-bit modulus, which is what genkey makes when no --bits is given.
    EXPECT_EQ(modulus_.size(), 64u);
    // pubkey reads the key back from the file and must print the same hex. This shows that the
    // file on disk holds the key whose modulus genkey printed.
    EXPECT_EQ(Run("pubkey --key " + key_), modulus);
  }

  // The signature is expected beside the file, at the same path with ".sig" added. It is checked
  // against the modulus from SetUp.
  bool Verified(const std::string& path) {
    return download::VerifySignature(path, path + ".sig", modulus_);
  }

  // Writes an image with the tool's `args` to path and reads it back with its header.
  static bool WriteImage(const std::string& args, const std::string& path, Bytes* bytes,
                         common::FwImageHeader* header) {
    // The checks short-circuit: the file is read only if the tool succeeded, and the header is
    // parsed only if the read worked. bytes and header are left partly filled when a later step
    // fails.
    return Run("image " + args + " --out " + path) != "<failed>" &&
           common::ReadBinaryFile(path, bytes) &&
           common::ParseFwImageHeader(bytes->data(), bytes->size(), header);
  }

  // dir_ must be declared before key_ and root_. Members are built in declaration order, and those
  // two call dir_.Sub.
  testing::TempDir dir_;
  const std::string key_ = dir_.Sub("key.pem");
  const std::string root_ = dir_.Sub("www");
  // Stays empty until SetUp parses genkey's output.
  Bytes modulus_;
};

// The video image is made with a six-character lead-in, then packaged for family 2. The test
// checks that the lead-in starts the file while the header still parses with the given version.
TEST_F(PkgtoolTest, WritesASignedFirmwareFamily) {
  const std::string image = dir_.Sub("video.img");
  Bytes bytes;
  common::FwImageHeader header;
  ASSERT_TRUE(
      WriteImage("--type 1 --version 3.4.5 --lead-in AIT842 --size 32", image, &bytes, &header));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "AIT842");
  EXPECT_EQ(header.version, "3.4.5");

  // Repeated --version options become lines in versions.bin. Each --file NAME=PATH places the file
  // at NAME inside the package.
  ASSERT_NE(Run("firmware --key " + key_ + " --root " + root_ +
                " --family 2 --version video=3.4.5 --version system_version=1.0 --file "
                "images/VIDEO.bin=" +
                image),
            "<failed>");
  // The folder the tool publishes family 2 under, relative to --root.
  const std::string folder = root_ + "/corvalen/vc/fw/tamrock/latest/any/";
  std::string versions;
  ASSERT_TRUE(download::ReadWholeFile(folder + "versions.bin", &versions));
  // Each version becomes a "key: value" line in the order given, with dots turned into
  // underscores. For example, 3.4.5 becomes 3_4_5 and 1.0 becomes 1_0.
  EXPECT_EQ(versions, "video: 3_4_5\nsystem_version: 1_0\n");
  EXPECT_TRUE(Verified(folder + "versions.bin"));
  // Both published files carry a .sig beside them, made with the fixture's key.
  EXPECT_TRUE(Verified(folder + "firmware.bin"));

  std::string unpacked;
  // A status of 0 means success, and unpacked then names the folder holding the package's
  // contents.
  ASSERT_EQ(download::UnzipPackage(folder + "firmware.bin", &unpacked, nullptr), 0);
  Bytes packed;
  ASSERT_TRUE(common::ReadBinaryFile(unpacked + "/images/VIDEO.bin", &packed));
  // The image is packed byte for byte as the image command wrote it.
  EXPECT_EQ(packed, bytes);

  // Family 3 is refused: the usage error lists only families 1 and 2.
  EXPECT_EQ(Run("firmware --key " + key_ + " --root " + root_ + " --family 3"), "<failed>");
}

// Type 2 writes S-record text, not a binary image, so it is read back with the S-record parser and
// must form one block.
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
  // Each listed address must be readable and hold the expected byte. Streaming the address makes a
  // failure name the byte that differs.
  for (const Byte& b : {Byte{0, 0xAA}, Byte{1, 0x55}, Byte{2, 8}, Byte{3, 1}, Byte{0x200, 3}}) {
    std::uint8_t value = 0;
    EXPECT_EQ(ReadImageByte(image, b.address, &value), result::kOk) << b.address;
    EXPECT_EQ(value, b.value) << b.address;
  }
  std::uint8_t value = 0;
  // With --size 40, the byte 40 past 0x200 lies outside the block and must read as missing.
  EXPECT_EQ(ReadImageByte(image, 0x200 + 40, &value), result::kCouldNotReadS19Byte);
  // The camera's serial number, brand flag and BLE address are left alone.
  for (std::uint32_t kept : {0x0Bu, 0x121u, 0x1A0u})
    EXPECT_EQ(ReadImageByte(image, kept, &value), result::kCouldNotReadS19Byte) << kept;
  // Type 2 takes a version of two numbers and refuses a lead-in. Both commands must fail, with
  // setup left as written above.
  EXPECT_EQ(Run("image --type 2 --version 1.8.0 --out " + eeprom), "<failed>");
  EXPECT_EQ(Run("image --type 2 --version 1.8 --lead-in x --out " + eeprom), "<failed>");

  const std::string ble = dir_.Sub("b.bin");
  // The BLE image gets no --size.
  ASSERT_NE(Run("image --type 3 --version 3.0.12 --out " + ble), "<failed>");
  Bytes bytes;
  ASSERT_TRUE(common::ReadBinaryFile(ble, &bytes));
  common::FwImageHeader header;
  // The header starts 16 bytes into the file, so it is parsed from that offset.
  ASSERT_TRUE(common::ParseFwImageHeader(bytes.data() + 16, bytes.size() - 16, &header));
  EXPECT_EQ(header.version, "3.0.12");
  // Those first 16 bytes must all be zero.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), Bytes(16, 0));
}

// Each --carry DEVICE=VERSION is stored in the header, in the order given, beside the image's own
// version.
TEST_F(PkgtoolTest, ImagesCarryVersionsForOtherDevices) {
  Bytes bytes;
  common::FwImageHeader header;
  ASSERT_TRUE(WriteImage("--type 8 --version 1.2.30 --carry 5=1.6.212 --carry 0=1.6.0",
                         dir_.Sub("tablehub.img"), &bytes, &header));
  EXPECT_EQ(header.carried, (std::vector<common::FwImageVersion>{{5, "1.6.212"}, {0, "1.6.0"}}));

  // Each bad --carry is refused: no version, device number 13, a version that is not numeric, an
  // empty device, and the same device given twice.
  for (const char* carry : {"5", "13=1.0", "5=x", "=1.0", "5=1.0 --carry 5=1.1"}) {
    EXPECT_EQ(Run("image --type 8 --version 1 --carry " + std::string(carry) + " --out " +
                  dir_.Sub("bad.img")),
              "<failed>")
        << carry;
  }
}

TEST_F(PkgtoolTest, WritesSignedInstallersAndManifests) {
  const std::string setup = dir_.Sub("setup.bin");
  // A placeholder payload for the installers, made by the tool itself.
  ASSERT_NE(Run("image --type 0 --version 1 --out " + setup), "<failed>");
  for (const char* product : {"CorvKestApp", "CorvKestAgent"}) {
    ASSERT_NE(Run("installer --key " + key_ + " --root " + root_ + " --product " + product +
                  " --version 2.5.1 --file " + setup),
              "<failed>");
    // The published name comes from --product alone, not from the input file's name.
    const std::string path =
        root_ + "/corvalen/vc/installers/latest/" + std::string(product) + "-Setup.exe";
    EXPECT_TRUE(Verified(path)) << product;
    // The manifest beside the installer is signed too, and it holds the version as JSON.
    EXPECT_TRUE(Verified(path + ".manifest")) << product;
    std::string manifest;
    ASSERT_TRUE(download::ReadWholeFile(path + ".manifest", &manifest));
    EXPECT_EQ(nlohmann::json::parse(manifest).at("version"), "2.5.1");
  }
}

// Exit 2 marks a usage error and exit 1 a failure while reading or writing, and help exits 0. The
// folder listing at the end shows that no failing case left a file behind.
TEST_F(PkgtoolTest, CommandLineSaysWhatIsWrongAndWritesNothing) {
  const std::string out = dir_.Sub("x.bin");
  const std::string missing = dir_.Sub("missing.bin");
  const std::string setup = dir_.Sub("setup.bin");
  // setup.bin must exist before the cases run, for the one that reads it and the one that rewrites
  // it.
  ASSERT_NE(Run("image --type 0 --version 1.0 --out " + setup), "<failed>");
  // Each builder starts from options that are valid, so the argument appended by the case is the
  // only one at fault.
  const auto image = [&out](std::vector<std::string> more) {
    std::vector<std::string> args = {"image", "--type", "1", "--version", "1.0.0", "--out", out};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const auto installer = [this, &setup](const std::string& product, const std::string& version) {
    return std::vector<std::string>{"installer", "--key",     key_,    "--root", root_, "--product",
                                    product,     "--version", version, "--file", setup};
  };
  const auto firmware = [this](std::vector<std::string> more) {
    std::vector<std::string> args = {"firmware", "--key", key_, "--root", root_, "--family", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string notPlain = "is not a plain name";
  // Each case gives the arguments, the exit status expected and the texts its output must contain.
  // The empty list adds no environment settings.
  testing::ExpectCommandCases(
      {CORVKEST_PKGTOOL}, {},
      {
          {{"--help"}, 0, {"usage: corvkest-pkgtool", "genkey --key KEY.pem", "installer"}},
          {{"help", "genkey"}, 0, {"--force", "512, 1024, 2048, 3072, 4096", "mode 0600"}},
          {{"image", "--help"}, 0, {"0 to 67108864", "8 (TABLEHUB.bin)", "joined by dots"}},
          {{"installer", "-h"}, 0, {"a plain name"}},
          {{}, 2, {"no command given"}},
          {{"sign"}, 2, {"unknown command 'sign'"}},
          {{"image", "--type", "0", "--version", "1.0", "--lead-in", "", "--out", setup}, 0, {}},
          {{"firmware", "--key", key_, "--root", "", "--family", "1"}, 2,
           {"option --root needs a value (DIR), not an empty one"}},
          {image({"--size", "-5"}), 2, {"--size '-5' is not a whole number from 0 to 67108864"}},
          {image({"--size", "67108865"}), 2, {"--size '67108865'"}},
          {image({"--size", "1e3"}), 2, {"--size '1e3'"}},
          {image({"--size", "1", "--size", "2"}), 2, {"option --size given twice"}},
          {image({"--colour", "red"}), 2, {"unknown option --colour"}},
          {{"image", "--type", "99", "--version", "1.0.0", "--out", out}, 2,
           {"--type 99 has no image file (valid: 0 (no device), 1 (VIDEO.bin)"}},
          {{"image", "--type", "4", "--version", "1.0.0", "--out", out}, 2, {"--type 4 has no"}},
          {{"image", "--type", "abc", "--version", "1.0.0", "--out", out}, 2,
           {"--type 'abc' is not a whole number"}},
          {{"image", "--type", "1", "--version", "banana", "--out", out}, 2,
           {"--version 'banana' is not 1 to 4 numbers of up to 5 digits"}},
          {{"image", "--type", "1", "--version", "1..2", "--out", out}, 2, {"'1..2'"}},
          {{"image", "--type", "1", "--version", "1.2.3.4.5", "--out", out}, 2, {"'1.2.3.4.5'"}},
          {{"image", "--type", "1", "--version", "1.0"}, 2, {"missing option --out FILE"}},
          {{"pubkey", "--key", key_, "extra"}, 2, {"unexpected argument 'extra'"}},
          {{"genkey", "--key", out, "--bits", "abc"}, 2,
           {"unknown key size 'abc' (valid: 512, 1024, 2048, 3072, 4096)"}},
          {{"genkey", "--key", out, "--bits", "1000"}, 2, {"unknown key size '1000'"}},
          {installer("../../../../evil", "1.0.0"), 2, {"--product '../../../../evil' " + notPlain}},
          {installer("a/b", "1.0.0"), 2, {notPlain}},
          {installer("a\\b", "1.0.0"), 2, {notPlain}},
          {installer("..", "1.0.0"), 2, {notPlain}},
          {installer("App", "one"), 2, {"--version 'one'"}},
          {{"firmware", "--key", key_, "--root", root_, "--family", "bogus"}, 2,
           {"unknown family 'bogus' (valid: zandor or 1, tamrock or 2)"}},
          {firmware({"--version", "bad key=1"}), 2, {"expected KEY=VALUE"}},
          {firmware({"--version", "key=two\nlines"}), 2, {"expected KEY=VALUE"}},
          {firmware({"--file", "VIDEO.bin"}), 2, {"expected NAME=PATH"}},
          {firmware({"--file", "VIDEO.bin=" + missing}), 1,
           {"cannot read " + missing + ": No such file or directory"}},
          {{"installer", "--key", key_, "--root", root_, "--product", "App", "--version", "1.0",
            "--file", missing},
           1,
           {"cannot read " + missing + ": No such file or directory"}},
          {{"pubkey", "--key", missing}, 1,
           {"cannot read the private key " + missing + ": No such file or directory"}},
          {{"pubkey", "--key", setup}, 1, {setup + " holds no PEM private key"}},
          {{"firmware", "--key", key_, "--root", setup, "--family", "2"}, 1,
           {"cannot write the files under " + setup + ": Not a directory"}},
      });
  // Nothing was written: the key and the placeholder are all the folder holds.
  std::vector<std::string> names;
  // After every case, only the key and setup.bin remain. x.bin was never made, and neither was the
  // www root; the one successful image case only rewrote setup.bin.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key.pem", "setup.bin"}));
}

TEST_F(PkgtoolTest, GenkeyKeepsAKeyUnlessForcedAndWritesItOwnerOnly) {
  std::string before;
  // Holds the key SetUp made, to show that a refused genkey leaves it unchanged.
  ASSERT_TRUE(download::ReadWholeFile(key_, &before));
  const testing::ProgramResult kept =
      testing::RunProgram({CORVKEST_PKGTOOL, "genkey", "--key", key_});
  // An existing key makes genkey exit 1 and leave the file as it was, unless --force is given.
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.err.find(key_ + " exists; --force replaces it"), std::string::npos) << kept.err;
  std::string after;
  ASSERT_TRUE(download::ReadWholeFile(key_, &after));
  EXPECT_EQ(after, before);

  ::chmod(key_.c_str(), 0644);  // the replacement does not inherit the old file's mode
  // --force replaces the key and prints the new modulus, which must differ from the first one.
  const std::string modulus = Run("genkey --force --key " + key_);
  ASSERT_NE(modulus, "<failed>");
  Bytes replaced;
  ASSERT_TRUE(download::StrictHexToBytes(modulus, &replaced)) << modulus;
  EXPECT_NE(replaced, modulus_);
  // pubkey must now read back the replacement key.
  EXPECT_EQ(Run("pubkey --key " + key_), modulus);
  struct stat info {};
  ASSERT_EQ(::stat(key_.c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits, so the file-type bits in st_mode do not
  // count.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Counting the entries also catches a stray file whose name differs from key_. In this test the
  // folder should hold only the key.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string(), key_);  // no temporary file left beside it
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace corvkest
