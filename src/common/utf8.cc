#include "common/utf8.h"

#include <cstddef>

namespace corvkest::common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at text[pos], or 0 when it is ill-formed; then *bad is the
// length of its maximal ill-formed subpart (at least 1).
std::size_t SequenceLength(std::string_view text, std::size_t pos, std::size_t* bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = 1;  // continuation byte, C0, C1 or F5..FF
    return 0;
  }

  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (pos + i >= text.size() || byte(pos + i) < low || byte(pos + i) > high) {
      *bad = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;  // text[copied, pos) is valid and not yet in out
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = SequenceLength(text, pos, &bad);
    if (length != 0) {
      pos += length;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 2);
    out.append(text.substr(copied, pos - copied));
    out.append(kReplacement);
    pos += bad;
    copied = pos;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvkest::common
