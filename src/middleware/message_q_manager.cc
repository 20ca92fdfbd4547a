#include "middleware/message_q_manager.h"

#include <chrono>
#include <exception>
#include <utility>

#include "middleware/error_table.h"
#include "middleware/logger.h"

namespace corvkest::middleware {
namespace {

// Pause after every receive: the listener takes at most about a hundred messages a second.
constexpr auto kListenPause = std::chrono::milliseconds(10);
// How long closing the publisher may still spend handing queued messages to the proxy. Without a
// bound, closing the context would wait for a peer that no longer reads.
constexpr int kPublisherCloseLingerMs = 1000;

void CloseSocket(zmq::socket_t& socket, int lingerMs) {
  if (!socket.handle()) return;
  try {
    socket.set(zmq::sockopt::linger, lingerMs);
  } catch (const zmq::error_t&) {
  }
  socket.close();
}

}  // namespace

MessageQManager::MessageQManager() : context_(std::make_shared<zmq::context_t>(1)) {
  publisherSocket_ = std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::pub);
  subscriberSocket_ = std::make_shared<zmq::socket_t>(*context_, zmq::socket_type::sub);
}

MessageQManager::~MessageQManager() {
  CloseConnections();
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    messageHandler_ = nullptr;
  }
  subscriberSocket_.reset();
  publisherSocket_.reset();
  context_.reset();
}

int MessageQManager::Start(const std::string& subscriberAddress) {
  if (subscriberAddress.empty()) return kErrEmptySubscriberAddress;
  if (!context_) return kErrNullContext;
  if (listenerThread_.joinable()) return kErrSubscriberConnect;
  std::promise<bool> promise;
  std::future<bool> connected = promise.get_future();
  listenerThread_ =
      std::thread(&MessageQManager::ListenerThread, this, subscriberAddress, std::move(promise));
  return connected.get() ? 0 : kErrSubscriberConnect;
}

void MessageQManager::ListenerThread(std::string address, std::promise<bool> connected) {
  const bool ok = DoConnect(address);
  // Nothing else will ever close a subscriber that failed to connect, and closing the context
  // waits for every socket of it: close it here, before Start returns.
  if (!ok && subscriberSocket_) CloseSocket(*subscriberSocket_, 0);
  connected.set_value(ok);
  if (ok) DoListen();
}

bool MessageQManager::DoConnect(const std::string& address) {
  if (!context_ || address.empty() || !subscriberSocket_) return false;
  try {
    subscriberSocket_->set(zmq::sockopt::subscribe, "");
    subscriberSocket_->connect(address);
  } catch (const zmq::error_t& e) {
    Logger::GetInstance().Write(
        kLogError, "MessageQManager::DoConnect - Error while trying to connect: {0} - {1}", e.num(),
        e.what());
    return false;
  }
  return true;
}

int MessageQManager::DoListen() {
  if (!subscriberSocket_) return kErrNullSubscriber;
  zmq::socket_t& socket = *subscriberSocket_;
  if (!socket.handle()) return kErrSubscriberNotConnected;
  int exitCode = 0;
  while (running_) {
    zmq::message_t message;
    bool terminated = false;
    try {
      if (!socket.recv(message, zmq::recv_flags::none)) message.rebuild();
    } catch (const zmq::error_t& e) {
      exitCode = e.num();
      Logger::GetInstance().Write(
          kLogError, "MessageQManager::DoListen - Error while receiving messages {0} - {1}",
          e.num(), e.what());
      terminated = e.num() == ETERM;
      message.rebuild();
    }
    if (terminated) break;
    if (message.size() > 0) {
      MessageHandler handler;
      {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = messageHandler_;
      }
      if (handler) {
        try {
          handler(message.to_string());
        } catch (const std::exception& e) {  // nothing may leave the listener thread
          Logger::GetInstance().Write(
              kLogError, "MessageQManager::DoListen - Message handler failed: {0}", e.what());
        }
      }
    }
    std::this_thread::sleep_for(kListenPause);
  }
  CloseSocket(socket, 0);
  Logger::GetInstance().Write(kLogInfo, "MqClient::DoListen - Exiting with code : {0}", exitCode);
  return exitCode;
}

int MessageQManager::BindPublisher(const std::string& publisherAddress) {
  if (publisherAddress.empty()) return kErrEmptyPublisherAddress;
  if (!context_) return kErrNullContext;
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (!publisherSocket_) return kErrNullPublisher;
  try {
    publisherSocket_->bind(publisherAddress);
  } catch (const zmq::error_t& e) {
    Logger::GetInstance().Write(kLogError,
                                "Failed to bind the publisher to proxy's subscriber: {0} - {1}",
                                e.num(), e.what());
    return kErrPublisherBind;
  }
  return 0;
}

int MessageQManager::PublishMessage(const std::string& message) {
  if (message.empty()) return kErrEmptyPublishMessage;
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (!publisherSocket_) return kErrNullPublisher;
  if (!publisherSocket_->handle()) return kErrPublisherNotConnected;
  try {
    // A send ZeroMQ cannot take now is dropped, as a PUB socket does with slow subscribers.
    publisherSocket_->send(zmq::buffer(message), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    Logger::GetInstance().Write(
        kLogError, "MessageQManager::PublishMessage - Error while publishing messages {0} - {1}",
        e.num(), e.what());
    return e.num();
  }
  return 0;
}

std::string MessageQManager::PublisherEndpoint() {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (!publisherSocket_ || !publisherSocket_->handle()) return {};
  try {
    return publisherSocket_->get(zmq::sockopt::last_endpoint);
  } catch (const zmq::error_t&) {
    return {};
  }
}

void MessageQManager::SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  messageHandler_ = std::move(handler);
}

void MessageQManager::CloseConnections() {
  running_ = false;
  Logger::GetInstance().Write(kLogDebug,
                              "MessageQManager::CloseConnections - Will close zmq connections.");
  {
    std::lock_guard<std::mutex> lock(publisherMutex_);
    if (publisherSocket_) CloseSocket(*publisherSocket_, kPublisherCloseLingerMs);
    publisherSocket_.reset();
  }
  // Without a listener nobody else closes the subscriber, and the context waits for it.
  if (!listenerThread_.joinable() && subscriberSocket_) CloseSocket(*subscriberSocket_, 0);
  if (context_) {
    // Makes the listener's blocking receive fail with ETERM; returns once it closed its socket.
    context_->close();
    context_.reset();
  }
  if (listenerThread_.joinable()) listenerThread_.join();
  Logger::GetInstance().Write(kLogDebug, "MessageQManager::CloseConnections.");
}

}  // namespace corvkest::middleware
