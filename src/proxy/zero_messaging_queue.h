#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <zmq.hpp>

#include "proxy/message_queue.h"

namespace corvkest::proxy {

// MessageQueue over ZeroMQ: a PUB socket bound to the bind endpoint, and a receive thread with
// a SUB socket connected to the glue endpoint (subscribed to everything). An in-process PAIR
// socket carries "kill" to end the receive thread. Start and Stop come from the control thread,
// Enqueue from the proxy thread; the publisher socket is used under a lock, so the two never
// overlap and Enqueue sees the queue as stopped once its sockets are closed.
class ZeroMessagingQueue : public MessageQueue {
 public:
  ZeroMessagingQueue() = default;
  ~ZeroMessagingQueue() override;
  ZeroMessagingQueue(const ZeroMessagingQueue&) = delete;
  ZeroMessagingQueue& operator=(const ZeroMessagingQueue&) = delete;

  // Logs and drops the data when the send fails; never throws.
  int Enqueue(const std::string& data) override;
  // Throws MessageQueueException (or zmq::error_t when a socket cannot be created); after a
  // failure nothing is left open or running.
  int Start(const MessageQueueEndpoint& bindEndpoint,
            const MessageQueueEndpoint& glueEndpoint) override;
  int Stop() override;
  void SetMessageHandler(MessageHandler handler) override;
  void SetErrorHandler(ErrorHandler handler) override;
  void ClearHandlers() override;

 private:
  void DoStart(std::string glueEndpoint, std::promise<int> ready);
  // Closes the publisher and kill sockets and the context. Caller holds publisherMutex_.
  void CloseSockets();

  std::unique_ptr<zmq::context_t> context_;
  std::unique_ptr<zmq::socket_t> publisher_;
  std::unique_ptr<zmq::socket_t> killSocket_;
  std::mutex handlerMutex_;
  std::mutex publisherMutex_;  // the publisher socket and the started flag
  std::thread receiveThread_;
  MessageHandler messageHandler_;
  ErrorHandler errorHandler_;
  bool started_ = false;
};

}  // namespace corvkest::proxy
