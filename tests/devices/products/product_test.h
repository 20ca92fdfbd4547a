#pragma once

// The product tests run the products on an in-process simulated bus against the device models,
// with every device-layer wait recorded and slept at the models' pace, and package folders and
// version files written by the package tool's library into a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/records.h"
#include "sim/sim_bus.h"
#include "support/temp_dir.h"

namespace corvkest::testing {

class ProductTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The children of the maker's present device with that product id, as grouping finds them,
  // and that device's id.
  std::vector<device::DeviceInfo> ChildrenOf(std::uint16_t keyPid, std::string* keyId = nullptr);
  // The first of the children with that product id.
  device::DeviceInfo ChildWithPid(std::uint16_t keyPid, std::uint16_t pid);

  // Every device-layer wait of the test's own thread so far, in milliseconds as asked (before
  // scaling); waits of the products' and models' threads are slept but not listed.
  std::vector<long> Waits();
  void ClearWaits();
  std::vector<std::string> Logs();

  // The version file ("key: value" lines) in the temporary folder; its path.
  std::string WriteVersionFile(const std::vector<std::pair<std::string, std::string>>& versions);
  // One image file of the package folder.
  void WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes);
  std::string PackageFolder() const { return folder_.Sub("package"); }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  TempDir folder_;

 private:
  std::mutex mutex_;
  std::thread::id testThread_;
  std::vector<long> waits_;
  std::vector<std::string> logs_;
};

// Polls cond every millisecond for up to five seconds of real time.
bool WaitUntil(const std::function<bool()>& cond);

}  // namespace corvkest::testing
