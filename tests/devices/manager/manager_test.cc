/*
 * Drives the device manager in tests and records what it reports. SetUp starts the loopback
 * server, makes a signing key and a download manager pointed at that server, and installs a
 * sleeper and a log sink. These share state under mutex_ and signal through changed_. MakeManager
 * binds each manager callback to Record, which appends one text line to events_; Events, Notices
 * and the Wait methods read those lines under the same lock. ScriptedProvider wraps the platform
 * provider, can mute its notifications, and defers arming the timer while a script runs so that
 * injected events form one batch.
 */
#include "devices/manager/manager_test.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "devices/device_tree.h"
#include "devices/utilities.h"
#include "pkgtool/package.h"
#include "support/camera_family.h"

namespace corvkest::testing {

namespace {

// The EEPROM image of the camera family: signature AA 55, image version 1.8, brand byte BB.
std::string Text(const device::SystemInfo& info) {
  // The uuid followed by the bracketed entry types, e.g. "U [5,7]"; a record with no devices gives
  // "U []".
  std::string text = info.uuid + " [" + TypesOf(info) + "]";
  return text;
}

}  // namespace

std::string TypesOf(const device::SystemInfo& info) {
  std::string text;
  for (const auto& entry : info.devices) {
    // The separator goes only before the second and later entries, so types 9, 9 and 10 give
    // "9,9,10".
    if (!text.empty()) text += ",";
    text += std::to_string(static_cast<int>(entry.type));
  }
  return text;
}

void ManagerTest::SetUp() {
  ProductTest::SetUp();
  // The server must be running before the download manager can call BaseUrl through
  // config.serverUrl.
  ASSERT_TRUE(server_.Start());
  key_ = pkgtool::GenerateSigningKey(512);
  ASSERT_TRUE(key_);
  middleware::DownloadConfig config;
  config.defaultServerUrl = "http://127.0.0.1:9";
  // Evaluated at each call, so downloads follow the server's current base URL.
  config.serverUrl = [this] { return server_.BaseUrl(); };
  const std::string modulus = pkgtool::PublicModulusHex(key_.get());
  // Both entries hold the public modulus of key_, the same key Publish and PublishCameraFamily
  // sign with.
  config.signingKeys = {modulus, modulus};
  config.downloadFolder = folder_.Sub("CorvKest");
  config.smallFiles.lowSpeedSeconds = config.largeFiles.lowSpeedSeconds = 2;
  downloads_ = std::make_unique<middleware::DownloadManager>(config, [](int, const std::string&) {});

  // Every device-layer sleep passes through here. It blocks only on the thread recorded as
  // taskThread_ and only while hold_ is set. Setting held_ and notifying wakes WaitUntilTaskHeld.
  SetSleeperForTesting([this](std::chrono::milliseconds ms) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_ && std::this_thread::get_id() == taskThread_) {
        held_ = true;
        changed_.notify_all();
        // The lock is released while waiting; ReleaseTask clears hold_ and notifies, and the
        // requested sleep still follows.
        changed_.wait(lock, [this] { return !hold_; });
      }
    }
    // Sleeps outside the lock so other threads can record events and logs meanwhile.
    std::this_thread::sleep_for(ScaledDelay(ms));
  });
  SetLogSink([this](const std::string& text, int) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(text);
      // A log line "Composite X" becomes the event "list X" (10 is the length of "Composite ");
      // WaitForEvent("list ...") detects the end of a batch this way.
      if (text.rfind("Composite ", 0) == 0) events_.push_back("list " + text.substr(10));
      changed_.notify_all();
      // The hook is copied under the lock and called after it is released, so a hook may call
      // Record or other locking methods without deadlocking the non-recursive mutex.
      hook = onLog_;
    }
    if (hook) hook(text);
  });
}

// Notifications from the wrapped provider are dropped while muted_ is set; Arrive and Remove call
// arrival_ and removal_ directly, so injected events pass even when muted.
void ScriptedProvider::SetCallbacks(DeviceCallback arrival, DeviceCallback removal) {
  arrival_ = std::move(arrival);
  removal_ = std::move(removal);
  inner_.SetCallbacks(
      [this](const device::DeviceInfo& info) {
        if (!muted_) arrival_(info);
      },
      [this](const device::DeviceInfo& info) {
        if (!muted_) removal_(info);
      });
}

bool ScriptedProvider::ArmTimer(int milliseconds) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // While a script runs, only the latest requested delay is kept and the wrapped timer is not
    // armed.
    if (timerHeld_) {
      pendingDelay_ = milliseconds;
      return true;
    }
  }
  return inner_.ArmTimer(milliseconds);
}

// If the injected events ask for 500 and then 300 ms, the script ends with a single ArmTimer(300),
// so the manager sees all of them in one batch.
void ScriptedProvider::Script(const std::function<void()>& script) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timerHeld_ = true;
  }
  script();
  int delay = -1;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timerHeld_ = false;
    // The swap takes the pending delay and resets it to -1, meaning none was asked, ready for the
    // next script.
    std::swap(delay, pendingDelay_);
  }
  if (delay >= 0) inner_.ArmTimer(delay);
}

// The log hook is dropped first and any held task released before the manager is destroyed, so a
// task blocked in the sleeper can finish.
void ManagerTest::TearDown() {
  OnLog(nullptr);
  ReleaseTask();
  manager_.reset();
  ProductTest::TearDown();
}

void ManagerTest::MakeManager(std::unique_ptr<PnpProvider> provider) {
  // A null provider selects the manager's default constructor.
  manager_ = provider ? std::make_unique<CorvDeviceManager>(std::move(provider))
                      : std::make_unique<CorvDeviceManager>();
  CorvDeviceManager& m = *manager_;
  m.compositeDeviceAddedCallback_ = [this](int error, const device::SystemInfo& info) {
    Record("added " + std::to_string(error) + " " + info.uuid + " " + info.firmwareVersion);
  };
  m.compositeDeviceRemovedCallback_ = [this](const std::string& uuid) {
    Record("removed " + uuid);
  };
  m.usbDeviceAddedCallback_ = [this](int error, const device::SystemInfo& info) {
    // A refused device is named by its id.
    Record("usb-added " + std::to_string(error) + " " + Text(info) +
           (error != 0 && !info.devices.empty() ? " " + info.devices[0].uuid : ""));
  };
  m.usbDeviceRemovedCallback_ = [this](const device::SystemInfo& info) {
    Record("usb-removed " + Text(info));
  };
  m.childDevicesAddedCallback_ = [this](const std::string& uuid, const std::string& hub,
                                        const device::SystemInfo& info) {
    Record("child-added " + uuid + " " + hub + " [" + TypesOf(info) + "]");
  };
  m.childDevicesRemovedCallback_ = [this](const std::string& uuid, const std::string& hub,
                                          const device::SystemInfo& info) {
    Record("child-removed " + uuid + " " + hub + " [" + TypesOf(info) + "]");
  };
  m.firmwareUpdateStartedCallback_ = [this](const std::string& uuid, const std::string& current,
                                            const std::string& target) {
    Record("started " + uuid + " " + current + " " + target);
  };
  m.firmwareUpdateProgressCallback_ = [this](const device::CompFirmwareUpdateState& state) {
    if (onProgress_) onProgress_(state);
    Record("progress " + state.productUuid);
  };
  // As the service core does; the manager may be stopping in its destructor meanwhile.
  m.firmwareUpdateFinishedCallback_ = [this, &m](const std::string& uuid,
                                                 const std::string& version, int error) {
    Record("finished " + uuid + " " + version + " " + std::to_string(error));
    m.ReEnumerateCompositeDevice(uuid);
  };
  m.requestVersionFileCallback_ = [this](ConferenceDeviceType kind, std::string* path) {
    return downloads_->RequestVersionFile(static_cast<int>(kind), path);
  };
  m.requestFirmwarePayloadFileCallback_ = [this](ConferenceDeviceType kind, std::string* folder) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The thread asking for the payload is recorded as the update task's thread, the one the
      // sleeper holds.
      taskThread_ = std::this_thread::get_id();
    }
    // The test hook runs before the download begins.
    if (onPayloadRequest_) onPayloadRequest_();
    return downloads_->RequestFirmwareFile(static_cast<int>(kind), folder);
  };
  m.SetProductConfigChangedCallback([this](const std::string& uuid,
                                           const device::Configuration& expected,
                                           const device::Configuration& actual) {
    Record("config " + uuid + " " + std::to_string(expected.micPods) + "/" +
           std::to_string(actual.micPods));
  });
  m.SetUsbDeviceStateChangedCallback([this](const std::string& uuid, device::DeviceState state) {
    Record("state " + uuid + " " + std::to_string(static_cast<int>(state)));
  });
}

void ManagerTest::StartManager() {
  if (!manager_) MakeManager();
  manager_->Start();
}

void ManagerTest::Publish(const std::string& family,
                          const std::vector<std::pair<std::string, std::string>>& versions,
                          std::vector<pkgtool::ZipEntry> images) {
  // The family is signed with key_ and written under the server root.
  pkgtool::FirmwareFamily files{family, versions, std::move(images)};
  ASSERT_TRUE(pkgtool::WriteFirmwareFamily(key_.get(), server_.root(), files));
}

void ManagerTest::PublishCameraFamily() {
  ASSERT_TRUE(pkgtool::WriteFirmwareFamily(key_.get(), server_.root(), CameraTestFamily()));
}

void ManagerTest::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(line);
  changed_.notify_all();
}

std::vector<std::string> ManagerTest::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> ManagerTest::LogLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<std::string> ManagerTest::EventsStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : Events()) {
    // rfind(prefix, 0) == 0 is a starts-with test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

std::vector<std::string> ManagerTest::Notices() {
  std::vector<std::string> out;
  for (const auto& line : Events()) {
    // Only batch-end product lists ("list ...") are dropped.
    if (line.rfind("list ", 0) != 0) out.push_back(line);
  }
  return out;
}

// Given started {"1.5.2 1.6.0", "1.5.2 1.6.0"} and finished "1.6.0 0", the method expects two
// "started U 1.5.2 1.6.0" lines, then at least one "progress U", then "finished U 1.6.0 0".
std::vector<std::string> ManagerTest::ExpectUpdateNotices(const std::string& uuid,
                                                          const std::vector<std::string>& started,
                                                          const std::string& finished) {
  const auto notices = Notices();
  std::size_t i = 0;
  for (; i < started.size(); ++i) {
    // With fewer notices than expected started lines, the comparison stops rather than reading
    // past the end.
    if (i >= notices.size()) break;
    EXPECT_EQ(notices[i], "started " + uuid + " " + started[i]);
  }
  const std::size_t firstProgress = i;
  while (i < notices.size() && notices[i] == "progress " + uuid) ++i;
  EXPECT_GT(i, firstProgress) << "no progress";
  if (i >= notices.size()) {
    ADD_FAILURE() << "no finished notice";
    return {};
  }
  EXPECT_EQ(notices[i], "finished " + uuid + " " + finished);
  // The notices after the finished line, for the caller to check.
  return std::vector<std::string>(notices.begin() + static_cast<long>(i) + 1, notices.end());
}

void ManagerTest::OnLog(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onLog_ = std::move(hook);
}

bool ManagerTest::WaitForLog(const std::string& prefix, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Matches any line recorded so far, not only new ones; returns false once bound elapses.
  return changed_.wait_for(lock, bound, [&] {
    return std::any_of(logs_.begin(), logs_.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  });
}

bool ManagerTest::WaitForEvent(const std::string& prefix, std::size_t count,
                               std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    std::size_t seen = 0;
    // Counts all matching events since the last ClearEvents, so a caller wanting the next one
    // passes the current count plus one.
    for (const auto& line : events_) seen += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return seen >= count;
  });
}

void ManagerTest::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

std::string ManagerTest::IdOfPid(std::uint16_t pid) {
  std::vector<device::DeviceInfo> present;
  // Enumerates present interfaces; the first with a matching pid wins.
  EnumerateDevices(&present, true);
  for (const auto& info : present) {
    if (info.pid == pid) return info.id;
  }
  return {};
}

void ManagerTest::HoldTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
  // held_ is reset so WaitUntilTaskHeld waits for this hold, not an earlier one.
  held_ = false;
}

bool ManagerTest::WaitUntilTaskHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
}

void ManagerTest::ReleaseTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  // Wakes a sleeper blocked on hold_ as well as any waiter.
  changed_.notify_all();
}

}  // namespace corvkest::testing
