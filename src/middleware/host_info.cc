/*
 * Fills the host description from facts read below a root folder ("/" unless one is given) and
 * gives the service version. It also builds or removes paths under the temporary folder. The path
 * helpers report failure with an empty string or false.
 */
#include "middleware/host_info.h"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "platform/folders.h"
#include "platform/host/host_facts.h"

namespace corvkest::middleware {

int GetHostInformation(HostInfo* host) {
  return GetHostInformation(host, "/");
}

int GetHostInformation(HostInfo* host, const std::filesystem::path& hostRoot) {
  // A null record is skipped and still gives 0.
  if (!host) return 0;
  const platform::host::HostFacts facts = platform::host::ReadHostFacts(hostRoot);
  host->hostName = facts.hostName;
  host->manufacturer = facts.manufacturer;
  host->model = facts.model;
  host->systemFamily = facts.family;
  host->osCaption = facts.osName;
  host->osVersion = facts.osVersion;
  host->buildNumber = facts.kernelRelease;
  host->osArchitecture = facts.architecture;
  host->processorName = facts.processorName;
  if (facts.memoryBytes) {
    // Whole decimal gigabytes (the remainder dropped), written with two decimals.
    const auto gigabytes = static_cast<std::int64_t>(*facts.memoryBytes) / 1'000'000'000;
    host->memory = fmt::format("{:.2f} GB", static_cast<float>(gigabytes));
  }
  for (const auto& display : facts.displays) {
    host->displays.push_back(
        HostDisplay{display.name, fmt::format("{} x {}", display.width, display.height), ""});
  }
  return 0;
}

std::string GetServiceVersion() {
  return fmt::format("{}.{}.{}.{}", 0, 0, 75, 0);
}

std::string CreateLogFolder(const std::string& fileName) {
  const std::string temp = platform::TempFolder();
  if (temp.empty()) return {};
  const std::string folder = JoinPath(temp, kLogFolderName);
  // The log file's path is returned only once MakePrivateFolder succeeds.
  if (!platform::MakePrivateFolder(folder)) return {};
  return JoinPath(folder, fileName.empty() ? kLogFileName : fileName);
}

std::string MakeFirmwareDownloadFolder() {
  const std::string temp = platform::TempFolder();
  if (temp.empty()) return {};
  const auto ms = static_cast<std::uint64_t>(common::HeaderTimestamp());
  return JoinPath(JoinPath(temp, kLogFolderName), "FirmwareDownload-" + std::to_string(ms));
}

bool DeleteFolder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as existing and is
  // removed. A status that cannot be read returns false.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

}  // namespace corvkest::middleware
