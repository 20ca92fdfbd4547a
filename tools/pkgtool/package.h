#pragma once

// Signing keys, signatures, archives and update-server folder trees, for the package tool and
// for tests that need a real update server's files.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/download/signature.h"
#include "common/fw_image_header.h"

namespace corvkest::pkgtool {

using download::Bytes;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using SigningKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A new RSA key pair (exponent 65537); null on failure.
SigningKey GenerateSigningKey(int bits = 512);
// PEM private key files. Saving writes a temporary file of mode 0600 beside pemPath and renames
// it into place, so the key is never readable by others nor half written; an existing file is
// replaced only with `replace`. False with the reason in *error (when given) on failure.
SigningKey LoadSigningKey(const std::string& pemPath);
bool SaveSigningKey(EVP_PKEY* key, const std::string& pemPath, bool replace = false,
                    std::string* error = nullptr);
// The public modulus as hexadecimal text: the form the services take their keys in.
std::string PublicModulusHex(EVP_PKEY* key);

enum class SignatureForm {
  kDigestInfo,  // PKCS#1 v1.5 signature over the MD5 DigestInfo (the usual form)
  kRawDigest,   // PKCS#1 v1.5 type 1 block around the bare 16-byte MD5 digest
};
bool SignMd5(EVP_PKEY* key, const Bytes& data, SignatureForm form, Bytes* signature);

// A name that stays one path component: not empty, no '/', '\\', control character or "..".
bool IsPlainName(const std::string& name);

bool WriteFile(const std::string& path, const Bytes& data);
bool WriteFile(const std::string& path, const std::string& text);
// Writes `data` to `path` and its signature, as hexadecimal text without a line break, to
// `path` + ".sig". Missing parent folders are created.
bool WriteSignedFile(EVP_PKEY* key, const std::string& path, const Bytes& data);

struct ZipEntry {
  enum class Kind { kFile, kFolder, kLink };
  std::string name;
  Bytes data;  // file contents, or the target of a link
  Kind kind = Kind::kFile;
};
// Writes a zip archive holding `entries` in order, names exactly as given.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// A firmware family's files on the update server: the version file ("key: value" lines, every
// '.' of a value written as '_') and the package (an archive of the image files).
struct FirmwareFamily {
  std::string family;  // "zandor" (room system) or "tamrock" (camera)
  std::vector<std::pair<std::string, std::string>> versions;
  std::vector<ZipEntry> images;
};
// The family name of a product kind (1 room system, 2 camera); empty for any other.
std::string FamilyOfKind(int kind);
std::string FormatVersionFile(const std::vector<std::pair<std::string, std::string>>& versions);
// Writes <root>/corvalen/vc/fw/<family>/latest/any/versions.bin and, when there are images,
// firmware.bin, each with its ".sig". False when the family is not a plain name.
bool WriteFirmwareFamily(EVP_PKEY* key, const std::string& root, const FirmwareFamily& family);

// Writes <root>/corvalen/vc/installers/latest/<product>-Setup.exe and its manifest
// (<product>-Setup.exe.manifest, {"version": ...}), each with its ".sig". False when the product
// is not a plain name.
bool WriteInstaller(EVP_PKEY* key, const std::string& root, const std::string& product,
                    const std::string& version, const Bytes& installer);

// The lead-in of a camera BLE image: 16 bytes the host never sends to the camera.
constexpr std::size_t kBleLeadInSize = 16;

// A test firmware image: `leadIn`, the version header line (with the versions it carries on
// for other devices, type 0 for the package), then `payloadSize` pattern bytes. Empty when a type
// or version is not valid.
Bytes MakeFirmwareImage(int deviceType, const std::string& version, const std::string& leadIn,
                        std::size_t payloadSize,
                        const std::vector<common::FwImageVersion>& carried = {});

// A test EEPROM image for the camera: an S-record text of one block (an S0 header, S1 records of
// up to 16 bytes, an S9) holding the signature AA 55 and the version's minor and major number at
// addresses 0-3, and `payloadSize` pattern bytes from address 0x0200 on, clear of the camera's
// own serial number, brand flag and BLE address. Empty when the version is not MAJOR.MINOR with
// numbers 0-255, or the payload does not fit the 64 KiB EEPROM.
constexpr std::size_t kMaxEepromPayload = 0x10000 - 0x0200;
std::string MakeEepromImage(const std::string& version, std::size_t payloadSize);

}  // namespace corvkest::pkgtool
