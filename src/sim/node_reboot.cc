/*
 * Runs one reboot at a time on a worker thread. Start checks the node and spawns Run. Run records
 * the subtree and its parent's id, unplugs the subtree, waits the scaled delay, then waits while
 * the node is held away, and finally replugs the subtree under the parent it finds again by id.
 * stop_, holdAway_ and running_ are shared under mutex_, and cv_ wakes Run's waits.
 */
#include "sim/node_reboot.h"

#include <utility>

#include "common/time_scale.h"

namespace corvkest::sim {

NodeReboot::NodeReboot(SimBus& bus) : bus_(bus) {}

NodeReboot::~NodeReboot() {
  Stop();
}

bool NodeReboot::Start(const std::string& instanceId, std::chrono::milliseconds delay,
                       std::function<void()> back) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ || bus_.FindNode(instanceId) == 0) return false;
  // running_ is false here, so the old Run has already set it as its last locked step, and this
  // join cannot block on the held mutex.
  if (thread_.joinable()) thread_.join();  // the last reboot's thread has ended its work
  running_ = true;
  stop_ = false;
  thread_ = std::thread(&NodeReboot::Run, this, instanceId, delay, std::move(back));
  return true;
}

void NodeReboot::Run(std::string instanceId, std::chrono::milliseconds delay,
                     std::function<void()> back) {
  NodeSpec spec;
  std::string parent;
  const usb::DevNode node = bus_.FindNode(instanceId);
  // Short-circuiting means a failed capture never unplugs. If the subtree did not leave, Run skips
  // the wait and the callback and only clears running_.
  const bool left = node != 0 && bus_.CaptureSpec(node, &spec, &parent) && bus_.Unplug(node);
  bool plugged = false;
  if (left) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, common::ScaledDelay(delay), [this] { return stop_; });
    cv_.wait(lock, [this] { return stop_ || !holdAway_; });
    if (!stop_) {
      // The bus Plug runs without mutex_, so HoldAway, Running and Stop are not blocked during the
      // call.
      lock.unlock();
      const usb::DevNode up = bus_.FindNode(parent);
      plugged = up != 0 && bus_.Plug(up, spec) != 0;
    }
  }
  if (plugged && back) back();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

void NodeReboot::HoldAway(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAway_ = on;
  }
  cv_.notify_all();
}

bool NodeReboot::HeldAway() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holdAway_;
}

bool NodeReboot::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void NodeReboot::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  // The join happens outside the lock because Run takes mutex_ one last time before it ends.
  if (thread.joinable()) thread.join();
}

}  // namespace corvkest::sim
