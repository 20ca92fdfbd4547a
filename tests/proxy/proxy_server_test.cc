#include "proxy/proxy_server.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/envelopes.h"
#include "proxy/log_capture.h"
#include "proxy/micro_web_socket_server.h"
#include "proxy/net_helpers.h"
#include "proxy/service_peer.h"
#include "support/temp_dir.h"
#include "proxy/zero_messaging_queue.h"

namespace corvkest::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing::envelopes;
using testing::ServicePeer;
using testing::WsClient;

constexpr auto kQuiet = 300ms;  // how long "nothing arrives" is watched

TEST(TickCounter, CarriesFractionsOfMilliseconds) {
  const TickCounter::TimePoint start{};
  TickCounter counter(start);
  long long total = 0;
  for (int i = 1; i <= 1000; ++i)
    total += counter.Advance(start + i * 600us);
  EXPECT_EQ(total, 600);  // 1,000 passes of 0.6 ms each
  EXPECT_EQ(counter.Advance(start + 600ms), 0);
  EXPECT_EQ(counter.Advance(start + 599ms), 0);  // a clock read out of order counts nothing
  EXPECT_EQ(counter.Advance(start + 601ms + 900us), 1);
}

// A ProxyServer on real sockets with free ports and small time-outs, the device manager's end
// of the link, and helpers to bring clients in.
class ProxyFixture : public ::testing::Test {
 protected:
  // A port found free can be taken by another test before the proxy binds it: a start that
  // fails is tried again on other ports, a few times.
  void StartProxy(const std::string& settings = "") {
    for (int attempt = 1; !TryStartProxy(settings); ++attempt) {
      proxy_.reset();
      peer_.reset();
      if (attempt == 5) throw std::runtime_error("the proxy found no free ports in 5 attempts");
    }
    WarmUpLinkToService();
  }
  bool TryStartProxy(const std::string& settings) {
    port_ = testing::FreePort();
    bindPort_ = testing::FreePort();
    gluePort_ = testing::FreePort();
    if (port_ == bindPort_ || port_ == gluePort_ || bindPort_ == gluePort_) return false;
    try {
      peer_ = std::make_unique<ServicePeer>(gluePort_, bindPort_);
      const std::filesystem::path path = dir_.path() / "CorvKestServer.config";
      corvkest::testing::WriteFile(path, "{\"port\": " + std::to_string(port_) +
                                             ", \"bindPort\": " + std::to_string(bindPort_) +
                                             ", \"gluePort\": " + std::to_string(gluePort_) +
                                             ", \"messageTimeoutMillis\": 200" + settings + "}");
      auto config = std::make_shared<ProxyConfigurationManager>(path.string());
      config->Load();
      proxy_ = std::make_unique<ProxyServer>(config, std::make_unique<MicroWebSocketServer>(),
                                             std::make_unique<ZeroMessagingQueue>());
      proxy_->SetKillHandler([this] { ++kills_; });
      proxy_->Start();
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  // What the proxy publishes before the service's subscription has settled is lost. A kill
  // order is forwarded but never cached: send one until the service hears it. Then a last one
  // that carries a mark: the proxy forwards in order, so once the service has it, no earlier
  // kill is still on its way to be taken for a test's message.
  void WarmUpLinkToService() {
    WsClient warm;
    ASSERT_TRUE(warm.Connect(port_));
    const std::string kill = Member(CorvKestMessage::kKill);
    int sent = 0;
    bool heard = false;
    while (!heard && sent < 100) {
      warm.Send(kill);
      ++sent;
      heard = peer_->Receive(50ms).has_value();
    }
    ASSERT_TRUE(heard) << "the service never heard the proxy";
    CorvKestMessage marked = Parse(kill);
    marked.mutable_header()->set_user_context("warm-up done");
    const std::string last = Serialize(marked);
    warm.Send(last);
    ++sent;
    bool lastHeard = false;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         !lastHeard && std::chrono::steady_clock::now() < end;) {
      lastHeard = peer_->Receive(100ms) == last;
    }
    ASSERT_TRUE(lastHeard) << "the service never heard the last warm-up kill";
    for (int i = 0; i < 1000 && kills_ < sent; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(kills_, sent);
    kills_ = 0;
  }
  void TearDown() override {
    if (proxy_) proxy_->Stop();
  }

  // A connected client that has seen a heartbeat, so both the client and the link from the
  // device manager are known to the proxy. Then an event with a mark reaches every client: the
  // proxy sends in order, so once a client has it, no heartbeat of the handshake is still on
  // its way to be taken for a test's message.
  std::unique_ptr<WsClient> Client() {
    auto client = std::make_unique<WsClient>();
    EXPECT_TRUE(client->Connect(port_));
    const std::string pong = Member(CorvKestMessage::kPong);
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      peer_->Publish(pong);
      heard = client->Receive(50ms) == pong;
    }
    EXPECT_TRUE(heard) << "the client never got a heartbeat";
    clients_.push_back(client.get());
    CorvKestMessage marked = Parse(Member(CorvKestMessage::kEvent));
    const std::string mark = "client " + std::to_string(clients_.size()) + " joined";
    marked.mutable_header()->set_user_context(mark);
    peer_->Publish(Serialize(marked));
    for (WsClient* known : clients_) {
      if (known->WaitClosed(0ms) != -1) continue;  // closed by a stop
      bool marks = false;
      for (const auto end = std::chrono::steady_clock::now() + 10s;
           !marks && std::chrono::steady_clock::now() < end;) {
        const std::optional<std::string> got = known->Receive(100ms);
        marks = got && Parse(*got).header().user_context() == mark;
      }
      EXPECT_TRUE(marks) << "a client never got the event of " << mark;
    }
    return client;
  }
  // Sends a request and returns it as the device manager saw it (the link towards the peer
  // may need the proxy's retry to settle).
  std::string Relay(WsClient& client, const std::string& request) {
    EXPECT_TRUE(client.Send(request));
    return peer_->Receive(5s).value_or("<nothing>");
  }

  corvkest::testing::TempDir dir_;
  int port_ = 0, bindPort_ = 0, gluePort_ = 0;
  std::unique_ptr<ServicePeer> peer_;
  std::unique_ptr<ProxyServer> proxy_;
  std::atomic<int> kills_{0};
  std::vector<WsClient*> clients_;
};

TEST_F(ProxyFixture, RequestAndResponseTravelBetweenClientAndService) {
  StartProxy();
  auto asker = Client();
  auto other = Client();
  const std::string request = Request("my-context", "client-guid");
  const CorvKestMessage seen = Parse(Relay(*asker, request));
  EXPECT_TRUE(std::regex_match(seen.header().guid(), kGuidForm));
  EXPECT_EQ(seen.header().user_context(), "my-context");
  CorvKestMessage expected = Parse(request);
  expected.mutable_header()->set_guid(seen.header().guid());
  EXPECT_EQ(Serialize(seen), Serialize(expected));

  const std::string response = Response(seen.header().guid());
  peer_->Publish(response);
  EXPECT_EQ(asker->Receive(), response);
  EXPECT_TRUE(asker->LastWasBinary());
  ASSERT_TRUE(asker->Send(Ack(seen.header().guid())));
  EXPECT_EQ(other->Receive(kQuiet), std::nullopt);          // only the requester gets it
  EXPECT_EQ(asker->Receive(kQuiet + 200ms), std::nullopt);  // acknowledged: not sent again
  while (peer_->Receive(10ms)) {
  }
  peer_->Publish(response);  // a second copy finds no request
  EXPECT_EQ(asker->Receive(kQuiet), std::nullopt);
}

TEST_F(ProxyFixture, UnansweredRequestIsPublishedThreeTimesThenAnsweredWith504) {
  StartProxy();
  auto client = Client();
  ASSERT_TRUE(client->Send(Request("unanswered")));
  const std::string published = peer_->Receive(5s).value_or("");
  EXPECT_EQ(peer_->Receive(5s), published);  // after T
  EXPECT_EQ(peer_->Receive(5s), published);  // after 3T
  const std::optional<std::string> status = client->Receive();
  ASSERT_TRUE(status);
  const CorvKestMessage refused = Parse(*status);
  EXPECT_EQ(refused.header().status(), 504u);
  EXPECT_EQ(refused.header().user_context(), "unanswered");
  EXPECT_EQ(refused.header().guid(), "");
  EXPECT_EQ(refused.message_case(), CorvKestMessage::MESSAGE_NOT_SET);
  EXPECT_EQ(peer_->Receive(kQuiet), std::nullopt);
  peer_->Publish(Response(Parse(published).header().guid()));  // too late: dropped
  EXPECT_EQ(client->Receive(kQuiet), std::nullopt);
}

TEST_F(ProxyFixture, CacheClocksKeepRunningUnderAFloodOfMessages) {
  StartProxy(", \"messageRetries\": 0");
  auto asker = Client();
  auto flooder = Client();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::string junk = Member(CorvKestMessage::kPong);  // dropped by the proxy
    while (flooding)
      flooder->Send(junk);
  });
  ASSERT_TRUE(asker->Send(Request("flooded")));
  const std::optional<std::string> status = asker->Receive(10s);
  flooding = false;
  flood.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(Parse(*status).header().status(), 504u);
}

TEST_F(ProxyFixture, LimitsHoldBackAndRefuseRequests) {
  StartProxy(", \"maxSimultaneousMessages\": 1, \"maxQueuedRequests\": 2, \"messageRetries\": -1");
  auto client = Client();
  const std::string first = Relay(*client, Request("one"));
  ASSERT_TRUE(client->Send(Request("two")));
  ASSERT_TRUE(client->Send(Request("three")));
  const CorvKestMessage refused = Parse(client->Receive().value_or(""));
  EXPECT_EQ(refused.header().status(), 503u);
  EXPECT_EQ(refused.header().user_context(), "three");
  EXPECT_EQ(peer_->Receive(kQuiet), std::nullopt);  // "two" waits behind the in-flight limit

  peer_->Publish(Response(Parse(first).header().guid()));
  EXPECT_EQ(Parse(peer_->Receive(5s).value_or("")).header().user_context(), "two");
}

TEST_F(ProxyFixture, UnacknowledgedResponseIsSentAgainThenDropped) {
  StartProxy(", \"messageRetries\": 1");
  auto client = Client();
  const std::string guid = Parse(Relay(*client, Request())).header().guid();
  const std::string response = Response(guid);
  peer_->Publish(response);
  EXPECT_EQ(client->Receive(), response);
  EXPECT_EQ(client->Receive(), response);                    // after T, without an ack
  EXPECT_EQ(client->Receive(600ms + kQuiet), std::nullopt);  // given up at 3T
}

TEST_F(ProxyFixture, EventsAndHeartbeatsReachEveryClient) {
  StartProxy();
  auto a = Client();
  auto b = Client();
  const std::string event = Member(CorvKestMessage::kEvent);
  const std::string pong = Member(CorvKestMessage::kPong);
  peer_->Publish(event);
  peer_->Publish(event);
  peer_->Publish(pong);
  std::set<std::string> guids;
  for (WsClient* client : {a.get(), b.get()}) {
    for (int i = 0; i < 2; ++i) {
      const CorvKestMessage received = Parse(client->Receive().value_or(""));
      EXPECT_EQ(received.message_case(), CorvKestMessage::kEvent);
      EXPECT_TRUE(std::regex_match(received.header().guid(), kGuidForm));
      guids.insert(received.header().guid());
    }
    EXPECT_EQ(client->Receive(), pong);
  }
  EXPECT_EQ(guids.size(), 2u);  // one fresh GUID per event, the same for every client
}

TEST_F(ProxyFixture, WrongKindsGoNowhere) {
  StartProxy();
  auto client = Client();
  for (int kind : std::initializer_list<int>{CorvKestMessage::kResponse, CorvKestMessage::kEvent,
                                             CorvKestMessage::kPong, 0}) {
    client->Send(Member(kind));
  }
  client->Send("not an envelope");
  client->Send("");
  EXPECT_EQ(Parse(Relay(*client, Request("marker"))).header().user_context(), "marker");

  for (int kind : std::initializer_list<int>{CorvKestMessage::kRequest, CorvKestMessage::kAck,
                                             CorvKestMessage::kKill, 0}) {
    peer_->Publish(Member(kind));
  }
  const std::string pong = Member(CorvKestMessage::kPong);
  peer_->Publish(pong);
  EXPECT_EQ(client->Receive(), pong);
  EXPECT_EQ(kills_, 0);
}

TEST_F(ProxyFixture, DisconnectionDropsPendingRequestsAndReleasesTheNext) {
  StartProxy(", \"maxSimultaneousMessages\": 1, \"messageRetries\": -1");
  auto leaver = Client();
  auto stayer = Client();
  const std::string first = Relay(*leaver, Request("leaver"));
  ASSERT_TRUE(stayer->Send(Request("stayer")));
  EXPECT_EQ(peer_->Receive(kQuiet), std::nullopt);
  leaver->Close();
  EXPECT_EQ(Parse(peer_->Receive(5s).value_or("")).header().user_context(), "stayer");
  peer_->Publish(Response(Parse(first).header().guid()));  // nobody waits for it any more
  EXPECT_EQ(stayer->Receive(kQuiet), std::nullopt);
}

TEST_F(ProxyFixture, KillIsForwardedUnchangedAndHandledOnce) {
  StartProxy();
  auto client = Client();
  const std::string kill = Member(CorvKestMessage::kKill);
  EXPECT_EQ(Relay(*client, kill), kill);
  EXPECT_EQ(client->Receive(kQuiet), std::nullopt);
  EXPECT_EQ(kills_, 1);
}

TEST_F(ProxyFixture, StopClosesClientsAndReleasesPortsForARestart) {
  StartProxy();
  auto client = Client();
  testing::LogCapture log;
  proxy_->Stop();
  EXPECT_EQ(client->WaitClosed(), 1000);
  EXPECT_TRUE(log.Has("info [ProxyServer::Stop] Stopping the proxy server."));
  // The disconnection reported while stopping was still handled before Stop returned.
  EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::StartsWith(
                               "info [ProxyServer::HandleWebSocketDisconnection] Client (")));
  proxy_->Stop();
  EXPECT_TRUE(log.Has("warning [ProxyServer::Stop] Proxy server already stopped."));
  proxy_->Start();  // pause and continue: same ports again
  auto again = Client();
  EXPECT_EQ(Parse(Relay(*again, Request("again"))).header().user_context(), "again");
  proxy_->Start();
  EXPECT_TRUE(log.Has("warning [ProxyServer::Start] Proxy server already started."));
}

TEST_F(ProxyFixture, StartFailsWhenAPortIsTakenOrInvalid) {
  StartProxy();
  auto config =
      std::make_shared<ProxyConfigurationManager>((dir_.path() / "CorvKestServer.config").string());
  config->Load();
  {
    ProxyServer second(config, std::make_unique<MicroWebSocketServer>(),
                       std::make_unique<ZeroMessagingQueue>());
    EXPECT_THROW(second.Start(), MessageQueueException);  // bind port taken by the first
  }
  proxy_->Stop();
  proxy_.reset();
  {
    // The WebSocket port alone is taken.
    MicroWebSocketServer squatter;
    ASSERT_EQ(squatter.Start(port_), 0);
    testing::LogCapture log;
    ProxyServer second(config, std::make_unique<MicroWebSocketServer>(),
                       std::make_unique<ZeroMessagingQueue>());
    try {
      second.Start();
      ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Fatal error: Unable to start WebSocket server.");
    }
    EXPECT_TRUE(
        log.Has("error [ProxyServer::Start] Unable to start WebSocket server with code = "
                "1201"));
    squatter.Stop();
  }
  for (const char* bad : {"0", "65536", "\"9506\""}) {
    corvkest::testing::WriteFile(dir_.path() / "bad.config", std::string("{\"port\": ") + bad + "}");
    auto badConfig =
        std::make_shared<ProxyConfigurationManager>((dir_.path() / "bad.config").string());
    badConfig->Load();
    ProxyServer second(badConfig, std::make_unique<MicroWebSocketServer>(),
                       std::make_unique<ZeroMessagingQueue>());
    EXPECT_THROW(second.Start(), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace corvkest::proxy
