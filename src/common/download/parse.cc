#include "common/download/parse.h"

namespace corvkest::download {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

bool SigHexToBytes(const std::string& text, std::vector<std::uint8_t>* out) {
  const std::string padded = text.size() % 2 != 0 ? "0" + text : text;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(padded.size() / 2);
  for (std::size_t i = 0; i < padded.size(); i += 2) {
    std::size_t pos = i;
    const std::size_t end = i + 2;
    while (pos < end && IsSpace(padded[pos]))
      ++pos;
    int value = 0;
    bool digit = false;
    for (; pos < end && HexValue(padded[pos]) >= 0; ++pos) {
      value = value * 16 + HexValue(padded[pos]);
      digit = true;
    }
    if (!digit) return false;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  *out = std::move(bytes);
  return true;
}

bool StrictHexToBytes(const std::string& text, std::vector<std::uint8_t>* out) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin]))
    ++begin;
  while (end > begin && IsSpace(text[end - 1]))
    --end;
  if (begin == end || (end - begin) % 2 != 0) return false;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = begin; i < end; i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  *out = std::move(bytes);
  return true;
}

std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::vector<std::string> SplitEntryName(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(name[i]);
    }
  }
  return parts;
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || IsSeparator(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  for (const std::string& part : SplitEntryName(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::string StripExtension(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t separator = path.find_last_of("/\\");
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return path;
  }
  return path.substr(0, dot);
}

std::string JoinPath(const std::string& first, const std::string& second) {
  if (second.empty()) return first;
  return first + "/" + second;
}

}  // namespace corvkest::download
