#pragma once

#include <string>
#include <string_view>

namespace corvkest::common {

// Makes outside text (device strings, registry values, host data) valid UTF-8 before it goes into
// a message: a string field holding invalid UTF-8 makes the whole message unparsable for every
// receiver. Each maximal ill-formed subpart (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, a code point above U+10FFFF) becomes one U+FFFD. Valid text is
// returned unchanged.
std::string SanitizeUtf8(std::string_view text);

}  // namespace corvkest::common
