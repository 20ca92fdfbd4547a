#pragma once

// The update server's signature scheme: a ".sig" companion holds, as hexadecimal text, an RSA
// signature (PKCS#1 v1.5 type 1 padding) over the MD5 digest of the file, either the raw 16-byte
// digest or its DER DigestInfo. Public keys are a modulus with the exponent 65537.

#include <cstdint>
#include <string>
#include <vector>

namespace corvkest::download {

using Bytes = std::vector<std::uint8_t>;

// Reads a whole text file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* out);

// True when `signature` is a valid signature of `data` under the public key with modulus `modulus`
// (big-endian bytes) and exponent 65537. Empty data, signature or modulus: false.
bool VerifyWithKey(const Bytes& data, const Bytes& signature, const Bytes& modulus);
// The same for the 16-byte MD5 digest of the data.
bool VerifyDigestWithKey(const std::uint8_t* digest, const Bytes& signature, const Bytes& modulus);

// Checks the file `path` against its ".sig" file `sigPath` under one key: first the signature as
// written, then with its byte order reversed. The file is read once, a block at a time, so memory
// stays flat for any size. False when either file is unreadable or empty, or the ".sig" text is
// not hexadecimal.
bool VerifySignature(const std::string& path, const std::string& sigPath, const Bytes& modulus);

}  // namespace corvkest::download
