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

#include "middleware/proxy_peer.h"
#include "middleware/tavora_service.h"
#include "platform/service_base.h"
#include "middleware/test_support.h"
#include "platform/usb/host.h"
#include "testing/usb_hosts.h"

namespace corvkest::middleware {
namespace {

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

using Option = corv::proto::CorvKestConfiguration;

void FillSettings(Request* r, const std::string& analytics, const std::string& eula,
                  const std::string& name) {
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
  void SetUp() override { platform::usb::SetHost(usb_.host); }
  void TearDown() override {
    if (core_) core_->Stop();
    core_.reset();
    platform::usb::SetHost(nullptr);
  }

  void StartCore() {
    core_ = std::make_unique<CoreService>();
    core_->SetTerminateCallback([this] { ++terminations_; });
    core_->Start();
  }
  // Starts the core and waits until it answers.
  void StartAnswering() {
    StartCore();
    ASSERT_TRUE(peer_.Connect(testing::GetConfigurationRequest(), 10s).has_value());
  }
  // Sends the request and returns its answer (an empty envelope when none came).
  CorvKestMessage Ask(const CorvKestMessage& request) {
    peer_.Send(request);
    return peer_.ResponseTo(request.header().guid(), 10s).value_or(CorvKestMessage{});
  }

  ScopedMachineRoot root_;
  LogCapture log_;
  corvkest::testing::InProcessHost usb_;
  ProxyPeer peer_;
  std::unique_ptr<CoreService> core_;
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
  EXPECT_EQ(event->header().guid(), "");
  for (const auto& m : before)
    EXPECT_TRUE(m.has_pong());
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
    const std::string guid = "{guid-" + std::to_string(++n) + "}";
    const CorvKestMessage answer = Ask(MakeRequest(guid, "context " + guid, c.fill));
    ASSERT_TRUE(answer.has_response());
    EXPECT_EQ(answer.header().user_context(), "context " + guid);
    EXPECT_GT(answer.header().timestamp(), 0);
    const auto& member = Innermost(answer.response());
    EXPECT_EQ(member.GetDescriptor()->name(), c.member);
    EXPECT_THAT(ErrorCodes(member), ElementsAreArray(c.codes));
  }
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed ClearProductConfigRequest"));
}

TEST_F(CoreServiceTest, UnreadableMessagesGetNoAnswerAndTheNextRequestDoes) {
  StartAnswering();
  CorvKestMessage memberless = MakeRequest("memberless", "ctx", [](Request*) {});
  CorvKestMessage notARequest;
  notARequest.mutable_header()->set_guid("pong");
  notARequest.mutable_pong();
  peer_.SendBytes("\xff\xff garbage");
  peer_.Send(memberless);
  peer_.Send(notARequest);
  const CorvKestMessage next = testing::GetConfigurationRequest("next");
  peer_.Send(next);
  std::vector<CorvKestMessage> skipped;
  const auto answer = peer_.WaitFor([](const auto& m) { return m.has_response(); }, 10s, &skipped);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header().guid(), "next");
}

TEST_F(CoreServiceTest, SettingsRoundTrip) {
  StartAnswering();
  const CorvKestMessage set = MakeRequest("set", "ctx", [](Request* r) {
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
  const auto answer = peer_.WaitFor([](const auto& m) { return m.has_response(); }, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header().guid(), "after");
  EXPECT_EQ(terminations_, 1);
  EXPECT_THAT(log_.Text(), HasSubstr("debug - Processed ProcessTerminateRequest"));
}

TEST_F(CoreServiceTest, RequestsWhileStartingAreAnswered) {
  std::thread starter([this] { StartCore(); });
  const auto answer = peer_.Connect(
      MakeRequest("", "ctx",
                  [](Request* r) {
                    r->mutable_product_request()->mutable_get_all_products_request();
                  }),
      10s);
  starter.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->response().product_response().has_get_all_products_response());
}

TEST_F(CoreServiceTest, TakenPortMeansNoSocketsButTheServiceRuns) {
  zmq::context_t context;
  zmq::socket_t squatter(context, zmq::socket_type::pub);
  squatter.bind("tcp://127.0.0.1:5835");
  StartCore();
  EXPECT_THAT(log_.Text(), HasSubstr("error - Failed to start mq client."));
  EXPECT_FALSE(peer_.Receive(1500ms).has_value());
}

// The service hosted in this process: a kill order accepted while the self-stop of an earlier one
// still runs (its wait for the stopped state lasts a second) starts no second stop.
TEST_F(CoreServiceTest, SecondKillWhileTheSelfStopRunsIsIgnored) {
  platform::ConfigureServiceFramework(platform::ServiceFlavor::kMiddleware,
                                      [](int level, const std::string& line) {
                                        Logger::GetInstance().Write(level, "{0}", line);
                                      });
  auto service = std::make_unique<TavoraService>(kServiceName);
  platform::CServiceBase::s_service = service.get();
  bool hosted = false;
  std::thread dispatcher([&] {
    std::uint32_t error = 0;
    hosted = platform::CServiceBase::RunDispatcher(&error);
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  platform::ServiceStatus status;
  while (std::chrono::steady_clock::now() < end &&
         (platform::QueryServiceStatus(kServiceName, &status) != 0 ||
          status.current_state != platform::SERVICE_RUNNING)) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status.current_state, platform::SERVICE_RUNNING);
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
  EXPECT_EQ(log.find(stop), log.rfind(stop));
  EXPECT_THAT(log, HasSubstr("info - Service stopped."));
}

}  // namespace
}  // namespace corvkest::middleware
