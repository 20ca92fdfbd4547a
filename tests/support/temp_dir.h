#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace corvkest::testing {

// A fresh folder under the system's temporary folder, deleted with everything in it at the end.
// The path is empty when the folder could not be made.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvkest-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Points CORVKEST_ROOT at a fresh folder for the object's life, so machine state starts empty,
// and restores what it was afterwards.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot() {
    const char* old = std::getenv("CORVKEST_ROOT");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("CORVKEST_ROOT", dir_.path().c_str(), 1);
  }
  ~ScopedMachineRoot() {
    if (had_old_) {
      setenv("CORVKEST_ROOT", old_.c_str(), 1);
    } else {
      unsetenv("CORVKEST_ROOT");
    }
  }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

// The whole file; empty when it cannot be read (a missing file, a folder).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();  // a read error ends the copy instead of throwing
  return out.str();
}

// Writes `content` as the whole file, creating its folder when missing.
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Puts the program `program` at `path` as well (a hard link where the file system allows it,
// else a copy): the same program, run from another path. False when it cannot be made.
inline bool CopyProgram(const std::filesystem::path& program, const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_hard_link(program, path, error);
  if (error) std::filesystem::copy_file(program, path, error);
  return !error;
}

}  // namespace corvkest::testing
