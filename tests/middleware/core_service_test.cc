/*
 * Drives a CoreService end to end through its messaging ports. The fixture installs an in-process
 * USB host, captures the log and holds a ProxyPeer that sends requests and waits for envelopes,
 * matching answers by header GUID. Reflection helpers follow the set member of each oneof down to
 * the innermost response or event and read its error codes, so one loop covers every request kind.
 * A derived fixture adds a simulated camera and a loopback signed update server, and can freeze
 * every device-layer wait through a sleeper hook until released. SetUp installs the host before
 * any core starts, and TearDown removes the host only after the core is stopped and gone.
 */
#include "middleware/core_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "devices/utilities.h"
#include "middleware/proxy_peer.h"
#include "middleware/tavora_service.h"
#include "platform/service_base.h"
#include "middleware/test_support.h"
#include "platform/usb/host.h"
#include "middleware/update_server.h"
#include "sim/camera_model.h"
#include "sim/room_system_model.h"
#include "testing/usb_hosts.h"

namespace corvkest::middleware {
namespace {

// The device layer and the device models share one pace: a simulated second lasts 5 ms here.
// Set before the first wait reads it.
const bool kTimeScaleSet = [] { return ::setenv("CORVKEST_TIME_SCALE", "200", 0) == 0; }();

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using corv::proto::Request;
using testing::CorvKestMessage;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ProxyPeer;
using testing::ScopedMachineRoot;

// The innermost member of an envelope part: the set member of each oneof, followed down.
const google::protobuf::Message& Innermost(const google::protobuf::Message& message) {
  // Only the first oneof of each message is followed. The walk stops at a message without oneofs,
  // one with no member set, or one whose set member is not a message.
  const google::protobuf::Message* current = &message;
  for (;;) {
    const auto* descriptor = current->GetDescriptor();
    if (descriptor->oneof_decl_count() == 0) return *current;
    const auto* field =
        current->GetReflection()->GetOneofFieldDescriptor(*current, descriptor->oneof_decl(0));
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      return *current;
    }
    current = &current->GetReflection()->GetMessage(*current, field);
  }
}

// The codes of a response member's Error entries.
std::vector<std::uint32_t> ErrorCodes(const google::protobuf::Message& member) {
  std::vector<std::uint32_t> codes;
  // The field is found by name, so any member type with an errors field works. Members without one
  // give an empty list, and each entry is read as corv::proto::Error.
  const auto* field = member.GetDescriptor()->FindFieldByName("errors");
  if (field == nullptr) return codes;
  const auto* reflection = member.GetReflection();
  for (int i = 0; i < reflection->FieldSize(member, field); ++i) {
    codes.push_back(static_cast<const corv::proto::Error&>(
                        reflection->GetRepeatedMessage(member, field, i))
                        .error_code());
  }
  return codes;
}

bool IsPong(const CorvKestMessage& m) { return m.has_pong(); }

// The name of an event's innermost member ("" for anything but an event).
std::string EventName(const CorvKestMessage& m) {
  // This is the leaf event's name, such as ProductAvailableEvent, not the name of its product or
  // firmware wrapper.
  return m.has_event() ? Innermost(m.event()).GetDescriptor()->name() : "";
}

std::function<bool(const CorvKestMessage&)> IsEvent(const std::string& name) {
  return [name](const CorvKestMessage& m) { return EventName(m) == name; };
}

using Option = corv::proto::CorvKestConfiguration;

void FillSettings(Request* r, const std::string& analytics, const std::string& eula,
                  const std::string& name) {
  // operator[] replaces any value already under a key, and an empty string is still stored as an
  // entry.
  auto& values = *r->mutable_configuration_request()
                      ->mutable_set_corv_kest_configuration_request()
                      ->mutable_configuration()
                      ->mutable_configuration();
  values[Option::COLLECTING_ANALYTICS] = analytics;
  values[Option::EULA_ACCEPTED] = eula;
  values[Option::ROOM_NAME] = name;
}

// The core on the service's ports with an in-process bus, and the proxy's end of the link.
class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails if setenv failed. Because setenv is called without overwrite, a scale already in the
    // environment stays in force.
    ASSERT_TRUE(kTimeScaleSet);
    platform::usb::SetHost(usb_.host);
  }
  void TearDown() override {
    // A core the test left running is stopped before it is destroyed, and the host is cleared only
    // after the core is gone.
    if (core_) core_->Stop();
    core_.reset();
    platform::usb::SetHost(nullptr);
  }

  void StartCore() {
    core_ = std::make_unique<CoreService>();
    // Kill orders the core obeys call back here, so a test can count them.
    core_->SetTerminateCallback([this] { ++terminations_; });
    core_->Start();
  }
  // Starts the core and waits until it answers.
  void StartAnswering() {
    StartCore();
    // Every test that starts here knows the core already serves requests.
    ASSERT_TRUE(peer_.Connect(testing::GetConfigurationRequest(), 10s).has_value());
  }
  // Sends the request and returns its answer (an empty envelope when none came).
  CorvKestMessage Ask(const CorvKestMessage& request) {
    peer_.Send(request);
    // An empty envelope on timeout makes has_response() false, so callers fail on an assertion.
    return peer_.ResponseTo(request.header().guid(), 10s).value_or(CorvKestMessage{});
  }

  // The GUIDs of the responses that came before the one to `guid` (a late answer to an earlier
  // connection attempt aside); "missing" when that one did not come.
  std::vector<std::string> ResponsesUntil(const std::string& guid) {
    std::vector<CorvKestMessage> before;
    // Every message received before the matching answer is collected into before, in arrival
    // order.
    const auto answer = peer_.WaitFor(
        [&](const CorvKestMessage& m) { return m.has_response() && m.header().guid() == guid; },
        10s, &before);
    std::vector<std::string> others;
    // A missing answer shows up as the entry "missing", so an expected empty list fails.
    if (!answer) others.push_back("missing");
    for (const auto& m : before) {
      // rfind at position 0 is a prefix test, so responses whose GUID starts with "connect-" are
      // left out.
      if (m.has_response() && m.header().guid().rfind("connect-", 0) != 0) {
        others.push_back(m.header().guid());
      }
    }
    return others;
  }

  // Members are destroyed in reverse order, so a core still present goes before the peer, the
  // host, the log capture and the machine root.
  ScopedMachineRoot root_;
  LogCapture log_;
  corvkest::testing::InProcessHost usb_;
  ProxyPeer peer_;
  std::unique_ptr<CoreService> core_;
  // Atomic because the core's callback increments it while the test reads it.
  std::atomic<int> terminations_{0};
};

TEST_F(CoreServiceTest, HeartbeatAndTheClientConnectionEvent) {
  StartCore();
  // The first Pong leaves as the publisher binds, often before this end has joined; the next
  // follows 10 s later. Whatever arrives before the connection event is a Pong.
  std::vector<CorvKestMessage> before;
  const auto event = peer_.WaitFor(
      [](const CorvKestMessage& m) { return m.event().has_connection_event(); }, 5s, &before);
  ASSERT_TRUE(event.has_value());
  const auto& connection = event->event().connection_event().client_connection_event();
  EXPECT_EQ(connection.products_size(), 0);
  EXPECT_GT(event->header().timestamp(), 0);
  // An unsolicited event answers no request, so its GUID is empty.
  EXPECT_EQ(event->header().guid(), "");
  for (const auto& m : before)
    EXPECT_TRUE(m.has_pong());
  // The 12 s bound covers the 10 s gap to the next pong.
  const auto pong = peer_.WaitFor(IsPong, 12s);
  ASSERT_TRUE(pong.has_value());
  EXPECT_GT(pong->header().timestamp(), 0);
  EXPECT_THAT(log_.Text(), HasSubstr("info - Service started. Version 0.0.75.0"));
}

TEST_F(CoreServiceTest, AnswersEveryRequestKindWithItsGuidContextAndCodes) {
  StartAnswering();
  struct Case {
    const char* member;
    std::function<void(Request*)> fill;
    std::vector<std::uint32_t> codes;
  };
  // No product has this UUID, so each by-id request must come back with the single error code
  // 10006.
  const std::string nobody = "no-such-product";
  const std::vector<Case> cases = {
      {"GetAllProductsResponse",
       [](Request* r) { r->mutable_product_request()->mutable_get_all_products_request(); },
       {}},
      {"GetProductByIdResponse",
       [&](Request* r) {
         r->mutable_product_request()->mutable_get_product_by_id_request()->set_product_uuid(
             nobody);
       },
       {10006}},
      {"GetCorvKestConfigurationResponse",
       [](Request* r) {
         r->mutable_configuration_request()->mutable_get_corv_kest_configuration_request();
       },
       {}},
      {"SetCorvKestConfigurationResponse",
       [](Request* r) { FillSettings(r, "false", "", "Room"); },
       {}},
      {"GetHostInformationResponse",
       [](Request* r) { r->mutable_configuration_request()->mutable_get_host_information_request(); },
       {}},
      {"GetFirmwareUpdateProgressResponse",
       [](Request* r) {
         r->mutable_firmware_request()->mutable_get_firmware_update_progress_request();
       },
       {}},
      {"GetLatestFirmwareByProductIdResponse",
       [&](Request* r) {
         r->mutable_firmware_request()
             ->mutable_get_latest_firmware_by_product_id_request()
             ->set_product_uuid(nobody);
       },
       {10006}},
      {"UpdateAllFirmwareResponse",
       [](Request* r) { r->mutable_firmware_request()->mutable_update_all_firmware_request(); },
       {}},
      {"UpdateFirmwareByProductIdResponse",
       [&](Request* r) {
         r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(
             nobody);
       },
       {10006}},
      {"GetProductConfigurationResponse",
       [&](Request* r) {
         r->mutable_product_request()
             ->mutable_get_product_configuration_request()
             ->set_product_uuid(nobody);
       },
       {10006}},
      {"SetProductConfigurationResponse",
       [&](Request* r) {
         r->mutable_product_request()
             ->mutable_set_product_configuration_request()
             ->set_product_uuid(nobody);
       },
       {10006}},
      {"ClearProductConfigurationResponse",
       [&](Request* r) {
         r->mutable_product_request()
             ->mutable_clear_product_configuration_request()
             ->set_product_uuid(nobody);
       },
       {10006}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // GUIDs "{guid-1}", "{guid-2}" and so on let Ask pick out each answer. The context differs per
    // request too, so an echo from the wrong request is caught.
    const std::string guid = "{guid-" + std::to_string(++n) + "}";
    const CorvKestMessage answer = Ask(MakeRequest(guid, "context " + guid, c.fill));
    ASSERT_TRUE(answer.has_response());
    EXPECT_EQ(answer.header().user_context(), "context " + guid);
    EXPECT_GT(answer.header().timestamp(), 0);
    // The innermost member's type name identifies which response came back.
    const auto& member = Innermost(answer.response());
    EXPECT_EQ(member.GetDescriptor()->name(), c.member);
    // Both the codes and their order are checked, and an empty list demands no errors at all.
    EXPECT_THAT(ErrorCodes(member), ElementsAreArray(c.codes));
  }
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed ClearProductConfigRequest"));
}

TEST_F(CoreServiceTest, UnreadableMessagesGetNoAnswerAndTheNextRequestDoes) {
  StartAnswering();
  // A filler that sets nothing leaves the payload oneof unset.
  CorvKestMessage memberless = MakeRequest("memberless", "ctx", [](Request*) {});
  CorvKestMessage notARequest;
  notARequest.mutable_header()->set_guid("pong");
  notARequest.mutable_pong();
  peer_.SendBytes("\xff\xff garbage");
  peer_.Send(memberless);
  peer_.Send(notARequest);
  const CorvKestMessage next = testing::GetConfigurationRequest("next");
  peer_.Send(next);
  // No response may arrive before the answer to "next", and that answer must come. The three
  // inputs ahead get nothing, and the core keeps serving.
  EXPECT_THAT(ResponsesUntil("next"), ::testing::IsEmpty());
}

TEST_F(CoreServiceTest, SettingsRoundTrip) {
  StartAnswering();
  const CorvKestMessage set = MakeRequest("set", "ctx", [](Request* r) {
    // The multi-byte UTF-8 room name must come back byte for byte.
    FillSettings(r, "true", "accepted", "Salle \xc3\xa9t\xc3\xa9");
  });
  const CorvKestMessage setAnswer = Ask(set);
  ASSERT_TRUE(setAnswer.has_response());
  EXPECT_THAT(ErrorCodes(Innermost(setAnswer.response())), ::testing::IsEmpty());

  const CorvKestMessage got = Ask(testing::GetConfigurationRequest("get"));
  const auto& values = got.response()
                           .configuration_response()
                           .get_corv_kest_configuration_response()
                           .configuration()
                           .configuration();
  EXPECT_EQ(values.at(Option::COLLECTING_ANALYTICS), "true");
  EXPECT_EQ(values.at(Option::EULA_ACCEPTED), "accepted");
  EXPECT_EQ(values.at(Option::ROOM_NAME), "Salle \xc3\xa9t\xc3\xa9");
}

TEST_F(CoreServiceTest, KillIsObeyedWithoutAnAnswerWhileNoUpdateRuns) {
  StartAnswering();
  peer_.Send(testing::KillOrder());
  peer_.Send(testing::GetConfigurationRequest("after"));
  // The kill gets no response; the request after it does.
  EXPECT_THAT(ResponsesUntil("after"), ::testing::IsEmpty());
  // The callback ran exactly once, and the request after the kill was still answered.
  EXPECT_EQ(terminations_, 1);
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed ProcessTerminateRequest"));
}

// A service shut down without a stop destroys a running core: it stops first, while requests
// still arrive.
TEST_F(CoreServiceTest, RunningCoreIsStoppedBeforeItIsDestroyed) {
  StartAnswering();
  std::atomic<bool> sending{true};
  // Requests go out every 2 ms from their own thread, so some arrive while the core is being
  // destroyed.
  std::thread sender([&] {
    for (int n = 0; sending; ++n) {
      peer_.Send(testing::GetConfigurationRequest("late-" + std::to_string(n)));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  // This destroys a running core without calling Stop, yet the log must still record the stop.
  core_.reset();
  // Sending stops only after destruction, so requests keep arriving throughout.
  sending = false;
  sender.join();
  EXPECT_THAT(log_.Text(), HasSubstr("info - Service stopped."));
}

TEST_F(CoreServiceTest, RequestsWhileStartingAreAnswered) {
  // The core starts on another thread while the peer already tries to connect, so the first
  // attempt may come before the core listens.
  std::thread starter([this] { StartCore(); });
  const auto answer = peer_.Connect(
      MakeRequest("", "ctx",
                  [](Request* r) {
                    r->mutable_product_request()->mutable_get_all_products_request();
                  }),
      10s);
  // The thread is joined before asserting, so a failed assertion never leaves it running.
  starter.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->response().product_response().has_get_all_products_response());
}


// "TYPE version" of every component of a product, in order.
std::vector<std::string> Versions(const corv::proto::Product& product) {
  std::vector<std::string> out;
  // One entry per DeviceInfo, with devices and their entries in order, e.g. "VIDEO 1.0.0" built
  // from the enum's name and the version string.
  for (const auto& device : product.devices()) {
    for (const auto& info : device.information()) {
      out.push_back(corv::proto::DeviceInfo::Type_Name(info.type()) + " " +
                    info.firmware_version());
    }
  }
  return out;
}

// A standalone camera on the bus and the camera family's signed files on a loopback update
// server that the core's own download manager is configured for.
class CoreServiceDeviceTest : public CoreServiceTest {
 protected:
  void SetUp() override {
    // The base installs the host first. Then the update server starts and the camera model is
    // created on that bus with its three part versions set, still unplugged.
    CoreServiceTest::SetUp();
    ASSERT_TRUE(server_.Start());
    camera_ = std::make_unique<sim::CameraModel>(*usb_.bus, "CAM1", 1);
    using Part = sim::CameraPart::Part;
    ASSERT_TRUE(camera_->camera().SetVersion(Part::Video, "1.0.0") &&
                camera_->camera().SetVersion(Part::Ble, "3.4") &&
                camera_->camera().SetVersion(Part::Eeprom, "1.7"));
  }
  void TearDown() override {
    // Released first, so no device-layer wait is left blocked when the core stops. The camera goes
    // after the core, and the sleeper hook is removed last.
    Release();
    CoreServiceTest::TearDown();
    camera_.reset();
    SetSleeperForTesting(nullptr);
  }

  // The product announced by the next product-available event.
  std::string AwaitProduct(std::chrono::milliseconds bound = 20s) {
    const auto event = peer_.WaitFor(IsEvent("ProductAvailableEvent"), bound);
    // An empty UUID means nothing was announced within the bound.
    return event ? event->event().product_event().product_available_event().product().uuid() : "";
  }

  std::vector<corv::proto::Product> AllProducts(const std::string& guid) {
    const CorvKestMessage answer = Ask(MakeRequest(guid, "ctx", [](Request* r) {
      r->mutable_product_request()->mutable_get_all_products_request();
    }));
    const auto& products = answer.response().product_response().get_all_products_response();
    return {products.products().begin(), products.products().end()};
  }

  // Asks for the list until `done` accepts it or the bound passes; the last list.
  std::vector<corv::proto::Product> AllProductsUntil(
      const std::string& guid,
      const std::function<bool(const std::vector<corv::proto::Product>&)>& done,
      std::chrono::milliseconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (int n = 0;; ++n) {
      // Each attempt gets its own GUID, e.g. "after-update-0" then "after-update-1", so every
      // answer matches its own request.
      auto products = AllProducts(guid + "-" + std::to_string(n));
      // The last list is returned even when time runs out, so the caller's assertions show what
      // was seen.
      if (done(products) || std::chrono::steady_clock::now() >= end) return products;
      std::this_thread::sleep_for(20ms);
    }
  }

  // While held, every device-layer wait blocks until Release.
  void Hold() {
    // Every device-layer wait goes through this sleeper. It blocks while hold_ is set, then sleeps
    // the requested time scaled like the rest of the test.
    SetSleeperForTesting([this](std::chrono::milliseconds ms) {
      std::unique_lock<std::mutex> lock(holdMutex_);
      // The predicate makes a Release that came before the wait, or a spurious wake-up, harmless.
      holdChanged_.wait(lock, [this] { return !hold_; });
      // The lock is released before sleeping, so Release and other waits are not held up.
      lock.unlock();
      std::this_thread::sleep_for(ScaledDelay(ms));
    });
    std::lock_guard<std::mutex> lock(holdMutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    hold_ = false;
    holdChanged_.notify_all();
  }

  testing::SignedUpdateServer server_;
  std::unique_ptr<sim::CameraModel> camera_;
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool hold_ = false;
};

TEST_F(CoreServiceDeviceTest, PlugAndUnplugAreAnnouncedAndListed) {
  StartAnswering();
  EXPECT_TRUE(AllProducts("none").empty());
  ASSERT_TRUE(camera_->Plug());
  const std::string uuid = AwaitProduct();
  ASSERT_FALSE(uuid.empty());
  const auto products = AllProducts("one");
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].uuid(), uuid);
  // Components are listed in the order the product reports them: video, EEPROM, then BLE.
  EXPECT_THAT(Versions(products[0]), ElementsAreArray({"VIDEO 1.0.0", "EEPROM 1.7", "VIDEO_BLE 3.4"}));

  ASSERT_TRUE(camera_->Unplug());
  const auto removed = peer_.WaitFor(IsEvent("ProductUnavailableEvent"), 20s);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->event().product_event().product_unavailable_event().product_uuid(), uuid);
  EXPECT_TRUE(AllProducts("gone").empty());
  // The two log lines differ in spacing before the newline, and each is matched exactly as
  // written.
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed OnCompositeDeviceAdded event \n"));
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed OnCompositeDeviceRemoved event\n"));
}

TEST_F(CoreServiceDeviceTest, UpdateOverTheWireReportsItsCourseAndRefusesAKillMeanwhile) {
  // The camera is plugged before the core starts, so the product is found during start-up.
  ASSERT_TRUE(camera_->Plug());
  StartCore();
  const std::string uuid = AwaitProduct();
  ASSERT_FALSE(uuid.empty());
  ASSERT_TRUE(server_.PublishCameraFamily());

  const CorvKestMessage order = MakeRequest("update", "ctx", [&](Request* r) {
    r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(uuid);
  });
  peer_.Send(order);
  std::vector<CorvKestMessage> seen;
  // Messages before the first progress event are kept to check what preceded it.
  const auto progress = peer_.WaitFor(IsEvent("FirmwareUpdateProgressEvent"), 20s, &seen);
  ASSERT_TRUE(progress.has_value());
  // Holding right after the first progress event keeps the update running for the checks below.
  Hold();  // the update cannot end until released

  // The order's answer and the started event came first.
  bool answered = false, started = false;
  for (const auto& m : seen) {
    if (m.has_response() && m.header().guid() == "update") {
      answered = true;
      const auto& response = m.response().firmware_response().update_firmware_by_id_response();
      EXPECT_EQ(response.update().product_uuid(), uuid);
      // The version of the published camera package, which the started event must name too.
      EXPECT_EQ(response.update().firmware_package_version(), "2.1.7");
      EXPECT_EQ(response.errors_size(), 0);
    }
    if (EventName(m) == "FirmwareUpdateStartedEvent") {
      started = true;
      EXPECT_EQ(m.event().firmware_event().firmware_update_started_event()
                    .new_firmware_package_version(),
                "2.1.7");
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(started);
  EXPECT_EQ(progress->event().firmware_event().firmware_update_progress_event().progress()
                .product_uuid(),
            uuid);

  // While it runs, the progress answer lists it and a kill order is refused without an answer.
  const CorvKestMessage progressAnswer = Ask(MakeRequest("progress", "ctx", [](Request* r) {
    r->mutable_firmware_request()->mutable_get_firmware_update_progress_request();
  }));
  const auto& updates =
      progressAnswer.response().firmware_response().get_firmware_update_progress_response();
  ASSERT_EQ(updates.updates_size(), 1);
  EXPECT_EQ(updates.updates(0).product_uuid(), uuid);
  peer_.Send(testing::KillOrder());
  // The answer to a later request shows the core still serves, and the termination count must not
  // have moved.
  ASSERT_TRUE(Ask(testing::GetConfigurationRequest("after-kill")).has_response());
  EXPECT_EQ(terminations_, 0);
  EXPECT_THAT(log_.Text(), HasSubstr("error - Failed to terminate process. Error 90001 : "));

  Release();
  std::vector<CorvKestMessage> beforeCompleted;
  const auto completed =
      peer_.WaitFor(IsEvent("FirmwareUpdateCompletedEvent"), 30s, &beforeCompleted);
  ASSERT_TRUE(completed.has_value());
  const auto& done = completed->event().firmware_event().firmware_update_completed_event();
  EXPECT_EQ(done.product_uuid(), uuid);
  EXPECT_EQ(done.new_firmware_package_version(), "2.1.7");
  // The product comes back with its new versions. It is re-enumerated before the outcome is
  // published, so on a slow machine its announcement may come first. The camera's own reboot
  // after its reset may still be under way when it is re-enumerated: it may leave and come back
  // once more.
  std::string back;
  for (const auto& m : beforeCompleted) {
    EXPECT_NE(EventName(m), "ProductErrorEvent");  // the camera's reset is no new camera
    // The last announcement before the outcome wins. If there is none, the next one is awaited
    // below.
    if (EventName(m) == "ProductAvailableEvent") {
      back = m.event().product_event().product_available_event().product().uuid();
    }
  }
  ASSERT_EQ(back.empty() ? AwaitProduct() : back, uuid);
  const std::vector<std::string> updated = {"VIDEO 2.1.7", "EEPROM 1.8", "VIDEO_BLE 3.12"};
  // The list is polled because the reported versions may lag the announcement while the camera
  // finishes rebooting.
  const auto products = AllProductsUntil("after-update", [&](const auto& list) {
    return list.size() == 1 && Versions(list[0]) == updated;
  });
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].uuid(), uuid);
  EXPECT_THAT(Versions(products[0]), ElementsAreArray(updated));
  // With the update over, a kill order is obeyed.
  peer_.Send(testing::KillOrder());
  ASSERT_TRUE(Ask(testing::GetConfigurationRequest("after-second-kill")).has_response());
  EXPECT_EQ(terminations_, 1);
}

// Setting counts writes the given ones, zero for the others; clearing writes six zeros; both keep
// the update time and flag the room system has stored.
TEST_F(CoreServiceDeviceTest, SetAndClearKeepTheStoredUpdateRecord) {
  // A room system whose display hub already holds counts for five device kinds plus an update time
  // and flag.
  sim::RoomSystemModel room(*usb_.bus, "R1");
  device::Configuration stored;
  stored.micPods = 2;
  stored.speakers = 2;
  stored.cameras = 1;
  stored.tableHubs = 1;
  stored.displayHubs = 1;
  stored.lastUpdateTime = 1'700'000'000;
  stored.lastUpdateSucceeded = 1;
  room.displayHub().SetConfiguration(stored.ToBytes());
  ASSERT_TRUE(room.Plug());
  StartCore();
  const std::string uuid = AwaitProduct();
  ASSERT_FALSE(uuid.empty());
  // Decodes the configuration bytes currently stored on the display hub.
  const auto present = [&] {
    return device::Configuration::FromBytes(room.displayHub().Configuration().data());
  };

  const CorvKestMessage set = Ask(MakeRequest("set", "ctx", [&](Request* r) {
    auto* request = r->mutable_product_request()->mutable_set_product_configuration_request();
    request->set_product_uuid(uuid);
    (*request->mutable_expected_device_count())[corv::proto::Device::MARLO_MIC_POD] = 3;
    (*request->mutable_expected_device_count())[corv::proto::Device::MARLO_SPEAKER] = 1;
  }));
  const auto& setAnswer = set.response().product_response().set_product_configuration_response();
  EXPECT_EQ(setAnswer.errors_size(), 0);
  // Counts not given must be 0, including the cameras and hubs stored before. Only the update time
  // and flag carry over.
  device::Configuration expected;
  expected.micPods = 3;
  expected.speakers = 1;
  expected.lastUpdateTime = stored.lastUpdateTime;
  expected.lastUpdateSucceeded = 1;
  EXPECT_EQ(present(), expected);

  const CorvKestMessage clear = Ask(MakeRequest("clear", "ctx", [&](Request* r) {
    r->mutable_product_request()->mutable_clear_product_configuration_request()->set_product_uuid(
        uuid);
  }));
  EXPECT_EQ(clear.response().product_response().clear_product_configuration_response().errors_size(),
            0);
  // After clearing, the two counts set above are zero as well, while the stored update record
  // remains.
  expected.micPods = 0;
  expected.speakers = 0;
  EXPECT_EQ(present(), expected);
}

TEST_F(CoreServiceDeviceTest, TakenPortMeansNoMessagesButDevicesAreStillHandled) {
  zmq::context_t context;
  // A publisher bound to this address before the core starts, so the core's own bind fails.
  zmq::socket_t squatter(context, zmq::socket_type::pub);
  squatter.bind("tcp://127.0.0.1:5835");
  ASSERT_TRUE(camera_->Plug());
  StartCore();
  EXPECT_THAT(log_.Text(), HasSubstr("error - Failed to start mq client."));
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s until the camera's arrival is logged.
  while (log_.Text().find("Processed OnCompositeDeviceAdded event") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed OnCompositeDeviceAdded event"));
  EXPECT_FALSE(peer_.Receive(500ms).has_value());
}

// The service hosted in this process: a kill order accepted while the self-stop of an earlier one
// still runs (its wait for the stopped state lasts a second) starts no second stop.
TEST_F(CoreServiceTest, SecondKillWhileTheSelfStopRunsIsIgnored) {
  // Sets up the framework for the middleware flavour, with a sink that writes its lines into the
  // Logger the capture reads.
  platform::ConfigureServiceFramework(platform::ServiceFlavor::kMiddleware,
                                      [](int level, const std::string& line) {
                                        Logger::GetInstance().Write(level, "{0}", line);
                                      });
  auto service = std::make_unique<TavoraService>(kServiceName);
  // The global service pointer is set before the dispatcher runs and cleared only after the
  // service is destroyed.
  platform::CServiceBase::s_service = service.get();
  bool hosted = false;
  std::thread dispatcher([&] {
    std::uint32_t error = 0;
    // RunDispatcher blocks until the service stops. Its result records whether the service was
    // hosted.
    hosted = platform::CServiceBase::RunDispatcher(&error);
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  platform::ServiceStatus status;
  // Polls the status for at most 10 s until the service reports running.
  while (std::chrono::steady_clock::now() < end &&
         (platform::QueryServiceStatus(kServiceName, &status) != 0 ||
          status.current_state != platform::SERVICE_RUNNING)) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status.current_state, platform::SERVICE_RUNNING);
  // Two kill orders back to back: the second arrives while the first's self-stop is still waiting
  // for the stopped state.
  service->OnTerminateRequest();
  service->OnTerminateRequest();
  dispatcher.join();
  service.reset();  // waits for the self-stop task
  platform::CServiceBase::s_service = nullptr;
  EXPECT_TRUE(hosted);
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("warning - CorvKestMiddleware - A kill order is already being carried "
                             "out. Ignoring this one."));
  const std::string stop = "[OnTerminateRequest] - Will try to stop service.";
  // The first and last occurrences coincide, so the stop line is not written twice.
  EXPECT_EQ(log.find(stop), log.rfind(stop));
  EXPECT_THAT(log, HasSubstr("info - Service stopped."));
}

}  // namespace
}  // namespace corvkest::middleware
