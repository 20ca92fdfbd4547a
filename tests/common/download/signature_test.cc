/*
 * Tests VerifySignature and VerifyWithKey with RSA keys generated for each test. The file and its
 * ".sig" hex text are written to a temp folder and checked against the public modulus of the test
 * key. The cases cover the accepted hex forms, refusals of tampered, truncated or foreign-signed
 * input and of missing files, and a large file checked without being held in memory whole.
 */
#include "common/download/signature.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/download/parse.h"
#include "common/hex.h"
#include "pkgtool/package.h"
#include "support/memory.h"
#include "support/temp_dir.h"

namespace corvkest::download {
namespace {

using pkgtool::SignatureForm;

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small keys keep generation quick; the second key signs the foreign-key refusal case.
    key_ = pkgtool::GenerateSigningKey(512);
    other_ = pkgtool::GenerateSigningKey(512);
    ASSERT_TRUE(key_ && other_);
    // The verifier gets the modulus as bytes, parsed from the key's hex text with the strict
    // parser, which accepts only whole hex.
    ASSERT_TRUE(StrictHexToBytes(pkgtool::PublicModulusHex(key_.get()), &modulus_));
  }

  // Signs with MD5 under the test key unless another key is given; a failed signing is reported
  // through EXPECT_TRUE.
  Bytes Sign(const Bytes& data, SignatureForm form = SignatureForm::kDigestInfo,
             EVP_PKEY* key = nullptr) {
    Bytes signature;
    EXPECT_TRUE(pkgtool::SignMd5(key ? key : key_.get(), data, form, &signature));
    return signature;
  }

  // Writes `data` and the ".sig" text, then checks them under the test key.
  bool Check(const Bytes& data, const std::string& sigText) {
    pkgtool::WriteFile(dir_.Sub("file"), data);
    pkgtool::WriteFile(dir_.Sub("file.sig"), sigText);
    return VerifySignature(dir_.Sub("file"), dir_.Sub("file.sig"), modulus_);
  }

  testing::TempDir dir_;
  pkgtool::SigningKey key_;
  pkgtool::SigningKey other_;
  Bytes modulus_;
  const Bytes data_{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e', 0, 1, 2, 3};
};

TEST_F(SignatureTest, AcceptsTheServerSignatureForms) {
  Bytes reversed = Sign(data_);
  std::reverse(reversed.begin(), reversed.end());
  std::string upper = common::BytesToHex(Sign(data_));
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  EXPECT_TRUE(Check(data_, common::BytesToHex(Sign(data_))));
  EXPECT_TRUE(Check(data_, common::BytesToHex(reversed)));
  EXPECT_TRUE(Check(data_, common::BytesToHex(Sign(data_, SignatureForm::kRawDigest))));
  EXPECT_TRUE(Check(data_, upper));
}

TEST_F(SignatureTest, AcceptsAnOddNumberOfDigits) {
  // Find a file whose signature starts with a zero digit, and drop that digit.
  for (std::uint8_t salt = 0; salt < 255; ++salt) {
    Bytes data = data_;
    data.push_back(salt);
    const std::string text = common::BytesToHex(Sign(data));
    if (text[0] != '0') continue;
    // Dropping the leading zero leaves an odd digit count, which the parser reads as if a zero
    // stood in front, giving back the same bytes.
    EXPECT_TRUE(Check(data, text.substr(1)));
    return;
  }
  FAIL() << "no signature with a leading zero digit";
}

TEST_F(SignatureTest, RefusesWhatTheKeyDidNotSign) {
  const std::string good = common::BytesToHex(Sign(data_));
  Bytes tampered = data_;
  tampered[0] ^= 1;
  struct Case {
    const char* what;
    Bytes data;
    std::string sig;
  };
  const Case cases[] = {
      {"third key", data_,
       common::BytesToHex(Sign(data_, SignatureForm::kDigestInfo, other_.get()))},
      {"tampered file", tampered, good},
      {"truncated signature", data_, good.substr(0, good.size() - 2)},
      {"trailing newline", data_, good + "\n"},
      {"trailing CRLF", data_, good + "\r\n"},
      {"empty signature", data_, ""},
      {"not hexadecimal", data_, "zz" + good.substr(2)},
      {"empty file", Bytes{}, common::BytesToHex(Sign(Bytes{}))},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(Check(c.data, c.sig)) << c.what;
}

TEST_F(SignatureTest, RefusesMissingFilesAndKeys) {
  const std::string sig = common::BytesToHex(Sign(data_));
  ASSERT_TRUE(Check(data_, sig));
  EXPECT_FALSE(VerifySignature(dir_.Sub("missing"), dir_.Sub("file.sig"), modulus_));
  EXPECT_FALSE(VerifySignature(dir_.Sub("file"), dir_.Sub("missing.sig"), modulus_));
  EXPECT_FALSE(VerifySignature(dir_.Sub("file"), "", modulus_));
  EXPECT_FALSE(VerifySignature(dir_.Sub("file"), dir_.Sub("file.sig"), Bytes{}));
  // A raw block of the right length that is not the digest.
  Bytes other = data_;
  other.push_back(9);
  EXPECT_FALSE(VerifyWithKey(data_, Sign(other, SignatureForm::kRawDigest), modulus_));
}

// A signature of the file of `size` zero bytes, made from its digest alone.
Bytes SignZeros(EVP_PKEY* key, std::size_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  // The digest is fed zeros 1 MiB at a time, with the last chunk cut to what remains, so a 256 MiB
  // file is hashed without ever being held.
  const Bytes zeros(1 << 20, 0);
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    EVP_DigestUpdate(md, zeros.data(), std::min(zeros.size(), size - done));
  }
  std::uint8_t digest[16];
  unsigned int digestSize = 0;
  EVP_DigestFinal_ex(md, digest, &digestSize);
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t length = 0;
  Bytes signature;
  // Signs the precomputed digest with PKCS#1 padding and MD5 set as the signature digest. The
  // first EVP_PKEY_sign call only asks for the output length.
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &length, digest, digestSize) == 1) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest, digestSize) != 1) signature.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return signature;
}

TEST_F(SignatureTest, ChecksAFileOfAnySizeInFlatMemory) {
  constexpr std::size_t kSize = 256u << 20;
  const std::string big = dir_.Sub("big");
  {
    std::ofstream(big, std::ios::binary).flush();
  }
  std::filesystem::resize_file(big, kSize);  // sparse: no disk space
  const Bytes signature = SignZeros(key_.get(), kSize);
  ASSERT_FALSE(signature.empty());
  pkgtool::WriteFile(big + ".sig", common::BytesToHex(signature));

  const long before = testing::ResidentKb(::getpid(), "VmRSS");
  // The peak counter is reset so that VmHWM measures the verification alone; where no reset is
  // possible, the test cannot tell and skips.
  if (!testing::ResetPeakMemory(::getpid())) GTEST_SKIP() << "no peak memory reset here";
  EXPECT_TRUE(VerifySignature(big, big + ".sig", modulus_));
  const long peak = testing::ResidentKb(::getpid(), "VmHWM");
  // Verifying must stay within 8 MiB above the resident size before it, far below the 256 MiB
  // file, which shows the file is read in pieces.
  EXPECT_LT(peak - before, 8 * 1024) << "kB above " << before << " kB";
}

}  // namespace
}  // namespace corvkest::download
