#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace corvkest::middleware {

// The three settings clients read and write, keyed "Analytics", "Eula" and "Name".
using SettingsMap = std::map<std::string, std::string>;

// Reads and writes the service's settings as one map and runs the heartbeat thread.
class SettingsManager {
 public:
  using HeartBeatCallback = std::function<void()>;
  static constexpr std::chrono::seconds kHeartBeatInterval{10};

  SettingsManager() = default;
  virtual ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // Replaces the map's content with "Analytics", "Eula" and "Name"; a setting that cannot be
  // read is empty (the room name falls back to the computer name). Always 0.
  int GetSettings(SettingsMap* settings);
  // Writes every entry whose key names a setting (ignoring case); other keys are skipped.
  // 0, or 60000 when a write failed (the other entries are still written).
  int SetSettings(const SettingsMap& settings);

  // Set before the heartbeat starts; called on the heartbeat thread.
  void SetHeartBeatCallback(HeartBeatCallback callback);
  // Starts the heartbeat thread: the callback at once, then after every interval. Must not be
  // called while a heartbeat thread exists.
  void StartHeartBeat(std::chrono::milliseconds interval = kHeartBeatInterval);
  // Stops and joins the heartbeat thread; wakes it from its wait, so it returns once a running
  // callback has finished. May be called any number of times.
  void StopHeartBeat();

 private:
  void HeartBeatLoop();

  std::atomic<bool> heartBeatRunning_{false};
  std::thread heartBeatThread_;
  HeartBeatCallback heartBeatCallback_;
  std::chrono::milliseconds heartBeatInterval_{std::chrono::seconds(1)};
  std::mutex heartBeatMutex_;
  std::condition_variable heartBeatWake_;
};

}  // namespace corvkest::middleware
