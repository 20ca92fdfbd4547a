// corvkest-pkgtool: makes the files of an update server for tests and the demo.
//
//   corvkest-pkgtool genkey --key KEY.pem [--bits N]
//       writes a new private key and prints its public modulus (the services' key setting)
//   corvkest-pkgtool pubkey --key KEY.pem
//       prints the public modulus of a private key
//   corvkest-pkgtool image --type N --version V --out FILE [--lead-in TEXT] [--size BYTES]
//       writes a test firmware image carrying version V for device type N
//   corvkest-pkgtool firmware --key KEY.pem --root DIR --family zandor|tamrock|1|2
//                    [--version KEY=VALUE]... [--file NAME=PATH]...
//       writes the family's signed version file and package (NAME is the name in the archive)
//   corvkest-pkgtool installer --key KEY.pem --root DIR --product NAME --version V --file PATH
//       writes the product's signed installer and manifest

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "pkgtool/package.h"

namespace {

using corvkest::pkgtool::Bytes;

struct Args {
  std::string command;
  std::multimap<std::string, std::string> options;

  std::string Get(const std::string& name, const std::string& fallback = {}) const {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(name); it != end; ++it)
      values.push_back(it->second);
    return values;
  }
};

bool ParseArgs(int argc, char** argv, Args* args) {
  if (argc < 2) return false;
  args->command = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return false;
    args->options.emplace(name.substr(2), argv[i + 1]);
  }
  return true;
}

bool SplitPair(const std::string& text, std::string* key, std::string* value) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *key = text.substr(0, eq);
  *value = text.substr(eq + 1);
  return true;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "corvkest-pkgtool: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: corvkest-pkgtool genkey --key KEY.pem [--bits N]\n"
               "       corvkest-pkgtool pubkey --key KEY.pem\n"
               "       corvkest-pkgtool image --type N --version V --out FILE [--lead-in TEXT]"
               " [--size BYTES]\n"
               "       corvkest-pkgtool firmware --key KEY.pem --root DIR --family F"
               " [--version KEY=VALUE]... [--file NAME=PATH]...\n"
               "       corvkest-pkgtool installer --key KEY.pem --root DIR --product NAME"
               " --version V --file PATH\n");
  return 2;
}

int Run(const Args& args) {
  namespace pkg = corvkest::pkgtool;
  if (args.command == "image") {
    const Bytes image =
        pkg::MakeFirmwareImage(std::stoi(args.Get("type", "-1")), args.Get("version"),
                               args.Get("lead-in"), std::stoul(args.Get("size", "256")));
    if (image.empty()) return Fail("invalid device type or version");
    return pkg::WriteFile(args.Get("out"), image) ? 0 : Fail("cannot write " + args.Get("out"));
  }

  const std::string keyPath = args.Get("key");
  if (keyPath.empty()) return Usage();
  if (args.command == "genkey") {
    pkg::SigningKey key = pkg::GenerateSigningKey(std::stoi(args.Get("bits", "512")));
    if (!key || !pkg::SaveSigningKey(key.get(), keyPath)) return Fail("cannot make " + keyPath);
    std::printf("%s\n", pkg::PublicModulusHex(key.get()).c_str());
    return 0;
  }
  pkg::SigningKey key = pkg::LoadSigningKey(keyPath);
  if (!key) return Fail("cannot read the private key " + keyPath);
  if (args.command == "pubkey") {
    std::printf("%s\n", pkg::PublicModulusHex(key.get()).c_str());
    return 0;
  }

  const std::string root = args.Get("root");
  if (root.empty()) return Usage();
  if (args.command == "firmware") {
    pkg::FirmwareFamily family;
    const std::string name = args.Get("family");
    family.family = (name == "1" || name == "2") ? pkg::FamilyOfKind(std::stoi(name)) : name;
    if (family.family != "zandor" && family.family != "tamrock") return Fail("unknown family");
    std::string left;
    std::string right;
    for (const std::string& pair : args.All("version")) {
      if (!SplitPair(pair, &left, &right)) return Fail("bad --version " + pair);
      family.versions.emplace_back(left, right);
    }
    for (const std::string& pair : args.All("file")) {
      pkg::ZipEntry entry;
      if (!SplitPair(pair, &entry.name, &right) ||
          !corvkest::common::ReadBinaryFile(right, &entry.data)) {
        return Fail("bad --file " + pair);
      }
      family.images.push_back(std::move(entry));
    }
    return pkg::WriteFirmwareFamily(key.get(), root, family) ? 0 : Fail("cannot write the files");
  }
  if (args.command == "installer") {
    Bytes installer;
    if (args.Get("product").empty() ||
        !corvkest::common::ReadBinaryFile(args.Get("file"), &installer)) {
      return Fail("bad --product or --file");
    }
    return pkg::WriteInstaller(key.get(), root, args.Get("product"), args.Get("version"), installer)
               ? 0
               : Fail("cannot write the files");
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) return Usage();
  try {
    return Run(args);
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
}
