#pragma once

// The machine root and the known folders of the three programs.
//
// Every path of the system lies under one root folder, the machine root: the environment variable
// CORVKEST_ROOT, or "/" when it is unset or empty. Tests and the demo point it at a temporary
// folder. The known folders below are private folders under that root:
//
//   TempFolder()             <root>/var/lib/corvkest/tmp        temporary files; logs in
//   <temp>/CorvKest LocalAppDataFolder()     <root>/var/lib/corvkest/local      the service
//   account's application data CommonAppDataFolder()    <root>/var/lib/corvkest/common application
//   data shared by all accounts RegistryFolder()         <root>/var/lib/corvkest/registry   the
//   settings store (settings_store.h) RunFolder()              <root>/run/corvkest service status
//   files, sockets LogFolder()              <root>/var/log/corvkest            the event log
//   ServiceDatabaseFolder()  <root>/etc/corvkest/services       installed services
//
// A private folder is created with mode 0700 (missing parents too) and is refused, never used, when
// it or one of its parents below the machine root is a symbolic link or not a folder, when a parent
// belongs to a user other than us or root, when the folder itself belongs to another user, or when
// any of them is writable by everyone. Each function returns the folder's absolute path without a
// trailing '/', or the empty text when the folder cannot be made or is refused; `error`, when
// given, then receives a readable reason that names the path. All functions are safe to call from
// any thread.

#include <string>
#include <string_view>

namespace corvkest::platform {

// The absolute machine root, without a trailing '/' except for "/" itself. Read from the
// environment at every call, so a test may change CORVKEST_ROOT between tests (not while other
// threads run).
std::string MachineRoot();

// The machine root joined with a relative path: PathUnderRoot("run/corvkest") =
// "<root>/run/corvkest". Leading '/' of `relative` are ignored, so the result always stays under
// the root for paths without "..". Creates nothing.
std::string PathUnderRoot(std::string_view relative);

// Creates `path` (an absolute path under the machine root) and its missing parents with mode 0700
// and checks it as a private folder (see above). True when the folder exists and may be used.
bool MakePrivateFolder(const std::string& path, std::string* error = nullptr);

std::string TempFolder(std::string* error = nullptr);
std::string LocalAppDataFolder(std::string* error = nullptr);
std::string CommonAppDataFolder(std::string* error = nullptr);
std::string RegistryFolder(std::string* error = nullptr);
std::string RunFolder(std::string* error = nullptr);
std::string LogFolder(std::string* error = nullptr);
std::string ServiceDatabaseFolder(std::string* error = nullptr);

}  // namespace corvkest::platform
