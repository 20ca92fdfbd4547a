#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/time_scale.h"
#include "platform/usb/guid.h"

// Free functions the device layer and the service core share: the process-wide log sink,
// version texts, conversions, sleeps, the clock, file readers and GUID text.
namespace corvkest {

// Levels as the service logger numbers them: 0 trace, 1 debug, 2 info, 3 warning, 4 error,
// 5 critical.
using LogSink = std::function<void(const std::string& text, int level)>;

// The current sink (empty when none is set). Installing, releasing and writing may happen on
// any thread at any time; a sink being replaced finishes the calls already under way.
LogSink GetLogSink();
// Installs a copy of the sink; an empty sink leaves the current one in place.
void SetLogSink(const LogSink& sink);
// Drops the sink: later messages go to standard output again.
void ReleaseLogSink();
// Calls the sink with (text, level), or prints the text and a line feed on standard output.
void WriteLogSink(const std::string& text, int level);

// Version texts.
std::string FormatVersion3(int a, int b, int c);
std::string FormatVersion2(int a, int b);
int CompareVersions(const std::string& x, const std::string& y);
// Splits at "."; false when there is no part. Parts 1 to 3 go to a, b, c where present and
// readable (others leave their output untouched); later parts are ignored.
bool ParseVersion(const std::string& text, int* a, int* b, int* c);
// a.b.c with the build number left-padded with "0" to three characters (1.2.3 -> 1.2.003).
std::string PadVersionBuild(const std::string& text);
// a.c of a.b.c (4.7.12 -> 4.12).
std::string ShortVersion(const std::string& text);
// Digits of n: first the major, second the minor, the rest the build (1203 -> 1.2.3).
bool NumberToVersion(int n, std::string* text);

// Numbers and texts.
using common::SplitString;
using common::StringContains;
using common::StringEquals;
using common::ToLower;
using common::TryParseHex;
using common::TryParseInt;
using common::Utf8ToWide;
using common::WideToUtf8;
bool HexCharToByte(char c, std::uint8_t* value);
std::string RemoveSpaces(const std::string& text);
std::string RegexReplace(const std::string& text, const std::string& pattern,
                         const std::string& replacement);
// Bytes as lower-case hex pairs separated by ":" (a1:b2:c3).
std::string BytesToHex(const std::vector<std::uint8_t>& bytes);
// Hex pairs with one ":" after the second and one after the sixth byte
// (aabb:ccddeeff:001122334455).
bool BytesToGroupedHex(const std::vector<std::uint8_t>& bytes, std::string* out);
// The plain hexadecimal text of the bytes read backwards (12 34 -> 4321).
bool BytesToReversedHex(const std::vector<std::uint8_t>& bytes, std::string* out);

// GUID text of exactly 36 characters, no braces, either case. Throws std::invalid_argument with
// "Invalid GUID format (unexpected length)" or "Invalid GUID format (unable to parse)".
platform::usb::Guid ParseGuid(const std::string& text);

// Time. Every device-layer wait goes through one sleeper, replaceable for tests. The default
// sleeper divides each wait by the shared time scale (common/time_scale.h), the pace the device
// models of the simulated bus keep too.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void SetSleeperForTesting(Sleeper sleeper);  // nullptr restores the default
using common::ScaledDelay;
using common::TimeScale;
void SleepMs(int ms);
// Sleeps the whole seconds only (1.9 sleeps one second, 0.5 does not sleep).
void SleepSeconds(double seconds);
// Whole seconds since 1970 from the process clock (common::Now, replaceable for tests).
std::int64_t NowSeconds();

// Files.
bool ReadLines(const std::string& path, std::vector<std::string>* lines);
bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* bytes);

}  // namespace corvkest
