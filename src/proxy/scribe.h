#pragma once

#include <functional>
#include <memory>
#include <string>

#include "proxy/message_cache.h"

namespace google::protobuf {
class Message;
}
namespace corv::proto {
class CorvKestMessage;
}

namespace corvkest::proxy {

// Results of Scribe::ProcessIncomingMessage and Scribe::ProcessOutgoingMessage.
enum ScribeResult : int {
  kScribeOk = 0,
  kScribeKillRequested = 1000,
  kScribeUnknownMessage = 1001,
  kScribeNoHeader = 1003,
  kScribeRequestNotFound = 1004,
  kScribeResponseNotFound = 1005,
  kScribeEmptyMessage = 1006,
  kScribeEmptyGuid = 1007,
  kScribeQueueFull = 1008,
};

// The proxy's protocol rules: every client request gets a new GUID and waits in the incoming
// cache until its response comes; every response waits in the outgoing cache until the client
// acknowledges it; events (with a new GUID) and heartbeats are broadcast. Touches no socket:
// what is to be sent leaves through the four output callbacks. Used from one thread only.
class Scribe {
 public:
  using ReadyCallback = std::function<void(std::shared_ptr<CachedMessage>, bool timedOut)>;
  using ErrorCallback =
      std::function<void(const std::string& connectionId, const std::string& messageId,
                         const std::string& data, int code)>;
  using BroadcastCallback = std::function<void(const std::string& data)>;

  // maxQueuedRequests of 0 or less: requests are never refused.
  Scribe(int maxQueuedRequests, bool logProtoMessages, std::shared_ptr<MessageCache> incomingCache,
         std::shared_ptr<MessageCache> outgoingCache);

  // One envelope from a client.
  int ProcessIncomingMessage(const std::string& data, const std::string& connectionId);
  // One envelope from the device manager service; connectionId receives the client a response
  // goes to (empty otherwise).
  int ProcessOutgoingMessage(const std::string& data, std::string& connectionId);
  // Drops the connection's unacknowledged responses, then its pending requests.
  int RemoveMessagesForConnection(const std::string& connectionId);
  void Tick(int elapsedMillis);
  unsigned GetPendingMessageCount() const;

  // A header-only envelope with the user context, the status and the current time.
  static std::string BuildErrorResponse(const std::string& userContext, int status);

  ReadyCallback onIncomingMessageReady_;
  ReadyCallback onOutgoingMessageReady_;
  ErrorCallback onIncomingMessageError_;
  BroadcastCallback onOutgoingMessageReadyForBroadcast_;

 private:
  int HandleAckMessage(const corv::proto::CorvKestMessage& message);
  int HandleRequestMessage(corv::proto::CorvKestMessage& message, const std::string& connectionId);
  int HandleResponseMessage(const corv::proto::CorvKestMessage& message, const std::string& data,
                            std::string& connectionId);
  void LogProtoMessage(const google::protobuf::Message& message, const std::string& prefix) const;

  void IncomingCache_OnMessageReadyHandler(const std::shared_ptr<CachedMessage>& entry);
  void IncomingCache_OnMessageTimedOutHandler(const std::shared_ptr<CachedMessage>& entry);
  void IncomingCache_OnMessageInvalidatedHandler(const std::shared_ptr<CachedMessage>& entry);
  void OutgoingCache_OnMessageReadyHandler(const std::shared_ptr<CachedMessage>& entry);
  void OutgoingCache_OnMessageTimedOutHandler(const std::shared_ptr<CachedMessage>& entry);
  void OutgoingCache_OnMessageInvalidatedHandler(const std::shared_ptr<CachedMessage>& entry);

  std::shared_ptr<MessageCache> incomingCache_;
  std::shared_ptr<MessageCache> outgoingCache_;
  int maxQueuedRequests_;
  bool logProtoMessages_;
};

}  // namespace corvkest::proxy
