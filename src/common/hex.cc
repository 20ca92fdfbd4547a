/*
 * Hexadecimal helpers: digit values, byte-to-text formatting, text-to-bytes parsing through
 * TryParseHex, and a strict parser for a single byte built on HexCharToByte.
 */
#include "common/hex.h"

#include "common/text.h"

namespace corvkest::common {

bool HexCharToByte(char c, std::uint8_t* value) {
  if (value == nullptr) return false;
  if (c >= '0' && c <= '9') {
    *value = static_cast<std::uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *value = static_cast<std::uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *value = static_cast<std::uint8_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

std::string BytesToHex(const Bytes& bytes, const std::string& separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reserves one separator more than needed, an upper bound that avoids regrowth.
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += separator;
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

bool HexTextToBytes(const std::string& text, Bytes* out) {
  if (out == nullptr) return false;
  // Example: "abc" becomes "0abc", giving 0x0a then 0xbc.
  const std::string even = text.size() % 2 == 0 ? text : "0" + text;
  for (std::size_t i = 0; i < even.size(); i += 2) {
    int value = 0;
    // The pair goes through std::stoi in base 16, whose rules decide what a pair may hold. The
    // mask keeps the low byte.
    if (!TryParseHex(even.substr(i, 2), &value)) return false;
    out->push_back(static_cast<std::uint8_t>(value & 0xFF));
  }
  return true;
}

bool ParseHexByte(const std::string& text, std::uint8_t* value) {
  const std::size_t start =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  // After the prefix, one or two digits are required.
  if (text.size() == start || text.size() - start > 2) return false;
  unsigned v = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    std::uint8_t digit = 0;
    if (!HexCharToByte(text[i], &digit)) return false;
    // Example: "0x3e" gives 3 × 16 + 14 = 62.
    v = v * 16 + digit;
  }
  *value = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace corvkest::common
