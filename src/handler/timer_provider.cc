/*
 * Runs timers and suspend detection on a single background thread that Start creates and Stop
 * ends. SetTimer and KillTimer edit a map of due times, keyed by id, under one mutex that the
 * thread also holds while it waits on a condition variable. Each pass of the thread first compares
 * the suspend clock with its last reading, then fires the earliest timer that is due, and
 * otherwise sleeps until that timer's due time or the poll interval, whichever comes first.
 * Callbacks are copied under the lock and called without it, so they may arm, kill or stop timers
 * from inside.
 */
#include "handler/timer_provider.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "handler/logger.h"

namespace corvkest::handler {

using SteadyClock = std::chrono::steady_clock;

class PlatformTimerProvider::Impl {
 public:
  Impl(SuspendClock clock, std::chrono::milliseconds poll_interval)
      : clock_(std::move(clock)), poll_interval_(poll_interval) {}

  ~Impl() { Stop(); }

  void Start() {
    Log()->debug("[PlatformTimerProvider::Impl::Start]");
    // start_mutex_ keeps two Starts, or a Start and another thread's Stop, from creating or
    // joining thread_ at the same time.
    std::lock_guard<std::mutex> start_lock(start_mutex_);
    if (thread_.joinable()) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A thread that is still running means Start has already succeeded, so calling it again does
      // nothing.
      if (running_) return;
    }
    if (thread_.joinable()) thread_.join();  // ended by a Stop from its own callback
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Clears a stop_ left true by an earlier Stop; otherwise Run would leave its loop straight
      // away.
      stop_ = false;
    }
    try {
      // Run gets the address of this local promise. That is safe only because Start blocks on
      // started.get() until Run has set it.
      thread_ = std::thread([this, &ready] { Run(&ready); });
    } catch (const std::system_error&) {
      // A failure to create the thread goes through the same promise, so the single check below
      // throws for both cases.
      ready.set_value(false);
    }
    if (!started.get()) {
      Log()->debug("Failed to create the timer window");
      throw std::runtime_error("Failed to create timer window!");
    }
  }

  void Stop() {
    Log()->debug("[PlatformTimerProvider::Impl::Stop]");
    // From a callback the thread cannot join itself: it ends when the callback returns and
    // is joined by the next Start, or by a Stop or the destructor on another thread.
    const bool on_timer_thread = std::this_thread::get_id() == timer_thread_id_.load();
    std::unique_lock<std::mutex> start_lock(start_mutex_, std::defer_lock);
    // On the timer thread the lock is skipped. Another thread's Stop may hold start_mutex_ while
    // it joins this very thread, and waiting for the lock here would deadlock both.
    if (!on_timer_thread) start_lock.lock();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers_.clear();
      running_ = false;
      stop_ = true;
    }
    // Wakes Run from its wait so that it sees stop_ at once instead of at its deadline.
    wake_.notify_all();
    if (!on_timer_thread && thread_.joinable()) {
      thread_.join();
      Log()->debug("[PlatformTimerProvider::Impl::Stop] - timer thread joined.");
    }
  }

  void SetTimerCallback(std::function<void(long)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_callback_ = std::move(callback);
  }

  void SetPowerCallback(std::function<void(PowerEvent)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    power_callback_ = std::move(callback);
  }

  bool SetTimer(long id, unsigned int interval_ms) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return false;
      // A requested 0 or 5 ms becomes 10 ms; 250 ms stays 250 ms.
      const auto interval =
          std::max<SteadyClock::duration>(std::chrono::milliseconds(interval_ms), kMinimumInterval);
      // Assigning replaces any existing entry, so re-arming restarts the interval from now.
      timers_[id] = Timer{interval, SteadyClock::now() + interval};
    }
    // Run may be waiting for a later deadline than the one this timer now sets, so it is woken to
    // work out its deadline again.
    wake_.notify_all();
    return true;
  }

  void KillTimer(long id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // No wake-up is needed here: Run wakes at its old deadline, finds the timer gone, and waits
    // again.
    if (running_) timers_.erase(id);
  }

 private:
  struct Timer {
    SteadyClock::duration interval;
    SteadyClock::time_point due;
  };

  void Run(std::promise<bool>* ready) {
    timer_thread_id_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    // This first reading is the baseline, so only suspended time that grows after Start counts as
    // a suspend.
    suspended_ = clock_();
    ready->set_value(true);  // `ready` must not be touched after this

    while (!stop_) {
      // A suspend is reported before any timer that became due meanwhile.
      const std::chrono::nanoseconds suspended = clock_();
      // For example, with a baseline of 5.0 s and a reading of 6.2 s, the growth of 1.2 s reaches
      // the 1 s threshold. Both events are delivered, and 6.2 s becomes the new baseline.
      if (suspended - suspended_ >= kSuspendThreshold) {
        suspended_ = suspended;
        auto power = power_callback_;
        lock.unlock();
        if (power) {
          power(PowerEvent::Suspend);
          power(PowerEvent::Resume);
        }
        lock.lock();
        continue;
      }

      const auto now = SteadyClock::now();
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // Picks the earliest due time. Only a strictly earlier time replaces the current pick, and
        // the map iterates ids in ascending order, so on a tie the lower id fires first.
        if (next == timers_.end() || it->second.due < next->second.due) next = it;
      }
      if (next != timers_.end() && next->second.due <= now) {
        const long id = next->first;
        // Rearm first: the callback may kill or re-arm the timer itself.
        next->second.due = now + next->second.interval;
        auto callback = timer_callback_;
        lock.unlock();
        if (callback) callback(id);
        lock.lock();
        continue;
      }

      // The wait never lasts longer than poll_interval_, so the suspend clock is read that often
      // even when no timer is armed.
      auto deadline = now + poll_interval_;
      if (next != timers_.end() && next->second.due < deadline) deadline = next->second.due;
      wake_.wait_until(lock, deadline);
    }
    // Clearing running_ lets a later Start tell a finished thread, which it joins, from a live
    // one.
    running_ = false;
    lock.unlock();
    Log()->debug("[PlatformTimerProvider::Impl::Start] - Exiting timer thread.");
  }

  const SuspendClock clock_;
  const std::chrono::milliseconds poll_interval_;

  std::mutex start_mutex_;  // orders Start and the joins
  std::thread thread_;
  std::atomic<std::thread::id> timer_thread_id_{};

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
  std::chrono::nanoseconds suspended_{0};
  std::map<long, Timer> timers_;
  std::function<void(long)> timer_callback_;
  std::function<void(PowerEvent)> power_callback_;
};

std::chrono::nanoseconds PlatformTimerProvider::SystemSuspendedTime() {
  // A negative nanosecond part is balanced by the seconds part. For example, a boot time of 10.1 s
  // and a monotonic time of 9.9 s give 1 s − 0.8 s = 0.2 s.
  timespec mono{};
  timespec boot{};
  // Monotonic first: the later boot-time reading can only add, never make the gap negative.
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  return std::chrono::seconds(boot.tv_sec - mono.tv_sec) +
         std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

PlatformTimerProvider::PlatformTimerProvider()
    : PlatformTimerProvider(&SystemSuspendedTime, std::chrono::milliseconds(1000)) {}

PlatformTimerProvider::PlatformTimerProvider(SuspendClock clock,
                                             std::chrono::milliseconds poll_interval)
    : impl_(std::make_unique<Impl>(std::move(clock), poll_interval)) {}

// Destroying impl_ runs Impl's destructor, which stops the timer thread and joins it.
PlatformTimerProvider::~PlatformTimerProvider() = default;

// Always returns 0; a failure to start leaves Impl::Start as a std::runtime_error.
int PlatformTimerProvider::Start() {
  impl_->Start();
  return 0;
}

void PlatformTimerProvider::Stop() {
  impl_->Stop();
}

void PlatformTimerProvider::SetTimerCallback(std::function<void(long)> callback) {
  impl_->SetTimerCallback(std::move(callback));
}

void PlatformTimerProvider::SetPowerCallback(std::function<void(PowerEvent)> callback) {
  impl_->SetPowerCallback(std::move(callback));
}

bool PlatformTimerProvider::SetTimer(long id, unsigned int interval_ms) {
  return impl_->SetTimer(id, interval_ms);
}

void PlatformTimerProvider::KillTimer(long id) {
  impl_->KillTimer(id);
}

}  // namespace corvkest::handler
