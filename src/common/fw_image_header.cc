#include "common/fw_image_header.h"

#include <algorithm>
#include <cstring>

namespace corvkest::common {
namespace {

bool IsVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '-';
}

bool IsValidVersion(const std::string& version) {
  return !version.empty() && version.size() <= kFwImageVersionMaxLength &&
         std::all_of(version.begin(), version.end(), IsVersionChar);
}

}  // namespace

std::string FormatFwImageHeader(const FwImageHeader& header) {
  if (header.deviceType < 0 || header.deviceType > 255 || !IsValidVersion(header.version)) {
    return {};
  }
  return kFwImageMagic + std::to_string(header.deviceType) + " " + header.version + "\n";
}

bool ParseFwImageHeader(const std::uint8_t* data, std::size_t size, FwImageHeader* out) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + std::min(size, kFwImageHeaderSearchBytes);
  const std::size_t magicLength = std::strlen(kFwImageMagic);
  const char* found = std::search(text, end, kFwImageMagic, kFwImageMagic + magicLength);
  if (found == end) return false;
  // The line itself may run past the search window.
  const char* pos = found + magicLength;
  const char* limit = text + size;
  int type = 0;
  const char* digits = pos;
  while (pos < limit && *pos >= '0' && *pos <= '9' && pos - digits < 3)
    type = type * 10 + (*pos++ - '0');
  if (pos == digits || type > 255 || pos == limit || *pos != ' ') return false;
  ++pos;
  std::string version;
  while (pos < limit && *pos != '\n' && version.size() <= kFwImageVersionMaxLength)
    version += *pos++;
  if (pos == limit || *pos != '\n' || !IsValidVersion(version)) return false;
  out->deviceType = type;
  out->version = version;
  return true;
}

}  // namespace corvkest::common
