/*
 * Turns the USB host's interface notifications into arrival and removal callbacks on one dedicated
 * thread. Start launches Run, which subscribes to the host and reports success through a promise
 * that Start waits on before returning or throwing. The host's callback only queues notifications
 * under mutex_; Loop pops them, drops non-interface or nameless ones, builds a DeviceInfo and runs
 * the matching callback with the lock released. With the queue empty, Loop runs the one-shot timer
 * set by ArmTimer; Stop queues a quit message behind pending notifications and joins.
 */
#include "devices/pnp_provider.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "devices/device_tree.h"
#include "devices/utilities.h"
#include "platform/usb/host.h"

namespace corvkest {

namespace usb = platform::usb;

class PlatformPnpProvider::Impl {
 public:
  // A null host makes Run take usb::GetHost() when the thread starts.
  explicit Impl(std::shared_ptr<usb::Host> host) : host_(std::move(host)) {}
  // Stopping here keeps the thread from outliving the members it uses.
  ~Impl() { Stop(); }

  void Start() {
    WriteLogSink("PlatformPnpProvider ::Impl::Start", 2);
    std::lock_guard<std::mutex> control(controlMutex_);
    if (thread_.joinable()) return;  // already running
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Resetting under mutex_ drops messages left from an earlier run, so a restart does not meet
      // an old quit state.
      queue_.clear();
      quit_ = false;
      timerArmed_ = false;
    }
    thread_ = std::thread(&Impl::Run, this, std::move(ready));
    // Blocks until Run reports the subscription; on failure Run has already returned, so the join
    // does not wait.
    if (!started.get()) {
      thread_.join();
      WriteLogSink("Failed to create the notification window", 2);
      throw std::runtime_error("Failed to create notification window!");
    }
  }

  void Stop() {
    WriteLogSink("PlatformPnpProvider ::Impl::Stop", 2);
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;  // behind every notification already queued
      // A value-initialised Message has quit set, so this is the quit message.
      queue_.push_back({});
    }
    wake_.notify_all();
    thread_.join();
    WriteLogSink("PlatformPnpProvider ::Impl::Stop - Pnp notification thread joined.", 2);
  }

  void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrival) arrival_ = std::move(arrival);
    if (removal) removal_ = std::move(removal);
  }

  void SetTimerCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_ = std::move(callback);
  }

  bool ArmTimer(int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // False before Run subscribes and after its loop ends.
    if (!listening_) return false;
    // Negative delays clamp to zero; rearming replaces the due time, and the notify wakes a
    // waiting Loop to recompute it.
    timerDue_ = std::chrono::steady_clock::now() +
                ScaledDelay(std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds));
    timerArmed_ = true;
    wake_.notify_all();
    return true;
  }

 private:
  // A queued message: a notification, or the quit message (no notification).
  struct Message {
    bool quit = true;
    usb::Notification notification;
  };

  void Run(std::promise<bool> ready) {
    const std::shared_ptr<usb::Host> host = host_ ? host_ : usb::GetHost();
    std::uint64_t token = 0;
    const bool subscribed = host && host->Subscribe(
                                        [this](const usb::Notification& n) {
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          // Once Stop sets quit_, late host notifications are
                                          // dropped rather than queued behind the quit message.
                                          if (quit_) return;
                                          queue_.push_back({false, n});
                                          wake_.notify_all();
                                        },
                                        &token);
    if (!subscribed) {
      ready.set_value(false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before ready is signalled, so ArmTimer succeeds as soon as Start returns.
      listening_ = true;
    }
    ready.set_value(true);
    Loop();
    host->Unsubscribe(token);
    WriteLogSink("PlatformPnpProvider ::Impl:: - Device notification unregistered.", 2);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listening_ = false;
      timerArmed_ = false;
    }
    WriteLogSink("PlatformPnpProvider ::Impl:: - Exiting Pnp notification thread.", 2);
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Queued messages always go before the timer, which is checked only with an empty queue.
      if (queue_.empty()) {
        if (timerArmed_) {
          if (std::chrono::steady_clock::now() >= timerDue_) {
            timerArmed_ = false;  // one shot: kill it before it runs
            // Copied and run unlocked, so the callback can call ArmTimer or SetTimerCallback
            // without deadlock.
            std::function<void()> callback = timer_;
            lock.unlock();
            if (callback) callback();
            lock.lock();
            continue;
          }
          // Wakes early on a new message or a rearm; the continue rechecks everything.
          wake_.wait_until(lock, timerDue_);
        } else {
          wake_.wait(lock);
        }
        continue;
      }
      Message message = std::move(queue_.front());
      queue_.pop_front();
      // Anything queued after the quit message stays until the next Start clears it.
      if (message.quit) return;
      const usb::Notification& n = message.notification;
      if (!n.isInterface || n.name.empty()) continue;
      // Copied under the lock, so a SetCallbacks made during a callback applies from the next
      // notification.
      DeviceCallback callback = n.change == usb::Change::Arrival ? arrival_ : removal_;
      lock.unlock();
      device::DeviceInfo info;
      // Path and id are the same lower-cased name; vid and pid stay 0 when parsing fails, and
      // devInst and instanceId keep their defaults.
      info.path = ToLower(n.name);
      info.id = info.path;
      ParseVidPid(info.path, &info.vid, &info.pid);
      if (callback) callback(info);
      lock.lock();
    }
  }

  const std::shared_ptr<usb::Host> host_;
  std::mutex controlMutex_;  // serialises Start and Stop
  std::thread thread_;

  // Guards the queue, flags, timer state and callbacks below, which the host's callback, callers
  // and the notification thread all touch.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool quit_ = false;
  bool listening_ = false;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerDue_;
  DeviceCallback arrival_;
  DeviceCallback removal_;
  std::function<void()> timer_;
};

PlatformPnpProvider::PlatformPnpProvider() : impl_(std::make_unique<Impl>(nullptr)) {}
PlatformPnpProvider::PlatformPnpProvider(std::shared_ptr<usb::Host> host)
    : impl_(std::make_unique<Impl>(std::move(host))) {}
PlatformPnpProvider::~PlatformPnpProvider() = default;

void PlatformPnpProvider::Start() {
  impl_->Start();
}
void PlatformPnpProvider::Stop() {
  impl_->Stop();
}
void PlatformPnpProvider::SetCallbacks(DeviceCallback arrival, DeviceCallback removal) {
  impl_->SetCallbacks(std::move(arrival), std::move(removal));
}
void PlatformPnpProvider::SetTimerCallback(std::function<void()> callback) {
  impl_->SetTimerCallback(std::move(callback));
}
bool PlatformPnpProvider::ArmTimer(int milliseconds) {
  return impl_->ArmTimer(milliseconds);
}

}  // namespace corvkest
