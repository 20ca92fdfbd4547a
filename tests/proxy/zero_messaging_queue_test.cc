#include "proxy/zero_messaging_queue.h"

#include <cerrno>
#include <condition_variable>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/net_helpers.h"

namespace corvkest::proxy {
namespace {

using namespace std::chrono_literals;

TEST(MessageQueueEndpoint, ToString) {
  EXPECT_EQ((MessageQueueEndpoint{"tcp", "127.0.0.1", 6110, ""}.ToString()),
            "tcp://127.0.0.1:6110");
  EXPECT_EQ((MessageQueueEndpoint{"tcp", "127.0.0.1", 6110, "x"}.ToString()),
            "tcp://127.0.0.1:6110/x");
  EXPECT_EQ((MessageQueueEndpoint{"tcp", "", 6110, ""}.ToString()), "");
  EXPECT_EQ((MessageQueueEndpoint{"", "127.0.0.1", 6110, ""}.ToString()), "://127.0.0.1:6110");
}

// The device manager's end of the link: PUB bound on the glue port, SUB connected to the bind
// port, plus a queue under test with a recording message handler.
class QueueLink : public ::testing::Test {
 protected:
  void SetUp() override {
    bindPort_ = testing::FreePort();
    gluePort_ = testing::FreePort();
    peerPub_.bind("tcp://127.0.0.1:" + std::to_string(gluePort_));
    queue_.SetMessageHandler([this](const std::string& data) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(data);
      changed_.notify_all();
    });
  }
  void TearDown() override { queue_.ClearHandlers(); }

  int StartQueue() {
    return queue_.Start({"tcp", "127.0.0.1", bindPort_, ""}, {"tcp", "127.0.0.1", gluePort_, ""});
  }
  void ConnectPeerSub() {
    peerSub_.set(zmq::sockopt::subscribe, "");
    peerSub_.set(zmq::sockopt::rcvtimeo, 50);
    peerSub_.connect("tcp://127.0.0.1:" + std::to_string(bindPort_));
  }
  // Publishes from the queue until the peer hears `data` (subscriptions settle in the
  // background, and copies of what was published before may still be on their way).
  bool PublishUntilPeerHears(const std::string& data) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(queue_.Enqueue(data), 0);
      zmq::message_t message;
      while (peerSub_.recv(message)) {
        if (message.to_string() == data) return true;
      }
    }
    return false;
  }
  // Publishes from the peer until the queue's handler has seen `marker`.
  bool PeerPublishUntilHeard(const std::string& marker) {
    for (int i = 0; i < 100; ++i) {
      peerPub_.send(zmq::buffer(marker));
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, 50ms, [&] {
            return std::find(received_.begin(), received_.end(), marker) != received_.end();
          })) {
        return true;
      }
    }
    return false;
  }
  std::deque<std::string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  int bindPort_ = 0;
  int gluePort_ = 0;
  zmq::context_t peerContext_{1};
  zmq::socket_t peerPub_{peerContext_, zmq::socket_type::pub};
  zmq::socket_t peerSub_{peerContext_, zmq::socket_type::sub};
  ZeroMessagingQueue queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> received_;
};

TEST_F(QueueLink, RelaysBothWaysAndRestarts) {
  EXPECT_EQ(queue_.Enqueue("x"), kMessageQueueNotStarted);
  EXPECT_EQ(queue_.Stop(), kMessageQueueNotStarted);
  ASSERT_EQ(StartQueue(), 0);
  EXPECT_EQ(StartQueue(), kMessageQueueAlreadyStarted);
  ConnectPeerSub();

  EXPECT_TRUE(PublishUntilPeerHears(std::string("\0bytes\xff", 7)));
  ASSERT_TRUE(PeerPublishUntilHeard("hello"));
  peerPub_.send(zmq::message_t(),
                zmq::send_flags::none);  // an empty message reaches the handler as empty bytes
  peerPub_.send(zmq::buffer(std::string("after-empty")));
  ASSERT_TRUE(PeerPublishUntilHeard("after-empty"));
  const std::deque<std::string> received = Received();
  EXPECT_NE(std::find(received.begin(), received.end(), ""), received.end());

  ASSERT_EQ(queue_.Stop(), 0);
  EXPECT_EQ(queue_.Enqueue("x"), kMessageQueueNotStarted);
  ASSERT_EQ(StartQueue(), 0);  // same endpoints again
  EXPECT_TRUE(PublishUntilPeerHears("again"));
  EXPECT_EQ(queue_.Stop(), 0);
}

TEST_F(QueueLink, BindPortInUseFailsCleanlyAndLaterStartWorks) {
  zmq::context_t squatterContext(1);
  zmq::socket_t squatter(squatterContext, zmq::socket_type::pub);
  squatter.bind("tcp://127.0.0.1:" + std::to_string(bindPort_));
  try {
    StartQueue();
    ADD_FAILURE() << "Start succeeded on a taken port";
  } catch (const MessageQueueException& e) {
    EXPECT_EQ(e.code(), EADDRINUSE);
    EXPECT_STREQ(e.what(), zmq_strerror(EADDRINUSE));
  }
  EXPECT_EQ(queue_.Enqueue("x"), kMessageQueueNotStarted);
  EXPECT_EQ(queue_.Stop(), kMessageQueueNotStarted);
  squatter.close();
  squatterContext.close();  // waits until the port is released
  ASSERT_EQ(StartQueue(), 0);
  EXPECT_EQ(queue_.Stop(), 0);
}

TEST_F(QueueLink, FailedReceiveSetUpLeavesNothingRunning) {
  // A glue endpoint ZeroMQ cannot parse makes the receive thread's connect fail.
  EXPECT_THROW(queue_.Start({"tcp", "127.0.0.1", bindPort_, ""}, {"bogus", "127.0.0.1", 1, ""}),
               MessageQueueException);
  // The bind port was released and the queue can start for real.
  ASSERT_EQ(StartQueue(), 0);
  EXPECT_EQ(queue_.Stop(), 0);
}

}  // namespace
}  // namespace corvkest::proxy
