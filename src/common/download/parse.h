#pragma once

// Parsers of outside text that need no third-party library (so the fuzz target can link them
// alone).

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_util.h"

namespace corvkest::download {

// Converts the text of a ".sig" file to bytes, two hexadecimal digits per byte. An odd number of
// characters is read as if the text began with "0". Each pair is read like a base-16 integer
// conversion: leading white space is skipped and the digits end at the first character that is no
// hexadecimal digit; a pair without a digit fails. `out` is written only on success.
bool SigHexToBytes(const std::string& text, std::vector<std::uint8_t>* out);

// Strict hexadecimal text (settings values such as a key modulus): surrounding white space is
// ignored, then an even, non-zero number of hexadecimal digits and nothing else.
bool StrictHexToBytes(const std::string& text, std::vector<std::uint8_t>* out);

// The parts of an archive entry name, split at "/" and "\", without empty and "." parts.
std::vector<std::string> SplitEntryName(const std::string& name);

// True when an archive entry name stays inside the folder it is unpacked into: not empty, not
// absolute, no drive prefix ("C:"), no ".." part.
bool IsSafeEntryName(const std::string& name);

// The text before the last "." of its final path part (the whole text when that part holds none),
// so "dir.d/name" stays whole and "dir/name.zip" becomes "dir/name".
std::string StripExtension(const std::string& path);

using common::JoinPath;

}  // namespace corvkest::download
