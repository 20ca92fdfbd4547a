/*
 * Reads and writes the service's named settings through CRegistry, which holds the service's key.
 * Each free function makes its own CRegistry, opens the key, does one read or write and drops the
 * object at the end of its scope, so no key is shared between calls. Failures become kErrSettings
 * unless a fallback applies: the computer name for the room name, the default for the log level.
 */
#include "middleware/registry.h"

#include <unistd.h>

#include "middleware/error_table.h"
#include "middleware/logger.h"

namespace corvkest::middleware {
namespace {

constexpr std::uint32_t kDefaultLogLevel = 2;

// A failed Open and a missing or empty value both give kErrSettings; `out` is assigned only by a
// successful ReadString, so it is unchanged then.
int ReadSetting(std::string_view name, std::string* out) {
  CRegistry registry;
  if (!registry.Open() || !registry.ReadString(name, out)) return kErrSettings;
  return 0;
}

int WriteSetting(std::string_view name, const std::string& text) {
  CRegistry registry;
  if (!registry.Open() || !registry.WriteString(name, text)) return kErrSettings;
  return 0;
}

bool ComputerName(std::string* out) {
  char name[256] = {};
  // One byte less than the zeroed buffer is passed, so the name stays terminated even when
  // gethostname truncates it; an empty name counts as failure.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  *out = name;
  return true;
}

}  // namespace

bool CRegistry::Open() {
  // A CRegistry opens at most once: a second Open on the same object returns false.
  if (key_.IsOpen()) return false;
  return key_.CreateOrOpen(kServiceKeyPath);
}

bool CRegistry::ReadString(std::string_view name, std::string* out) const {
  if (!out || !key_.IsOpen()) return false;
  std::string text;
  if (!key_.ReadString(name, &text) || text.empty()) return false;
  *out = std::move(text);
  return true;
}

bool CRegistry::ReadName(std::string* out) const {
  return ReadString("Name", out);
}

bool CRegistry::ReadDword(std::string_view name, std::uint32_t* out) const {
  return out && key_.IsOpen() && key_.ReadDword(name, out);
}

bool CRegistry::WriteString(std::string_view name, std::string_view text) {
  return key_.IsOpen() && key_.WriteString(name, text);
}

int ReadAnalyticsSetting(std::string* out) {
  return ReadSetting("Analytics", out);
}
int ReadEulaSetting(std::string* out) {
  return ReadSetting("Eula", out);
}

int ReadRoomNameSetting(std::string* out) {
  {
    CRegistry registry;
    if (registry.Open() && registry.ReadName(out)) return 0;
  }
  return ComputerName(out) ? 0 : kErrSettings;
}

int WriteAnalyticsSetting(const std::string& text) {
  return WriteSetting("Analytics", text);
}
int WriteEulaSetting(const std::string& text) {
  return WriteSetting("Eula", text);
}
int WriteRoomNameSetting(const std::string& text) {
  return WriteSetting("Name", text);
}

std::uint32_t ReadLogLevel() {
  std::uint32_t level = kDefaultLogLevel;
  {
    CRegistry registry;
    std::uint32_t stored = 0;
    // A failed read keeps the default, so a store without "log_level" gives 2.
    if (registry.Open() && registry.ReadDword("log_level", &stored)) level = stored;
  }
  Logger::GetInstance().Write(kLogDebug, "Default log level: {0}", level);
  return level;
}

std::string ReadServerUrl(const std::string& name) {
  if (name.empty()) return {};
  CRegistry registry;
  std::string url;
  if (!registry.Open() || !registry.ReadString(name, &url)) return {};
  return url;
}

}  // namespace corvkest::middleware
