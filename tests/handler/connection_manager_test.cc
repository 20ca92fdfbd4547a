/*
 * Tests ConnectionManager against a local WebSocket test server, and against raw TCP listeners
 * that refuse, hang up or never answer. Each test builds a manager and hooks Owner's counting
 * callbacks into it. It then polls with WaitUntil, because the callbacks arrive from the manager's
 * own thread while the test thread checks them. LogCapture records the warnings and errors written
 * by ConnectionManager and websocket_endpoint, so tests assert on exact log lines as well as on
 * callback counts. NoDelayOfLocalSocket reads this process's open descriptors to check a socket
 * option on the client's end.
 */
#include "handler/connection_manager.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/log_capture.h"
#include "handler/wait.h"
#include "handler/ws_test_server.h"

namespace corvkest::handler {
namespace {

using testing::LogCapture;
using testing::WaitUntil;
using testing::WsTestServer;
using Opcode = websocketpp::frame::opcode::value;

// A socket on 127.0.0.1 at a free port: nothing listening, a listener that hangs up on
// every connection without answering, or one that accepts and never answers.
class RawListener {
 public:
  // kNothing only reserves a port number and frees it, so connects are refused. kHangUp accepts
  // and closes each connection at once. kSilent accepts and keeps each connection open without
  // sending a byte.
  enum class Mode { kNothing, kHangUp, kSilent };

  explicit RawListener(Mode mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left 0, so bind lets the kernel choose a free port, and getsockname reads that
    // number back into port_.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode == Mode::kNothing) {
      close(fd_);  // nothing listens on the port now
      fd_ = -1;
      return;
    }
    listen(fd_, 4);
    // The accept thread runs until accept fails, which the destructor causes by shutting fd_ down.
    thread_ = std::thread([this, mode] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        if (mode == Mode::kHangUp) {
          close(client);
        } else {
          // Keeping the descriptor open lets the client see an established TCP connection that
          // never replies to its handshake.
          held_.push_back(client);
        }
      }
    });
  }
  // The order matters. shutdown wakes the blocked accept so join returns. held_ is closed only
  // after the join, because the thread owns it until then.
  ~RawListener() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
    for (int client : held_)
      close(client);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // accept thread only, until joined
};

// The TCP_NODELAY option of this process's socket bound to 127.0.0.1 at port; -1 when there is
// no such socket.
int NoDelayOfLocalSocket(int port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int result = -1;
  while (const dirent* entry = readdir(fds)) {
    // atoi turns "." and ".." into 0. The fd <= 2 test skips them along with stdin, stdout and
    // stderr, and the dirfd test skips the descriptor of the listing itself.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // getsockname gives the local end of each socket, so a match means this process owns the
    // socket bound to that local port on the loopback address.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port ||
        addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    int value = 0;
    socklen_t size = sizeof value;
    // The loop stops at the first matching socket. If getsockopt fails there, the result stays -1.
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) result = value != 0;
    break;
  }
  closedir(fds);
  return result;
}

// Counts what the manager reports to its owner.
struct Owner {
  // The counters are atomic and messages is mutex-guarded, because the callbacks write from the
  // manager's thread while the test reads.
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::mutex mutex;
  std::vector<std::string> messages;

  void Attach(ConnectionManager* manager) {
    manager->SetConnectedCallback([this] { ++connected; });
    manager->SetDisconnectedCallback([this] { ++disconnected; });
    manager->SetMessageCallback([this](const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(payload);
    });
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

// log_ is declared first so it captures everything the server and managers write. Managers are
// locals in the test bodies, so they are destroyed before server_ and owner_.
class ConnectionManagerTest : public ::testing::Test {
 protected:
  void Open(ConnectionManager* manager) {
    owner_.Attach(manager);
    ASSERT_EQ(manager->Start(), kWebSocketSuccess);
    // Open waits for exactly one connected callback. Tests that reconnect wait for higher counts
    // themselves.
    ASSERT_TRUE(WaitUntil([&] { return owner_.connected == 1; }));
  }

  LogCapture log_;
  WsTestServer server_;
  Owner owner_;
};

TEST_F(ConnectionManagerTest, DefaultsToTheLocalProxy) {
  ConnectionManager manager;
  // A default-constructed manager builds its URI from the local proxy's address and port.
  EXPECT_EQ(manager.Uri(), "ws://127.0.0.1:9506");
}

TEST_F(ConnectionManagerTest, OpensAndExchangesFrames) {
  ConnectionManager manager("127.0.0.1", server_.port());
  Open(&manager);
  // The client may see the connection open before the server's open handler has run.
  ASSERT_TRUE(WaitUntil([&] { return !server_.host().empty(); }));
  EXPECT_EQ(server_.host(), "127.0.0.1:" + std::to_string(server_.port()));
  // OnOpen logs at warn level, once per opened connection.
  EXPECT_EQ(log_.Count(spdlog::level::warn, "[ConnectionManager::OnOpen]"), 1);

  // The explicit length of 10 keeps the embedded zero byte, so the server must receive all ten
  // bytes unchanged in a binary frame.
  const std::string payload("\x08\x00\xff binary", 10);
  EXPECT_EQ(manager.Send(payload), kWebSocketSuccess);
  ASSERT_TRUE(WaitUntil([&] { return server_.frames().size() == 1; }));
  EXPECT_EQ(server_.frames()[0].opcode, Opcode::binary);
  EXPECT_EQ(server_.frames()[0].payload, payload);

  // Text frames are passed on like binary ones.
  server_.SendToClient("as binary", Opcode::binary);
  server_.SendToClient("as text", Opcode::text);
  ASSERT_TRUE(WaitUntil([&] { return owner_.MessageCount() == 2; }));
  EXPECT_EQ(owner_.messages, (std::vector<std::string>{"as binary", "as text"}));

  // A second start while open makes no second connection.
  EXPECT_EQ(manager.Start(), kWebSocketSuccess);
  // Start returns success but does nothing more than the endpoint's warning. The server still
  // counts one opening.
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[websocket_endpoint::connect] - already connected. Exiting."),
            1);
  EXPECT_EQ(server_.opened(), 1);
}

TEST_F(ConnectionManagerTest, ItsSocketSendsSmallFramesWithoutDelay) {
  ConnectionManager manager("127.0.0.1", server_.port());
  Open(&manager);
  ASSERT_TRUE(WaitUntil([&] { return server_.peerPort() != 0; }));
  // server_.peerPort() is the client's local port as the server sees it. Matching on it finds the
  // manager's socket, not the server's accepted one, whose local port is the server's.
  EXPECT_EQ(NoDelayOfLocalSocket(server_.peerPort()), 1);
}

// Each Start against the refused port must give one OnFail line and one disconnected callback. The
// final prefix count of 2 catches any duplicated report.
TEST_F(ConnectionManagerTest, RefusedConnectionReportsEachAttemptOnce) {
  RawListener nothing(RawListener::Mode::kNothing);
  ConnectionManager manager("127.0.0.1", nothing.port());
  owner_.Attach(&manager);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_EQ(manager.Start(), kWebSocketSuccess);
    ASSERT_TRUE(WaitUntil([&] { return owner_.disconnected == attempt; }));
  }
  EXPECT_EQ(log_.CountPrefix("[ConnectionManager::OnFail] - Reason: "), 2);
  EXPECT_EQ(owner_.connected, 0);
  // Sending is refused, and the caller is told.
  EXPECT_EQ(manager.Send("x"), kWebSocketNotSent);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[websocket_endpoint::send] - socket is not connected.  Current state:5"),
            1);
}

// A peer that accepts and then closes before any handshake reply is reported through OnFail, not
// OnClose.
TEST_F(ConnectionManagerTest, PeerThatHangsUpWithoutAnsweringIsAFailedAttempt) {
  RawListener hang_up(RawListener::Mode::kHangUp);
  ConnectionManager manager("127.0.0.1", hang_up.port());
  owner_.Attach(&manager);
  ASSERT_EQ(manager.Start(), kWebSocketSuccess);
  ASSERT_TRUE(WaitUntil([&] { return owner_.disconnected == 1; }));
  EXPECT_EQ(log_.CountPrefix("[ConnectionManager::OnFail] - Reason: "), 1);
}

TEST_F(ConnectionManagerTest, PeerThatNeverAnswersFailsAfterTheLibrarysHandshakeTimeOut) {
  RawListener silent(RawListener::Mode::kSilent);
  ConnectionManager manager("127.0.0.1", silent.port());
  owner_.Attach(&manager);
  ASSERT_EQ(manager.Start(), kWebSocketSuccess);
  // The 30 s bound covers the library's handshake time-out, the only thing that ends this attempt.
  ASSERT_TRUE(WaitUntil([&] { return owner_.disconnected == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(log_.CountPrefix("[ConnectionManager::OnFail] - Reason: "), 1);
}

TEST_F(ConnectionManagerTest, DestructionWhileConnectingDoesNotWaitForThePeer) {
  RawListener silent(RawListener::Mode::kSilent);
  {
    ConnectionManager manager("127.0.0.1", silent.port());
    owner_.Attach(&manager);
    ASSERT_EQ(manager.Start(), kWebSocketSuccess);
  }  // would block for the handshake time-out, or forever, without a bound
  // The test passes only if the destructor returns while the handshake is still pending, and no
  // connected callback may have run.
  EXPECT_EQ(owner_.connected, 0);
}

TEST_F(ConnectionManagerTest, SendBeforeAnyAttemptIsDroppedWithTheWarning) {
  ConnectionManager manager("127.0.0.1", server_.port());
  EXPECT_EQ(manager.Send("early"), kWebSocketNotSent);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[websocket_endpoint::send] - socket is not connected.  Current state:0"),
            1);
  EXPECT_TRUE(server_.frames().empty());
}

TEST_F(ConnectionManagerTest, ServerCloseIsReportedAsADisconnection) {
  ConnectionManager manager("127.0.0.1", server_.port());
  Open(&manager);
  // Code 1008 is logged with the library's text for that code. The reconnect that follows must
  // reach a second connected callback.
  server_.CloseClient(1008, "Unable to accept connection request");
  ASSERT_TRUE(WaitUntil([&] { return owner_.disconnected == 1; }));
  // The library's own text for the code, not the peer's reason.
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[ConnectionManager::OnClose] - Close code: 1008 Reason: Policy violoation"),
            1);
  EXPECT_EQ(manager.Send("x"), kWebSocketNotSent);
  // The owner reconnects.
  ASSERT_EQ(manager.Start(), kWebSocketSuccess);
  ASSERT_TRUE(WaitUntil([&] { return owner_.connected == 2; }));
}

TEST_F(ConnectionManagerTest, StopClosesNormallyAndReportsNothing) {
  ConnectionManager manager("127.0.0.1", server_.port());
  Open(&manager);
  // A close the owner asked for is logged by OnClose but does not fire the disconnected callback.
  EXPECT_EQ(manager.Stop(), kWebSocketSuccess);
  ASSERT_TRUE(WaitUntil([&] { return server_.closes().size() == 1; }));
  EXPECT_EQ(server_.closes()[0].code, 1000);
  EXPECT_EQ(server_.closes()[0].reason, "normal close");
  ASSERT_TRUE(WaitUntil([&] {
    return log_.Count(spdlog::level::warn,
                      "[ConnectionManager::OnClose] - Close code: 1000 Reason: Normal close") == 1;
  }));
  EXPECT_EQ(owner_.disconnected, 0);

  // A second Stop still returns success, and the endpoint logs the not-connected error once.
  EXPECT_EQ(manager.Stop(), kWebSocketSuccess);
  EXPECT_EQ(log_.Count(spdlog::level::err,
                       "[websocket_endpoint::close_connection] - socket is not connected"),
            1);
}

TEST_F(ConnectionManagerTest, DestructionWhileOpenClosesAndJoins) {
  {
    auto manager = std::make_unique<ConnectionManager>("127.0.0.1", server_.port());
    Open(manager.get());
    // Destroying an open manager closes with code 1000 and reports no disconnection to the owner.
    manager.reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return server_.closes().size() == 1; }));
  EXPECT_EQ(server_.closes()[0].code, 1000);
  EXPECT_EQ(owner_.disconnected, 0);

  // The endpoint on its own says it is going away.
  {
    // A bare websocket_endpoint destroyed while open closes with 1001 and an empty reason instead.
    websocket_endpoint endpoint;
    ASSERT_EQ(endpoint.connect("ws://127.0.0.1:" + std::to_string(server_.port())), 0);
    ASSERT_TRUE(WaitUntil([&] { return endpoint.metadata()->GetStatus() == kConnectionOpen; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return server_.closes().size() == 2; }));
  EXPECT_EQ(server_.closes()[1].code, 1001);
  EXPECT_EQ(server_.closes()[1].reason, "");
}

TEST_F(ConnectionManagerTest, ConnectionThatCannotBeCreatedIsNotReported) {
  // Port 70000 is outside the TCP range, so no URI can be built. Start still returns success, and
  // no callback runs.
  ConnectionManager manager("127.0.0.1", 70000);  // no valid URI
  owner_.Attach(&manager);
  EXPECT_EQ(manager.Start(), kWebSocketSuccess);
  EXPECT_EQ(log_.CountPrefix("[websocket_endpoint::connect] - Connect initialization error: "), 1);

  websocket_endpoint endpoint;
  // Called directly with an unparsable URI, connect returns kWebSocketConnectionCreate and leaves
  // the metadata in kConnectionFailed.
  EXPECT_EQ(endpoint.connect("no uri"), kWebSocketConnectionCreate);
  EXPECT_EQ(endpoint.metadata()->GetStatus(), kConnectionFailed);
  EXPECT_EQ(owner_.disconnected, 0);
  EXPECT_EQ(owner_.connected, 0);
}

}  // namespace
}  // namespace corvkest::handler
