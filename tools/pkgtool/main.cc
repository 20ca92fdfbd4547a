// corvkest-pkgtool: makes the files of an update server (signing keys, firmware images, signed
// firmware families and installers) for tests and the demo. `corvkest-pkgtool help` lists the
// commands; each verb below is one entry of the table in main.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fw_image_header.h"
#include "common/text.h"
#include "devices/image_provider.h"
#include "pkgtool/package.h"
#include "shared/command_line.h"

namespace {

namespace cli = corvkest::tools;
namespace pkg = corvkest::pkgtool;
using cli::kExitOk;
using cli::VerbCall;
using pkg::Bytes;

// The only key sizes --bits accepts; the same list is printed in genkey's help, so both stay in
// step.
const std::vector<std::string> kKeyBits = {"512", "1024", "2048", "3072", "4096"};
// 64 << 20 is 67108864 bytes, the upper bound for --size of the image verb.
constexpr long long kMaxImageSize = 64ll << 20;
// Upper bound in bytes for --lead-in, checked after parsing and before any image is built.
constexpr std::size_t kMaxLeadIn = 1024;
// ParseVersion's limits, also spelled out in the help text and error messages built in main and
// ParseVersion.
constexpr int kMaxVersionParts = 4;
constexpr std::size_t kMaxVersionDigits = 5;
constexpr long long kMaxCarriedType = 12;  // the highest device type

// The reason of the last failed system call, for a failure line.
std::string LastError() {
  // Falls back to "unknown error" when errno is 0, which is why callers set errno to 0 before
  // calls whose failure may leave it unset.
  return errno != 0 ? std::strerror(errno) : "unknown error";
}

// Device types that have an image file in a package, by number; 0 is an image of no device
// (the demo's placeholder installer).
std::vector<int> ImageTypes() {
  // Type 0 always comes first; after it come, in ascending order, each type from 1 to 255 that has
  // a non-empty image file name. Image checks --type against this list.
  std::vector<int> types = {0};
  for (int t = 1; t <= 255; ++t) {
    if (!corvkest::ImageFileName(static_cast<corvkest::DeviceType>(t)).empty()) types.push_back(t);
  }
  return types;
}

// Gives "0 (no device)" and then "N (file name)" for each type that has an image file. The first
// four names form one line and the rest the second, split by ",\n"; Image turns that newline into
// a space for a one-line error.
std::string ImageTypeList() {
  std::vector<std::string> names = {"0 (no device)"};
  for (int t : ImageTypes()) {
    if (t != 0) {
      names.push_back(std::to_string(t) + " (" +
                      corvkest::ImageFileName(static_cast<corvkest::DeviceType>(t)) + ")");
    }
  }
  // Two lines in the help.
  const std::vector<std::string> first(names.begin(), names.begin() + 4);
  const std::vector<std::string> rest(names.begin() + 4, names.end());
  return corvkest::common::JoinStrings(first, ", ") + ",\n" +
         corvkest::common::JoinStrings(rest, ", ");
}

// 1 to kMaxVersionParts numbers of 1 to kMaxVersionDigits digits, joined by dots.
bool ParseVersion(const std::string& what, const std::string& text, std::string* error) {
  // The loop walks the dot-separated parts. E.g. "2.10.0" gives parts 2, 10 and 0 and passes;
  // "1..2" and "2." fail on an empty part; "1.2.3.4.5" fails at the fifth part; empty text fails
  // before the loop.
  int parts = 0;
  bool ok = !text.empty();
  for (std::size_t start = 0; ok;) {
    const std::size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot - start);
    // parts is counted only for a non-empty part of valid length, because the && stops evaluating
    // at the first false test.
    ok = !part.empty() && part.size() <= kMaxVersionDigits && ++parts <= kMaxVersionParts;
    for (const char c : part)
      ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ok) {
    *error = what + " '" + text + "' is not 1 to " + std::to_string(kMaxVersionParts) +
             " numbers of up to " + std::to_string(kMaxVersionDigits) +
             " digits joined by dots (e.g. 2.10.0)";
  }
  return ok;
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Fails when there is no '=' or
// the key would be empty; an empty value is accepted.
bool SplitPair(const std::string& text, std::string* key, std::string* value) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

// The whole regular file at path; false with the reason in *why.
bool ReadInput(const std::string& path, Bytes* out, std::string* why) {
  // stat rejects directories and devices before any open. errno is cleared first, so a non-regular
  // file that stats fine reports "not a regular file" instead of an old errno.
  struct stat info {};
  errno = 0;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = errno != 0 ? LastError() : "not a regular file";
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = LastError();
    return false;
  }
  Bytes data;
  std::uint8_t buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    data.insert(data.end(), buffer, buffer + got);
  // ferror tells a read error apart from the end of the file; *out is changed only on success.
  const bool failed = std::ferror(file) != 0;
  *why = failed ? LastError() : "";
  std::fclose(file);
  if (failed) return false;
  *out = std::move(data);
  return true;
}

// The private key of --key; null after printing why.
pkg::SigningKey LoadKey(const VerbCall& call, int* status) {
  // The file is read once only to report a precise reason (missing, unreadable, not a regular
  // file); its bytes are dropped and LoadSigningKey opens it again.
  const std::string path = call.Value("--key");
  Bytes unused;
  std::string why;
  if (!ReadInput(path, &unused, &why)) {
    *status = call.Failure("cannot read the private key " + path + ": " + why);
    return nullptr;
  }
  pkg::SigningKey key = pkg::LoadSigningKey(path);
  // On a null key *status holds the failure status, which the caller must return.
  if (!key) *status = call.Failure(path + " holds no PEM private key");
  return key;
}

int GenKey(const VerbCall& call) {
  std::string error;
  const std::string bits = call.Value("--bits", "512");
  // ParseChoice limits bits to kKeyBits, so the std::stoi below always gets a valid number and
  // cannot throw.
  if (!cli::ParseChoice("key size", bits, kKeyBits, &error)) return call.UsageError(error);
  const std::string path = call.Value("--key");
  const bool force = call.Has("--force");
  struct stat info {};
  // lstat also counts a dangling symlink as existing. This check only gives a clear early message;
  // SaveSigningKey, given replace equal to force, refuses an existing file again at the moment of
  // the rename.
  if (!force && ::lstat(path.c_str(), &info) == 0) {
    return call.Failure(path + " exists; --force replaces it");
  }
  pkg::SigningKey key = pkg::GenerateSigningKey(std::stoi(bits));
  if (!key) return call.Failure("cannot make an RSA key of " + bits + " bits");
  if (!pkg::SaveSigningKey(key.get(), path, force, &error)) {
    return call.Failure("cannot write " + path + ": " + error);
  }
  // The modulus is printed only after the private key is safely saved.
  std::printf("%s\n", pkg::PublicModulusHex(key.get()).c_str());
  return kExitOk;
}

int PubKey(const VerbCall& call) {
  int status = kExitOk;
  const pkg::SigningKey key = LoadKey(call, &status);
  if (!key) return status;
  std::printf("%s\n", pkg::PublicModulusHex(key.get()).c_str());
  return kExitOk;
}

// --carry TYPE=VERSION values: device types 0 (the package) to kMaxCarriedType, each once.
bool ParseCarried(const std::vector<std::string>& values,
                  std::vector<corvkest::common::FwImageVersion>* carried, std::string* error) {
  // The count is checked before any value is parsed, so too many --carry options fail even if each
  // one is valid.
  if (values.size() > corvkest::common::kFwImageMaxCarried) {
    *error = "at most " + std::to_string(corvkest::common::kFwImageMaxCarried) + " --carry";
    return false;
  }
  for (const std::string& value : values) {
    std::string typeText, version;
    long long type = 0;
    if (!SplitPair(value, &typeText, &version)) {
      *error = "--carry " + value + " is not TYPE=VERSION";
      return false;
    }
    // TYPE must be 0 to kMaxCarriedType, and VERSION follows the same rule as --version.
    if (!cli::ParseNumber("--carry TYPE", typeText, 0, kMaxCarriedType, &type, error) ||
        !ParseVersion("--carry VERSION", version, error)) {
      return false;
    }
    // A type given twice is rejected, e.g. "--carry 5=1.0 --carry 5=2.0" fails at the second one;
    // the message quotes TYPE as the user wrote it.
    for (const auto& c : *carried) {
      if (c.deviceType == type) {
        *error = "--carry " + typeText + " is given twice";
        return false;
      }
    }
    carried->push_back({static_cast<int>(type), version});
  }
  return true;
}

int Image(const VerbCall& call) {
  std::string error;
  long long type = 0;
  long long size = 0;
  const std::string version = call.Value("--version");
  const std::string leadIn = call.Value("--lead-in");
  // --type is first range-checked as 0 to 255 and then checked against ImageTypes; --size defaults
  // to 256.
  if (!cli::ParseNumber("--type", call.Value("--type"), 0, 255, &type, &error) ||
      !cli::ParseNumber("--size", call.Value("--size", "256"), 0, kMaxImageSize, &size, &error) ||
      !ParseVersion("--version", version, &error)) {
    return call.UsageError(error);
  }
  const std::vector<int> types = ImageTypes();
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    std::string valid = ImageTypeList();
    // The help's two-line list becomes a single line inside the error message.
    valid.replace(valid.find('\n'), 1, " ");
    return call.UsageError("--type " + std::to_string(type) +
                           " has no image file (valid: " + valid + ")");
  }
  if (leadIn.size() > kMaxLeadIn) {
    return call.UsageError("--lead-in is longer than " + std::to_string(kMaxLeadIn) + " bytes");
  }
  std::vector<corvkest::common::FwImageVersion> carried;
  if (!ParseCarried(call.Values("--carry"), &carried, &error)) return call.UsageError(error);
  Bytes image;
  // The EEPROM type takes a separate path: its image is S-record text and carries no firmware
  // header, so lead-in and carried versions do not apply.
  if (type == static_cast<int>(corvkest::DeviceType::Eeprom)) {
    // The camera's EEPROM image is an S-record text of its own.
    if (call.Has("--lead-in") || !carried.empty()) {
      return call.UsageError("--type 2 takes no --lead-in and no --carry");
    }
    const std::string text = pkg::MakeEepromImage(version, static_cast<std::size_t>(size));
    // MakeEepromImage returns empty text for a version that is not MAJOR.MINOR or a size over its
    // limit; both are usage errors.
    if (text.empty()) {
      return call.UsageError("--type 2 needs --version MAJOR.MINOR (0-255 each) and --size at "
                             "most " + std::to_string(pkg::kMaxEepromPayload));
    }
    image.assign(text.begin(), text.end());
  } else {
    // The camera never receives the first bytes of a BLE image.
    const std::string lead =
        type == static_cast<int>(corvkest::DeviceType::VideoBle) && !call.Has("--lead-in")
            ? std::string(pkg::kBleLeadInSize, '\0')
            : leadIn;
    image = pkg::MakeFirmwareImage(static_cast<int>(type), version, lead,
                                   static_cast<std::size_t>(size), carried);
  }
  // An empty image means the header could not be formatted.
  if (image.empty()) return call.Failure("cannot make the image");
  // errno is cleared so that a write failure which sets no errno prints "unknown error" and not an
  // old reason.
  errno = 0;
  if (!pkg::WriteFile(call.Value("--out"), image)) {
    return call.Failure("cannot write " + call.Value("--out") + ": " + LastError());
  }
  return kExitOk;
}

int Firmware(const VerbCall& call) {
  std::string error;
  pkg::FirmwareFamily family;
  const std::string name = call.Value("--family");
  // "1" and "2" are mapped to family names; any other text is kept as typed and must then be one
  // of the two names, so "3" is rejected.
  family.family = (name == "1" || name == "2") ? pkg::FamilyOfKind(std::stoi(name)) : name;
  if (family.family != "zandor" && family.family != "tamrock") {
    return call.UsageError("unknown family '" + name + "' (valid: zandor or 1, tamrock or 2)");
  }
  std::string key;
  std::string value;
  // Each --version is checked on its own: the key must be non-empty and only letters, digits and
  // '_'. The value may be empty and must have no control characters or DEL; bytes of 0x80 and
  // above pass because of the unsigned cast.
  for (const std::string& pair : call.Values("--version")) {
    bool ok = SplitPair(pair, &key, &value);
    for (const char c : key)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_');
    for (const char c : value)
      ok = ok && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    if (!ok) {
      return call.UsageError(
          "--version " + pair +
          ": expected KEY=VALUE, KEY of letters, digits and '_', VALUE one line");
    }
    family.versions.emplace_back(key, value);
  }
  // Each --file is read fully into memory. Its name is taken as given; only the path must be a
  // readable regular file.
  for (const std::string& pair : call.Values("--file")) {
    pkg::ZipEntry entry;
    if (!SplitPair(pair, &entry.name, &value)) {
      return call.UsageError("--file " + pair + ": expected NAME=PATH");
    }
    if (!ReadInput(value, &entry.data, &error)) {
      return call.Failure("--file " + pair + ": cannot read " + value + ": " + error);
    }
    family.images.push_back(std::move(entry));
  }
  int status = kExitOk;
  // The key is loaded only after every input file was read, so a bad --file is reported before a
  // problem with the key.
  const pkg::SigningKey signingKey = LoadKey(call, &status);
  if (!signingKey) return status;
  errno = 0;
  if (!pkg::WriteFirmwareFamily(signingKey.get(), call.Value("--root"), family)) {
    return call.Failure("cannot write the files under " + call.Value("--root") + ": " +
                        LastError());
  }
  return kExitOk;
}

int Installer(const VerbCall& call) {
  std::string error;
  const std::string product = call.Value("--product");
  const std::string version = call.Value("--version");
  // The product name is checked here to give a usage error; WriteInstaller checks it again and
  // would otherwise just fail.
  if (!pkg::IsPlainName(product)) {
    return call.UsageError("--product '" + product +
                           "' is not a plain name (no '/', '\\', '..' or control characters)");
  }
  if (!ParseVersion("--version", version, &error)) return call.UsageError(error);
  Bytes installer;
  if (!ReadInput(call.Value("--file"), &installer, &error)) {
    return call.Failure("cannot read " + call.Value("--file") + ": " + error);
  }
  int status = kExitOk;
  const pkg::SigningKey key = LoadKey(call, &status);
  if (!key) return status;
  errno = 0;
  if (!pkg::WriteInstaller(key.get(), call.Value("--root"), product, version, installer)) {
    return call.Failure("cannot write the files under " + call.Value("--root") + ": " +
                        LastError());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // --key and --root are shared by pubkey, firmware and installer; genkey declares its own --key
  // with different help text.
  const cli::Option key{"--key", "", "KEY.pem", "the PEM private key", false, true};
  const cli::Option root{"--root", "",
                         "DIR",    "the update server's folder; every file is written below it",
                         false,    true};
  // versionRule is built from the same constants ParseVersion uses, so the help for image and
  // installer states the limits that are actually checked.
  const std::string versionRule = "1 to " + std::to_string(kMaxVersionParts) +
                                  " numbers of up to " + std::to_string(kMaxVersionDigits) +
                                  " digits\njoined by dots (e.g. 2.10.0)";

  cli::CommandLine tool("corvkest-pkgtool",
                        "Makes the files of an update server for tests and the demo: a signing "
                        "key pair, test\nfirmware images, and signed firmware families and "
                        "installers in the server's folder tree.",
                        {}, "exit status: 0 done, 1 failed (the reason is printed), 2 usage error");

  tool.Add({"genkey",
            "--key KEY.pem [--bits N] [--force]",
            "make a signing key pair and print its public modulus",
            "Makes a new RSA key pair, writes the private key to KEY.pem (mode 0600, through a "
            "temporary\nfile beside it) and prints the public modulus in hexadecimal: the form "
            "the services take\ntheir keys in. An existing KEY.pem is kept unless --force.",
            {{"--key", "", "KEY.pem", "where the private key goes", false, true},
             {"--bits", "", "N",
              "the key size: " + corvkest::common::JoinStrings(kKeyBits, ", ") +
                  " (default 512,\nquick, for tests)"},
             {"--force", "", "", "replace an existing KEY.pem"}},
            0,
            0,
            GenKey});
  tool.Add({"pubkey",
            "--key KEY.pem",
            "print the public modulus of a private key",
            "Prints the public modulus of the private key in KEY.pem in hexadecimal.",
            {key},
            0,
            0,
            PubKey});
  // The --type help contains ImageTypeList's two-line list, so the types shown are the ones Image
  // accepts.
  tool.Add({"image",
            "--type N --version V --out FILE [--carry TYPE=VERSION]... [--lead-in TEXT] "
            "[--size BYTES]",
            "write a test firmware image",
            "Writes a test firmware image: the lead-in, a header line carrying the device type "
            "and\nversion (which the simulated devices report after an update), then BYTES "
            "pattern bytes.\nWith --carry the image also carries versions that its device "
            "hands on to others after\nits update (the table hub's image: display hub, mic "
            "pods, camera, package).\nA BLE image (type 3) gets 16 zero bytes as lead-in unless "
            "--lead-in is given. The\ncamera's EEPROM image (type 2) is an S-record text "
            "instead: AA 55 and the version's\nminor and major number (V is MAJOR.MINOR) at "
            "addresses 0-3, BYTES pattern bytes from\n0x0200 on.",
            {{"--type", "", "N", "the device type, with its file in a package:\n" + ImageTypeList(),
              false, true},
             {"--version", "", "V", "the version the image carries: " + versionRule, false, true},
             {"--out", "", "FILE", "the file written (missing folders are made)", false, true},
             {"--carry", "", "TYPE=VERSION",
              "a version carried on for device type TYPE (1 to " +
                  std::to_string(kMaxCarriedType) + ", 0 the package);\nVERSION as --version",
              true},
             {"--lead-in", "", "TEXT",
              "bytes the device expects before the header, at most " + std::to_string(kMaxLeadIn),
              false, false, true},
             {"--size", "", "BYTES",
              "pattern bytes after the header, 0 to " + std::to_string(kMaxImageSize) +
                  " (64 MiB),\ndefault 256"}},
            0,
            0,
            Image});
  tool.Add({"firmware",
            "--key KEY.pem --root DIR --family F [--version KEY=VALUE]... [--file NAME=PATH]...",
            "write a family's signed version file and package",
            "Writes DIR/corvalen/vc/fw/FAMILY/latest/any/versions.bin and, with --file, "
            "firmware.bin (an\narchive of the files), each with its signature in a .sig file.",
            {key,
             root,
             {"--family", "", "F", "zandor (or 1, the room system), tamrock (or 2, the camera)",
              false, true},
             {"--version", "", "KEY=VALUE",
              "a line of the version file (KEY of letters, digits and '_';\nevery '.' of VALUE "
              "is written as '_')",
              true},
             {"--file", "", "NAME=PATH", "the file at PATH goes into the package as NAME", true}},
            0,
            0,
            Firmware});
  tool.Add({"installer",
            "--key KEY.pem --root DIR --product NAME --version V --file PATH",
            "write a product's signed installer and manifest",
            "Writes DIR/corvalen/vc/installers/latest/NAME-Setup.exe (a copy of PATH) and its "
            "manifest\nNAME-Setup.exe.manifest ({\"version\": V}), each with its signature in a "
            ".sig file.",
            {key,
             root,
             {"--product", "", "NAME",
              "the product: a plain name (no '/', '\\', '..' or control\ncharacters)", false, true},
             {"--version", "", "V", "the installer's version: " + versionRule, false, true},
             {"--file", "", "PATH", "the installer file", false, true}},
            0,
            0,
            Installer});
  // Run picks the verb from argv and returns the exit status the chosen handler gives.
  return tool.Run(argc, argv);
}
