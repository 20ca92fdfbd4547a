/*
 * Reads the updater's settings from the settings store, lays out its log, database and download
 * folders, lists folder entries, decides whether the computer counts as a bring-your-own-device
 * laptop, and finds processes by executable name. Settings reads go through ReadDwordOfKey or
 * ReadDisplayVersion, and ClearFirmwareUpdateInstruction opens its own key too, so every settings
 * call opens a fresh SettingsKey. Folder helpers build paths from the platform folders and create
 * them with MakePrivateFolder. IsBYOD combines IsInTestMode, the chassis file and
 * IsRoomSystemAppInstalled, which lists folders with ListSubfolders. The only state kept across
 * calls is the download-name counter in UniqueMillis and the once-only warning flag in IsBYOD.
 */
#include "handler/host_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "common/guid.h"
#include "common/text.h"
#include "handler/logger.h"
#include "handler/utils.h"
#include "platform/folders.h"
#include "platform/settings_store.h"

namespace corvkest::handler {

namespace {

// ReadDisplayVersion rejects a longer DisplayVersion rather than cutting it, so a caller gets
// either the whole text or failure.
constexpr std::size_t kMaxStringValue = 259;  // characters the version reader takes

// The key is opened fresh on each call, and the value is read only when the key exists;
// ReadLogLevel presets 2 so that value stands when this fails.
bool ReadDwordOfKey(const std::string& key_path, const std::string& name, std::uint32_t* out) {
  platform::SettingsKey key;
  return key.OpenExisting(key_path) && key.ReadDword(name, out);
}

// Reads into a local string and copies to out only after the length check, so out keeps its old
// contents on every failure, including a text longer than kMaxStringValue.
bool ReadDisplayVersion(const char* key_path, std::string* out) {
  if (!out) return false;
  platform::SettingsKey key;
  std::string text;
  if (!key.OpenExisting(key_path) || !key.ReadString("DisplayVersion", &text) ||
      text.size() > kMaxStringValue) {
    return false;
  }
  *out = text;
  return true;
}

// A subfolder of `parent`, created; empty when the parent is empty or the folder unusable.
std::string PrivateSubfolder(const std::string& parent, const std::string& relative) {
  // An empty parent would give a path directly under the root ("/" + relative), so it is refused
  // before anything is created.
  if (parent.empty()) return std::string();
  const std::string folder = parent + "/" + relative;
  return platform::MakePrivateFolder(folder) ? folder : std::string();
}

// Names of the entries of a folder, in the order the system gives them, with whether each
// is a folder (a link is never taken for the folder it points to).
template <typename Keep>
std::vector<std::string> ListEntries(const std::string& folder, Keep keep) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  // closedir is the unique_ptr's deleter, so the directory is closed on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    struct stat info {};
    // Entries whose status cannot be read are skipped. AT_SYMLINK_NOFOLLOW makes a link report
    // itself, so a link to a folder counts as not a folder: it lands in ListFiles, never in
    // ListSubfolders.
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (keep(entry->d_name, S_ISDIR(info.st_mode))) names.emplace_back(entry->d_name);
  }
  return names;
}

// Milliseconds since 1970 for a download name, never the same twice in this process.
long long UniqueMillis() {
  // Shared by all threads; holds the last stamp handed out.
  static std::atomic<long long> last{0};
  long long now = static_cast<long long>(GetTimestampMs());
  long long previous = last.load();
  long long next = 0;
  // Takes the clock or one past the last stamp, whichever is larger. With now 5000 and last 5000
  // the result is 5001, and another call in the same millisecond gives 5002. If another thread
  // changed last meanwhile, compare_exchange_weak reloads previous and the loop recomputes, so two
  // threads never publish the same value.
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

// The room-system application's folder name pattern "Microsoft.SkypeRoomSystem*" read as
// an ECMAScript expression without regard to case: the dot stands for any one character but
// a line end, and "m*" lets the last letter repeat or be missing, so a name matches when it
// contains "microsoft", any one character, then "skyperoomsyste".
bool MatchesRoomSystemPattern(const std::string& name) {
  // Lower-casing the name makes the match case-insensitive against the lower-case head and tail.
  const std::string lower = common::ToLower(name);
  const std::string head = "microsoft";
  const std::string tail = "skyperoomsyste";
  // Every occurrence of head is tried, not just the first, because an early one may be followed by
  // the wrong text. Trace: head found at 0 gives any = 9; the character at 9 may be anything but a
  // line end, and tail must start at 10.
  for (std::size_t at = lower.find(head); at != std::string::npos; at = lower.find(head, at + 1)) {
    const std::size_t any = at + head.size();
    // any < size ensures any + 1 <= size, so compare never starts past the end; a shorter
    // remainder simply fails to match.
    if (any < lower.size() && lower[any] != '\n' && lower[any] != '\r' &&
        lower.compare(any + 1, tail.size(), tail) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------

int ReadLogLevel(const std::string& key_path) {
  // 2 is the fallback. A value that is present passes through unchecked, and Logger::Init clamps
  // out-of-scale levels.
  std::uint32_t level = 2;
  ReadDwordOfKey(key_path, "log_level", &level);
  return static_cast<int>(level);
}

bool ReadRegistryDword(const std::string& key_path, const std::string& value_name,
                       std::uint32_t* out) {
  // A null out fails before the key is opened.
  return out && ReadDwordOfKey(key_path, value_name, out);
}

bool IsInTestMode(const std::string& key_path) {
  if (key_path.empty()) return false;
  std::uint32_t ignored = 0;
  // Only presence counts. The number lands in ignored and is discarded, so test_mode = 0 still
  // turns test mode on.
  if (!ReadRegistryDword(key_path, "test_mode", &ignored)) return false;
  Log()->info("[IsInTestMode] - {0}", true);
  return true;
}

// Both values must be read and pass every check before anything is stored, so on failure the
// outputs keep the caller's values. Nothing requires start < end: start 22 with end 4 passes,
// while 5 with 5, or 24 with 3, fails.
bool GetUpdateTimeRange(std::uint32_t* start_hour, std::uint32_t* end_hour) {
  if (!start_hour || !end_hour) return false;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  if (!ReadRegistryDword(kHandlerKeyPath, "start_time_range", &start) ||
      !ReadRegistryDword(kHandlerKeyPath, "end_time_range", &end) || start == end || start > 23 ||
      end > 23) {
    return false;
  }
  *start_hour = start;
  *end_hour = end;
  return true;
}

void ClearFirmwareUpdateInstruction() {
  platform::SettingsKey key;
  // A missing key means there is nothing to clear. The two deletion results are not checked, so a
  // value that is already gone does not stop the other deletion.
  if (!key.OpenExisting(kHandlerKeyPath)) return;
  key.DeleteValue("update_firmware_flag");
  key.DeleteValue("product_model");
}

bool GetAppVersion(std::string* out) {
  return ReadDisplayVersion(kAppUninstallKeyPath, out);
}

bool GetAgentVersion(std::string* out) {
  return ReadDisplayVersion(kAgentKeyPath, out);
}

// ---- Folders and files ---------------------------------------------------------------

std::string GetLogDirectory(const std::string& file_name) {
  // The folder is created on every call; an empty file_name returns the folder itself.
  const std::string folder = PrivateSubfolder(platform::TempFolder(), "CorvKest");
  if (folder.empty()) return folder;
  return file_name.empty() ? folder : folder + "/" + file_name;
}

std::string GetModuleDirectory() {
  const std::string path = platform::CurrentExecutablePath();
  // Cuts at the last '/': "/opt/app/handler" gives "/opt/app"; a path without any slash is
  // returned whole.
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string GetDatabasePath() {
  // The common folder is tried first, and the local one only when the common one cannot be
  // created.
  std::string folder = PrivateSubfolder(platform::CommonAppDataFolder(), "Corvalen/CorvKest");
  if (folder.empty()) {
    folder = PrivateSubfolder(platform::LocalAppDataFolder(), "Corvalen/CorvKest");
  }
  return folder.empty() ? folder : folder + "/" + kDatabaseFileName;
}

std::string GetDownloadFolder() {
  const std::string temp = platform::TempFolder();
  // Only the path is built here; GetDownloadFileName creates the folder when a name is requested.
  return temp.empty() ? temp : temp + "/CorvKest/Download";
}

std::string GetDownloadFileName(const std::string& base_name, const std::string& extension) {
  const std::string folder = GetDownloadFolder();
  // The folder is created before stamping, so a name is handed out only when its folder exists.
  if (folder.empty() || !platform::MakePrivateFolder(folder)) return std::string();
  const std::string stamp = std::to_string(UniqueMillis());
  // Both parts empty gives "Installer-12345". With only one part empty the other form is still
  // used: base "" with ".zip" gives "-12345.zip", and base "fw" with "" gives "fw-12345".
  if (base_name.empty() && extension.empty()) return folder + "/Installer-" + stamp;
  return folder + "/" + base_name + "-" + stamp + extension;
}

std::string MakeDownloadPath(const std::string& base_name, const std::string& extension) {
  // Same result as GetDownloadFileName, under a second name.
  return GetDownloadFileName(base_name, extension);
}

void CleanDownloadFolder() {
  const std::string folder = GetDownloadFolder();
  // An unusable temp folder gives an empty path, which ListFiles turns into no entries, so nothing
  // is deleted. ListFiles also returns links and other non-folder entries; each is unlinked only
  // when FileExists reports its path, and unlink errors are ignored.
  for (const std::string& name : ListFiles(folder)) {
    const std::string path = folder + "/" + name;
    if (FileExists(path)) unlink(path.c_str());
  }
}

std::vector<std::string> ListSubfolders(const std::string& folder) {
  return ListEntries(folder, [](const char* name, bool is_folder) {
    // readdir also returns "." and ".."; both are folders, so only this predicate needs to filter
    // them.
    return is_folder && std::string(name) != "." && std::string(name) != "..";
  });
}

std::vector<std::string> ListFiles(const std::string& folder) {
  // "." and ".." are folders, so this predicate already drops them.
  return ListEntries(folder, [](const char*, bool is_folder) { return !is_folder; });
}

// ---- Host ----------------------------------------------------------------------------

bool IsBYOD(bool* byod) {
  if (!byod) return false;
  // Test mode answers before the chassis file is read, so tests get a determined result on any
  // machine.
  if (IsInTestMode(kHandlerKeyPath)) {
    *byod = false;
    return true;
  }
  const std::string source = platform::PathUnderRoot("sys/class/dmi/id/chassis_type");
  std::vector<std::string> lines;
  int chassis = 0;
  // Determined needs a readable file, at least one line, and a first line that parses as an
  // integer; later lines are ignored.
  const bool determined = common::ReadLines(source, &lines) && !lines.empty() &&
                          common::TryParseInt(lines.front(), &chassis);
  if (!determined) {
    // The flag is static and exchanged atomically, so the warning is written at most once per
    // process, however many calls or threads fail. Every such failure still returns false with
    // byod untouched.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      Log()->warn("[IsBYOD] - Chassis type not available from {0}", source);
    }
    return false;
  }
  // Any other chassis value returns true without writing byod, so the caller's initial false
  // stands as the answer.
  if (chassis == 9 || chassis == 10) {
    Log()->info("[IsBYOD] - BYOD detected.");
    *byod = true;
    // The room-system check runs only for these two values and overrides the BYOD verdict.
    if (IsRoomSystemAppInstalled()) {
      Log()->info("[IsBYOD] - SRS detected.  Setting Byod to false");
      *byod = false;
    }
  }
  return true;
}

bool IsRoomSystemAppInstalled() {
  const char* w6432 = std::getenv("ProgramW6432");
  const char* program_files = std::getenv("ProgramFiles");
  // ProgramW6432 wins when it is set and non-empty. Otherwise ProgramFiles is used even if it is
  // empty, and an empty result reports the application as absent.
  std::string folder = w6432 && *w6432 ? w6432 : (program_files ? program_files : "");
  if (folder.empty()) return false;
  folder += "/WindowsApps";
  const std::vector<std::string> names = ListSubfolders(folder);
  // One matching subfolder name is enough. A missing or unreadable WindowsApps folder lists
  // nothing, which gives false.
  return std::any_of(names.begin(), names.end(), MatchesRoomSystemPattern);
}

bool CreateUuidString(std::string* out) {
  if (!out) return false;
  *out = common::NewPlainGuidText();
  return true;
}

// ---- Processes -------------------------------------------------------------------------

bool EnumerateProcessIds(std::vector<pid_t>* out) {
  return out && platform::ListProcessIds(out);
}

std::string GetProcessImageName(pid_t pid) {
  return platform::ProcessExecutableName(pid);
}

bool IsProcessRunning(const std::string& name) {
  return platform::IsProcessRunning(name);
}

int GetProcessTokenByName(const std::string& name, platform::ProcessIdentity* out) {
  std::vector<pid_t> pids;
  // A null out, an empty name or a failed process listing all give kNoLogonToken without scanning.
  if (!out || name.empty() || !EnumerateProcessIds(&pids)) return kNoLogonToken;
  for (pid_t pid : pids) {
    // A process whose identity cannot be read is logged and skipped, so a later process with the
    // same name can still supply the identity; the first readable match returns 0.
    if (!common::StringEquals(GetProcessImageName(pid), name, true)) continue;
    if (platform::ReadProcessIdentity(pid, out)) return 0;
    Log()->error("[GetProcessTokenByName] - Failed to obtain process token: {0}", name);
  }
  return kNoLogonToken;
}

}  // namespace corvkest::handler
