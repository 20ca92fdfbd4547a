/*
 * Resolves the machine root from CORVKEST_ROOT on every call, joins relative paths onto it, and
 * creates private folders below it. MakePrivateFolder splits the root and the requested path into
 * components, refuses anything not strictly below the root, then walks the components past the
 * root, creating each with mode 0700 and checking it before going deeper. Each known-folder getter
 * is PathUnderRoot followed by MakePrivateFolder.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace corvkest::platform {
namespace {

// Empty components are dropped, so repeated and trailing slashes vanish: "//a///b/" gives {"a",
// "b"}, and "/" or "" gives no components.
std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/')
      ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/')
      ++end;
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    i = end;
  }
  return parts;
}

// Always returns false, so callers can write `return Fail(...)`; the reason is stored only when
// `error` is non-null.
bool Fail(std::string* error, const std::string& path, const std::string& why) {
  if (error) *error = "refusing folder " + path + ": " + why;
  return false;
}

// Checks one existing folder below the machine root. `own`: it must belong to us (the folder asked
// for); parents may also belong to root.
bool CheckFolder(const std::string& path, bool own, std::string* error) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is seen as the link itself and refused instead of
  // being followed.
  if (lstat(path.c_str(), &st) != 0) return Fail(error, path, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return Fail(error, path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail(error, path, "it is not a folder");
  const uid_t me = geteuid();
  // A folder of uid 0 passes only as a parent; for the requested folder (`own` true) only our
  // effective uid is accepted.
  if (st.st_uid != me && (own || st.st_uid != 0)) {
    return Fail(error, path, "it belongs to user " + std::to_string(st.st_uid));
  }
  if (st.st_mode & S_IWOTH) return Fail(error, path, "it is writable by everyone");
  return true;
}

std::string KnownFolder(const char* relative, std::string* error) {
  std::string path = PathUnderRoot(relative);
  return MakePrivateFolder(path, error) ? path : std::string();
}

}  // namespace

std::string MachineRoot() {
  const char* env = std::getenv("CORVKEST_ROOT");
  std::string root = (env && *env) ? env : "/";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  // When absolute() fails the raw value is kept; lexically_normal removes "." and ".." by text
  // alone, without touching the disk.
  if (!ec) root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  return root.empty() ? "/" : root;
}

std::string PathUnderRoot(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/')
    relative.remove_prefix(1);
  std::string root = MachineRoot();
  if (relative.empty()) return root;
  // Avoids a double slash when the root is "/": "run/x" gives "/run/x", and with root "/tmp/r"
  // gives "/tmp/r/run/x".
  if (root != "/") root += '/';
  return root + std::string(relative);
}

bool MakePrivateFolder(const std::string& path, std::string* error) {
  const std::vector<std::string> root = SplitComponents(MachineRoot());
  const std::vector<std::string> parts = SplitComponents(path);
  if (path.empty() || path.front() != '/') return Fail(error, path, "not an absolute path");
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return Fail(error, path, "the path holds '.' or '..'");
  }
  // Components are compared, so root "/tmp/r" does not accept "/tmp/rx/a", and the root itself is
  // refused. With root "/" there are no root components, so any absolute path with one component
  // qualifies.
  if (parts.size() <= root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
    return Fail(error, path, "it is not below the machine root " + MachineRoot());
  }
  std::string current;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current += '/';
    current += parts[i];
    if (i < root.size()) continue;  // the root and its parents are the machine's own
    // EEXIST is accepted: an existing entry is kept, and CheckFolder below decides whether it may
    // be used.
    if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(error, current, std::string("cannot create it: ") + std::strerror(errno));
    }
    if (!CheckFolder(current, i + 1 == parts.size(), error)) return false;
  }
  return true;
}

std::string TempFolder(std::string* error) {
  return KnownFolder("var/lib/corvkest/tmp", error);
}
std::string LocalAppDataFolder(std::string* error) {
  return KnownFolder("var/lib/corvkest/local", error);
}
std::string CommonAppDataFolder(std::string* error) {
  return KnownFolder("var/lib/corvkest/common", error);
}
std::string RegistryFolder(std::string* error) {
  return KnownFolder("var/lib/corvkest/registry", error);
}
std::string RunFolder(std::string* error) {
  return KnownFolder("run/corvkest", error);
}
std::string LogFolder(std::string* error) {
  return KnownFolder("var/log/corvkest", error);
}
std::string ServiceDatabaseFolder(std::string* error) {
  return KnownFolder("etc/corvkest/services", error);
}

}  // namespace corvkest::platform
