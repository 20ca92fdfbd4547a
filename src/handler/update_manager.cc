/*
 * Handles the service's self-update: it fetches signed manifest and installer files from a server
 * and launches an installer once it has been checked. ProcessSelfUpdate picks the app branch when
 * the app version can be read and the agent branch otherwise. It downloads that branch's manifest
 * through DownloadFile and compares the manifest's version with the installed one. When the
 * installed version is older, it downloads the installer and hands it to
 * LaunchManager::ExecuteProgram. DownloadManager fetches each file together with its signature and
 * accepts the file only if one of two configured keys verifies it. Settings come from the
 * handler's settings key and fall back to built-in defaults.
 */
#include "handler/update_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/download/codes.h"
#include "common/download/defaults.h"
#include "common/download/parse.h"
#include "common/download/transfer.h"
#include "handler/host_checks.h"
#include "handler/logger.h"
#include "handler/utils.h"
#include "platform/process.h"
#include "platform/settings_store.h"

namespace corvkest::handler {

namespace {

// Server paths and local names of the self-update files, by SelfUpdateFile.
struct SelfUpdateFileInfo {
  const char* server_path;
  const char* sig_server_path;
  const char* local_base;
  const char* local_extension;
  const char* local_sig_base;
};
// Indexed directly by the SelfUpdateFile value in DownloadFile, so the rows must keep the enum's
// order. The local file is named from local_base and local_extension, and its signature from
// local_sig_base with ".sig".
constexpr SelfUpdateFileInfo kSelfUpdateFiles[] = {
    {"/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe",
     "/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe.sig", "CorvKestAgent-Setup", ".exe",
     "CorvKestAgent-Setup.exe"},
    {"/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe.manifest",
     "/corvalen/vc/installers/latest/CorvKestAgent-Setup.exe.manifest.sig",
     "CorvKestAgent-Setup.exe", ".manifest", "CorvKestAgent-Setup.exe.manifest"},
    {"/corvalen/vc/installers/latest/CorvKestApp-Setup.exe",
     "/corvalen/vc/installers/latest/CorvKestApp-Setup.exe.sig", "CorvKestApp-Setup", ".exe",
     "CorvKestApp-Setup.exe"},
    {"/corvalen/vc/installers/latest/CorvKestApp-Setup.exe.manifest",
     "/corvalen/vc/installers/latest/CorvKestApp-Setup.exe.manifest.sig", "CorvKestApp-Setup.exe",
     ".manifest", "CorvKestApp-Setup.exe.manifest"},
};

// The desktop application's process.
constexpr char kAppProcessName[] = "Kest";

// An empty stored value counts as missing, so callers fall back to their default through value_or.
std::optional<std::string> ReadHandlerText(const char* name) {
  platform::SettingsKey key;
  std::string value;
  if (key.OpenExisting(kHandlerKeyPath) && key.ReadString(name, &value) && !value.empty()) {
    return value;
  }
  return std::nullopt;
}

// Any failure of std::remove is ignored; an empty path is skipped.
void RemoveIfPresent(const std::string& path) {
  if (!path.empty()) std::remove(path.c_str());
}

// A file that only this process's user may change, in a folder that only it may change.
// Opened without following links; `fd` stays open so the checked file is what gets
// its mode changed.
bool IsPrivateRegularFile(int fd, const std::string& path) {
  // Checks the open descriptor rather than the path, so the file inspected is the one later
  // changed and run. The folder is the path up to its last slash, e.g. "/dl/a.exe" gives "/dl/",
  // and a bare "a.exe" gives ".".
  struct stat file {};
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid() ||
      (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  const std::string::size_type slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat dir {};
  return lstat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == geteuid() &&
         (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// ---- DownloadManager -------------------------------------------------------------------

std::string DownloadManager::ServerUrl() {
  return ReadHandlerText(kServerUrlValue).value_or(download::DefaultServerUrl());
}

// Index 0 reads the first key value, and any other index reads the second. Text that is not strict
// hex yields an empty modulus, which VerifySignature treats as no key.
download::Bytes DownloadManager::LoadPublicKey(int index) {
  const std::string text = ReadHandlerText(index == 0 ? kSigningKeyValue0 : kSigningKeyValue1)
                               .value_or(download::DefaultSigningKey(index));
  download::Bytes modulus;
  if (!download::StrictHexToBytes(text, &modulus)) modulus.clear();
  return modulus;
}

// Keys are tried in order and the first that verifies wins. An error is logged only when neither
// key is set; a set key that fails to verify returns false without a log.
bool DownloadManager::VerifySignature(const std::string& path, const std::string& sig_path) {
  bool any_key = false;
  for (int index = 0; index < 2; ++index) {
    const download::Bytes modulus = LoadPublicKey(index);
    if (modulus.empty()) continue;
    any_key = true;
    if (download::VerifySignature(path, sig_path, modulus)) return true;
  }
  if (!any_key) {
    Log()->error("[DownloadManager::VerifySignature] - No signing key is set; cannot verify {0}",
                 path);
  }
  return false;
}

// Returns kMissingArgument for null outputs and kInvalidPath for empty server paths. Otherwise it
// returns the first failing transfer's code, kSignatureInvalid, or kOk. An empty output path gets
// a generated name. The outputs are written only on success.
int DownloadManager::Download(const std::string& server_path, const std::string& sig_server_path,
                              download::FileKind kind, std::string* local_file,
                              std::string* local_sig) {
  if (!local_file || !local_sig) return kMissingArgument;
  if (server_path.empty() || sig_server_path.empty()) return download::kInvalidPath;
  const std::string base = ServerUrl();
  const download::TransferLimits limits = download::LimitsFor(kind);
  // One deadline covers both transfers. The signature transfer gets the small-file limits, cut
  // down to whatever time the main file left unused.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.maxTimeMs);

  const std::string file = local_file->empty() ? GetDownloadFileName("", "") : *local_file;
  int rc = download::TransferToFile(base + server_path, file, limits);
  if (rc != download::kOk) {
    // A partial file is removed so that a failed transfer leaves nothing behind.
    RemoveIfPresent(file);
    return rc;
  }
  const std::string sig = local_sig->empty() ? GetDownloadFileName("", "") : *local_sig;
  rc = download::TransferToFile(
      base + sig_server_path, sig,
      download::WithinDeadline(download::LimitsFor(download::FileKind::kSmall), deadline));
  if (rc != download::kOk) {
    RemoveIfPresent(file);
    RemoveIfPresent(sig);
    return rc;
  }
  if (!VerifySignature(file, sig)) return download::kSignatureInvalid;
  *local_file = file;
  *local_sig = sig;
  return download::kOk;
}

// ---- LaunchManager ---------------------------------------------------------------------

int LaunchManager::ExecuteProgram(const std::string& path, const std::string& parameters) {
  // Returns kProgramMissing when the path is empty, absent, or cannot be opened. O_NOFOLLOW makes
  // open fail when the path is a symbolic link.
  if (path.empty() || !FileExists(path)) return kProgramMissing;

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kProgramMissing;
  // Closes the descriptor on every return, including after the program has launched from it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } const closer{fd};
  const bool private_file = IsPrivateRegularFile(fd, path);
  // Executable only now that it has been verified and found in a private place; others
  // may read and run it, so that the session's user can.
  const bool executable = private_file && fchmod(fd, 0755) == 0;
  if (!executable) {
    Log()->warn(
        "[LaunchManager::ExecuteProgram] - Failed to launch - {0} with param {1} Error: {2}", path,
        parameters, private_file ? errno : EPERM);
    return kProcessCreationFailed;
  }

  platform::ProcessIdentity identity;
  const std::string logon = ReadHandlerText(kLogonProcessValue).value_or(kDefaultLogonProcess);
  const std::string shell =
      ReadHandlerText(kLogonShellProcessValue).value_or(kDefaultLogonShellProcess);
  // Takes the identity from the configured logon process, and from the logon shell process only
  // when the first lookup fails. If both fail, the second lookup's code is returned.
  int rc = GetProcessTokenByName(logon + platform::kExecutableSuffix, &identity);
  if (rc != 0) rc = GetProcessTokenByName(shell + platform::kExecutableSuffix, &identity);
  if (rc != 0) {
    Log()->error("[LaunchManager::ExecuteProgram] - Failed to get process token: {0}", rc);
    return rc;
  }

  // Run the very file that was checked, from its descriptor: the session's user cannot
  // reach the service's private folder by path.
  platform::LaunchOptions options;
  options.path = path;
  options.program_fd = fd;
  if (!parameters.empty()) options.args.push_back(parameters);
  char cwd[4096];
  // The working folder is set only when the service's own folder path fits in 4096 bytes.
  if (getcwd(cwd, sizeof(cwd)) != nullptr) options.working_folder = cwd;
  // Changing identity needs root; a service that already runs as that user just runs it.
  if (identity.uid != geteuid() || geteuid() == 0) options.identity = identity;
  const int error = platform::LaunchDetached(options);
  if (error != 0) {
    Log()->warn(
        "[LaunchManager::ExecuteProgram] - Failed to launch - {0} with param {1} Error: {2}", path,
        parameters, error);
    return kProcessCreationFailed;
  }
  return 0;
}

// ---- UpdateManager ---------------------------------------------------------------------

UpdateManager::UpdateManager()
    : downloadManager_(std::make_unique<DownloadManager>()),
      launchManager_(std::make_unique<LaunchManager>()),
      cleanupThread_([] { CleanDownloadFolder(); }) {}

// Joins the cleanup thread that the constructor started, so it cannot outlive the manager.
UpdateManager::~UpdateManager() {
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

// Both values must be readable. When both are non-zero, the model is written out, but true is
// returned only for flag 1. For example, flag 2 with model 7 stores 7 and returns false. Flag 0
// leaves product_model untouched.
bool UpdateManager::IsOptionalDriver(int* product_model) {
  Log()->debug("[UpdateManager::IsOptionalDriver] - checking for firmware update instruction.");
  std::uint32_t flag = 0;
  std::uint32_t model = 0;
  if (!ReadRegistryDword(kHandlerKeyPath, "update_firmware_flag", &flag) ||
      !ReadRegistryDword(kHandlerKeyPath, "product_model", &model)) {
    Log()->debug("[UpdateManager::IsOptionalDriver] - failed to query update info.");
    return false;
  }
  if (flag != 0 && model != 0) {
    if (product_model) *product_model = static_cast<int>(model);
    return flag == 1;
  }
  Log()->debug("[UpdateManager::IsOptionalDriver] - no firmware update detected.");
  return false;
}

int UpdateManager::DownloadFile(SelfUpdateFile kind, std::string* path) {
  // The range check guards the table lookup below, which indexes kSelfUpdateFiles directly by
  // kind.
  if (!path || kind < AgentInstaller || kind > AppManifest) return kMissingArgument;
  const SelfUpdateFileInfo& info = kSelfUpdateFiles[kind];
  std::string local = MakeDownloadPath(info.local_base, info.local_extension);
  std::string local_sig = MakeDownloadPath(info.local_sig_base, ".sig");
  // Installers use the large-file transfer limits, and manifests use the small ones.
  const bool installer = kind == AgentInstaller || kind == AppInstaller;
  const int rc = downloadManager_->Download(
      info.server_path, info.sig_server_path,
      installer ? download::FileKind::kLarge : download::FileKind::kSmall, &local, &local_sig);
  // The signature is removed once Download has returned, whatever the result. The file itself is
  // removed only on failure, and *path is set only on success.
  if (!local_sig.empty() && FileExists(local_sig)) RemoveIfPresent(local_sig);
  if (rc != 0 && !local.empty() && FileExists(local)) RemoveIfPresent(local);
  if (rc == 0) *path = local;
  return rc;
}

int UpdateManager::ReadManifestVersion(const std::string& path, std::string* version) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !version) return kManifestUnreadable;
  // Parses without throwing: malformed JSON comes back discarded and gives kManifestUnreadable.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return kManifestUnreadable;
  // A null, {} or [] manifest returns 0 and leaves *version as it was. An object without a string
  // "version" is unreadable.
  if (doc.is_null() || ((doc.is_object() || doc.is_array()) && doc.empty())) return 0;
  if (!doc.is_object()) return kManifestUnreadable;
  const auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return kManifestUnreadable;
  *version = it->get<std::string>();
  return 0;
}

int UpdateManager::ProcessSelfUpdate() {
  static const char* const kOrigin = "[UpdateManager::ProcessSelfUpdate] - ";
  std::string agent_version;
  if (!GetAgentVersion(&agent_version)) {
    Log()->warn("{0}Unable to get kest agent version.", kOrigin);
  }
  std::string app_version;
  // A readable app version selects the app branch, and the agent is then not checked at all.
  const bool app = GetAppVersion(&app_version);

  // The texts of the two branches.
  struct Branch {
    const char* product;  // "app" or "agent"
    SelfUpdateFile manifest;
    SelfUpdateFile installer;
    // Points at one of the two local version strings above, so it is valid only inside this call.
    const std::string* installed;
  };
  const Branch branch = app ? Branch{"app", AppManifest, AppInstaller, &app_version}
                            : Branch{"agent", AgentManifest, AgentInstaller, &agent_version};
  if (app) {
    Log()->info("{0}Gui is installed.", kOrigin);
  } else {
    Log()->info("{0}Gui is not installed. Will check if kest agent needs an update.", kOrigin);
    if (agent_version.empty()) Log()->warn("{0}agent version field is empty!!.", kOrigin);
  }

  int rc = 0;
  std::string manifest;
  std::string published;
  rc = DownloadFile(branch.manifest, &manifest);
  const bool downloaded = rc == 0;
  if (downloaded) {
    rc = ReadManifestVersion(manifest, &published);
    RemoveIfPresent(manifest);  // read once: nothing needs it afterwards
  }
  if (!downloaded) {
    Log()->error("{0}failed to download kest {1} manifest file - Error Code: {2}", kOrigin,
                 branch.product, rc);
  } else if (rc != 0) {
    Log()->error("{0}failed to read version on kest {1} manifest file - Error Code: {2}", kOrigin,
                 branch.product, rc);
  } else {
    Log()->info("{0}Kest {1} Local version: {2}, Remote version: {3}", kOrigin, branch.product,
                *branch.installed, published);
    // A non-negative result means the installed version is the same as or newer than the published
    // one, so nothing is downloaded.
    if (CompareVersions(*branch.installed, published) >= 0) {
      Log()->info("{0}Kest {1} is up-to-date. Will schedule for next self-update check", kOrigin,
                  branch.product);
    } else if (app &&
               IsProcessRunning(std::string(kAppProcessName) + platform::kExecutableSuffix)) {
      Log()->info("{0}Gui is running", kOrigin);
    } else {
      Log()->info("{0}Will download kest {1} installer.", kOrigin, branch.product);
      std::string installer;
      rc = DownloadFile(branch.installer, &installer);
      if (rc != 0) {
        Log()->error("{0}failed to download kest {1} installer file - Error Code: {2}", kOrigin,
                     branch.product, rc);
      } else {
        Log()->info("{0}Launching kest {1} install. Path: {2}", kOrigin, branch.product, installer);
        // A successful download returns the launcher's result straight away, without calling
        // rescheduleCallback_.
        return launchManager_->ExecuteProgram(installer, "/S");
      }
    }
  }
  // Every path except a launch comes here. rc is 0 when the product is up to date or the app is
  // running, and otherwise holds the failing step's code.
  if (rescheduleCallback_) rescheduleCallback_();
  return rc;
}

}  // namespace corvkest::handler
