/*
 * Tests the free functions that decide which WebSocket handshakes to accept and how close codes
 * are normalised. It then drives a real MicroWebSocketServer on a free loopback port with WsClient
 * and raw socket exchanges. WsServerFixture turns each server callback into a one-line report
 * under a mutex and wakes waiters, so a test can block in Reports until a given number of reports
 * have arrived. Tests compare those report lines, and the clients' received frames and close
 * codes, against expected values.
 */
#include "proxy/micro_web_socket_server.h"

#include <condition_variable>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/net_helpers.h"

namespace corvkest::proxy {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

struct AcceptCase {
  const char* host;    // nullptr: no header
  const char* origin;  // nullptr: no header
  bool accepted;
};

TEST(AcceptConnectionRequest, HostMustBeLocalAndOriginListed) {
  const std::vector<std::string> allowed = {"http://localhost:3000", "app://corvkest"};
  const AcceptCase cases[] = {
      {"localhost:9506", nullptr, true},
      {"127.0.0.1:9506", nullptr, true},
      {"localhost", nullptr, true},
      {"127.0.0.1", nullptr, true},
      {"[::1]:9506", nullptr, false},
      {"LOCALHOST:9506", nullptr, false},
      {nullptr, nullptr, false},
      {"localhost.attacker.example", nullptr, false},
      {"evil-localhost:9506", nullptr, false},
      {"127.0.0.1.nip.io", nullptr, false},
      {"localhost:95a", nullptr, false},
      {"localhost:9506", "http://localhost:3000", true},
      {"localhost:9506", "app://corvkest", true},
      {"localhost:9506", "http://localhost:3001", false},
      {"localhost:9506", "null", false},
      {"localhost:9506", "file://", false},
      {"localhost:9506", "http://127.0.0.1:3000", false},
      {"localhost:9506", "http://evil.example", false},
  };
  // Host and origin are passed as pointers so a missing header differs from an empty one; the
  // strings exist in every iteration but are handed over only when the case gives them.
  for (const AcceptCase& c : cases) {
    const std::string host = c.host ? c.host : "";
    const std::string origin = c.origin ? c.origin : "";
    EXPECT_EQ(
        AcceptConnectionRequest(c.host ? &host : nullptr, c.origin ? &origin : nullptr, allowed),
        c.accepted)
        << (c.host ? c.host : "<no host>") << " / " << (c.origin ? c.origin : "<no origin>");
  }
  // A dotted IPv4 origin stays refused even when listed.
  const std::string host = "localhost", origin = "http://127.0.0.1:3000";
  EXPECT_FALSE(AcceptConnectionRequest(&host, &origin, {origin}));
}

TEST(NormaliseCloseCode, KeepsProtocolAndPrivateRanges) {
  // The checked codes in 1000–1999 and 4000–4999 pass through; the other checked codes all become
  // 4999.
  for (int code : {1000, 1001, 1006, 1999, 4000, 4999})
    EXPECT_EQ(NormaliseCloseCode(code), code);
  for (int code : {0, 999, 2000, 3000, 3999, 5000})
    EXPECT_EQ(NormaliseCloseCode(code), 4999);
}

// A started server with one handler set whose reports are recorded.
class WsServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    WebSocketServer::Handlers handlers;
    handlers.onConnection = [this](const std::string& id,
                                   const WebSocketServer::ConnectMetadata& m) {
      Record("connect " + id + " " + m.address);
    };
    handlers.onDisconnection = [this](const std::string& id,
                                      const WebSocketServer::DisconnectMetadata& m) {
      Record("disconnect " + id + " " + std::to_string(m.code) + " " + m.message);
    };
    handlers.onMessage = [this](const std::string& id, const std::string& data) {
      Record("message " + id + " " + data);
    };
    handlers.onError = [this](int code, const std::string& message, const std::string& id) {
      Record("error " + std::to_string(code) + " " + message + " [" + id + "]");
    };
    server_.AddHandlers(handlers);
    server_.AddHandlers(handlers);  // same id: ignored
  }

  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(line);
    changed_.notify_all();
  }
  // Waits until `count` reports exist; returns them all.
  std::vector<std::string> Reports(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns on timeout too, so callers can get fewer reports than asked for and must
    // check the size.
    changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    return reports_;
  }
  std::string IdOf(const std::string& report) { return report.substr(report.find(' ') + 1, 38); }

  // The server reports from its hub thread until it is stopped: it goes first.
  void TearDown() override { server_.Stop(); }

  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  MicroWebSocketServer server_{{"http://localhost:3000"}};
};

// Send, Broadcast and Stop before Start, a second Start, and sends with no clients or to an
// unknown id each return their own code; a stopped server can be started again on the same port.
TEST_F(WsServerFixture, LifecycleCodes) {
  EXPECT_EQ(server_.Send("{x}", "data"), kWebSocketNotStarted);
  EXPECT_EQ(server_.Broadcast("data"), kWebSocketNotStarted);
  EXPECT_EQ(server_.Stop(), kWebSocketNotStarted);
  ASSERT_EQ(server_.Start(port_), 0);
  EXPECT_EQ(server_.Start(port_), kWebSocketAlreadyStarted);
  EXPECT_EQ(server_.Broadcast("data"), kWebSocketNoClients);
  EXPECT_EQ(server_.Send("{nobody}", "data"), kWebSocketUnknownConnection);
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_EQ(server_.Stop(), kWebSocketNotStarted);
  ASSERT_EQ(server_.Start(port_), 0);  // listens again after a stop
  WsClient client;
  EXPECT_TRUE(client.Connect(port_));
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(WsServerFixture, PortInUseReportsAndFails) {
  // `other` holds the port, so the fixture's server fails to listen, reports an error with an
  // empty connection id and stays unstarted.
  MicroWebSocketServer other;
  ASSERT_EQ(other.Start(port_), 0);
  EXPECT_EQ(server_.Start(port_), kWebSocketListenFailed);
  EXPECT_THAT(Reports(1),
              ::testing::ElementsAre("error 1202 The specified port (" + std::to_string(port_) +
                                     ") may be in use or is restricted by the OS. []"));
  EXPECT_EQ(server_.Send("{x}", "data"), kWebSocketNotStarted);
  EXPECT_EQ(other.Stop(), 0);
}

TEST_F(WsServerFixture, RelaysFramesAndClosesClientsOnStop) {
  ASSERT_EQ(server_.Start(port_), 0);
  WsClient first, second;
  ASSERT_TRUE(first.Connect(port_));
  ASSERT_TRUE(second.Connect(port_, {{"Origin", "http://localhost:3000"}}));
  std::vector<std::string> reports = Reports(2);
  ASSERT_EQ(reports.size(), 2u);
  const std::regex connected(
      R"(^connect \{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\} 127\.0\.0\.1$)");
  EXPECT_TRUE(std::regex_match(reports[0], connected)) << reports[0];
  const std::string firstId = IdOf(reports[0]);
  const std::string secondId = IdOf(reports[1]);
  EXPECT_NE(firstId, secondId);

  // The length argument keeps the embedded NUL, so all seven bytes must arrive.
  ASSERT_TRUE(first.Send(std::string("bin\0ary", 7)));
  ASSERT_TRUE(first.Send("text", false));  // text frames are passed on like binary ones
  ASSERT_TRUE(first.Send(""));
  // Two connect reports plus three message reports; the empty frame shows up as a trailing space.
  reports = Reports(5);
  EXPECT_THAT(std::vector<std::string>(reports.begin() + 2, reports.end()),
              ::testing::ElementsAre("message " + firstId + " " + std::string("bin\0ary", 7),
                                     "message " + firstId + " text", "message " + firstId + " "));

  ASSERT_EQ(server_.Send(secondId, "to second"), 0);
  EXPECT_EQ(second.Receive(), "to second");
  EXPECT_TRUE(second.LastWasBinary());
  ASSERT_EQ(server_.Broadcast("to all"), 0);
  EXPECT_EQ(first.Receive(), "to all");
  EXPECT_EQ(second.Receive(), "to all");
  // Nothing more arrives: the broadcast reached each client once.
  EXPECT_EQ(first.Receive(100ms), std::nullopt);

  // A client's own close code is reported, normalised.
  first.Close(3000);
  EXPECT_EQ(Reports(6).back(), "disconnect " + firstId + " 4999 ");

  // Stop reports every remaining client before it returns, then they see 1000.
  ASSERT_EQ(server_.Stop(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop has already reported the disconnect when it returns, so reports_ is read directly
    // instead of through Reports.
    EXPECT_EQ(reports_.back(), "disconnect " + secondId + " 1000 ");
  }
  EXPECT_EQ(second.WaitClosed(), 1000);
  // Waits the full time and still finds seven reports.
  EXPECT_EQ(Reports(7).size(), 7u);  // no second report from the close handshake
}

TEST_F(WsServerFixture, RefusedHandshakesAreClosedWithPolicyViolation) {
  ASSERT_EQ(server_.Start(port_), 0);
  WsClient foreign;
  // The handshake completes, so Connect succeeds; the server then closes the connection with 1008
  // and the shown reason.
  ASSERT_TRUE(foreign.Connect(port_, {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(foreign.WaitClosed(), 1008);
  EXPECT_EQ(foreign.CloseReason(), "Unable to accept connection request");

  const std::string handshake =
      "GET /any/path HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string closeFrame =
      std::string("\x88\x25\x03\xf0", 4) + "Unable to accept connection request";
  // A host given as an IPv6 literal is refused after the upgrade: the answer starts with 101 and
  // ends with the server's close frame, which RawExchange waits for.
  std::string request = std::regex_replace(handshake, std::regex("\\{HOST\\}"), "[::1]:9506");
  // The server waits for the close frame's answer: the exchange ends with its close frame.
  std::string answer = testing::RawExchange(port_, request, closeFrame);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 101"));
  EXPECT_THAT(answer, ::testing::EndsWith(closeFrame));

  // Without a Host header the server answers 400 instead of upgrading.
  request = std::regex_replace(handshake, std::regex("Host: \\{HOST\\}\r\n"), "");
  EXPECT_THAT(testing::RawExchange(port_, request), ::testing::StartsWith("HTTP/1.1 400"));

  // Neither refusal reached the handlers.
  WsClient local;
  ASSERT_TRUE(local.Connect(port_));
  // The local client's connect is the first report, so neither refused handshake produced one.
  EXPECT_THAT(Reports(1)[0], ::testing::StartsWith("connect "));
  EXPECT_EQ(Reports(1).size(), 1u);
}

TEST_F(WsServerFixture, OversizeMessageClosesWithTooBig) {
  ASSERT_EQ(server_.Start(port_), 0);
  WsClient client;
  ASSERT_TRUE(client.Connect(port_));
  // Framing, sending and reading 16 MiB takes seconds on a loaded machine: generous bounds.
  constexpr auto kBound = 60s;
  // The sends are 16 MiB (16777216 bytes) and 16777217 bytes; only the second exceeds the server's
  // limit.
  ASSERT_TRUE(client.Send(std::string(16 * 1024 * 1024, 'x'), true, kBound));  // the limit passes
  ASSERT_TRUE(client.Send(std::string(16 * 1024 * 1024 + 1, 'x'), true, kBound));
  // The server closes with 1009; a client still writing may see the connection drop (1006).
  EXPECT_THAT(client.WaitClosed(kBound), ::testing::AnyOf(1009, 1006));
  const std::vector<std::string> reports = Reports(3, kBound);
  ASSERT_EQ(reports.size(), 3u);
  // The message report is "message " (8) + the 38-character id + one space + 16777216 payload
  // bytes.
  EXPECT_EQ(reports[1].size(), std::string("message ").size() + 38 + 1 + 16 * 1024 * 1024);
  // The third report is the disconnect with code 1009.
  EXPECT_THAT(reports[2], ::testing::HasSubstr(" 1009 "));
}

}  // namespace
}  // namespace corvkest::proxy
