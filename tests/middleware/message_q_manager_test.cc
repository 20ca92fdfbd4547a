#include "middleware/message_q_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/error_table.h"
#include "support/threads.h"
#include "test_support.h"

namespace corvkest::middleware {
namespace {

using namespace std::chrono_literals;

// Collects what the listener hands over.
class Inbox {
 public:
  void Add(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    cv_.notify_all();
  }
  // Waits (bounded) until a message satisfying the predicate has arrived.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : messages_)
        if (pred(m)) return true;
      return false;
    });
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The proxy's side of the link: a PUB the service subscribes to, a SUB on the service's PUB.
class FakeProxy {
 public:
  FakeProxy() : pub_(context_, zmq::socket_type::pub), sub_(context_, zmq::socket_type::sub) {
    pub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::subscribe, "");
    sub_.set(zmq::sockopt::rcvtimeo, 100);
    pub_.bind("tcp://127.0.0.1:*");
  }
  std::string PubEndpoint() { return pub_.get(zmq::sockopt::last_endpoint); }
  void Connect(const std::string& endpoint) { sub_.connect(endpoint); }
  void Send(const std::string& message) { pub_.send(zmq::buffer(message), zmq::send_flags::none); }
  // Receives one message within the socket's receive time-out.
  bool Receive(std::string* out) {
    zmq::message_t message;
    if (!sub_.recv(message)) return false;
    *out = message.to_string();
    return true;
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t pub_;
  zmq::socket_t sub_;
};

// Publishes "hello" until the other side has seen one: a new subscription takes a moment.
template <typename SendFn, typename SeenFn>
bool Handshake(SendFn send, SeenFn seen) {
  for (int i = 0; i < 200; ++i) {
    send();
    if (seen()) return true;
  }
  return false;
}

TEST(MessageQManagerTest, RequestAndResponseRoundTrip) {
  FakeProxy proxy;
  MessageQManager mq;
  Inbox inbox;
  ASSERT_EQ(
      mq.Start("tcp://localhost:" + proxy.PubEndpoint().substr(proxy.PubEndpoint().rfind(':') + 1)),
      0);
  ASSERT_EQ(mq.BindPublisher("tcp://127.0.0.1:*"), 0);
  proxy.Connect(mq.PublisherEndpoint());
  // The handler runs on the listener and publishes the answer itself.
  mq.SetMessageHandler([&](const std::string& message) {
    inbox.Add(message);
    mq.PublishMessage("re:" + message);
  });

  ASSERT_TRUE(Handshake([&] { proxy.Send(std::string()), proxy.Send("ping"); },
                        [&] { return inbox.WaitFor([](auto& m) { return m == "ping"; }, 20ms); }));
  std::string answer;
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    proxy.Send("request");
    std::string got;
    while (proxy.Receive(&got)) {
      if (got == "re:request") {
        answered = true;
        break;
      }
    }
  }
  EXPECT_TRUE(answered);
  for (const std::string& m : inbox.Messages())
    EXPECT_FALSE(m.empty());  // empty ones dropped
  mq.CloseConnections();
  EXPECT_EQ(mq.PublishMessage("late"), kErrNullPublisher);
  EXPECT_EQ(mq.Start("tcp://localhost:1"), kErrNullContext);
}

TEST(MessageQManagerTest, ManyThreadsPublishingEachMessageArrivesWhole) {
  FakeProxy proxy;
  MessageQManager mq;
  ASSERT_EQ(mq.BindPublisher("tcp://127.0.0.1:*"), 0);
  proxy.Connect(mq.PublisherEndpoint());
  std::string got;
  ASSERT_TRUE(Handshake([&] { mq.PublishMessage("hello"); },
                        [&] { return proxy.Receive(&got) && got == "hello"; }));

  // Each message: "<thread>:<seq>:" followed by a body whose length and bytes depend on both.
  auto makeMessage = [](int thread, int seq) {
    std::string head = std::to_string(thread) + ":" + std::to_string(seq) + ":";
    return head +
           std::string(1 + (thread * 997 + seq * 131) % 20000, static_cast<char>('a' + thread));
  };
  constexpr int kThreads = 4, kPerThread = 100;  // stays below the socket's send queue limit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_EQ(mq.PublishMessage(makeMessage(t, i)), 0);
    });
  }
  for (auto& th : threads)
    th.join();

  // Every message, however long the loaded machine pauses between two of them; a late copy of
  // the handshake's greeting is no message of the threads.
  std::set<std::string> received;
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       received.size() < kThreads * kPerThread && std::chrono::steady_clock::now() < end;) {
    if (proxy.Receive(&got) && got != "hello") received.insert(got);
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      expected.insert(makeMessage(t, i));
  EXPECT_EQ(received, expected);
}

TEST(MessageQManagerTest, BindOnATakenPortFails) {
  testing::LogCapture log;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  MessageQManager mq;
  EXPECT_EQ(mq.BindPublisher("tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))),
            kErrPublisherBind);
  close(fd);
  EXPECT_TRUE(log.Contains("error - Failed to bind the publisher to proxy's subscriber: " +
                           std::to_string(EADDRINUSE) + " - "))
      << log.Text();
}

TEST(MessageQManagerTest, ArgumentAndStateErrors) {
  MessageQManager mq;
  EXPECT_EQ(mq.Start(""), kErrEmptySubscriberAddress);
  EXPECT_EQ(mq.BindPublisher(""), kErrEmptyPublisherAddress);
  EXPECT_EQ(mq.PublishMessage(""), kErrEmptyPublishMessage);
  EXPECT_EQ(mq.PublishMessage("before the bind goes nowhere"), 0);
  mq.CloseConnections();  // never started: must not wait for the subscriber
  EXPECT_EQ(mq.BindPublisher("tcp://127.0.0.1:*"), kErrNullContext);
  EXPECT_EQ(mq.PublishMessage("x"), kErrNullPublisher);
  mq.CloseConnections();
}

TEST(MessageQManagerTest, CloseAfterAFailedConnectReturns) {
  testing::LogCapture log;
  MessageQManager mq;
  EXPECT_EQ(mq.Start("nosuchtransport://somewhere"), kErrSubscriberConnect);
  EXPECT_TRUE(log.Contains("MessageQManager::DoConnect - Error while trying to connect: "));
  mq.CloseConnections();
  EXPECT_TRUE(log.Contains("MessageQManager::CloseConnections."));
}

TEST(MessageQManagerTest, CloseWhileListeningForAnAbsentPeer) {
  testing::LogCapture log;
  {
    MessageQManager mq;
    ASSERT_EQ(mq.Start("tcp://localhost:1"), 0);  // connects lazily; nobody listens there
    ASSERT_EQ(mq.BindPublisher("tcp://127.0.0.1:*"), 0);
    mq.PublishMessage("queued for nobody");
    // The listener blocks in its receive (with nothing to receive, every thread sleeps).
    ASSERT_TRUE(corvkest::testing::AwaitAsleep(corvkest::testing::OtherThreads()));
  }  // the destructor closes
  EXPECT_TRUE(log.Contains("MqClient::DoListen - Exiting with code : " + std::to_string(ETERM)))
      << log.Text();
}

}  // namespace
}  // namespace corvkest::middleware
