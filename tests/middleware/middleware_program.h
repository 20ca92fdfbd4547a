#pragma once

// The built CorvKestMiddleware run as a program under a fresh machine root, with the simulated
// USB host daemon and the proxy's end of the link played by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "middleware/proxy_peer.h"
#include "middleware/registry.h"
#include "platform/settings_store.h"
#include "proxy/child_process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace corvkest::middleware {

using namespace std::chrono_literals;
using corvkest::testing::OpenDescriptors;
using corvkest::testing::ReadFile;
using corvkest::testing::ScopedMachineRoot;
using proxy::testing::ChildProcess;
using testing::CorvKestMessage;
using testing::ProxyPeer;

inline constexpr char kProgram[] = CORVKEST_MIDDLEWARE_PROGRAM;
inline constexpr char kUsbSim[] = CORVKEST_USBSIM_PROGRAM;

inline CorvKestMessage AllProductsRequest(const std::string& guid) {
  return testing::MakeRequest(guid, "ctx", [](corv::proto::Request* r) {
    r->mutable_product_request()->mutable_get_all_products_request();
  });
}

// The built CorvKestMiddleware under a fresh machine root, at debug level.
class MiddlewareProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The programs' simulated devices and device layer at four times their real pace.
    ASSERT_EQ(::setenv("CORVKEST_TIME_SCALE", "4", 1), 0);
    platform::SettingsKey key;
    ASSERT_TRUE(key.CreateOrOpen(std::string(kServiceKeyPath)) && key.WriteDword("log_level", 1));
  }

  std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& arguments) {
    return std::make_unique<ChildProcess>(kProgram, arguments, Root(), Out(), Root() + "/stderr");
  }
  // Runs an action to its end; its exit code.
  int Run(const std::vector<std::string>& arguments) {
    return Launch(arguments)->Wait(60s);
  }
  std::string Root() const { return root_.path().string(); }
  std::string Out() const { return Root() + "/stdout"; }
  std::string Log() const {
    return ReadFile(Root() + "/var/lib/corvkest/tmp/CorvKest/CorvKest-Core-Service.log");
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Waits until the log holds the text.
  bool AwaitLog(const std::string& text, std::chrono::milliseconds bound = 20s) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!LogHas(text)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The service answers requests (its subscriber has joined the peer).
  static void ExpectAnswering(ProxyPeer& peer) {
    ASSERT_TRUE(peer.Connect(testing::GetConfigurationRequest(), 20s).has_value());
  }

  // The simulated USB host daemon of the machine root, serving the given products.
  std::unique_ptr<ChildProcess> ServeUsb(const std::vector<std::string>& products) {
    std::vector<std::string> arguments{"serve"};
    for (const auto& product : products) {
      arguments.push_back("--plug");
      arguments.push_back(product);
    }
    auto daemon = std::make_unique<ChildProcess>(kUsbSim, arguments, Root(), Root() + "/usbsim.out",
                                                 Root() + "/usbsim.err");
    const std::string socket = Root() + "/run/corvkest/usbsim.sock";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(socket));
    return daemon;
  }
  // The products of a get-all-products answer once it lists exactly the products of these
  // serials: a product's uuid names its serial. The device manager adds the products it finds
  // one after another, so an answer may list some of them a moment before the others.
  static std::vector<corv::proto::Product> AwaitProducts(ProxyPeer& peer,
                                                         const std::vector<std::string>& serials) {
    const auto lists = [&serials](const std::vector<corv::proto::Product>& products) {
      if (products.size() != serials.size()) return false;
      for (const std::string& serial : serials) {
        std::string tag = "#" + serial + "#";
        std::transform(tag.begin(), tag.end(), tag.begin(), ::tolower);
        const bool listed = std::any_of(products.begin(), products.end(), [&](const auto& p) {
          return p.uuid().find(tag) != std::string::npos;
        });
        if (!listed) return false;
      }
      return true;
    };
    std::vector<corv::proto::Product> last;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
      const std::string guid = "all-" + std::to_string(n);
      peer.Send(AllProductsRequest(guid));
      if (const auto answer = peer.ResponseTo(guid, 2s)) {
        const auto& list = answer->response().product_response().get_all_products_response();
        last.assign(list.products().begin(), list.products().end());
        if (lists(last)) return last;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::string listed;
    for (const auto& product : last)
      listed += "\n  " + product.uuid();
    ADD_FAILURE() << "the products of " << ::testing::PrintToString(serials)
                  << " were not listed within 30 s; the last answer listed:" << listed;
    return last;
  }

  void TearDown() override { ::unsetenv("CORVKEST_TIME_SCALE"); }

  ScopedMachineRoot root_;
};

}  // namespace corvkest::middleware
