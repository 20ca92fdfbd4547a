#pragma once

// The device manager on the in-process bus with the real products and device models, its file
// requests bound to a real download manager fetching signed files from a loopback HTTP server,
// every callback recorded as one line of text in the order it fired.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/corv_device_manager.h"
#include "devices/products/product_test.h"
#include "middleware/download_manager.h"
#include "pkgtool/package.h"
#include "support/http_server.h"

namespace corvkest::testing {

// The provider of the process's bus whose own notifications can be muted, so that a test hands
// the manager the arrivals and removals of its choice, in its order, and all in one batch
// however slowly they come.
class ScriptedProvider : public PnpProvider {
 public:
  void Start() override { inner_.Start(); }
  void Stop() override { inner_.Stop(); }
  void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) override;
  void SetTimerCallback(std::function<void()> callback) override {
    inner_.SetTimerCallback(std::move(callback));
  }
  bool ArmTimer(int milliseconds) override;

  void Mute(bool on) { muted_ = on; }
  // The events handed on in between make one batch: the timer is armed when the script ends.
  void Script(const std::function<void()>& script);
  void Arrive(const device::DeviceInfo& info) { arrival_(info); }
  void Remove(const device::DeviceInfo& info) { removal_(info); }

 private:
  PlatformPnpProvider inner_;
  std::atomic<bool> muted_{false};
  DeviceCallback arrival_;
  DeviceCallback removal_;
  std::mutex timerMutex_;
  bool timerHeld_ = false;
  int pendingDelay_ = -1;  // the delay last asked for while held
};

class ManagerTest : public ProductTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The manager with every callback recording, the file requests bound to the download manager
  // and the finished notice re-enumerating the product, as the service core binds them.
  void MakeManager(std::unique_ptr<PnpProvider> provider = nullptr);
  void StartManager();

  // Publishes a product family on the update server: its version file and, with images, its
  // package.
  void Publish(const std::string& family,
               const std::vector<std::pair<std::string, std::string>>& versions,
               std::vector<pkgtool::ZipEntry> images = {});
  void PublishCameraFamily();  // video 2.1.7, BLE 3.0.12, EEPROM 1.8, package 2.1.7

  // The recorded callback lines, and a wait (a few seconds of real time at most) for a line
  // starting with prefix to have been recorded count times.
  std::vector<std::string> Events();
  std::vector<std::string> EventsStartingWith(const std::string& prefix);
  // The events other than the product lists written at the end of each batch.
  std::vector<std::string> Notices();
  // Checks that the notices start with one update's: the manager's and the product's started
  // lines, progress, then the finished line. The notices after it.
  std::vector<std::string> ExpectUpdateNotices(const std::string& uuid,
                                               const std::vector<std::string>& started,
                                               const std::string& finished);
  bool WaitForEvent(const std::string& prefix, std::size_t count = 1,
                    std::chrono::milliseconds bound = std::chrono::seconds(20));
  void ClearEvents();
  void Record(const std::string& line);
  // Every device-layer log line so far.
  std::vector<std::string> LogLines();
  // Called with each device-layer log line, on the thread that writes it, after it is recorded.
  void OnLog(std::function<void(const std::string&)> hook);
  // Waits (for bound at most) for a log line starting with prefix.
  bool WaitForLog(const std::string& prefix, std::chrono::milliseconds bound);

  // The id of the first present interface with that product id ("" when none).
  static std::string IdOfPid(std::uint16_t pid);

  // While held, every device-layer wait on the update task's thread blocks until Release.
  void HoldTask();
  bool WaitUntilTaskHeld();
  void ReleaseTask();

  LoopbackHttpServer server_;
  pkgtool::SigningKey key_;
  std::unique_ptr<middleware::DownloadManager> downloads_;
  std::unique_ptr<CorvDeviceManager> manager_;

  std::function<void(const device::CompFirmwareUpdateState&)> onProgress_;
  std::function<void()> onPayloadRequest_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> logs_;
  std::function<void(const std::string&)> onLog_;
  std::thread::id taskThread_;
  bool hold_ = false;
  bool held_ = false;
};

// "a,b,c" of the entry types of a record, by number.
std::string TypesOf(const device::SystemInfo& info);

}  // namespace corvkest::testing
