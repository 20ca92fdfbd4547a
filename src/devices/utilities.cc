/*
 * Implements the helpers the header declares: a process-wide log sink and a test sleeper, each
 * held in a static slot whose shared pointer is copied under a mutex and called outside it. It
 * also parses and formats version texts, converts hex and GUID text, and wraps common utilities.
 * PadVersionBuild and ShortVersion both go through ParseVersion, so changing how parts are split
 * or read changes both. Every wait passes through SleepMs; SleepSeconds funnels into it too.
 */
#include "devices/utilities.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/file_util.h"
#include "common/hex.h"
#include "common/version.h"

namespace corvkest {
namespace {

// The sink lives behind a shared pointer: a writer copies the pointer under the lock and calls
// the sink outside it, so swapping or releasing the sink never pulls it from under a caller.
struct SinkHolder {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
};

// Function-local static: it is built on first use, and C++ makes that initialization thread-safe,
// so the mutex exists before any sink call.
SinkHolder& Holder() {
  static SinkHolder holder;
  return holder;
}

struct SleeperSlot {
  std::mutex mutex;
  std::shared_ptr<const Sleeper> sleeper;
};

SleeperSlot& SleeperHolder() {
  static SleeperSlot slot;
  return slot;
}

}  // namespace

LogSink GetLogSink() {
  SinkHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  return holder.sink ? *holder.sink : LogSink();
}

void SetLogSink(const LogSink& sink) {
  if (!sink) return;
  auto copy = std::make_shared<const LogSink>(sink);
  SinkHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  holder.sink = std::move(copy);
}

void ReleaseLogSink() {
  // Declared before the lock, so it is destroyed after the lock is released: if this held the last
  // reference, the old sink is torn down outside the mutex.
  std::shared_ptr<const LogSink> old;
  SinkHolder& holder = Holder();
  std::lock_guard<std::mutex> lock(holder.mutex);
  old.swap(holder.sink);
}

void WriteLogSink(const std::string& text, int level) {
  std::shared_ptr<const LogSink> sink;
  {
    SinkHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    sink = holder.sink;
  }
  if (sink) {
    (*sink)(text, level);
  } else {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

std::string FormatVersion3(int a, int b, int c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

std::string FormatVersion2(int a, int b) {
  return std::to_string(a) + "." + std::to_string(b);
}

int CompareVersions(const std::string& x, const std::string& y) {
  return common::CompareVersions(x, y);
}

bool ParseVersion(const std::string& text, int* a, int* b, int* c) {
  const std::vector<std::string> parts = SplitString(text, ".");
  if (parts.empty()) return false;
  int* outputs[] = {a, b, c};
  // Only the first three parts are read, and a part TryParseInt rejects leaves its output as the
  // caller set it. For example, "4.x.9" sets a=4 and c=9, leaves b untouched and still returns
  // true.
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
    int value = 0;
    if (outputs[i] != nullptr && TryParseInt(parts[i], &value)) *outputs[i] = value;
  }
  return true;
}

std::string PadVersionBuild(const std::string& text) {
  int a = 0, b = 0, c = 0;
  // A missing part keeps its zero start value, so "1.2" becomes "1.2.000".
  if (!ParseVersion(text, &a, &b, &c)) return text;
  std::string build = std::to_string(c);
  // A build of three or more digits returns the text unchanged, so "1.2.1234" stays as it is.
  if (build.size() >= 3) return text;
  build.insert(0, 3 - build.size(), '0');
  return FormatVersion2(a, b) + "." + build;
}

std::string ShortVersion(const std::string& text) {
  int a = 0, b = 0, c = 0;
  if (!ParseVersion(text, &a, &b, &c)) return text;
  // A text with only two parts gives a.0, because c keeps its zero start value.
  return FormatVersion2(a, c);
}

bool NumberToVersion(int n, std::string* text) {
  if (n < 0 || text == nullptr) return false;
  const std::string digits = std::to_string(n);
  // n is non-negative here, so digits[0] is a decimal digit: n = 0 gives "0.0.0" and n = 45 gives
  // "4.5.0".
  const int major = digits[0] - '0';
  const int minor = digits.size() > 1 ? digits[1] - '0' : 0;
  // The rest is read as one number, so leading zeros vanish: 10012 gives stoi("012") = 12, that is
  // "1.0.12".
  const int build = digits.size() > 2 ? std::stoi(digits.substr(2)) : 0;
  *text = FormatVersion3(major, minor, build);
  return true;
}

bool HexCharToByte(char c, std::uint8_t* value) {
  return common::HexCharToByte(c, value);
}

std::string RemoveSpaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::string RegexReplace(const std::string& text, const std::string& pattern,
                         const std::string& replacement) {
  return std::regex_replace(text, std::regex(pattern, std::regex::ECMAScript), replacement);
}

std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
  return common::BytesToHex(bytes, ":");
}

bool BytesToGroupedHex(const std::vector<std::uint8_t>& bytes, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    *out += common::BytesToHex({bytes[i]});
    // Each byte adds one pair, and the ':' after indexes 1 and 5 splits off 2, then 4, then the
    // remaining bytes. Two bytes give "aabb:", while one byte gives no separator.
    if (i == 1 || i == 5) out->push_back(':');
  }
  return true;
}

bool BytesToReversedHex(const std::vector<std::uint8_t>& bytes, std::string* out) {
  if (out == nullptr) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  out->clear();
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    out->push_back(kDigits[*it & 0x0F]);
    out->push_back(kDigits[*it >> 4]);
  }
  return true;
}

platform::usb::Guid ParseGuid(const std::string& text) {
  // Every other length throws before sscanf runs; 36 is 32 hex digits plus four dashes.
  if (text.size() != 36) throw std::invalid_argument("Invalid GUID format (unexpected length)");
  // Every field is read into a temporary of the width the conversion writes, then narrowed.
  unsigned long d1 = 0;
  unsigned int d2 = 0, d3 = 0;
  unsigned int b[8] = {};
  const int fields =
      std::sscanf(text.c_str(), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", &d1, &d2, &d3,
                  &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
  // sscanf returns how many conversions it stored; fewer than eleven means a dash or a hex digit
  // did not match.
  if (fields != 11) throw std::invalid_argument("Invalid GUID format (unable to parse)");
  platform::usb::Guid guid;
  guid.d1 = static_cast<std::uint32_t>(d1);
  guid.d2 = static_cast<std::uint16_t>(d2);
  guid.d3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i)
    guid.d4[i] = static_cast<std::uint8_t>(b[i]);
  return guid;
}

void SetSleeperForTesting(Sleeper sleeper) {
  std::shared_ptr<const Sleeper> next;
  if (sleeper) next = std::make_shared<const Sleeper>(std::move(sleeper));
  SleeperSlot& slot = SleeperHolder();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.sleeper = std::move(next);
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  std::shared_ptr<const Sleeper> sleeper;
  {
    SleeperSlot& slot = SleeperHolder();
    std::lock_guard<std::mutex> lock(slot.mutex);
    sleeper = slot.sleeper;
  }
  const std::chrono::milliseconds delay(ms);
  // A test sleeper receives the unscaled delay; only the default path divides it by the shared
  // time scale.
  if (sleeper) {
    (*sleeper)(delay);
  } else {
    std::this_thread::sleep_for(ScaledDelay(delay));
  }
}

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  const auto whole = static_cast<std::int64_t>(seconds);
  if (whole > 0) SleepMs(static_cast<int>(whole * 1000));
}

std::int64_t NowSeconds() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const std::int64_t ticks =
      std::chrono::duration_cast<Ticks>(common::Now().time_since_epoch()).count();
  // The clock is cast to 100-nanosecond ticks, truncating toward zero, and integer division then
  // keeps whole seconds: 15,000,000 ticks give 1.
  return ticks / 10'000'000;
}

bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  return common::ReadLines(path, lines);
}

bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  return common::ReadBinaryFile(path, bytes);
}

}  // namespace corvkest
