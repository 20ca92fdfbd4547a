#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/download/signature.h"
#include "common/download/transfer.h"
#include "common/download/unzip.h"

namespace corvkest::middleware {

// Product family code for a file request that names neither the room system nor the camera.
constexpr int kUnsupportedConferenceDevice = 20000;

// Where and how the service downloads.
//
// The service reads these from the values of its settings key (kServiceKeyPath):
//   "server"          text: base URL of the update server, without a trailing slash; read at
//                     every download; absent or empty: the built-in default
//   "signing_key_0",  text: public signing key 0 and 1 as hexadecimal text of the RSA modulus,
//   "signing_key_1"   most significant byte first (128 digits for the 512-bit keys); the public
//                     exponent is 65537; absent or empty: the built-in default (none unless the
//                     build sets one)
// and downloads into "<temporary folder>/CorvKest".
//
// Every transfer is bounded (download::TransferLimits): version files and ".sig" files as small
// files, packages as large ones, and unpacking by download::UnpackLimits. The service takes the
// built-in bounds, with its times divided by the time scale (common::TimeScale, for tests and
// the demo) but never below kMinScaledTime.
struct DownloadConfig {
  // Base URL used when `serverUrl` is unset or gives the empty text.
  std::string defaultServerUrl;
  // Reads the "server" setting at each download (the empty text when absent).
  std::function<std::string()> serverUrl;
  // Public signing keys 0 and 1: hexadecimal RSA modulus, exponent 65537; empty when not set.
  std::array<std::string, 2> signingKeys;
  // Folder that receives the downloads ("<temporary folder>/CorvKest"); created when missing.
  std::string downloadFolder;
  download::TransferLimits smallFiles = download::LimitsFor(download::FileKind::kSmall);
  download::TransferLimits largeFiles = download::LimitsFor(download::FileKind::kLarge);
  download::UnpackLimits unpack;
};

// The shortest time bound a time scale leaves: a download on this computer always fits in it.
constexpr std::chrono::milliseconds kMinScaledTime = std::chrono::seconds(2);

// Fetches the firmware version files and packages of the product families from the update
// server, accepts them only with a valid signature and unpacks packages. A ".sig" is deleted
// once it has been checked, a file that fails the check at once, and an archive once unpacked;
// what it hands out (a version file, an unpacked folder) is deleted when its user releases it,
// and everything left when the service stops.
// The service's configuration, from its settings key and the build defaults.
DownloadConfig LoadDownloadConfig();

class DownloadManager {
 public:
  // The service's form: LoadDownloadConfig(), lines to the service's Logger.
  DownloadManager();
  // `log` receives the lines of the unpacking and of missing keys; null: the service's Logger.
  DownloadManager(DownloadConfig config, download::LogSink log);
  virtual ~DownloadManager() = default;
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The device layer's two file requests. `kind` is the product family (1 room system,
  // 2 camera); any other kind gives kUnsupportedConferenceDevice without a request.
  // `path` is written only on success.
  int RequestVersionFile(int kind, std::string* path);
  int RequestFirmwareFile(int kind, std::string* folder);

  // The file and its ".sig" within the bounds of `kind`: the whole pair ends within the kind's
  // time bound.
  int DownloadWithSignature(const std::string& serverPath, const std::string& sigServerPath,
                            download::FileKind kind, std::string* localPath);
  int DownloadAndUnzip(const std::string& serverPath, const std::string& sigServerPath,
                       std::string* folder);
  int DownloadFile(const std::string& url, const std::string& localPath,
                   const download::TransferLimits& limits);
  bool VerifySignature(const std::string& path, const std::string& sigPath, int keyIndex);
  bool VerifyWithKey(const download::Bytes& data, const download::Bytes& signature, int keyIndex);
  int Unzip(const std::string& archive, std::string* folder);

  // Deletes a file or folder that this object downloaded or unpacked (a request above handed it
  // out, and its user is done with it) and forgets it. Any other path is left alone.
  void Release(const std::string& path);

  // Deletes what an earlier run of the service left in the download folder: the entries named
  // as this object names its downloads ("FirmwareDownload-" and digits, and their "-unzipped"
  // folders), never following a link. Anything else in the folder stays.
  void RemoveLeftovers();

  // Deletes every file and folder this object downloaded or unpacked.
  void Cleanup();

  // What this object downloaded or unpacked and has not deleted yet, in order.
  std::vector<std::string> Downloads() const;

 private:
  std::string BaseUrl() const;
  // A new local name in the download folder, reserved by creating the file, so that two
  // downloads (or a file and its ".sig") never share one. Empty when none can be made.
  std::string MakeLocalName();
  void Record(const std::string& path);
  download::Bytes SigningKey(int keyIndex) const;
  void LogMissingKeys() const;

  const DownloadConfig config_;
  const download::LogSink log_;
  std::vector<std::string> downloads_;
  mutable std::mutex downloadsMutex_;
};

}  // namespace corvkest::middleware
