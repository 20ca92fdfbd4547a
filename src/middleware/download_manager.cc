/*
 * Fetches firmware version files and packages from the update server into the download folder and
 * unpacks the packages. A request maps the product family to its server paths.
 * DownloadWithSignature then fetches the file and its ".sig" into names reserved by MakeLocalName
 * and checks the pair against signing key 0, then key 1. DownloadAndUnzip also unpacks the
 * archive. Each local path that appears is recorded in downloads_ under downloadsMutex_. Release,
 * Cleanup and RemoveLeftovers delete it again. LoadDownloadConfig builds the configuration from
 * the settings values and built-in defaults, with the time bounds scaled down.
 */
#include "middleware/download_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/download/codes.h"
#include "common/download/defaults.h"
#include "common/download/parse.h"
#include "common/time_scale.h"
#include "middleware/host_info.h"
#include "middleware/logger.h"
#include "middleware/registry.h"
#include "platform/folders.h"

namespace corvkest::middleware {
namespace {

// The server paths of one product family: its version file and its firmware package; each ".sig"
// path is derived by appending kSigSuffix.
struct FamilyPaths {
  const char* versionFile;
  const char* package;
};

// Update-server paths of a product family; null for a family without files.
const FamilyPaths* PathsOf(int kind) {
  static const FamilyPaths kRoomSystem{"/corvalen/vc/fw/zandor/latest/any/versions.bin",
                                       "/corvalen/vc/fw/zandor/latest/any/firmware.bin"};
  static const FamilyPaths kCamera{"/corvalen/vc/fw/tamrock/latest/any/versions.bin",
                                   "/corvalen/vc/fw/tamrock/latest/any/firmware.bin"};
  // Only kinds 1 and 2 have files; any other kind gets null, which both requests turn into
  // kUnsupportedConferenceDevice before any transfer.
  switch (kind) {
    case 1:
      return &kRoomSystem;
    case 2:
      return &kCamera;
    default:
      return nullptr;
  }
}

const char kServerValue[] = "server";
const char* const kSigningKeyValues[] = {"signing_key_0", "signing_key_1"};
const char kSigSuffix[] = ".sig";
const char kLocalPrefix[] = "FirmwareDownload-";

// A name this object gives: the prefix, a time stamp, and for an unpacked folder its suffix.
bool IsDownloadName(const std::string& name) {
  // sizeof counts the terminating null, hence the minus one.
  const std::size_t prefix = sizeof(kLocalPrefix) - 1;
  if (name.compare(0, prefix, kLocalPrefix) != 0) return false;
  std::size_t end = name.size();
  const char* const unzipped = download::kUnzippedSuffix;
  const std::size_t suffix = std::char_traits<char>::length(unzipped);
  // The suffix is stripped only when the name is long enough to hold prefix and suffix, so the
  // digit check covers just the stamp in "FirmwareDownload-<digits>" and
  // "FirmwareDownload-<digits><suffix>".
  if (end >= prefix + suffix && name.compare(end - suffix, suffix, unzipped) == 0) {
    end -= suffix;
  }
  // end > prefix requires at least one digit, so the bare prefix is rejected; the unsigned char
  // parameter keeps isdigit defined for bytes above 127.
  return end > prefix && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix),
                                     name.begin() + static_cast<std::ptrdiff_t>(end),
                                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A time bound divided by the time scale, never below kMinScaledTime nor above the bound.
long ScaledMs(long ms) {
  // Example: for a 60000 ms bound scaled to 600 ms, max lifts it to 2000 and min keeps 2000; for a
  // 1000 ms bound, min keeps 1000, so the floor never raises a time above its own bound.
  const std::chrono::milliseconds bound(ms);
  return static_cast<long>(
      std::min(bound, std::max(common::ScaledDelay(bound), kMinScaledTime)).count());
}

download::TransferLimits Scaled(download::TransferLimits limits) {
  limits.maxTimeMs = ScaledMs(limits.maxTimeMs);
  // Seconds go through milliseconds and are rounded up, so a 30 s bound scaled to 2500 ms gives
  // (2500 + 999) / 1000 = 3 s rather than 2.
  limits.lowSpeedSeconds = (ScaledMs(limits.lowSpeedSeconds * 1000) + 999) / 1000;
  return limits;
}

}  // namespace

DownloadConfig LoadDownloadConfig() {
  DownloadConfig config;
  config.defaultServerUrl = download::DefaultServerUrl();
  // The setting is read again at every download, so a changed "server" value applies to the next
  // download without a restart.
  config.serverUrl = [] { return ReadServerUrl(kServerValue); };
  for (int index = 0; index < 2; ++index) {
    const std::string value = ReadServerUrl(kSigningKeyValues[index]);
    // Each key falls back to its built-in default on its own when its setting is empty.
    config.signingKeys[index] = value.empty() ? download::DefaultSigningKey(index) : value;
  }
  const std::string temp = platform::TempFolder();
  const std::string folder = temp.empty() ? std::string() : JoinPath(temp, kLogFolderName);
  // When the temporary folder is unknown or the private folder cannot be made, downloadFolder
  // stays empty, MakeLocalName then yields nothing and every download fails with kDownloadFailed.
  if (!folder.empty() && platform::MakePrivateFolder(folder)) config.downloadFolder = folder;
  config.smallFiles = Scaled(config.smallFiles);
  config.largeFiles = Scaled(config.largeFiles);
  return config;
}

DownloadManager::DownloadManager() : DownloadManager(LoadDownloadConfig(), nullptr) {}

DownloadManager::DownloadManager(DownloadConfig config, download::LogSink log)
    : config_(std::move(config)),
      log_(log ? std::move(log)
               : [](int level, const std::string& text) { LogToLogger(text, level); }) {
  download::InitializeTransfers();
}

int DownloadManager::RequestVersionFile(int kind, std::string* path) {
  const FamilyPaths* paths = PathsOf(kind);
  if (paths == nullptr) return kUnsupportedConferenceDevice;
  return DownloadWithSignature(paths->versionFile, std::string(paths->versionFile) + kSigSuffix,
                               download::FileKind::kSmall, path);
}

int DownloadManager::RequestFirmwareFile(int kind, std::string* folder) {
  const FamilyPaths* paths = PathsOf(kind);
  if (paths == nullptr) return kUnsupportedConferenceDevice;
  return DownloadAndUnzip(paths->package, std::string(paths->package) + kSigSuffix, folder);
}

int DownloadManager::DownloadWithSignature(const std::string& serverPath,
                                           const std::string& sigServerPath,
                                           download::FileKind kind, std::string* localPath) {
  if (serverPath.empty() || sigServerPath.empty()) return download::kInvalidPath;
  const std::string base = BaseUrl();
  const download::TransferLimits& limits =
      kind == download::FileKind::kSmall ? config_.smallFiles : config_.largeFiles;
  // The deadline is fixed before the first transfer, so the ".sig" only gets what the file left of
  // the kind's time bound.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.maxTimeMs);

  const std::string file = MakeLocalName();
  if (file.empty()) {
    log_(download::kLogError,
         "Cannot create a download file in the folder \"" + config_.downloadFolder + "\"");
    return download::kDownloadFailed;
  }
  int code = DownloadFile(base + serverPath, file, limits);
  if (code != download::kOk) {
    ::unlink(file.c_str());  // the reserved name, when the transfer never opened it
    return code;
  }

  // The ".sig" within what is left of the file's time bound.
  const std::string sig = MakeLocalName();
  // The ".sig" always uses the small-file limits, cut down to the remaining time by
  // WithinDeadline.
  code = sig.empty() ? download::kDownloadFailed
                     : DownloadFile(base + sigServerPath, sig,
                                    download::WithinDeadline(config_.smallFiles, deadline));
  if (code != download::kOk) {
    // The file was recorded by DownloadFile, so Release deletes it; a failed ".sig" was never
    // recorded, so its reserved name is unlinked directly.
    Release(file);
    if (!sig.empty()) ::unlink(sig.c_str());
    return code;
  }

  // Key 1 is tried only when key 0 does not verify the pair.
  const bool verified = VerifySignature(file, sig, 0) || VerifySignature(file, sig, 1);
  // Neither is needed any more: the ".sig" once checked, nor a file that failed the check.
  Release(sig);
  if (verified) {
    *localPath = file;
    return download::kOk;
  }
  Release(file);
  // The keys are diagnosed only after a failed check, to tell a bad file from an unusable key.
  LogMissingKeys();
  return download::kSignatureInvalid;
}

int DownloadManager::DownloadAndUnzip(const std::string& serverPath,
                                      const std::string& sigServerPath, std::string* folder) {
  std::string archive;
  int code = DownloadWithSignature(serverPath, sigServerPath, download::FileKind::kLarge, &archive);
  if (code != download::kOk) return code;
  std::string unpacked;
  // The archive was recorded when it was downloaded, so the Release below deletes it whatever
  // Unzip returns.
  code = Unzip(archive, &unpacked);
  // The archive is needed no more, unpacked or refused.
  Release(archive);
  if (code != download::kOk) return code;
  // The unpacked folder is recorded only after a successful unpack, so Cleanup and Release know
  // it.
  Record(unpacked);
  *folder = unpacked;
  return download::kOk;
}

int DownloadManager::DownloadFile(const std::string& url, const std::string& localPath,
                                  const download::TransferLimits& limits) {
  const int code = download::TransferToFile(url, localPath, limits);
  // Only a completed transfer is recorded; on failure the caller removes the reserved name itself.
  if (code == download::kOk) Record(localPath);
  return code;
}

bool DownloadManager::VerifySignature(const std::string& path, const std::string& sigPath,
                                      int keyIndex) {
  return download::VerifySignature(path, sigPath, SigningKey(keyIndex));
}

bool DownloadManager::VerifyWithKey(const download::Bytes& data, const download::Bytes& signature,
                                    int keyIndex) {
  return download::VerifyWithKey(data, signature, SigningKey(keyIndex));
}

int DownloadManager::Unzip(const std::string& archive, std::string* folder) {
  return download::UnzipPackage(archive, folder, log_, config_.unpack);
}

void DownloadManager::Release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(downloadsMutex_);
    const auto known = std::find(downloads_.begin(), downloads_.end(), path);
    // An empty or unrecorded path returns without deleting anything; for a path recorded twice
    // only its first entry is removed.
    if (path.empty() || known == downloads_.end()) return;
    downloads_.erase(known);
  }
  DeleteFolder(path);  // a whole unpacked package: other downloads need not wait for it
}

void DownloadManager::RemoveLeftovers() {
  if (config_.downloadFolder.empty()) return;
  std::vector<std::string> names;
  std::error_code ec;
  // An iteration error, including a missing folder, ends the scan silently.
  for (std::filesystem::directory_iterator it(config_.downloadFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names are collected first and deleted afterwards, so the folder is not changed while it is
    // being iterated.
    if (IsDownloadName(name)) names.push_back(name);
  }
  // A link under such a name goes, not what it points to.
  for (const std::string& name : names)
    DeleteFolder(JoinPath(config_.downloadFolder, name));
}

void DownloadManager::Cleanup() {
  std::lock_guard<std::mutex> lock(downloadsMutex_);
  // Deleting under the lock holds back concurrent Record and Release calls until every path is
  // gone.
  for (const std::string& path : downloads_) {
    if (!path.empty()) DeleteFolder(path);
  }
  downloads_.clear();
}

std::vector<std::string> DownloadManager::Downloads() const {
  std::lock_guard<std::mutex> lock(downloadsMutex_);
  return downloads_;
}

std::string DownloadManager::BaseUrl() const {
  // An unset callback and an empty setting both lead to defaultServerUrl.
  std::string url = config_.serverUrl ? config_.serverUrl() : std::string();
  return url.empty() ? config_.defaultServerUrl : url;
}

std::string DownloadManager::MakeLocalName() {
  // Stamps are handed out strictly increasing across the process, and the file is created
  // exclusively, so concurrent downloads in the same millisecond still get names of their own.
  static std::atomic<std::uint64_t> lastStamp{0};
  if (config_.downloadFolder.empty()) return {};
  // The folder is created again when it has disappeared since the configuration was loaded; an
  // existing folder is accepted.
  if (::mkdir(config_.downloadFolder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  const auto now = static_cast<std::uint64_t>(common::HeaderTimestamp());
  std::uint64_t stamp = lastStamp.load();
  // Example: with now = 5000 and lastStamp = 5000, next becomes 5001; the compare-exchange retries
  // with the fresh stamp when another thread moved it first. A name already taken, such as a
  // leftover of an earlier run, moves on to the following stamp, up to 1000 attempts.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t next = 0;
    do {
      next = std::max(now, stamp + 1);
    } while (!lastStamp.compare_exchange_weak(stamp, next));
    const std::string path = JoinPath(config_.downloadFolder, kLocalPrefix) + std::to_string(next);
    // O_EXCL reserves the name against any existing entry, O_NOFOLLOW refuses a link at that name,
    // and 0600 keeps the file private to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Any failure other than an existing name gives up at once.
    if (errno != EEXIST) return {};
    stamp = next;
  }
  return {};
}

void DownloadManager::Record(const std::string& path) {
  std::lock_guard<std::mutex> lock(downloadsMutex_);
  downloads_.push_back(path);
}

download::Bytes DownloadManager::SigningKey(int keyIndex) const {
  download::Bytes modulus;
  // Every index other than 0 selects key 1; text that is not valid hexadecimal yields an empty
  // key.
  if (!download::StrictHexToBytes(config_.signingKeys[keyIndex == 0 ? 0 : 1], &modulus)) {
    return {};
  }
  return modulus;
}

void DownloadManager::LogMissingKeys() const {
  for (int index = 0; index < 2; ++index) {
    const std::string& key = config_.signingKeys[index];
    // An unset key and a key with invalid text are reported separately; a usable key logs nothing.
    if (key.empty()) {
      log_(download::kLogError, "Signature key " + std::to_string(index) +
                                    " is not set: no file can be verified with it");
    } else if (SigningKey(index).empty()) {
      log_(download::kLogError, "Signature key " + std::to_string(index) +
                                    " is not valid hexadecimal text: no file can be verified "
                                    "with it");
    }
  }
}

}  // namespace corvkest::middleware
