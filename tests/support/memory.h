#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace corvkest::testing {

// A process's resident memory from /proc/<pid>/status, in kB: "VmRSS" (now) or "VmHWM" (the
// peak since it started or since ResetPeakMemory). -1 when it cannot be read.
inline long ResidentKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Makes the process's peak resident memory start again from what it holds now; false when the
// system does not allow it.
inline bool ResetPeakMemory(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace corvkest::testing
