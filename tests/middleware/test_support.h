#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "middleware/logger.h"
#include "support/temp_dir.h"

namespace corvkest::middleware::testing {

using corvkest::testing::ReadFile;
using corvkest::testing::ScopedMachineRoot;
using corvkest::testing::TempDir;
using corvkest::testing::WriteFile;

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
