#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest::testing {

// The processes whose environment holds CORVKEST_ROOT=root, as "pid command line"; with program
// given, only those running that executable. Tests running side by side each have a root of
// their own, so this sees only the processes of the test that asks.
inline std::vector<std::string> ProcessesUnder(const std::string& root,
                                               const std::string& program = {}) {
  namespace fs = std::filesystem;
  const std::string entry = "CORVKEST_ROOT=" + root + '\0';
  std::vector<std::string> found;
  std::error_code ignored;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!program.empty()) {
      std::error_code error;
      if (fs::read_symlink(process.path() / "exe", error) != fs::path(program)) continue;
    }
    const std::string environment = '\0' + ReadFile(process.path() / "environ");
    if (environment.find('\0' + entry) == std::string::npos) continue;
    std::string command = ReadFile(process.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found.push_back(pid + " " + command);
  }
  return found;
}

// How many descriptors a process has open; -1 when it cannot be read.
inline int OpenDescriptors(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

// The CPU time (user and system) a process has used so far, in seconds.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i)  // state .. cmajflt; utime is field 14
    fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace corvkest::testing
