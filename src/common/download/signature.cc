/*
 * Checks an update file against its ".sig" companion with OpenSSL: the file is hashed with MD5,
 * the hexadecimal signature is parsed, an RSA public key is built from a modulus and the signature
 * is opened with it. VerifySignature drives this path, and VerifyDigestWithKey does the key work
 * for a digest. It either compares a recovered raw digest directly or, when the recovered block
 * begins with the fixed prefix, hands the check to OpenSSL's own digest verification. Each OpenSSL
 * object is freed through a unique_ptr deleter or by explicit frees before returning.
 */
#include "common/download/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/download/parse.h"

namespace corvkest::download {
namespace {

// Compared byte for byte against the start of a recovered block, to tell a wrapped digest from a
// raw 16-byte one.
constexpr std::uint8_t kMd5DigestInfoPrefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08,
                                                 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                                 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kReadBlockSize = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds the RSA public key (modulus, 65537); null when a big number or the key cannot be made.
PkeyPtr LoadPublicKey(const Bytes& modulus) {
  static const std::uint8_t kExponent[] = {0x01, 0x00, 0x01};
  // BN_bin2bn reads the bytes big-endian; both BIGNUMs are freed at the end whether or not the key
  // was built.
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(kExponent, sizeof(kExponent), nullptr);
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failing step and leaves key null; the frees below run in every
  // case.
  if (n != nullptr && e != nullptr && builder != nullptr &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    }
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  BN_free(e);
  BN_free(n);
  return PkeyPtr(key);
}

bool Md5(const Bytes& data, std::uint8_t digest[kMd5Size]) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) == 1 &&
         size == kMd5Size;
}

// The MD5 digest of a file, read a block at a time so that memory stays flat for any size.
// False when the file cannot be opened or read, or is empty.
bool Md5OfFile(const std::string& path, std::uint8_t digest[kMd5Size]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  std::vector<std::uint8_t> block(kReadBlockSize);
  std::uint64_t total = 0;
  while (ok) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // An interrupted read is retried; any other error or end of file ends the loop, with ok true
    // only at end of file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    total += static_cast<std::uint64_t>(got);
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) == 1;
  }
  ::close(fd);
  unsigned int size = 0;
  // An empty file fails through total, so zero bytes never count as a signed file.
  return ok && total > 0 && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == kMd5Size;
}

// The public-key operation with type 1 padding removed: the signed block. Empty on failure.
Bytes RecoverSignedBlock(EVP_PKEY* key, const Bytes& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  // The buffer is sized to the key's output bound, then shrunk to what the recovery wrote.
  Bytes block(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t size = block.size();
  if (EVP_PKEY_verify_recover(ctx.get(), block.data(), &size, signature.data(), signature.size()) !=
      1) {
    return {};
  }
  block.resize(size);
  return block;
}

bool VerifyMd5DigestInfo(EVP_PKEY* key, const Bytes& signature, const std::uint8_t* digest) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // OpenSSL checks here that the padded block is the wrapped MD5 form of exactly this digest.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, kMd5Size) == 1;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  *out = std::move(text);
  return true;
}

bool VerifyWithKey(const Bytes& data, const Bytes& signature, const Bytes& modulus) {
  std::uint8_t digest[kMd5Size];
  // Empty data fails before hashing, like the file path, where an empty file fails in Md5OfFile.
  return !data.empty() && Md5(data, digest) && VerifyDigestWithKey(digest, signature, modulus);
}

bool VerifyDigestWithKey(const std::uint8_t* digest, const Bytes& signature,
                         const Bytes& modulus) {
  if (signature.empty() || modulus.empty()) return false;
  PkeyPtr key = LoadPublicKey(modulus);
  if (!key) return false;
  const Bytes block = RecoverSignedBlock(key.get(), signature);
  // Fewer than 16 bytes cannot hold a digest; exactly 16 bytes is a raw digest compared here;
  // anything longer must start with the prefix before OpenSSL checks it.
  if (block.size() < kMd5Size) return false;
  if (block.size() == kMd5Size) return std::equal(block.begin(), block.end(), digest);
  if (block.size() < sizeof(kMd5DigestInfoPrefix) ||
      !std::equal(std::begin(kMd5DigestInfoPrefix), std::end(kMd5DigestInfoPrefix),
                  block.begin())) {
    return false;
  }
  return VerifyMd5DigestInfo(key.get(), signature, digest);
}

bool VerifySignature(const std::string& path, const std::string& sigPath, const Bytes& modulus) {
  if (modulus.empty()) return false;  // no key set: nothing to check against, no file to read
  std::uint8_t digest[kMd5Size];
  if (!Md5OfFile(path, digest)) return false;
  std::string text;
  if (sigPath.empty() || !ReadWholeFile(sigPath, &text)) return false;
  Bytes signature;
  if (!SigHexToBytes(text, &signature)) return false;
  if (VerifyDigestWithKey(digest, signature, modulus)) return true;
  // A second try with the bytes reversed, for signatures written in the opposite byte order; e.g.
  // bytes 0x01 0x02 0x03 are tried as 0x03 0x02 0x01.
  std::reverse(signature.begin(), signature.end());
  return VerifyDigestWithKey(digest, signature, modulus);
}

}  // namespace corvkest::download
