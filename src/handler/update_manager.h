#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/download/signature.h"
#include "common/download/transfer.h"
#include "handler/result_codes.h"

namespace corvkest::handler {

// The manifest is no JSON object with a text "version".
inline constexpr int kManifestUnreadable = 30003;

// Settings of the updater's key that the self-update reads (text values).
inline constexpr char kServerUrlValue[] = "server";
inline constexpr char kSigningKeyValue0[] = "signing_key_0";
inline constexpr char kSigningKeyValue1[] = "signing_key_1";
inline constexpr char kLogonProcessValue[] = "logon_process";
inline constexpr char kLogonShellProcessValue[] = "logon_shell_process";
// Defaults of the two logon process names: a graphical session's display server, then its
// desktop shell.
inline constexpr char kDefaultLogonProcess[] = "Xorg";
inline constexpr char kDefaultLogonShellProcess[] = "gnome-shell";

// The updater's downloads: a file and its ".sig" from the update server, accepted only when
// one of the two signing keys verifies the signature.
class DownloadManager {
 public:
  virtual ~DownloadManager() = default;

  // Downloads `server_path` and `sig_server_path` into `*local_file` and `*local_sig`
  // (given names are kept; empty ones get a default name) and verifies the signature. The file
  // is fetched within the bounds of `kind`, its ".sig" as a small file, and the two together
  // within the time bound of `kind`.
  // 0; 30000 without an output; 70001 for an empty server path; a transfer code (70003,
  // 70007, ...), with the files removed; 70006 when no key verifies, with the files kept.
  int Download(const std::string& server_path, const std::string& sig_server_path,
               download::FileKind kind, std::string* local_file, std::string* local_sig);

  // The base URL ("server" of the updater's key, else the built-in default) and the
  // signing keys ("signing_key_0" / "_1", hexadecimal modulus, else the built-in ones).
  static std::string ServerUrl();
  static download::Bytes LoadPublicKey(int index);
  // True when one of the two keys verifies the file's ".sig".
  static bool VerifySignature(const std::string& path, const std::string& sig_path);
};

// Starts an installer as the user of the interactive session.
class LaunchManager {
 public:
  virtual ~LaunchManager() = default;
  // Runs `path` with the one argument `parameters`, detached, as the identity of the logon
  // process (else of the session's shell), with no environment variables, in the service's
  // current folder. Before it runs, the file must be a regular file that is not writable
  // by anyone but the service, in a folder that only the service can write; it is made
  // executable for its owner only then. 0, 30002, 100004 or 100000.
  int ExecuteProgram(const std::string& path, const std::string& parameters);
};

// The self-update of the desktop application (or, without it, the agent), and the reading
// of the firmware-update instruction.
class UpdateManager {
 public:
  enum SelfUpdateFile { AgentInstaller = 0, AgentManifest = 1, AppInstaller = 2, AppManifest = 3 };

  // Starts the clean-up of the download folder on a thread of its own.
  UpdateManager();
  // Waits for the clean-up thread.
  virtual ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Called whenever a self-update run starts no installer; set before the first run.
  std::function<void()> rescheduleCallback_;

  // True, with the model, when the updater's key holds "update_firmware_flag" 1 and a
  // non-zero "product_model".
  bool IsOptionalDriver(int* product_model);
  // One self-update run; 0 or the code of the step that ended it.
  int ProcessSelfUpdate();
  // Downloads one self-update file and its signature; on success `*path` is the local file.
  int DownloadFile(SelfUpdateFile kind, std::string* path);
  // The text member "version" of the manifest's top-level object. 0; 0 with `version`
  // untouched for a null, empty object or empty array; 30003 otherwise.
  int ReadManifestVersion(const std::string& path, std::string* version);

 private:
  std::unique_ptr<DownloadManager> downloadManager_;
  std::unique_ptr<LaunchManager> launchManager_;
  std::thread cleanupThread_;
};

}  // namespace corvkest::handler
