#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "handler/host_checks.h"
#include "support/temp_dir.h"
#include "platform/settings_store.h"

namespace corvkest::handler::testing {

// The whole text of a file; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh machine root (CORVKEST_ROOT) for the life of the object, with helpers to write
// the updater's settings.
class MachineRoot {
 public:
  MachineRoot() {
    const char* old = std::getenv("CORVKEST_ROOT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("CORVKEST_ROOT", dir_.path().c_str(), 1);
  }
  ~MachineRoot() {
    if (had_) {
      setenv("CORVKEST_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("CORVKEST_ROOT");
    }
  }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  std::string path() const { return dir_.path().string(); }

  static bool SetDword(const std::string& name, std::uint32_t value,
                       const char* key_path = kHandlerKeyPath) {
    platform::SettingsKey key;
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
    return key.OpenExisting(key_path) && key.ReadDword(name, &ignored);
  }

 private:
  corvkest::testing::TempDir dir_;
  bool had_ = false;
  std::string old_;
};

}  // namespace corvkest::handler::testing
