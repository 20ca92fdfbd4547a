/*
 * Keeps a ScopedMachineRoot for the life of the object and offers static helpers that write or
 * check settings values, by default under kHandlerKeyPath.
 */
#pragma once

#include <cstdint>
#include <string>

#include "handler/host_checks.h"
#include "platform/settings_store.h"
#include "support/temp_dir.h"

namespace corvkest::handler::testing {

// A fresh machine root (CORVKEST_ROOT) for the life of the object, with helpers to write
// the updater's settings.
class MachineRoot {
 public:
  std::string path() const { return root_.path().string(); }

  static bool SetDword(const std::string& name, std::uint32_t value,
                       const char* key_path = kHandlerKeyPath) {
    platform::SettingsKey key;
    // The key is created if missing; the result is false if either creating it or writing the
    // value fails.
    return key.CreateOrOpen(key_path) && key.WriteDword(name, value);
  }
  static bool SetString(const std::string& name, const std::string& value,
                        const char* key_path = kHandlerKeyPath) {
    platform::SettingsKey key;
    return key.CreateOrOpen(key_path) && key.WriteString(name, value);
  }
  static bool HasValue(const std::string& name, const char* key_path = kHandlerKeyPath) {
    platform::SettingsKey key;
    std::uint32_t ignored = 0;
    // True only when the value reads as a dword, so a value that cannot be read as a number counts
    // as absent.
    return key.OpenExisting(key_path) && key.ReadDword(name, &ignored);
  }

 private:
  corvkest::testing::ScopedMachineRoot root_;
};

}  // namespace corvkest::handler::testing
