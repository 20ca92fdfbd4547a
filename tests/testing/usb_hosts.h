#pragma once

// Test helpers for the USB host interface: a loopback endpoint that answers every function, a
// recorder of notifications, and the ways of reaching a simulated bus (in-process, through a
// usbsim server and its client, or through the Linux host over a mock sysfs mirroring the bus)
// behind one fixture type for typed tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/host.h"
#include "platform/usb/usbsim_client.h"
#include "sim/endpoint.h"
#include "sim/sim_bus.h"
#include "sim/usbsim_server.h"
#ifdef CORVKEST_SUITES_OVER_LINUX_HOST
#include "testing/linux_host_over_bus.h"
#endif

namespace corvkest::testing {

namespace usb = platform::usb;

// Answers HID, bulk and extension-unit calls from simple state: input reports echo the last
// output report under the asked id, pushed reports feed the timed read, bulk reads return what
// was written, controls store what was set.
class LoopbackEndpoint : public sim::Endpoint {
 public:
  bool Offers(Function) const override { return true; }

  std::uint32_t HidProductString(std::string* utf8) override {
    *utf8 = "Loopback";
    return 0;
  }
  std::uint32_t HidCaps(std::vector<usb::ReportCap>* caps) override {
    *caps = {{usb::ReportKind::Output, 0x1B}, {usb::ReportKind::Input, 0x19}};
    return 0;
  }
  std::uint32_t HidSetOutputReport(const usb::Bytes& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lastOutput_ = report;
    return 0;
  }
  std::uint32_t HidGetInputReport(usb::Bytes* report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 1; i < report->size() && i < lastOutput_.size(); ++i) {
      (*report)[i] = lastOutput_[i];
    }
    return 0;
  }
  std::uint32_t HidReadInputReport(usb::Bytes* report, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !pushed_.empty(); })) {
      return usb::kErrorSemTimeout;
    }
    *report = pushed_.front();
    pushed_.pop_front();
    return 0;
  }
  void Push(usb::Bytes report) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushed_.push_back(std::move(report));
    cv_.notify_all();
  }

  std::uint32_t BulkDeviceDescriptor(usb::Bytes* descriptor) override {
    *descriptor = usb::Bytes(18, 0);
    (*descriptor)[0] = 18;
    (*descriptor)[1] = 1;
    return 0;
  }
  std::uint32_t BulkPipes(std::vector<usb::PipeInfo>* pipes) override {
    *pipes = {{usb::PipeType::Bulk, 0x81, 512}, {usb::PipeType::Bulk, 0x01, 512}};
    return 0;
  }
  std::uint32_t BulkWrite(std::uint8_t, const usb::Bytes& data,
                          std::uint32_t* transferred) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bulk_.insert(bulk_.end(), data.begin(), data.end());
    *transferred = static_cast<std::uint32_t>(data.size());
    return 0;
  }
  std::uint32_t BulkRead(std::uint8_t, usb::Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bulk_.empty()) return usb::kErrorSemTimeout;
    const std::size_t n = std::min(data->size(), bulk_.size());
    std::copy(bulk_.begin(), bulk_.begin() + static_cast<long>(n), data->begin());
    bulk_.erase(bulk_.begin(), bulk_.begin() + static_cast<long>(n));
    *transferred = static_cast<std::uint32_t>(n);
    return 0;
  }

  std::uint32_t KsNodeCount(std::uint32_t* count) override {
    *count = 3;
    return 0;
  }
  std::uint32_t KsNodeSets(std::uint32_t node, std::vector<usb::Guid>* sets) override {
    sets->clear();
    if (node == 2) sets->push_back(usb::kCaptureClass);
    return 0;
  }
  std::uint32_t KsControlSize(const usb::Guid&, std::uint32_t selector, std::uint32_t,
                              std::uint32_t* size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *size = static_cast<std::uint32_t>(controls_[selector].size());
    return *size == 0 ? 0 : usb::kErrorMoreData;
  }
  std::uint32_t KsGetControl(const usb::Guid&, std::uint32_t selector, std::uint32_t,
                             usb::Bytes* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *data = controls_[selector];
    return 0;
  }
  std::uint32_t KsSetControl(const usb::Guid&, std::uint32_t selector, std::uint32_t,
                             const usb::Bytes& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_[selector] = data;
    return 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  usb::Bytes lastOutput_;
  std::deque<usb::Bytes> pushed_;
  usb::Bytes bulk_;
  std::map<std::uint32_t, usb::Bytes> controls_;
};

// Answers every input report with three bytes, whatever length was asked.
class ThreeByteReports : public LoopbackEndpoint {
 public:
  std::uint32_t HidGetInputReport(usb::Bytes* report) override {
    report->assign({(*report)[0], 1, 2});
    return 0;
  }
};

// Collects notifications; WaitFor blocks (at most a few seconds) until n have come.
class NotificationRecorder {
 public:
  usb::NotificationSink Sink() {
    return [this](const usb::Notification& n) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(n);
      cv_.notify_all();
    };
  }
  std::vector<usb::Notification> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= n; });
    return received_;
  }
  std::vector<usb::Notification> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(received_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<usb::Notification> received_;
};

// A fresh temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/corvkest-test-XXXXXX";
    path_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TempFolder() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The simulated bus reached directly.
struct InProcessHost {
  // The simulated bus itself: its own faults (a failed list, an unreadable detail, a node's
  // status, an interface notified but not listed, a failed open) reach the device layer.
  static constexpr bool kSimulatedHost = true;
  InProcessHost() : bus(std::make_shared<sim::SimBus>()), host(bus) {}
  std::shared_ptr<sim::SimBus> bus;
  std::shared_ptr<usb::Host> host;
};

// The simulated bus reached through a usbsim server and its client, as the middleware does.
struct RemoteHost {
  static constexpr bool kSimulatedHost = true;
  RemoteHost()
      : bus(std::make_shared<sim::SimBus>()),
        server(std::make_unique<sim::UsbSimServer>(*bus,
                                                   folder.path() + "/run/corvkest/usbsim.sock")) {
    started = server->Start();
    host = std::make_shared<usb::UsbSimClient>(server->SocketPath());
  }
  ~RemoteHost() {
    host.reset();  // the client before the server it talks to
    server.reset();
  }
  TempFolder folder;
  std::shared_ptr<sim::SimBus> bus;
  std::unique_ptr<sim::UsbSimServer> server;
  bool started = false;
  std::shared_ptr<usb::Host> host;
};

// The hosts the typed device suites run over. The suites are built a second time, with
// CORVKEST_SUITES_OVER_LINUX_HOST, to run over the Linux host under umockdev's preload.
#ifdef CORVKEST_SUITES_OVER_LINUX_HOST
using SuiteHosts = ::testing::Types<LinuxHostOverBus>;
#else
using SuiteHosts = ::testing::Types<InProcessHost, RemoteHost>;
#endif

}  // namespace corvkest::testing
