#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvkest::handler {

// True when the texts are equal; with ignore_case both are first lowered (ASCII).
bool CompareNoCase(const std::string& a, const std::string& b, bool ignore_case);

// True exactly when `path` names something that opens for reading and is not a folder.
bool FileExists(const std::string& path);

// Now as whole milliseconds since 1970-01-01 00:00 UTC: the time stamp of every message.
double GetTimestampMs();

// Now in local time as "%D %T" (month/day/two-digit year hours:minutes:seconds): the time
// stamps of the request store.
std::string FormatTimestamp();

// Sleeps the whole number of seconds (the fraction is dropped; nothing for <= 0).
void SleepSeconds(double seconds);
// Sleeps 1,500 ms: the pause between two attempts of a retried action.
void SleepRetryDelay();

// Reads a number as std::stoi does in base 16 / 10 (leading blanks, a sign and, in base 16,
// a 0x prefix accepted; reading stops at the first other character). False, with `out`
// unchanged, for empty text, text without a leading number or a number out of range.
bool ParseHexInt(const std::string& text, int* out);
bool ParseDecInt(const std::string& text, int* out);

// The non-empty tokens between any of the delimiter characters, in order; empty when the
// text or the delimiter set is empty.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

}  // namespace corvkest::handler
