/*
 * Tests that DispatchKestMessageQueue runs posted handlers one after another in posting order,
 * each with the message as it was at Post. It also checks that Post returns while a handler is
 * still running, and that destruction waits for the running handler but drops the items still
 * queued. Promises synchronize the test with the handler thread, and a thread-sleep check proves
 * the destructor really blocks.
 */
#include "handler/dispatch_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.h"

namespace corvkest::handler {
namespace {

using corv::proto::CorvKestMessage;

// Only the header's user context is set, and it serves as the tag that tells the messages apart.
CorvKestMessage WithContext(const std::string& context) {
  CorvKestMessage message;
  message.mutable_header()->set_user_context(context);
  return message;
}

TEST(DispatchKestMessageQueueTest, HandlersRunInOrderEachWithItsOwnCopy) {
  // The main thread reads this only after done's future has resolved, which happens after the
  // third push_back, so the handler thread and the main thread never touch it at the same time.
  std::vector<std::string> seen;  // worker only
  std::promise<void> done;
  {
    DispatchKestMessageQueue queue;
    auto handler = [&](const CorvKestMessage& m) {
      seen.push_back(m.header().user_context());
      if (seen.size() == 3) done.set_value();
    };
    for (const char* context : {"first", "second", "third"}) {
      CorvKestMessage message = WithContext(context);
      queue.Post(handler, message);
      // Changing the caller's message after Post must not reach the handler, so seen can only hold
      // the contexts as they were when posted.
      message.mutable_header()->set_user_context("changed after posting");
    }
    // All three items must have run before the queue's scope ends, because destruction drops
    // whatever is still queued.
    done.get_future().wait();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(DispatchKestMessageQueueTest, PostDuringALongHandlerReturnsAndDestructionDropsTheRest) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_finished{false};
  std::atomic<int> later_ran{0};
  std::thread releaser;
  {
    DispatchKestMessageQueue queue;
    queue.Post(
        [&](const CorvKestMessage&) {
          started.set_value();
          released.wait();
          first_finished = true;
        },
        WithContext("long"));
    // Once this returns, the long item is running, so "a" and "b" queue behind it instead of
    // starting first.
    started.get_future().wait();
    // The handler is blocked until after these posts: a post that waited would hang here.
    queue.Post([&](const CorvKestMessage&) { ++later_ran; }, WithContext("a"));
    queue.Post([&](const CorvKestMessage&) { ++later_ran; }, WithContext("b"));
    // Released only once the destructor below waits for the running handler; it then drops
    // the two waiting items.
    const pid_t destroyer = corvkest::testing::ThisThread();
    // Releasing only after the main thread is asleep inside the destructor proves that the
    // destructor waits for the running handler.
    releaser = std::thread([&release, destroyer] {
      EXPECT_TRUE(corvkest::testing::AwaitAsleep({destroyer})) << "the destructor never waited";
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(first_finished);
  // Zero shows that the destructor dropped both queued items instead of running them.
  EXPECT_EQ(later_ran, 0);
}

}  // namespace
}  // namespace corvkest::handler
