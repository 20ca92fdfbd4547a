#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/hex.h"
#include "common/text.h"
#include "common/version.h"

namespace corvkest::handler {

// Helpers shared with the device layer, under the names the updater uses.
using common::CompareVersions;  // dotted versions on their first three numbers: 1, -1 or 0
using common::FileExists;       // a regular file that opens for reading
using common::HexTextToBytes;   // appends the bytes of a hexadecimal text
using common::ReadBinaryFile;   // the whole file, no newline translation
using common::SplitString;      // the non-empty tokens between delimiter characters
using common::Utf8ToWide;       // UTF-8 -> UTF-16; std::range_error("bad conversion")
using common::WideToUtf8;       // UTF-16 -> UTF-8; std::range_error("bad conversion")

// True when the texts are equal; with ignore_case both are first lowered (ASCII).
inline bool CompareNoCase(const std::string& a, const std::string& b, bool ignore_case) {
  return common::StringEquals(a, b, ignore_case);
}

// A number read as std::stoi reads it in base 16 / 10; false, `out` unchanged, when that
// fails (empty text, no leading digit, out of range).
inline bool ParseHexInt(const std::string& text, int* out) {
  return common::TryParseHex(text, out);
}
inline bool ParseDecInt(const std::string& text, int* out) {
  return common::TryParseInt(text, out);
}

// Now as whole milliseconds since 1970-01-01 00:00 UTC: the time stamp of every message.
double GetTimestampMs();

// Now in local time as "%D %T" (month/day/two-digit year hours:minutes:seconds): the time
// stamps of the request store.
std::string FormatTimestamp();

// Sleeps the whole number of seconds, until a point of the system clock (the fraction is
// dropped; nothing for <= 0).
void SleepSeconds(double seconds);
// Sleeps 1,500 ms: the pause between two attempts of a retried action.
void SleepRetryDelay();

}  // namespace corvkest::handler
