#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace corvkest::proxy {

// Where a queue binds or connects: "protocol://address:port[/suffix]".
struct MessageQueueEndpoint {
  std::string protocol;
  std::string address;
  std::int32_t port = 0;
  std::string suffix;

  std::string ToString() const;
};

// A failure of the ZeroMQ link: the ZeroMQ error number (or 11) and its text.
class MessageQueueException : public std::exception {
 public:
  MessageQueueException(int code, std::string message)
      : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

enum MessageQueueError : int {
  kMessageQueueOk = 0,
  kMessageQueueAlreadyStarted = 1100,
  kMessageQueueNotStarted = 1101,
};

// The proxy's link to the device manager service: publishes byte strings and hands every
// received message to the message handler.
class MessageQueue {
 public:
  using MessageHandler = std::function<void(const std::string&)>;
  using ErrorHandler = std::function<void(const MessageQueueException&)>;

  virtual ~MessageQueue() = default;
  virtual int Enqueue(const std::string& data) = 0;
  virtual int Start(const MessageQueueEndpoint& bindEndpoint,
                    const MessageQueueEndpoint& glueEndpoint) = 0;
  virtual int Stop() = 0;
  virtual void SetMessageHandler(MessageHandler handler) = 0;
  virtual void SetErrorHandler(ErrorHandler handler) = 0;
  virtual void ClearHandlers() = 0;
};

}  // namespace corvkest::proxy
