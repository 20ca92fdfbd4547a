#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvkest::handler {

enum class PowerEvent : std::int32_t { Suspend = 0, Resume = 1 };

// The updater's timers, each armed as a one-shot (killed when it fires).
enum TimerId : long {
  ConnectTimer = 1000,
  ReconnectTimer = 1001,
  CheckFirmwareUpdateTimer = 1002,
  SoftwareUpdateCheckTimer = 1003,
  ScheduledFirmwareUpdateTimer = 1004,
  WatchdogTimer = 1005,
};

// Timers by numeric id and power events, delivered to callbacks on one thread.
class TimerProvider {
 public:
  virtual ~TimerProvider() = default;
  // Starts the timer thread; 0 when it runs.
  virtual int Start() = 0;
  // Kills every timer and ends the timer thread; a running callback completes first.
  virtual void Stop() = 0;
  virtual void SetTimerCallback(std::function<void(long)> callback) = 0;
  virtual void SetPowerCallback(std::function<void(PowerEvent)> callback) = 0;
  // Arms (or re-arms, restarting its interval) the timer of that id. Timers repeat every
  // interval until killed. False when the provider does not run.
  virtual bool SetTimer(long id, unsigned int interval_ms) = 0;
  // Kills the timer of that id; nothing when it is not armed or the provider does not run.
  virtual void KillTimer(long id) = 0;
};

// TimerProvider on a timer thread of its own.
//
// A suspend of the machine is noticed as growth of the time that CLOCK_BOOTTIME counts
// and CLOCK_MONOTONIC does not; the thread then delivers Suspend and Resume, in that
// order, before any timer that became due. Every timer and power callback runs on the
// timer thread, one at a time; SetTimer and KillTimer may be called from any thread,
// callbacks included.
class PlatformTimerProvider : public TimerProvider {
 public:
  // Time the system has spent suspended since boot (CLOCK_BOOTTIME - CLOCK_MONOTONIC).
  using SuspendClock = std::function<std::chrono::nanoseconds()>;

  // Shortest interval of a timer, as on a system whose timers have that resolution.
  static constexpr std::chrono::milliseconds kMinimumInterval{10};
  // Growth of the suspended time that counts as a suspend.
  static constexpr std::chrono::milliseconds kSuspendThreshold{1000};

  PlatformTimerProvider();
  // For tests: another suspend clock and how often the thread looks at it.
  PlatformTimerProvider(SuspendClock clock, std::chrono::milliseconds poll_interval);
  ~PlatformTimerProvider() override;

  int Start() override;
  void Stop() override;
  void SetTimerCallback(std::function<void(long)> callback) override;
  void SetPowerCallback(std::function<void(PowerEvent)> callback) override;
  bool SetTimer(long id, unsigned int interval_ms) override;
  void KillTimer(long id) override;

  // The system's suspend clock.
  static std::chrono::nanoseconds SystemSuspendedTime();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvkest::handler
