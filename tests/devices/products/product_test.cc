/*
 * Gives the product tests a fixture that installs the simulated bus as the USB host, sleeps every
 * device-layer wait at the scaled pace, lists only the waits made on the test's own thread, and
 * collects the log lines. TearDown undoes these hooks. ChildrenOf enumerates the devices and
 * returns the grouped children of the first one with the product id asked, and ChildWithPid
 * filters those children. Waits and logs share one mutex, because the sleeper runs on every thread
 * that waits, including the products' and models' threads.
 */
#include "devices/products/product_test.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "devices/device_tree.h"
#include "devices/utilities.h"
#include "pkgtool/package.h"
#include "platform/usb/host.h"

namespace corvkest::testing {

namespace {

// The device layer and the models share one pace: a simulated second lasts 5 ms here. Set
// before the first wait reads it.
const bool kTimeScaleSet = [] { return ::setenv("CORVKEST_TIME_SCALE", "200", 0) == 0; }();

}  // namespace

void ProductTest::SetUp() {
  // setenv with overwrite 0 keeps a scale that is already in the environment, so this fails only
  // when setenv itself fails.
  ASSERT_TRUE(kTimeScaleSet);
  ASSERT_FALSE(folder_.path().empty());
  platform::usb::SetHost(bus_);
  // The sleeper below compares against this id, so it must be stored before the sleeper is
  // installed.
  testThread_ = std::this_thread::get_id();
  SetSleeperForTesting([this](std::chrono::milliseconds ms) {
    if (std::this_thread::get_id() == testThread_) {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(ms.count());
    }
    // Every thread sleeps here, listed or not, so the products and models keep the same simulated
    // clock.
    std::this_thread::sleep_for(ScaledDelay(ms));
  });
  SetLogSink([this](const std::string& text, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back(text);
  });
}

void ProductTest::TearDown() {
  // The sleeper and the host are cleared here, so waits from a later test never reach this
  // fixture's lambdas.
  ReleaseLogSink();
  SetSleeperForTesting(nullptr);
  platform::usb::SetHost(nullptr);
}

std::vector<device::DeviceInfo> ProductTest::ChildrenOf(std::uint16_t keyPid, std::string* keyId) {
  std::vector<device::DeviceInfo> all;
  EnumerateDevices(&all, true);
  for (const auto& info : all) {
    if (info.pid != keyPid) continue;
    std::vector<device::DeviceInfo> children;
    GetChildren(info, &children);
    // Only the first device with a matching pid counts, and keyId is written only when one is
    // found.
    if (keyId != nullptr) *keyId = info.id;
    return children;
  }
  // The failure is non-fatal, and the empty list lets ChildWithPid go on and record its own
  // failure.
  ADD_FAILURE() << "no device with product id " << keyPid;
  return {};
}

device::DeviceInfo ProductTest::ChildWithPid(std::uint16_t keyPid, std::uint16_t pid) {
  for (const auto& info : ChildrenOf(keyPid)) {
    if (info.pid == pid) return info;
  }
  ADD_FAILURE() << "no child with product id " << pid;
  return {};
}

std::vector<long> ProductTest::Waits() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep
  // appending.
  return waits_;
}

void ProductTest::ClearWaits() {
  std::lock_guard<std::mutex> lock(mutex_);
  waits_.clear();
}

std::vector<std::string> ProductTest::Logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::string ProductTest::WriteVersionFile(
    const std::vector<std::pair<std::string, std::string>>& versions) {
  const std::string path = folder_.Sub("versions.txt");
  EXPECT_TRUE(pkgtool::WriteFile(path, pkgtool::FormatVersionFile(versions)));
  return path;
}

void ProductTest::WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(PackageFolder());
  EXPECT_TRUE(pkgtool::WriteFile(PackageFolder() + "/" + name, bytes));
}

bool WaitUntil(const std::function<bool()>& cond) {
  // 5000 polls of 1 ms give about five seconds, and the last check after the loop catches a
  // condition that turned true during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace corvkest::testing
