#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/sim_bus.h"

namespace corvkest::sim {

// The reboot of one device node, run on a thread of the model that owns it (never inside a
// notification sink): the node and its subtree leave the bus, and after a delay on the shared
// time scale (common/time_scale.h) come back below the same parent with the same instance ids,
// paths and endpoints, under a new node handle. While held away (a fault) the node stays off the
// bus after its delay and comes back when released.
class NodeReboot {
 public:
  explicit NodeReboot(SimBus& bus);
  ~NodeReboot();
  NodeReboot(const NodeReboot&) = delete;
  NodeReboot& operator=(const NodeReboot&) = delete;

  // Starts the reboot of the present node with that instance id. back runs on the reboot's
  // thread after the node is plugged again. False when a reboot is under way or the node is not
  // present (or its subtree cannot leave).
  bool Start(const std::string& instanceId, std::chrono::milliseconds delay,
             std::function<void()> back = {});
  void HoldAway(bool on);
  bool HeldAway() const;
  // Whether a reboot is under way (the node is off the bus or about to leave it).
  bool Running() const;
  // Ends a reboot under way at once, without plugging the node back, and joins its thread.
  void Stop();

 private:
  void Run(std::string instanceId, std::chrono::milliseconds delay, std::function<void()> back);

  SimBus& bus_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stop_ = false;
  bool holdAway_ = false;
  std::thread thread_;
};

}  // namespace corvkest::sim
