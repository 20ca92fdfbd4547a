/*
 * Tests DispatchSerialQueue. Items posted from any thread run one at a time on a thread other than
 * the caller's, and each producer's items keep their posting order. A post never waits for a
 * running item. Destruction lets the running item finish and destroys the queued items unrun. Each
 * test waits on a promise set by a final item before the queue leaves scope, so its checks see
 * every item that was meant to run.
 */
#include "common/dispatch_serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace corvkest::common {
namespace {

// Records the order in which items ran and whether two ever overlapped.
struct Trace {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  // Each item bumps running on entry, and a nonzero prior count means another item was inside at
  // the same time. The yield widens that window so an overlap is more likely to show.
  std::function<void()> Item(int id) {
    return [this, id] {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(id);
      }
      running.fetch_sub(1);
    };
  }
};

TEST(DispatchSerialQueueTest, RunsItemsInPostingOrderOneAtATimeOffTheCallersThread) {
  Trace trace;
  std::promise<void> done;
  std::thread::id worker_id;
  {
    DispatchSerialQueue queue;
    // Two producers; each one's items keep their relative order.
    std::thread other([&] {
      for (int i = 100; i < 150; ++i)
        queue.Dispatch(trace.Item(i));
    });
    for (int i = 0; i < 50; ++i)
      queue.Dispatch(trace.Item(i));
    other.join();
    queue.Dispatch([&] {
      worker_id = std::this_thread::get_id();
      done.set_value();
    });
    done.get_future().wait();
  }
  EXPECT_NE(worker_id, std::this_thread::get_id());
  EXPECT_FALSE(trace.overlapped);
  ASSERT_EQ(trace.order.size(), 100u);
  int last_low = -1;
  // High ids start at 100, so the expected predecessor of the first one is 99. Each id must follow
  // the last id of its own producer: 0,100,1,101 passes, while 0,2 fails.
  int last_high = 99;
  for (int id : trace.order) {
    int& last = id < 100 ? last_low : last_high;
    EXPECT_EQ(id, last + 1);
    last = id;
  }
}

TEST(DispatchSerialQueueTest, ItemPostedFromAnItemRunsAfterItReturns) {
  std::vector<std::string> events;  // only touched on the worker
  std::promise<void> done;
  {
    DispatchSerialQueue queue;
    queue.Dispatch([&] {
      // A post made inside an item must neither run at once nor deadlock; it runs only after this
      // item returns, so events reads "first returns", then "second".
      queue.Dispatch([&] {
        events.push_back("second");
        done.set_value();
      });
      events.push_back("first returns");
    });
    done.get_future().wait();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"first returns", "second"}));
}

TEST(DispatchSerialQueueTest, PostingDoesNotWaitForARunningItem) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  {
    DispatchSerialQueue queue;
    queue.Dispatch([&] {
      started.set_value();
      released.wait();
      ++ran;
    });
    started.get_future().wait();
    // The first item is blocked until after these posts: a post that waited would hang.
    for (int i = 0; i < 10; ++i)
      queue.Dispatch([&] { ++ran; });
    std::promise<void> last;
    queue.Dispatch([&] { last.set_value(); });
    release.set_value();
    last.get_future().wait();
  }
  EXPECT_EQ(ran, 11);
}

TEST(DispatchSerialQueueTest, DestructionFinishesTheRunningItemAndDropsTheRestUnrun) {
  std::promise<void> started;
  std::atomic<bool> destroying{false};
  std::atomic<bool> finished{false};
  std::atomic<int> later_ran{0};
  auto token = std::make_shared<int>(0);  // held by the dropped items: shows they were destroyed
  const pid_t destroyer = corvkest::testing::ThisThread();
  {
    auto queue = std::make_unique<DispatchSerialQueue>();
    queue->Dispatch([&] {
      started.set_value();
      // Runs on until the destruction waits for it.
      while (!destroying)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Confirms that the destroying thread is blocked waiting while this item still runs, so
      // destruction waits for it rather than abandoning it.
      EXPECT_TRUE(corvkest::testing::AwaitAsleep({destroyer})) << "the destruction never waited";
      finished = true;
    });
    started.get_future().wait();
    queue->Dispatch([&, token] { ++later_ran; });
    queue->Dispatch([&, token] { ++later_ran; });
    // The use count counts live copies: one held here plus one per queued item gives 3. It falls
    // back to 1 once the queue destroys the dropped items.
    EXPECT_EQ(token.use_count(), 3);
    destroying = true;
    queue.reset();
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(later_ran, 0);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DispatchSerialQueueTest, IdleQueueIsDestroyedAtOnce) {
  // Would hang (and time out) if the waiting worker missed the stop.
  for (int i = 0; i < 20; ++i) {
    DispatchSerialQueue queue;
  }
}

}  // namespace
}  // namespace corvkest::common
