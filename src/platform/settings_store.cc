/*
 * Maps registry-style keys and values onto folders and files. Open walks the key path from the
 * registry folder through "HKLM", one folder at a time, and keeps only the last folder's
 * descriptor and its path text. Value reads, writes and deletes then work relative to that
 * descriptor, with each value name passed through EncodeName. A value file holds a type tag and
 * its text; ReadValue turns it into a type and raw bytes, which ReadString and ReadDword
 * reinterpret whatever the tag.
 */
#include "platform/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/file_util.h"
#include "platform/folders.h"

namespace corvkest::platform {
namespace {

using internal::UniqueFd;

// The size limit handed to ReadWholeFile for a value file: 1 << 20 = 1048576 bytes.
constexpr std::size_t kMaxValueFile = 1 << 20;
constexpr std::string_view kStringTag = "sz:";
constexpr std::string_view kDwordTag = "dword:";

// Key and value names as file names: see the header.
std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // A '.' counts as plain only after the first byte, so no encoded name begins with '.': ".x"
    // becomes "%2Ex" while "a.b" is kept as it is.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Two upper-case hex digits, high nibble first: a space (0x20) gives "%20" and '\' gives
      // "%5C".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Any empty part refuses the whole path, so the empty path, "A\\B" and a leading or trailing '\'
// all give false, as do "." and "..". On false, `parts` may still hold the parts encoded so far.
bool SplitKeyPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(EncodeName(part));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool ParseDword(std::string_view text, std::uint32_t* out) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  unsigned base = 10;
  // Requiring size > 2 keeps a bare "0x" decimal, where it then fails on the 'x' rather than
  // passing as an empty hex number.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    // This is checked after every digit, while the value still fits in 64 bits: "4294967296" fails
    // on its last digit and "0xFFFFFFFF" passes.
    if (value > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// The bytes are low first: 0x01020304 gives 04 03 02 01, the order in which ReadDword joins them
// back.
std::string DwordBytes(std::uint32_t value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i)
    data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return data;
}

}  // namespace

SettingsKey::~SettingsKey() {
  Close();
}

SettingsKey::SettingsKey(SettingsKey&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

SettingsKey& SettingsKey::operator=(SettingsKey&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

void SettingsKey::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  folder_.clear();
}

bool SettingsKey::CreateOrOpen(std::string_view path) {
  return Open(path, true);
}
bool SettingsKey::OpenExisting(std::string_view path) {
  return Open(path, false);
}

// Closing first means a failed open leaves the object holding no key rather than the old one.
bool SettingsKey::Open(std::string_view path, bool create) {
  Close();
  std::vector<std::string> parts;
  if (!SplitKeyPath(path, &parts)) return false;
  const std::string registry = RegistryFolder();
  if (registry.empty()) return false;
  // The registry folder itself is never created; only "HKLM" and the key folders below it may be,
  // and only when create is true.
  UniqueFd fd = internal::OpenFolder(AT_FDCWD, registry, false);
  std::string folder = registry;
  parts.insert(parts.begin(), "HKLM");
  for (const std::string& part : parts) {
    if (!fd.valid()) return false;
    fd = internal::OpenFolder(fd.get(), part, create);
    folder += '/' + part;
  }
  if (!fd.valid()) return false;
  fd_ = fd.Release();
  folder_ = std::move(folder);
  return true;
}

bool SettingsKey::ReadValue(std::string_view name, ValueType* type, std::string* data) const {
  if (fd_ < 0 || name.empty()) return false;
  std::string content;
  if (!internal::ReadWholeFile(fd_, EncodeName(name), kMaxValueFile, &content)) return false;
  const std::string_view text(content);
  // The tags are tried in order; a file with neither tag, or a dword file whose number does not
  // parse, reads as absent.
  if (text.substr(0, kStringTag.size()) == kStringTag) {
    std::string_view rest = text.substr(kStringTag.size());
    // Only one final line feed is removed: "sz:a\n\n" reads as "a\n".
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    *type = ValueType::kString;
    *data = std::string(rest);
    return true;
  }
  if (text.substr(0, kDwordTag.size()) == kDwordTag) {
    std::uint32_t value = 0;
    if (!ParseDword(text.substr(kDwordTag.size()), &value)) return false;
    *type = ValueType::kDword;
    *data = DwordBytes(value);
    return true;
  }
  return false;
}

bool SettingsKey::ReadString(std::string_view name, std::string* out) const {
  ValueType type;
  std::string data;
  // An "sz:" value with empty text counts as absent. A dword is read as its 4 bytes and then cut
  // at the first NUL: 7 gives the single byte 0x07, and 0 gives true with an empty text.
  if (!ReadValue(name, &type, &data) || data.empty()) return false;
  const std::size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = std::move(data);
  return true;
}

bool SettingsKey::ReadDword(std::string_view name, std::uint32_t* out) const {
  ValueType type;
  std::string data;
  // Either type passes, with its bytes joined low first: "sz:12" gives 0x31 | 0x32 << 8 = 0x3231,
  // and "sz:" gives 0.
  if (!ReadValue(name, &type, &data) || data.size() > 4) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  *out = value;
  return true;
}

bool SettingsKey::Write(std::string_view name, const std::string& content) {
  if (fd_ < 0 || name.empty()) return false;
  return internal::WriteFileAtomically(fd_, EncodeName(name), content);
}

bool SettingsKey::WriteString(std::string_view name, std::string_view text) {
  std::string content(kStringTag);
  content.append(text);
  content += '\n';
  return Write(name, content);
}

bool SettingsKey::WriteDword(std::string_view name, std::uint32_t value) {
  // The number is written in decimal, which ParseDword reads back unchanged.
  return Write(name, std::string(kDwordTag) + std::to_string(value) + "\n");
}

bool SettingsKey::DeleteValue(std::string_view name) {
  if (fd_ < 0 || name.empty()) return false;
  // With flags 0 only a non-folder entry is removed; a missing value makes unlinkat fail, and the
  // call returns false.
  return unlinkat(fd_, EncodeName(name).c_str(), 0) == 0;
}

}  // namespace corvkest::platform
