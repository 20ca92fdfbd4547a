/*
 * Text helpers: integer parsing wrapped around std::stoi, splitting and joining, ASCII-only
 * lowering and comparing, and conversion between UTF-16 and UTF-8. The conversions check
 * surrogates, lead bytes, continuation bytes, overlong forms and the Unicode range by hand, and
 * report any invalid input by throwing from BadConversion.
 */
#include "common/text.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace corvkest::common {
namespace {

bool TryParse(const std::string& text, int base, int* value) {
  if (text.empty() || value == nullptr) return false;
  // std::stoi throws std::invalid_argument when there are no digits and std::out_of_range beyond
  // int; both are caught here. *value is assigned only when stoi returns.
  try {
    *value = std::stoi(text, nullptr, base);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

[[noreturn]] void BadConversion() {
  throw std::range_error("bad conversion");
}

}  // namespace

bool TryParseInt(const std::string& text, int* value) {
  return TryParse(text, 10, value);
}
bool TryParseHex(const std::string& text, int* value) {
  return TryParse(text, 16, value);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> fields;
  if (text.empty() || delimiters.empty()) return fields;
  // Delimiter runs are skipped, so no empty fields are produced. Example: "a,,b," with "," gives
  // "a" and "b".
  std::string::size_type start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::string::size_type end = text.find_first_of(delimiters, start);
    fields.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return fields;
}

std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : separator) + items[i];
  return text;
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Only ASCII A–Z is changed, so multi-byte UTF-8 sequences pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool StringEquals(const std::string& a, const std::string& b, bool ignoreCase) {
  return ignoreCase ? ToLower(a) == ToLower(b) : a == b;
}

bool StringContains(const std::string& text, const std::string& needle, bool caseSensitive) {
  if (caseSensitive) return text.find(needle) != std::string::npos;
  return ToLower(text).find(ToLower(needle)) != std::string::npos;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A high surrogate must be followed by a low one. Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size()) BadConversion();
      const std::uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) BadConversion();
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      BadConversion();
    }
    // One to four bytes, chosen by the code point's range; continuation bytes carry six bits each
    // behind 10xxxxxx.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    // The lead byte gives the sequence length, its payload bits, and the smallest code point that
    // length may encode.
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      BadConversion();
    }
    // A sequence cut off by the end of the text is rejected before its bytes are read.
    if (i + length > text.size()) BadConversion();
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) BadConversion();
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms such as C0 80 for U+0000. The upper bound catches leads
    // F5–F7, and surrogate code points are refused.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) BadConversion();
    // Code points above U+FFFF become a surrogate pair, the reverse of the pairing in WideToUtf8.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

}  // namespace corvkest::common
