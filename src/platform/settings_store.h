#pragma once

// The settings store: keys and values in the manner of the machine-wide registry hive.
//
// A key is a folder and a value is a file, below RegistryFolder() (folders.h):
//
//   <root>/var/lib/corvkest/registry/HKLM/<key path with '\' turned into '/'>/<value name>
//
// so the key "Software\Corvalen\CorvKestHandler" is the folder
// <root>/var/lib/corvkest/registry/HKLM/Software/Corvalen/CorvKestHandler. A value file holds its
// type, a colon and its data:
//
//   sz:<text>        a text value (REG_SZ); the text is every byte after the colon, except that one
//                    final line feed is dropped (so `printf 'sz:%s\n' text` works as well)
//   dword:<number>   a 32-bit number (REG_DWORD), decimal or 0x-prefixed hexadecimal, blanks and
//                    line feeds around it allowed; its data are the 4 bytes of the number, low
//                    first
//
// A file that does not follow this form, or is larger than 1 MiB, reads as absent. Texts are stored
// as given (UTF-8 by convention). Names are case-sensitive. Key and value names are stored as file
// names: letters, digits, '_', '-' and '.' stand for themselves, every other byte (and a leading
// '.') is written as '%' and two upper-case hex digits, so every name is safe and names the Parts
// use
// ("log_level", "DisplayVersion") appear unchanged. Files whose names begin with '.' are never
// values: writers use them as temporary files.
//
// Writes go to a temporary file that is then renamed over the value, so readers in any thread or
// process see the old or the new value, never a part of one, and the last of several concurrent
// writers wins. Folders are created 0700 and files 0600; the registry folder is refused when it is
// not private (see folders.h), and no key folder or value file is followed through a symbolic link.
//
// To write a value from the shell (as root, or as the user that runs the services):
//
//   k="${CORVKEST_ROOT:-}/var/lib/corvkest/registry/HKLM/Software/Corvalen/CorvKestHandler"
//   mkdir -p -m 700 "$k" && printf 'dword:1\n' > "$k/.new" && mv -f "$k/.new" "$k/test_mode"
//
// Nothing here throws; a missing or unreadable value is "absent". One SettingsKey may be used by
// one thread at a time; separate SettingsKey objects (of one key or of several) may be used in
// parallel.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvkest::platform {

enum class ValueType { kString, kDword };

class SettingsKey {
 public:
  SettingsKey() = default;  // holds no key
  ~SettingsKey();
  SettingsKey(SettingsKey&& other) noexcept;
  SettingsKey& operator=(SettingsKey&& other) noexcept;
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // Opens `path`, a key path below HKEY_LOCAL_MACHINE written with '\' between its parts
  // ("Software\\Corvalen\\CorvKestMiddleware"), creating it and its missing parents. Empty parts,
  // "." and ".." are refused. Closes a key held before. False when the key cannot be made or
  // opened.
  bool CreateOrOpen(std::string_view path);
  // Opens `path` only when the key exists; never creates anything.
  bool OpenExisting(std::string_view path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Reads a value's text: the value's data up to its first NUL byte (a number's data are its 4
  // bytes, low first). False when no key is open, the value is absent or its data are empty; `out`
  // is then unchanged.
  bool ReadString(std::string_view name, std::string* out) const;

  // Reads a value as a 32-bit number the way a 4-byte read buffer does: a value whose data are at
  // most 4 bytes, of either type, is taken as a little-endian number (missing high bytes are 0), so
  // "dword:7" reads 7 and "sz:1" reads 0x31. A longer value, an absent value or no open key: false,
  // and `out` is unchanged. Callers that only test for presence look at the result alone.
  bool ReadDword(std::string_view name, std::uint32_t* out) const;

  // The value's type and raw data. False when absent.
  bool ReadValue(std::string_view name, ValueType* type, std::string* data) const;

  // Write a value atomically, replacing any earlier value of that name and type. False on failure.
  bool WriteString(std::string_view name, std::string_view text);
  bool WriteDword(std::string_view name, std::uint32_t value);

  // Deletes a value. False when no key is open or the value does not exist.
  bool DeleteValue(std::string_view name);

  // The folder of the open key (for messages), or the empty text.
  const std::string& folder() const { return folder_; }

 private:
  bool Open(std::string_view path, bool create);
  bool Write(std::string_view name, const std::string& content);

  int fd_ = -1;  // the key's folder, opened O_PATH | O_DIRECTORY
  std::string folder_;
};

}  // namespace corvkest::platform
