/*
 * Writes and reads the one-line firmware image header. FormatFwImageHeader validates every type
 * and version before building the line. ParseFwImageHeader finds the magic within the search
 * window, bounds the line by its longest valid form, splits it on single spaces and checks each
 * token with the same type and version rules. *out is written only when the whole line is valid.
 */
#include "common/fw_image_header.h"

#include <algorithm>
#include <cstring>

namespace corvkest::common {
namespace {

bool IsVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '-';
}

bool IsValidType(int type) {
  return type >= 0 && type <= 255;
}

// A decimal type of one to three digits, 0 to 255.
bool ParseType(const std::string& text, int* type) {
  // At most three digits keeps the value at 999 or below, so it cannot overflow before the range
  // check. Values from 256 to 999 are stored but still make the call return false.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *type = value;
  return IsValidType(value);
}

}  // namespace

bool IsValidFwImageVersion(const std::string& version) {
  return !version.empty() && version.size() <= kFwImageVersionMaxLength &&
         std::all_of(version.begin(), version.end(), IsVersionChar);
}

std::string FormatFwImageHeader(const FwImageHeader& header) {
  if (!IsValidType(header.deviceType) || !IsValidFwImageVersion(header.version) ||
      header.carried.size() > kFwImageMaxCarried) {
    return {};
  }
  // The magic already ends with a space, so the device type follows it directly.
  std::string line = kFwImageMagic + std::to_string(header.deviceType) + " " + header.version;
  for (const FwImageVersion& c : header.carried) {
    if (!IsValidType(c.deviceType) || !IsValidFwImageVersion(c.version)) return {};
    line += " " + std::to_string(c.deviceType) + "=" + c.version;
  }
  return line + "\n";
}

bool ParseFwImageHeader(const std::uint8_t* data, std::size_t size, FwImageHeader* out) {
  const char* text = reinterpret_cast<const char*>(data);
  // The magic must begin within the first kFwImageHeaderSearchBytes bytes, or within the whole
  // image when it is shorter.
  const char* end = text + std::min(size, kFwImageHeaderSearchBytes);
  const std::size_t magicLength = std::strlen(kFwImageMagic);
  const char* found = std::search(text, end, kFwImageMagic, kFwImageMagic + magicLength);
  if (found == end) return false;
  // The line itself may run past the search window, but no further than its longest form.
  const char* pos = found + magicLength;
  const std::size_t room = static_cast<std::size_t>(text + size - pos);
  // Each field takes at most a version plus five characters (a space, up to three type digits and
  // '='): (32 + 1) × (32 + 5) = 1,221 bytes.
  const std::size_t longest = (kFwImageMaxCarried + 1) * (kFwImageVersionMaxLength + 5);
  const char* limit = pos + std::min(room, longest);
  const char* newline = std::find(pos, limit, '\n');
  if (newline == limit) return false;

  std::vector<std::string> tokens;
  // Splits on single spaces. Two spaces in a row, or a space before the newline, yield an empty
  // token, which then fails validation. When the last space search returns the newline, at moves
  // past it and the loop ends.
  for (const char* at = pos; at <= newline;) {
    const char* space = std::find(at, newline, ' ');
    tokens.emplace_back(at, space);
    at = space + 1;
  }
  FwImageHeader header;
  // The subtraction is evaluated only after size ≥ 2 is known, so it cannot wrap.
  if (tokens.size() < 2 || tokens.size() - 2 > kFwImageMaxCarried ||
      !ParseType(tokens[0], &header.deviceType) || !IsValidFwImageVersion(tokens[1])) {
    return false;
  }
  header.version = tokens[1];
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::size_t equals = tokens[i].find('=');
    FwImageVersion carried;
    if (equals == std::string::npos ||
        !ParseType(tokens[i].substr(0, equals), &carried.deviceType)) {
      return false;
    }
    carried.version = tokens[i].substr(equals + 1);
    if (!IsValidFwImageVersion(carried.version)) return false;
    header.carried.push_back(std::move(carried));
  }
  *out = std::move(header);
  return true;
}

}  // namespace corvkest::common
