#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "middleware/logger.h"

namespace corvkest::middleware::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvkest-mw-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points CORVKEST_ROOT at a fresh folder for the object's life, so machine state starts empty.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot() { setenv("CORVKEST_ROOT", dir_.path().c_str(), 1); }
  ~ScopedMachineRoot() { unsetenv("CORVKEST_ROOT"); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Points the service's Logger at a log file of its own, at trace level, for the test's life.
class LogCapture {
 public:
  LogCapture() { Logger::GetInstance().Initialize(File().string(), "capture", kLogTrace); }
  ~LogCapture() { Logger::GetInstance().Shutdown(); }
  std::filesystem::path File() const { return dir_.path() / "service.log"; }
  std::string Text() const { return ReadFile(File()); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace corvkest::middleware::testing
