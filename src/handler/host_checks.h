#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handler/result_codes.h"
#include "platform/process.h"

namespace corvkest::handler {

// Keys of the settings store that the updater reads.
inline constexpr char kHandlerKeyPath[] = "Software\\Corvalen\\CorvKestHandler";
inline constexpr char kAgentKeyPath[] = "Software\\Corvalen\\CorvKestAgent";
inline constexpr char kAppUninstallKeyPath[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\CorvKest";

// File names of the updater.
inline constexpr char kLogFileName[] = "CorvKestHandler.log";
inline constexpr char kDatabaseFileName[] = "kest.db";

// ---- Settings ------------------------------------------------------------------------
// A value is read as a 32-bit number when its data are at most 4 bytes, whatever its type;
// a longer value, a missing value or a key that cannot be opened counts as absent.

// "log_level" of the key; 2 when it cannot be read. No range check.
int ReadLogLevel(const std::string& key_path);
// A value as a number; false, `out` unchanged, when absent.
bool ReadRegistryDword(const std::string& key_path, const std::string& value_name,
                       std::uint32_t* out);
// True when "test_mode" is present, whatever its number; false for an empty key path.
bool IsInTestMode(const std::string& key_path);
// The nightly window override: true, with both hours stored, only when "start_time_range"
// and "end_time_range" are both present, differ and are each at most 23.
bool GetUpdateTimeRange(std::uint32_t* start_hour, std::uint32_t* end_hour);
// Deletes the firmware-update instruction ("update_firmware_flag", "product_model").
void ClearFirmwareUpdateInstruction();
// "DisplayVersion" of the desktop application's uninstall key / of the agent's key.
bool GetAppVersion(std::string* out);
bool GetAgentVersion(std::string* out);

// ---- Folders and files ---------------------------------------------------------------

// The log folder (<temp>/CorvKest, created) joined with `file_name` when one is given.
// Empty when the temporary folder cannot be used.
std::string GetLogDirectory(const std::string& file_name);
// The folder of the running executable.
std::string GetModuleDirectory();
// <common application data>/Corvalen/CorvKest/kest.db (the local application data folder
// when the former cannot be used); the folder is created. Empty when neither can be used.
std::string GetDatabasePath();
// A new file name in the download folder (<temp>/CorvKest/Download, created):
// "<base>-<ms><extension>", or "Installer-<ms>" when both are empty; <ms> is the time in
// milliseconds since 1970, moved on where needed so that no two names of the process repeat.
// Empty when the folder cannot be used.
std::string GetDownloadFileName(const std::string& base_name, const std::string& extension);
std::string MakeDownloadPath(const std::string& base_name, const std::string& extension);
// The download folder's path (not created).
std::string GetDownloadFolder();
// Deletes the plain files directly inside the download folder; subfolders stay.
void CleanDownloadFolder();
// Names (no path) of the subfolders / of the other entries of a folder; empty when it
// cannot be listed.
std::vector<std::string> ListSubfolders(const std::string& folder);
std::vector<std::string> ListFiles(const std::string& folder);

// ---- Host ----------------------------------------------------------------------------

// Whether the computer is a bring-your-own-device laptop, from the DMI chassis type
// (<machine root>/sys/class/dmi/id/chassis_type; 9 and 10 are laptops), except on a
// computer with the room-system application. Returns whether the chassis type was
// determined; `byod` (which the caller sets to false first) is set only then. In test mode
// the answer is "determined, not BYOD".
bool IsBYOD(bool* byod);
// Whether a subfolder of <ProgramW6432 or ProgramFiles>/WindowsApps carries the
// room-system application's name.
bool IsRoomSystemAppInstalled();
// A new request id: a random GUID as 36 lower-case characters without braces.
bool CreateUuidString(std::string* out);

// ---- Processes -------------------------------------------------------------------------
// Executable names carry platform::kExecutableSuffix (nothing on this system).

bool EnumerateProcessIds(std::vector<pid_t>* out);
// The executable name of a process; empty when it cannot be read.
std::string GetProcessImageName(pid_t pid);
// Whether a process's executable name equals `name` exactly (letter case counts).
bool IsProcessRunning(const std::string& name);
// The identity of the first process whose executable name equals `name` without regard to
// case and whose identity can be read: 0, or kNoLogonToken when none.
int GetProcessTokenByName(const std::string& name, platform::ProcessIdentity* out);

}  // namespace corvkest::handler
