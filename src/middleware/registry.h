#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/settings_store.h"

namespace corvkest::middleware {

// The service's key in the settings store.
inline constexpr std::string_view kServiceKeyPath = "Software\\Corvalen\\CorvKestMiddleware";

// Holds the service's key while one settings function uses it; closed on destruction.
class CRegistry {
 public:
  CRegistry() = default;
  virtual ~CRegistry() = default;
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Creates or opens the service's key. False when a key is already held or it cannot be opened.
  bool Open();
  bool IsOpen() const { return key_.IsOpen(); }

  // A text value; false when no key is open or the value is missing or empty.
  bool ReadString(std::string_view name, std::string* out) const;
  // The value "Name", as ReadString.
  bool ReadName(std::string* out) const;
  bool ReadDword(std::string_view name, std::uint32_t* out) const;
  bool WriteString(std::string_view name, std::string_view text);

 private:
  platform::SettingsKey key_;
};

// The settings functions of the service; texts are UTF-8, stored and returned whole.
// Readers: 0, or 60000 when the key cannot be opened or the value is missing or empty (the
// output is then unchanged). Writers: 0, or 60000.
int ReadAnalyticsSetting(std::string* out);
int ReadEulaSetting(std::string* out);
// The stored room name, or the computer name when none (or an empty one) is stored.
int ReadRoomNameSetting(std::string* out);
int WriteAnalyticsSetting(const std::string& text);
int WriteEulaSetting(const std::string& text);
int WriteRoomNameSetting(const std::string& text);
// The "log_level" value; 2 when it cannot be read. Creates the key on first use.
std::uint32_t ReadLogLevel();
// A text value of the key; empty for an empty name or a value that cannot be read.
std::string ReadServerUrl(const std::string& name);

}  // namespace corvkest::middleware
