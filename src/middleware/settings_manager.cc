/*
 * Gathers the three settings into one map through the registry readers and writers, and runs a
 * heartbeat thread that calls a callback and then waits an interval, until stopped. The loop and
 * StopHeartBeat share heartBeatRunning_, heartBeatMutex_ and heartBeatWake_: the flag ends the
 * loop, and the mutex and condition variable let a stop cut a wait short.
 */
#include "middleware/settings_manager.h"

#include <strings.h>

#include <exception>
#include <utility>

#include "middleware/logger.h"
#include "middleware/registry.h"

namespace corvkest::middleware {
namespace {

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

SettingsManager::~SettingsManager() {
  StopHeartBeat();
  heartBeatCallback_ = nullptr;
}

int SettingsManager::GetSettings(SettingsMap* settings) {
  if (!settings) return 0;
  SettingsMap values;
  // A reader that fails leaves its text empty.
  ReadAnalyticsSetting(&values["Analytics"]);
  ReadEulaSetting(&values["Eula"]);
  ReadRoomNameSetting(&values["Name"]);
  *settings = std::move(values);
  return 0;
}

int SettingsManager::SetSettings(const SettingsMap& settings) {
  int result = 0;
  for (const auto& [key, value] : settings) {
    int code = 0;
    if (EqualsIgnoringCase(key, "Analytics")) {
      code = WriteAnalyticsSetting(value);
    } else if (EqualsIgnoringCase(key, "Eula")) {
      code = WriteEulaSetting(value);
    } else if (EqualsIgnoringCase(key, "Name")) {
      code = WriteRoomNameSetting(value);
    }
    // A later success does not reset the result, so one failed entry makes the whole call return
    // its code.
    if (code != 0) result = code;
  }
  return result;
}

void SettingsManager::SetHeartBeatCallback(HeartBeatCallback callback) {
  heartBeatCallback_ = std::move(callback);
}

void SettingsManager::StartHeartBeat(std::chrono::milliseconds interval) {
  if (heartBeatThread_.joinable()) return;
  heartBeatRunning_ = true;
  heartBeatInterval_ = interval;
  heartBeatThread_ = std::thread(&SettingsManager::HeartBeatLoop, this);
}

void SettingsManager::HeartBeatLoop() {
  while (heartBeatRunning_) {
    if (heartBeatCallback_) {
      try {
        heartBeatCallback_();
      } catch (const std::exception& e) {  // nothing may leave the heartbeat thread
        Logger::GetInstance().Write(kLogError, "SettingsManager::HeartBeatLoop - {0}", e.what());
      }
    }
    // An interval of zero or less skips the wait, so the callback then runs back to back until
    // stopped.
    if (heartBeatInterval_.count() > 0) {
      std::unique_lock<std::mutex> lock(heartBeatMutex_);
      // The predicate is checked under the mutex, and StopHeartBeat clears the flag under the same
      // mutex, so a stop that falls between the loop's check and its sleep is not lost.
      heartBeatWake_.wait_for(lock, heartBeatInterval_, [this] { return !heartBeatRunning_; });
    }
  }
}

void SettingsManager::StopHeartBeat() {
  {
    std::lock_guard<std::mutex> lock(heartBeatMutex_);
    heartBeatRunning_ = false;
  }
  heartBeatWake_.notify_all();
  Logger::GetInstance().Debug("SettingsManager::StopHeartBeat - Will join heartbeat thread");
  if (heartBeatThread_.joinable()) heartBeatThread_.join();
  Logger::GetInstance().Debug("SettingsManager::StopHeartBeat - heartbeat thread joined");
}

}  // namespace corvkest::middleware
