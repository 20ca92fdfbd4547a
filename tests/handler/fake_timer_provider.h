#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "handler/timer_provider.h"

namespace corvkest::handler::testing {

// A TimerProvider driven by the test: it records which timers are armed with which
// interval, and Fire / Power deliver callbacks on the calling thread, so a test of the
// timers' owner runs without waiting.
class FakeTimerProvider : public TimerProvider {
 public:
  int Start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starts_;
    running_ = start_result_ == 0;
    return start_result_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    running_ = false;
    armed_.clear();
  }
  void SetTimerCallback(std::function<void(long)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_callback_ = std::move(callback);
  }
  void SetPowerCallback(std::function<void(PowerEvent)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    power_callback_ = std::move(callback);
  }
  bool SetTimer(long id, unsigned int interval_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || refuse_timers_) return false;
    armed_[id] = interval_ms;
    return true;
  }
  void KillTimer(long id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.erase(id);
  }

  // The interval of an armed timer, or nothing.
  std::optional<unsigned int> Armed(long id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = armed_.find(id);
    return it == armed_.end() ? std::nullopt : std::optional<unsigned int>(it->second);
  }
  std::map<long, unsigned int> AllArmed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
  }

  // Delivers the timer as if it became due; false when it is not armed.
  bool Fire(long id) {
    std::function<void(long)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!armed_.count(id)) return false;
      callback = timer_callback_;
    }
    if (callback) callback(id);
    return true;
  }
  void Power(PowerEvent event) {
    std::function<void(PowerEvent)> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = power_callback_;
    }
    if (callback) callback(event);
  }

  // Fault injection: Start returns this code; SetTimer refuses every timer.
  void SetStartResult(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_result_ = code;
  }
  void RefuseTimers(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_timers_ = refuse;
  }
  int starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  bool refuse_timers_ = false;
  int start_result_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  std::map<long, unsigned int> armed_;
  std::function<void(long)> timer_callback_;
  std::function<void(PowerEvent)> power_callback_;
};

}  // namespace corvkest::handler::testing
