/*
 * Exercises PlatformTimerProvider with a suspend clock the test moves by hand, and checks that
 * FakeTimerProvider keeps the same contract. Recorder collects every timer id and power event
 * together with the thread that delivered it, under a mutex because deliveries arrive on the
 * provider's thread while the test thread reads. The tests cover arming only between Start and
 * Stop, repeating until killed, re-arming replacing the interval, suspend and resume reported
 * ahead of due timers when the clock jumps, Stop waiting for a running callback, and Stop called
 * from a callback followed by a fresh Start.
 */
#include "handler/timer_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/fake_timer_provider.h"
#include "handler/wait.h"

namespace corvkest::handler {
namespace {

using testing::WaitUntil;

// Records what the provider delivered, in order, and on which threads.
class Recorder {
 public:
  explicit Recorder(TimerProvider* provider) {
    // Both lambdas capture this, so a Recorder must outlive every delivery the provider can still
    // make.
    provider->SetTimerCallback([this](long id) { Add(std::to_string(id)); });
    provider->SetPowerCallback(
        [this](PowerEvent e) { Add(e == PowerEvent::Suspend ? "suspend" : "resume"); });
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(const std::string& event) {
    // Copies the list under the lock and counts the copy, so the lock is not held while counting.
    const auto events = Events();
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// A suspend clock the test moves by hand.
struct FakeSuspendClock {
  // Atomic because the timer thread reads it through Clock while the test thread adds to it.
  std::atomic<long long> ns{0};
  PlatformTimerProvider::SuspendClock Clock() {
    return [this] { return std::chrono::nanoseconds(ns.load()); };
  }
};

class PlatformTimerProviderTest : public ::testing::Test {
 protected:
  // Declared before provider_, so it is built first and destroyed last, keeping the clock lambda,
  // which captures this, valid for the provider's whole life.
  FakeSuspendClock clock_;
  PlatformTimerProvider provider_{clock_.Clock(), std::chrono::milliseconds(2)};
};

TEST_F(PlatformTimerProviderTest, ArmingFailsBeforeStartAndAfterStop) {
  Recorder recorder(&provider_);
  // Before Start, arming is refused, and killing a timer that was never armed has no visible
  // effect.
  EXPECT_FALSE(provider_.SetTimer(1, 0));
  provider_.KillTimer(1);
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(2, 100000));
  provider_.Stop();
  EXPECT_FALSE(provider_.SetTimer(3, 0));
  provider_.Stop();  // a second stop is harmless
  // Timer 2 is due only after 100 seconds and Stop comes first, so nothing is delivered.
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(PlatformTimerProviderTest, TimersRepeatUntilKilledAndReArmingReplaces) {
  std::atomic<int> repeats{0};
  std::vector<std::string> order;  // touched on the timer thread only until the end
  std::promise<void> sentinel;
  provider_.SetTimerCallback([&](long id) {
    if (id == 1) {  // one-shot: killed in its own callback
      order.push_back("one-shot");
      provider_.KillTimer(1);
    } else if (id == 2) {
      ++repeats;
    } else if (id == 3) {
      order.push_back("re-armed");
      provider_.KillTimer(3);
    } else if (id == 4) {
      order.push_back("replaced-long");
    } else if (id == 9 && repeats >= 3) {
      provider_.KillTimer(9);
      sentinel.set_value();
    }
  });
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(1, 0));   // 0 ms fires too
  ASSERT_TRUE(provider_.SetTimer(2, 10));  // repeats
  ASSERT_TRUE(provider_.SetTimer(3, 3600000));
  ASSERT_TRUE(provider_.SetTimer(3, 20));  // the later interval counts
  ASSERT_TRUE(provider_.SetTimer(4, 15));
  ASSERT_TRUE(provider_.SetTimer(4, 3600000));  // ...also when it is longer
  ASSERT_TRUE(provider_.SetTimer(9, 60));       // fires after all of the above were due
  ASSERT_EQ(sentinel.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  provider_.Stop();
  // "replaced-long" is absent because timer 4's 15 ms was replaced by an hour; the one-shot at 0
  // ms comes before timer 3 at 20 ms.
  EXPECT_EQ(order, (std::vector<std::string>{"one-shot", "re-armed"}));
  EXPECT_GE(repeats, 3);
}

TEST_F(PlatformTimerProviderTest, SuspendAndResumeComeFirstAllOnTheTimerThread) {
  Recorder recorder(&provider_);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  provider_.SetTimerCallback([&](long id) {
    recorder.Add(std::to_string(id));
    // Each timer is killed in its first callback, so it is delivered at most once.
    provider_.KillTimer(id);
    if (id == 1) {
      busy.set_value();
      released.wait();  // keeps the timer thread busy while the machine "sleeps"
    }
  });
  provider_.SetPowerCallback([&](PowerEvent e) {
    recorder.Add(e == PowerEvent::Suspend ? "suspend" : "resume");
    if (e == PowerEvent::Suspend) provider_.KillTimer(3);  // as the owner drops its update timers
  });
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(1, 0));
  busy.get_future().wait();
  ASSERT_TRUE(provider_.SetTimer(2, 0));
  ASSERT_TRUE(provider_.SetTimer(3, 0));
  // Moves the suspend clock eight hours while timer 1 still holds the timer thread, so once
  // released the provider sees the jump as a sleep.
  clock_.ns += std::chrono::nanoseconds(std::chrono::hours(8)).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // timers 2 and 3 become due
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count("2") == 1; }));

  // A small difference between the clocks is no suspend.
  clock_.ns += std::chrono::nanoseconds(std::chrono::milliseconds(5)).count();
  ASSERT_TRUE(provider_.SetTimer(4, 30));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count("4") == 1; }));
  provider_.Stop();

  // Suspend and resume come before timer 2, which was already due; timer 3 is missing because the
  // suspend callback killed it, and the 5 ms jump produced no second suspend.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"1", "suspend", "resume", "2", "4"}));
  const auto threads = recorder.Threads();
  // Every delivery, timers and power events alike, must have come on one thread other than the
  // test thread.
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(PlatformTimerProviderTest, StopWaitsForARunningCallback) {
  std::promise<void> running;
  std::atomic<bool> finished{false};
  provider_.SetTimerCallback([&](long) {
    // Killed first so the callback runs only once; the 20 ms sleep gives Stop time to return early
    // if it did not wait.
    provider_.KillTimer(1);
    running.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(1, 0));
  running.get_future().wait();
  provider_.Stop();
  // Being true shows Stop returned only after the callback finished.
  EXPECT_TRUE(finished);
}

TEST_F(PlatformTimerProviderTest, StopFromACallbackEndsTheThreadAndStartRunsItAgain) {
  std::promise<void> stopped;
  provider_.SetTimerCallback([&](long id) {
    if (id == 1) {
      // Stop runs on the timer thread itself here, so it has to end the thread without waiting on
      // its own callback, or the test would hang.
      provider_.Stop();
      stopped.set_value();
    }
  });
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(1, 0));
  stopped.get_future().wait();
  EXPECT_FALSE(provider_.SetTimer(2, 0));

  std::promise<void> fired;
  provider_.SetTimerCallback([&](long id) {
    provider_.KillTimer(id);
    fired.set_value();
  });
  // A second Start after a stop made from a callback must give a working timer thread again.
  ASSERT_EQ(provider_.Start(), 0);
  ASSERT_TRUE(provider_.SetTimer(3, 0));
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(PlatformTimerProviderSystemClockTest, SuspendedTimeIsNeverNegative) {
  EXPECT_GE(PlatformTimerProvider::SystemSuspendedTime().count(), 0);
}

// The fake that the owner's tests use keeps the provider's contract.
TEST(FakeTimerProviderTest, KeepsTheProvidersContract) {
  testing::FakeTimerProvider fake;
  Recorder recorder(&fake);
  EXPECT_FALSE(fake.SetTimer(1, 5));
  ASSERT_EQ(fake.Start(), 0);
  ASSERT_TRUE(fake.SetTimer(1, 5));
  ASSERT_TRUE(fake.SetTimer(1, 7));
  // Armed reports the latest interval, 7, after the re-arm replaced 5.
  EXPECT_EQ(fake.Armed(1), 7u);
  EXPECT_TRUE(fake.Fire(1));
  EXPECT_TRUE(fake.Fire(1));  // repeats until killed
  fake.KillTimer(1);
  EXPECT_FALSE(fake.Fire(1));
  fake.Power(PowerEvent::Suspend);
  fake.Stop();
  EXPECT_FALSE(fake.SetTimer(2, 5));
  // Two firings and one suspend; the SetTimer after Stop is refused, so nothing more is recorded.
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"1", "1", "suspend"}));
}

}  // namespace
}  // namespace corvkest::handler
