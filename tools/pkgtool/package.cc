/*
 * Writes an update server's files and the test images that go into them, using OpenSSL for RSA
 * keys and MD5 signatures and libzip for packages. Every published file goes through
 * WriteSignedFile, which signs the bytes and writes them plus a .sig file holding the signature in
 * hex. WriteFirmwareFamily writes the version file, then builds the zip, reads it back from disk
 * and signs those bytes; WriteInstaller writes the installer and a JSON manifest the same way.
 * MakeFirmwareImage and MakeEepromImage only build bytes or text in memory, which the caller
 * writes with WriteFile.
 */
#include "pkgtool/package.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/download/parse.h"
#include "common/file_util.h"
#include "common/fw_image_header.h"
#include "common/hex.h"
#include "common/text.h"
#include "devices/s_record.h"

namespace corvkest::pkgtool {
namespace {

// Deleter so a PkeyCtxPtr frees its OpenSSL context on every return path of SignMd5.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Creates every missing folder above path; a bare file name has no parent and needs none, so it
// succeeds at once.
bool MakeParent(const std::string& path) {
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::filesystem::create_directories(parent, error);
  return !error;
}

// Folders are added as directory entries with no data; files and links get their bytes from
// entry.data.
bool AddEntry(zip_t* archive, const ZipEntry& entry) {
  if (entry.kind == ZipEntry::Kind::kFolder) {
    return zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
  }
  // The archive reads the buffer when it is closed; the entry outlives that.
  zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  // A source that zip_file_add refused still belongs to the caller, so it is freed here to avoid a
  // leak.
  if (index < 0) {
    zip_source_free(source);
    return false;
  }
  // Unix mode bits sit in the upper 16 bits of the external attributes: a regular file is stored
  // as (S_IFREG | 0644) << 16, a link as (S_IFLNK | 0777) << 16.
  const zip_uint32_t mode =
      entry.kind == ZipEntry::Kind::kLink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
  return zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                          ZIP_OPSYS_UNIX, mode << 16) == 0;
}

const char kFirmwareFolder[] = "corvalen/vc/fw/";
const char kInstallerFolder[] = "corvalen/vc/installers/latest/";

}  // namespace

SigningKey GenerateSigningKey(int bits) {
  return SigningKey(EVP_RSA_gen(static_cast<unsigned int>(bits)));
}

SigningKey LoadSigningKey(const std::string& pemPath) {
  std::FILE* file = std::fopen(pemPath.c_str(), "rb");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return SigningKey(key);
}

// Writes the key to a temporary file in the same folder and then renames it over pemPath, so a
// failed write never leaves a partial key under the final name.
bool SaveSigningKey(EVP_PKEY* key, const std::string& pemPath, bool replace,
                    std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::string temp = pemPath + ".XXXXXX";
  // The XXXXXX suffix is replaced in place in temp, so temp holds the real name that the later
  // unlink and rename use.
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return fail(std::string("cannot create a file beside it: ") + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::strerror(errno));
  }
  const bool written =
      PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      std::fflush(file) == 0 && ::fsync(fd) == 0;
  // errno is saved before fclose, which could overwrite it and hide why the write failed.
  const int writeErrno = errno;
  if (std::fclose(file) != 0 || !written) {
    ::unlink(temp.c_str());
    return fail(std::string("cannot write the key: ") + std::strerror(writeErrno));
  }
  // Without replace, RENAME_NOREPLACE makes the rename fail with EEXIST if pemPath appeared after
  // GenKey's check, so an existing key is never overwritten.
  const int moved = replace ? ::rename(temp.c_str(), pemPath.c_str())
                            : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, pemPath.c_str(),
                                          RENAME_NOREPLACE);
  if (moved != 0) {
    const int moveErrno = errno;
    ::unlink(temp.c_str());
    return fail(moveErrno == EEXIST ? "the file exists" : std::strerror(moveErrno));
  }
  return true;
}

// Gives the RSA modulus as big-endian bytes in hex, e.g. 128 hex digits for a 512-bit key; empty
// when the key has no RSA modulus.
std::string PublicModulusHex(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  return common::BytesToHex(modulus);
}

// MD5 is computed first; only its digest, not the data, goes to the RSA private-key operation with
// PKCS#1 v1.5 padding.
bool SignMd5(EVP_PKEY* key, const Bytes& data, SignatureForm form, Bytes* signature) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digestSize, EVP_md5(), nullptr) != 1) {
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  // Without a digest set, the private-key operation pads and signs the bare digest.
  if (form == SignatureForm::kDigestInfo &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) != 1) {
    return false;
  }
  std::size_t size = 0;
  // The first call with a null buffer only reports the largest signature size; the second call
  // writes the signature and may shrink size.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digestSize) != 1) return false;
  Bytes result(size);
  if (EVP_PKEY_sign(ctx.get(), result.data(), &size, digest, digestSize) != 1) return false;
  result.resize(size);
  *signature = std::move(result);
  return true;
}

// Rejects empty names, any "..", even inside a name such as "a..b", slashes of either kind,
// control characters and DEL, so the name stays one path component.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  if (!MakeParent(path)) return false;
  // The stream is checked only after close, so both a failed write and a failed flush on close
  // make the result false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

bool WriteFile(const std::string& path, const std::string& text) {
  return WriteFile(path, Bytes(text.begin(), text.end()));
}

// Signs before writing anything, so a signing failure leaves no file; the data is written first,
// then path.sig in hex.
bool WriteSignedFile(EVP_PKEY* key, const std::string& path, const Bytes& data) {
  Bytes signature;
  return SignMd5(key, data, SignatureForm::kDigestInfo, &signature) && WriteFile(path, data) &&
         WriteFile(path + ".sig", common::BytesToHex(signature));
}

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  if (!MakeParent(path)) return false;
  int error = 0;
  // ZIP_TRUNCATE replaces any existing archive; libzip writes the file only at zip_close.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const ZipEntry& entry : entries) {
    if (!AddEntry(archive, entry)) {
      // Discards the archive without writing it, so a failed entry leaves no half-built package.
      zip_discard(archive);
      return false;
    }
  }
  return zip_close(archive) == 0;
}

std::string FamilyOfKind(int kind) {
  switch (kind) {
    case 1:
      return "zandor";
    case 2:
      return "tamrock";
    default:
      return {};
  }
}

// One "KEY: VALUE" line per pair, in the given order, with every dot of the value changed to an
// underscore; e.g. {"fw", "2.10.0"} gives "fw: 2_10_0\n". No pairs give empty text.
std::string FormatVersionFile(const std::vector<std::pair<std::string, std::string>>& versions) {
  std::string text;
  for (const auto& [key, value] : versions) {
    std::string written = value;
    for (char& c : written) {
      if (c == '.') c = '_';
    }
    text += key + ": " + written + "\n";
  }
  return text;
}

bool WriteFirmwareFamily(EVP_PKEY* key, const std::string& root, const FirmwareFamily& family) {
  // The family name becomes a folder, so a name with a separator or ".." is refused before any
  // path is built.
  if (!IsPlainName(family.family)) return false;
  const std::string folder = root + "/" + kFirmwareFolder + family.family + "/latest/any/";
  const std::string versionText = FormatVersionFile(family.versions);
  // versions.bin is written and signed even when it is empty.
  if (!WriteSignedFile(key, folder + "versions.bin",
                       Bytes(versionText.begin(), versionText.end()))) {
    return false;
  }
  if (family.images.empty()) return true;
  const std::string package = folder + "firmware.bin";
  Bytes archive;
  // The archive is read back from disk after zip_close, because its bytes exist only once libzip
  // has written the file; those bytes are then signed and written again under the same name.
  return WriteZip(package, family.images) && common::ReadBinaryFile(package, &archive) &&
         WriteSignedFile(key, package, archive);
}

bool WriteInstaller(EVP_PKEY* key, const std::string& root, const std::string& product,
                    const std::string& version, const Bytes& installer) {
  if (!IsPlainName(product)) return false;
  const std::string path = root + "/" + kInstallerFolder + product + "-Setup.exe";
  // The manifest is one JSON object plus a newline, e.g. {"version":"2.10.0"} for version 2.10.0.
  const std::string manifest = nlohmann::json{{"version", version}}.dump() + "\n";
  return WriteSignedFile(key, path, installer) &&
         WriteSignedFile(key, path + ".manifest", Bytes(manifest.begin(), manifest.end()));
}

Bytes MakeFirmwareImage(int deviceType, const std::string& version, const std::string& leadIn,
                        std::size_t payloadSize,
                        const std::vector<common::FwImageVersion>& carried) {
  const std::string header = common::FormatFwImageHeader({deviceType, version, carried});
  // An empty header means FormatFwImageHeader refused the type, version or carried list; the empty
  // image then signals failure to the caller.
  if (header.empty()) return {};
  Bytes image(leadIn.begin(), leadIn.end());
  image.insert(image.end(), header.begin(), header.end());
  // Pattern byte i is (i * 7 + 3) mod 256: 3, 10, 17, and so on, with i = 37 wrapping to 6.
  for (std::size_t i = 0; i < payloadSize; ++i)
    image.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return image;
}

namespace {

// Builds one S-record line: count, 16-bit address, data and checksum in upper-case hex. The count
// covers the two address bytes, the data and the checksum, so 4 data bytes give count 7.
std::string SRecordLine(char type, std::uint16_t address, const Bytes& data) {
  const auto count = static_cast<std::uint8_t>(data.size() + 3);
  Bytes record = {count, static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address & 0xFF)};
  record.insert(record.end(), data.begin(), data.end());
  record.push_back(SRecordChecksum(count, address, data));
  std::string line = {'S', type};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const std::uint8_t b : record) {
    line.push_back(kDigits[b >> 4]);
    line.push_back(kDigits[b & 0x0F]);
  }
  return line + "\n";
}

}  // namespace

std::string MakeEepromImage(const std::string& version, std::size_t payloadSize) {
  int major = -1;
  int minor = -1;
  const std::size_t dot = version.find('.');
  // Needs exactly one dot between two numbers of 0 to 255. The final digits-and-dot check also
  // rejects signs or spaces that the integer parse might accept.
  if (dot == std::string::npos || version.find('.', dot + 1) != std::string::npos ||
      !common::TryParseInt(version.substr(0, dot), &major) ||
      !common::TryParseInt(version.substr(dot + 1), &minor) || major < 0 || major > 255 ||
      minor < 0 || minor > 255 || version.find_first_not_of("0123456789.") != std::string::npos) {
    return {};
  }
  // Payload records are placed so that a payload of the largest allowed size ends exactly at
  // address 0xFFFF, the top of the 16-bit address range.
  constexpr std::size_t kPayloadAddress = 0x10000 - kMaxEepromPayload;
  if (payloadSize > kMaxEepromPayload) return {};
  // The S0 record carries the text EEPROM; the first S1 record puts AA 55, then the minor and then
  // the major number, at addresses 0 to 3.
  std::string text = SRecordLine('0', 0, Bytes{'E', 'E', 'P', 'R', 'O', 'M'});
  text += SRecordLine(
      '1', 0, {0xAA, 0x55, static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(major)});
  Bytes payload;
  for (std::size_t i = 0; i < payloadSize; ++i)
    payload.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  // The payload is split into records of at most 16 bytes; e.g. 40 bytes give records at offsets
  // 0, 16 and 32 with 16, 16 and 8 bytes.
  for (std::size_t at = 0; at < payload.size(); at += 16) {
    const std::size_t end = std::min(payload.size(), at + 16);
    text += SRecordLine('1', static_cast<std::uint16_t>(kPayloadAddress + at),
                        Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                              payload.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // An S9 record with address 0 ends the file.
  return text + SRecordLine('9', 0, {});
}

}  // namespace corvkest::pkgtool
