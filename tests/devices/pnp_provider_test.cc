/*
 * Exercises PlatformPnpProvider against the test hosts. Each test wires an Events recorder to the
 * provider's arrival, removal and timer callbacks, starts the provider, drives the simulated bus
 * or the timer, and waits on the recorder until the expected counts appear. The checks cover which
 * thread the callbacks run on, the fields of a device record, timer re-arming and cancellation by
 * Stop, which callback replacements take effect, and the log lines and exception of Start and
 * Stop. Totals are read only after Stop, with the recorder's mutex held.
 */
#include "devices/pnp_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "devices/hardware_ids.h"
#include "devices/utilities.h"
#include "sim/fixtures.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using device::DeviceInfo;

// What the provider's callbacks saw, and on which threads.
class Events {
 public:
  // Called from the provider's callbacks; it records the calling thread so a test can check that
  // all callbacks ran on one thread, then wakes WaitUntil.
  void Add(bool arrival, const DeviceInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    (arrival ? arrivals_ : removals_).push_back(info);
    cv_.notify_all();
  }
  void Timer() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    ++timers_;
    fired_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  // Waits (at most a few seconds) until pred holds.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    // The lock is held while pred runs, so pred reads the fields directly; the result is false if
    // pred still fails after five seconds.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(*this); });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeviceInfo> arrivals_;
  std::vector<DeviceInfo> removals_;
  int timers_ = 0;
  std::vector<std::chrono::steady_clock::time_point> fired_;
  std::set<std::thread::id> threads_;
};

// Arrivals go in with true and removals with false; the lambdas keep a reference to events, so it
// must stay alive while the provider can call them.
void Wire(PlatformPnpProvider& provider, Events& events) {
  provider.SetCallbacks([&](const DeviceInfo& d) { events.Add(true, d); },
                        [&](const DeviceInfo& d) { events.Add(false, d); });
  provider.SetTimerCallback([&] { events.Timer(); });
}

// One fixture per host type in SuiteHosts; it supplies the host and, for simulated hosts, the bus.
template <typename T>
class PnpProviderTest : public ::testing::Test {
 protected:
  T fixture_;
};

using Hosts = testing::SuiteHosts;
TYPED_TEST_SUITE(PnpProviderTest, Hosts);

TYPED_TEST(PnpProviderTest, DeliversArrivalsRemovalsAndTimerOnItsThread) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "a real host lists every hub as a device too";
  PlatformPnpProvider provider(this->fixture_.host);
  Events events;
  Wire(provider, events);
  EXPECT_FALSE(provider.ArmTimer(10));  // not running yet
  provider.Start();
  sim::SimBus& bus = *this->fixture_.bus;
  const usb::DevNode room = bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS01"));
  // The room system spec shows up as twelve devices, so this wait ends only once every arrival has
  // been delivered.
  ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.arrivals_.size() == 12; }));
  ASSERT_TRUE(provider.ArmTimer(1));
  ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.timers_ == 1; }));
  bus.Unplug(room);
  ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.removals_.size() == 12; }));
  provider.Stop();

  std::lock_guard<std::mutex> lock(events.mutex_);
  // Arrivals, the timer and the removals all ran on one thread, and it is not the test's own
  // thread.
  ASSERT_EQ(events.threads_.size(), 1u);
  EXPECT_NE(*events.threads_.begin(), std::this_thread::get_id());
  // The first arrival is the key device; its record uses the device path as its id and leaves
  // devInst and instanceId unset.
  const DeviceInfo& key = events.arrivals_.front();
  EXPECT_EQ(key.path, "\\\\?\\usb#vid_fc6b&pid_0a41#rs01#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  EXPECT_EQ(key.id, key.path);
  EXPECT_EQ(key.vid, kCorvalenVendorId);
  EXPECT_EQ(key.pid, kMarloSystemProductId);
  EXPECT_EQ(key.devInst, 0u);
  EXPECT_TRUE(key.instanceId.empty());
  EXPECT_EQ(events.removals_.back().path, key.path);  // the key device leaves last
}

TEST(PlatformPnpProviderTest, RearmingPostponesTheTimerAndStopEndsIt) {
  auto fixture = std::make_unique<testing::InProcessHost>();
  PlatformPnpProvider provider(fixture->host);
  Events events;
  Wire(provider, events);
  provider.Start();
  // Each re-arm restarts the delay: the timer fires no sooner than the delay after the re-arm
  // that came last before it (a loaded machine may fire it late, never early), and once after
  // the last re-arm.
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> arms;  // before and after each
  // Ten arms of 400 ms spaced 20 ms apart, about 200 ms in all, so each re-arm comes well inside
  // the previous delay.
  for (int i = 0; i < 10; ++i) {
    const Clock::time_point before = Clock::now();
    ASSERT_TRUE(provider.ArmTimer(400));
    arms.emplace_back(before, Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Waits for a fire after the last arm returned; any earlier fires are still checked below.
  ASSERT_TRUE(events.WaitUntil(
      [&](Events& e) { return !e.fired_.empty() && e.fired_.back() > arms.back().second; }));
  {
    std::lock_guard<std::mutex> lock(events.mutex_);
    for (const Clock::time_point fired : events.fired_) {
      Clock::time_point armed{};
      // Takes the start time of the latest arm that returned before this fire. Example: arms
      // returning near 0, 20, ..., 180 ms and a fire at 590 ms pick the arm started near 180 ms,
      // and the 410 ms gap must reach the scaled 400 ms. If no arm returned first, armed stays at
      // the clock's epoch and the check passes.
      for (const auto& arm : arms) {
        if (arm.second < fired) armed = arm.first;
      }
      EXPECT_GE(fired - armed, ScaledDelay(std::chrono::milliseconds(400)));
    }
  }

  // A timer armed when the provider stops never fires afterwards.
  ASSERT_TRUE(provider.ArmTimer(50));
  provider.Stop();
  // The count at Stop is the baseline; after Stop, ArmTimer is refused and 100 ms pass, well past
  // the 50 ms delay, without another fire.
  int stopped = 0;
  {
    std::lock_guard<std::mutex> lock(events.mutex_);
    stopped = events.timers_;
  }
  EXPECT_FALSE(provider.ArmTimer(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(events.mutex_);
  EXPECT_EQ(events.timers_, stopped);
}

TEST(PlatformPnpProviderTest, CallbackReplacementRules) {
  auto fixture = std::make_unique<testing::InProcessHost>();
  PlatformPnpProvider provider(fixture->host);
  Events events;
  Wire(provider, events);
  provider.SetCallbacks(nullptr, nullptr);  // empty functions keep the stored ones
  provider.SetTimerCallback(nullptr);       // but an empty timer callback replaces it
  provider.Start();
  fixture->bus->Plug(fixture->bus->RootHub(), sim::StandaloneCameraSpec("CAM1"));
  // The camera spec shows up as five devices, so arrivals still reach the recorder after the null
  // SetCallbacks.
  ASSERT_TRUE(events.WaitUntil([](Events& e) { return e.arrivals_.size() == 5; }));
  ASSERT_TRUE(provider.ArmTimer(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  provider.Stop();
  std::lock_guard<std::mutex> lock(events.mutex_);
  // The timer was armed and given 50 ms, yet nothing was recorded, because the stored timer
  // callback was replaced.
  EXPECT_EQ(events.timers_, 0);
}

// A host that refuses every subscription.
class RefusingHost : public sim::SimBus {
 public:
  bool Subscribe(usb::NotificationSink, std::uint64_t*) override { return false; }
};

TEST(PlatformPnpProviderTest, LogLinesAndStartFailure) {
  std::vector<std::pair<std::string, int>> lines;
  std::mutex mutex;
  // The sink captures this test's locals and is released before they go away; the mutex is needed
  // because the notification thread logs too.
  SetLogSink([&](const std::string& text, int level) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(text, level);
  });
  {
    auto fixture = std::make_unique<testing::InProcessHost>();
    PlatformPnpProvider provider(fixture->host);
    provider.Start();
    provider.Stop();
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"PlatformPnpProvider ::Impl::Start", 2},
      {"PlatformPnpProvider ::Impl::Stop", 2},
      {"PlatformPnpProvider ::Impl:: - Device notification unregistered.", 2},
      {"PlatformPnpProvider ::Impl:: - Exiting Pnp notification thread.", 2},
      {"PlatformPnpProvider ::Impl::Stop - Pnp notification thread joined.", 2},
      {"PlatformPnpProvider ::Impl::Stop", 2},  // the destructor's stop
  };
  // The destructor's Stop comes after the explicit Stop has already joined the thread, so only its
  // entry line appears.
  EXPECT_EQ(lines, expected);

  lines.clear();
  PlatformPnpProvider refused(std::make_shared<RefusingHost>());
  try {
    refused.Start();
    ADD_FAILURE() << "Start did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create notification window!");
  }
  EXPECT_FALSE(refused.ArmTimer(1));
  ReleaseLogSink();
  // Start logs two lines here; only the second, the failure message, is checked.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (std::pair<std::string, int>{"Failed to create the notification window", 2}));
}

}  // namespace
}  // namespace corvkest
