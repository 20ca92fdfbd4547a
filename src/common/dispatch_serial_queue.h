#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace corvkest::common {

// Runs work items one after another, in posting order, on a worker thread of its own.
//
// `Item` is any movable callable taking no arguments. An item is moved out of the queue
// before it runs (the lock is not held while it runs, so an item may post further items)
// and destroyed after it ran. Destruction lets the running item finish, joins the worker
// and drops every item that has not started, unrun. Items must not throw.
//
// Owners stop every producer before destroying the queue: posting during or after
// destruction is not allowed.
template <typename Item>
class SerialWorkQueue {
 public:
  SerialWorkQueue() : worker_([this] { Worker(); }) {}
  SerialWorkQueue(const SerialWorkQueue&) = delete;
  SerialWorkQueue& operator=(const SerialWorkQueue&) = delete;

  virtual ~SerialWorkQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 protected:
  // Appends an item at the back and wakes the worker. Never runs the item on the caller's
  // thread and never waits for a running item.
  void Enqueue(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    wake_.notify_all();
  }

 private:
  void Worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !items_.empty() || stop_; });
      if (stop_) break;
      {
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        item();
        // The item is destroyed here, before the lock is taken again.
      }
      lock.lock();
      if (stop_) break;
    }
  }

  std::deque<Item> items_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::thread worker_;  // last: started once every other member exists
};

// A serial queue of functions with no arguments and no result.
class DispatchSerialQueue : public SerialWorkQueue<std::function<void()>> {
 public:
  // Appends a work item; any thread may call this.
  void Dispatch(std::function<void()> work) { Enqueue(std::move(work)); }
};

}  // namespace corvkest::common
