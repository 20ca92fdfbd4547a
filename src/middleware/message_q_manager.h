#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

namespace corvkest::middleware {

// The service's end of the ZeroMQ link to the proxy: a SUB socket whose listener thread hands
// every received message to one handler, and a PUB socket any thread may publish on.
class MessageQManager {
 public:
  using MessageHandler = std::function<void(const std::string&)>;

  // Makes the context (one I/O thread) and both sockets; a ZeroMQ failure throws zmq::error_t.
  MessageQManager();
  virtual ~MessageQManager();
  MessageQManager(const MessageQManager&) = delete;
  MessageQManager& operator=(const MessageQManager&) = delete;

  // Starts the listener thread, which subscribes to everything and connects to the address.
  // 0 once connected; 40002 empty address, 40001 no context, 40000 the connect failed (or the
  // listener already runs).
  int Start(const std::string& subscriberAddress);
  // 0; 40003 empty address, 40001 no context, 40007 no publisher, 40006 the bind failed.
  int BindPublisher(const std::string& publisherAddress);
  // Publishes one message; callable from any thread. 0 (also when ZeroMQ could not take it
  // now); 40010 empty message, 40007 no publisher, 40008 publisher closed, else ZeroMQ's errno.
  int PublishMessage(const std::string& message);
  // Ends the listener and closes the sockets and the context. Safe to call more than once.
  void CloseConnections();

  // Called on the listener thread with every non-empty message; messages before it is set are
  // dropped.
  void SetMessageHandler(MessageHandler handler);

  // The endpoint the publisher is bound to (resolves a wildcard port); empty when not bound.
  std::string PublisherEndpoint();

 private:
  bool DoConnect(const std::string& address);
  int DoListen();
  void ListenerThread(std::string address, std::promise<bool> connected);

  std::shared_ptr<zmq::context_t> context_;
  std::shared_ptr<zmq::socket_t> subscriberSocket_;
  std::shared_ptr<zmq::socket_t> publisherSocket_;
  MessageHandler messageHandler_;
  std::thread listenerThread_;
  std::atomic<bool> running_{true};
  std::mutex publisherMutex_;
  std::mutex handlerMutex_;
};

}  // namespace corvkest::middleware
