#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvkest::common {

using Bytes = std::vector<std::uint8_t>;

// Digit value 0-15 of 0-9, a-f, A-F; false for any other character.
bool HexCharToByte(char c, std::uint8_t* value);

// One byte written as one or two hexadecimal digits, with or without a leading "0x" ("0x3e",
// "3E", "7"); false for anything else.
bool ParseHexByte(const std::string& text, std::uint8_t* value);

// Each byte as two lower-case hexadecimal digits, the separator between bytes
// (BytesToHex({0xa1, 0xb2}, ":") is "a1:b2").
std::string BytesToHex(const Bytes& bytes, const std::string& separator = "");

// Appends the bytes of a hexadecimal text: an odd-length text is read as if it had a leading
// "0"; each pair is read as a base-16 number (reading stops at the first non-digit, so "0G" is
// 0x00). False when a pair does not start with a digit; bytes appended before stay.
bool HexTextToBytes(const std::string& text, Bytes* out);

}  // namespace corvkest::common
