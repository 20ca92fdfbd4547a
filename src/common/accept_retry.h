#pragma once

#include <chrono>

namespace corvkest::common {

// After a failed accept (out of descriptors or memory, say) a listener waits kAcceptRetryDelay
// before it accepts again, so that a listening socket that stays readable does not turn its loop
// into a spin; and it reports the failures at most once a second, with their count.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

class AcceptFailures {
 public:
  // Counts one failure; true when it is to be reported now, with *count the failures since the
  // last report (this one included).
  bool Count(int* count) {
    ++failures_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < kReportInterval) return false;
    reported_ = true;
    lastReport_ = now;
    *count = failures_;
    failures_ = 0;
    return true;
  }

 private:
  static constexpr std::chrono::seconds kReportInterval{1};
  std::chrono::steady_clock::time_point lastReport_;
  bool reported_ = false;
  int failures_ = 0;
};

}  // namespace corvkest::common
