/*
 * Turns outside text into bytes and path parts using only the shared hex helpers. It offers a
 * lenient reader for signature files, a strict reader for settings values, and checks on archive
 * entry names.
 */
#include "common/download/parse.h"

#include "common/hex.h"

namespace corvkest::download {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

bool SigHexToBytes(const std::string& text, std::vector<std::uint8_t>* out) {
  common::Bytes bytes;
  if (!common::HexTextToBytes(text, &bytes)) return false;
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
  // After trimming, an empty or odd-length run fails, so each loop step below always has a full
  // pair; e.g. " ab12 " keeps "ab12" and gives 0xab, 0x12.
  if (begin == end || (end - begin) % 2 != 0) return false;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = begin; i < end; i += 2) {
    std::uint8_t high = 0;
    std::uint8_t low = 0;
    if (!common::HexCharToByte(text[i], &high) || !common::HexCharToByte(text[i + 1], &low)) {
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  *out = std::move(bytes);
  return true;
}

std::vector<std::string> SplitEntryName(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  // The loop runs one step past the end so that the last part is flushed like one before a
  // separator; "a//./b" gives "a", "b".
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
  // A dot before the last separator lies in a folder name, so the path is kept whole.
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) {
    return path;
  }
  return path.substr(0, dot);
}

}  // namespace corvkest::download
