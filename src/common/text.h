#pragma once

#include <string>
#include <vector>

namespace corvkest::common {

// Base-10 integer as std::stoi reads it: leading white space and a sign accepted, characters
// after the digits ignored. False, with *value untouched, for an empty text, no digits or a
// value outside int.
bool TryParseInt(const std::string& text, int* value);
// The same in base 16 (an optional 0x prefix is accepted).
bool TryParseHex(const std::string& text, int* value);

// The non-empty fields of text between runs of any of the delimiter characters.
// Empty list when either argument is empty.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

// The items with separator between each two ("a, b, c").
std::string JoinStrings(const std::vector<std::string>& items, const std::string& separator);

// Copy with A-Z lowered (the "C" locale; other bytes unchanged).
std::string ToLower(const std::string& text);
// Same length and bytes; with ignoreCase both sides are lowered first.
bool StringEquals(const std::string& a, const std::string& b, bool ignoreCase);
// Whether needle occurs in text; an empty needle is always contained.
bool StringContains(const std::string& text, const std::string& needle, bool caseSensitive);

// UTF-16 <-> UTF-8. Invalid input (a lone surrogate, a malformed or overlong sequence) throws
// std::range_error("bad conversion").
std::string WideToUtf8(const std::u16string& text);
std::u16string Utf8ToWide(const std::string& text);

}  // namespace corvkest::common
