#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_util.h"

namespace corvkest::middleware {

struct HostDisplay {
  std::string deviceName;
  std::string resolution;   // "W x H"
  std::string refreshRate;  // always empty
};

// The host description of the host-information request. Texts come from the host as they are;
// ProtoManager makes them valid UTF-8 when it puts them into a message.
struct HostInfo {
  std::string hostName;
  std::string manufacturer;
  std::string model;
  std::string systemFamily;
  std::string osCaption;
  std::string servicePackMajorVersion;
  std::string osVersion;
  std::string buildNumber;
  std::string osArchitecture;
  std::string processorName;
  std::string memory;  // "N.00 GB", whole decimal gigabytes
  std::vector<HostDisplay> displays;
};

// Fills the record from the host's facts; a missing source leaves its field empty. Always 0.
int GetHostInformation(HostInfo* host);
// The same with the host's sources read below another root (a fixture tree in tests).
int GetHostInformation(HostInfo* host, const std::filesystem::path& hostRoot);

// "0.0.75.0"
std::string GetServiceVersion();

inline constexpr const char* kLogFolderName = "CorvKest";
inline constexpr const char* kLogFileName = "CorvKest-Core-Service.log";

// Creates "<temporary folder>/CorvKest" and returns the path of the log file in it (the
// service's own file name when `fileName` is empty). Empty when the temporary folder is
// unavailable or the log folder is refused (not private).
std::string CreateLogFolder(const std::string& fileName);

// "<temporary folder>/CorvKest/FirmwareDownload-<milliseconds since 1970>"; creates nothing.
// Empty when the temporary folder is unavailable.
std::string MakeFirmwareDownloadFolder();

using common::JoinPath;

// Deletes a file, or a folder with everything in it (links are removed, never followed).
// False for an empty path, a path that does not exist or a failed deletion.
bool DeleteFolder(const std::string& path);

}  // namespace corvkest::middleware
