/*
 * Sits between WebSocket clients and the message queue, parsing each CorvKestMessage and tracking
 * request/response pairs. A client request is stamped with a fresh GUID and held in the incoming
 * cache; a response from the queue with that GUID takes the request out and is held in the
 * outgoing cache until the client acks it. The constructor wires each cache's ready, timed-out and
 * invalidated callbacks to handlers that forward to the Scribe's own output callbacks. Tick
 * advances both caches, which fires those callbacks on the calling thread.
 */
#include "proxy/scribe.h"

#include <google/protobuf/util/json_util.h>

#include "common/clock.h"
#include "proxy/logger.h"
#include "proxy/proxy_configuration_manager.h"
#include "transport.pb.h"

namespace corvkest::proxy {

using corv::proto::CorvKestMessage;

Scribe::Scribe(int maxQueuedRequests, bool logProtoMessages,
               std::shared_ptr<MessageCache> incomingCache,
               std::shared_ptr<MessageCache> outgoingCache)
    : incomingCache_(std::move(incomingCache)),
      outgoingCache_(std::move(outgoingCache)),
      maxQueuedRequests_(maxQueuedRequests),
      logProtoMessages_(logProtoMessages) {
  // Each lambda captures this, so the caches must not fire these callbacks after the Scribe is
  // destroyed; any handlers set on the caches before are overwritten.
  incomingCache_->onMessageReady_ = [this](std::shared_ptr<CachedMessage> entry) {
    IncomingCache_OnMessageReadyHandler(entry);
  };
  outgoingCache_->onMessageReady_ = [this](std::shared_ptr<CachedMessage> entry) {
    OutgoingCache_OnMessageReadyHandler(entry);
  };
  incomingCache_->onMessageTimedOut_ = [this](std::shared_ptr<CachedMessage> entry) {
    IncomingCache_OnMessageTimedOutHandler(entry);
  };
  outgoingCache_->onMessageTimedOut_ = [this](std::shared_ptr<CachedMessage> entry) {
    OutgoingCache_OnMessageTimedOutHandler(entry);
  };
  incomingCache_->onMessageInvalidated_ = [this](std::shared_ptr<CachedMessage> entry) {
    IncomingCache_OnMessageInvalidatedHandler(entry);
  };
  outgoingCache_->onMessageInvalidated_ = [this](std::shared_ptr<CachedMessage> entry) {
    OutgoingCache_OnMessageInvalidatedHandler(entry);
  };
}

int Scribe::ProcessIncomingMessage(const std::string& data, const std::string& connectionId) {
  if (data.empty()) {
    Log().warn("[Scribe::ProcessIncomingMessage] Message is empty.");
    return kScribeEmptyMessage;
  }
  CorvKestMessage message;
  if (!message.ParseFromString(data)) {
    Log().warn("[Scribe::ProcessIncomingMessage] Unable to parse message. Discarding.");
    return kScribeUnknownMessage;
  }
  LogProtoMessage(message, "[Scribe::ProcessIncomingMessage]");
  switch (message.message_case()) {
    case CorvKestMessage::kAck:
      Log().info("[Scribe::ProcessIncomingMessage] Processing ACK message from {0}.", connectionId);
      return HandleAckMessage(message);
    case CorvKestMessage::kRequest:
      Log().info("[Scribe::ProcessIncomingMessage] Processing REQUEST message from {0}.",
                 connectionId);
      return HandleRequestMessage(message, connectionId);
    case CorvKestMessage::kKill:
      Log().info("[Scribe::ProcessIncomingMessage] Processing KILL message from {0}.",
                 connectionId);
      // A kill order is only reported through the return code; acting on it is left to the caller.
      return kScribeKillRequested;
    default:
      Log().warn("[Scribe::ProcessIncomingMessage] Unknown API message. Discarding.");
      return kScribeUnknownMessage;
  }
}

int Scribe::HandleRequestMessage(CorvKestMessage& message, const std::string& connectionId) {
  // The proxy's own GUID replaces any the client sent, and is serialized in so the cached bytes
  // carry it.
  const std::string guid = GenerateGuidString();
  message.mutable_header()->set_guid(guid);
  std::string bytes;
  message.SerializeToString(&bytes);
  const std::string& userContext = message.header().user_context();
  // A maximum of zero or less means no limit; with a maximum of 3 and 3 cached requests, the
  // fourth gets a 503 reply and kScribeQueueFull.
  if (maxQueuedRequests_ <= 0 ||
      incomingCache_->GetSize() < static_cast<unsigned>(maxQueuedRequests_)) {
    incomingCache_->AddMessage(connectionId, guid, bytes, userContext);
    return kScribeOk;
  }
  if (onIncomingMessageError_) {
    // The 503 error carries an empty message id because the request was never cached.
    onIncomingMessageError_(connectionId, std::string(), BuildErrorResponse(userContext, 503), 503);
  }
  return kScribeQueueFull;
}

int Scribe::HandleAckMessage(const CorvKestMessage& message) {
  const std::string& id = message.ack().response_guid();
  if (id.empty()) {
    Log().warn("[Scribe::HandleAckMessage] No response GUID provided. Ignoring.");
    return kScribeEmptyGuid;
  }
  // TakeMessage removes the response, so a second ack for the same GUID ends in
  // kScribeResponseNotFound.
  if (outgoingCache_->TakeMessage(id)) {
    Log().trace(
        "[Scribe::HandleAckMessage] Corresponding response for the ack found. Successfully "
        "removed response from cache.");
    return kScribeOk;
  }
  Log().warn(
      "[Scribe::HandleAckMessage] Received an ack for a response UUID not being tracked ({0}). "
      "Discarding ack message.",
      id);
  return kScribeResponseNotFound;
}

int Scribe::ProcessOutgoingMessage(const std::string& data, std::string& connectionId) {
  if (data.empty()) {
    Log().warn("[Scribe::ProcessOutgoingMessage] Message is empty.");
    return kScribeEmptyMessage;
  }
  CorvKestMessage message;
  if (!message.ParseFromString(data)) {
    Log().warn("[Scribe::ProcessOutgoingMessage] Unable to parse message. Discarding.");
    return kScribeUnknownMessage;
  }
  LogProtoMessage(message, "[Scribe::ProcessOutgoingMessage]");
  // Cleared first so that for events and pongs the caller gets an empty id, meaning broadcast.
  connectionId.clear();
  switch (message.message_case()) {
    case CorvKestMessage::kResponse: {
      const int result = HandleResponseMessage(message, data, connectionId);
      Log().info("[Scribe::ProcessOutgoingMessage] Processing RESPONSE message to be sent to {0}.",
                 connectionId);
      return result;
    }
    case CorvKestMessage::kEvent: {
      Log().info("[Scribe::ProcessOutgoingMessage] Processing EVENT message to be broadcast.");
      // Each event gets a new GUID before broadcast; pongs below are broadcast as received.
      message.mutable_header()->set_guid(GenerateGuidString());
      std::string bytes;
      message.SerializeToString(&bytes);
      if (onOutgoingMessageReadyForBroadcast_) onOutgoingMessageReadyForBroadcast_(bytes);
      return kScribeOk;
    }
    case CorvKestMessage::kPong:
      Log().trace("[Scribe::ProcessOutgoingMessage] Processing PONG message to be broadcast.");
      if (onOutgoingMessageReadyForBroadcast_) onOutgoingMessageReadyForBroadcast_(data);
      return kScribeOk;
    default:
      Log().warn("[Scribe::ProcessOutgoingMessage] Unknown protobuf message. Discarding.");
      return kScribeUnknownMessage;
  }
}

int Scribe::HandleResponseMessage(const CorvKestMessage& message, const std::string& data,
                                  std::string& connectionId) {
  if (!message.has_header()) {
    Log().warn("[Scribe::HandleResponseMessage] No header or empty request UUID.");
    return kScribeNoHeader;
  }
  const std::string& id = message.header().guid();
  if (id.empty()) {
    Log().warn("[Scribe::HandleResponseMessage] No response GUID provided. Ignoring.");
    return kScribeEmptyGuid;
  }
  // Taking the request removes it, so a repeated response with the same GUID finds nothing and is
  // discarded.
  const std::shared_ptr<CachedMessage> request = incomingCache_->TakeMessage(id);
  if (!request) {
    Log().warn(
        "[Scribe::HandleResponseMessage] Corresponding request message was not found (GUID = "
        "{0}). Discarding this response.",
        id);
    return kScribeRequestNotFound;
  }
  connectionId = request->GetConnectionId();
  // The response keeps the request's GUID and original bytes, so a client ack with that GUID as
  // response_guid removes it.
  outgoingCache_->AddMessage(connectionId, id, data, message.header().user_context());
  return kScribeOk;
}

int Scribe::RemoveMessagesForConnection(const std::string& connectionId) {
  const int responses = outgoingCache_->RemoveConnectionMessages(connectionId);
  // Responses are removed before requests; the result is the total count from both caches.
  return responses + incomingCache_->RemoveConnectionMessages(connectionId);
}

void Scribe::Tick(int elapsedMillis) {
  // Both caches advance by the same elapsed time; their callbacks run inside these calls.
  incomingCache_->Update(elapsedMillis);
  outgoingCache_->Update(elapsedMillis);
}

unsigned Scribe::GetPendingMessageCount() const {
  return incomingCache_->GetSize() + outgoingCache_->GetSize();
}

std::string Scribe::BuildErrorResponse(const std::string& userContext, int status) {
  CorvKestMessage message;
  // The error reply carries only a header with user context, status and timestamp, and no GUID.
  corv::proto::Header* header = message.mutable_header();
  header->set_user_context(userContext);
  header->set_status(static_cast<std::uint32_t>(status));
  header->set_timestamp(common::HeaderTimestamp());
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

void Scribe::LogProtoMessage(const google::protobuf::Message& message,
                             const std::string& prefix) const {
  if (!logProtoMessages_) return;
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  Log().info("{0} Received Message:\n{1}", prefix, json);
}

void Scribe::IncomingCache_OnMessageReadyHandler(const std::shared_ptr<CachedMessage>& entry) {
  if (onIncomingMessageReady_) onIncomingMessageReady_(entry, false);
}

void Scribe::IncomingCache_OnMessageTimedOutHandler(const std::shared_ptr<CachedMessage>& entry) {
  Log().trace(
      "[Scribe::IncomingCache_OnMessageTimedOutHandler] Message timed out. Message ID = {0}, "
      "Conn ID = {1}, Remaining retries = {2}",
      entry->GetMessageId(), entry->GetConnectionId(), entry->GetRemainingRetries());
  // A timed-out entry is forwarded like a ready one but with timedOut set, so the receiver can
  // resend it.
  if (onIncomingMessageReady_) onIncomingMessageReady_(entry, true);
}

void Scribe::IncomingCache_OnMessageInvalidatedHandler(
    const std::shared_ptr<CachedMessage>& entry) {
  Log().trace(
      "[Scribe::IncomingCache_OnMessageInvalidatedHandler] Message invalidated. Message ID = "
      "{0}, Conn ID = {1}",
      entry->GetMessageId(), entry->GetConnectionId());
  // An invalidated request ends in a 504 error reply to its connection, naming the message id.
  if (onIncomingMessageError_) {
    onIncomingMessageError_(entry->GetConnectionId(), entry->GetMessageId(),
                            BuildErrorResponse(entry->GetUserContext(), 504), 504);
  }
}

void Scribe::OutgoingCache_OnMessageReadyHandler(const std::shared_ptr<CachedMessage>& entry) {
  if (onOutgoingMessageReady_) onOutgoingMessageReady_(entry, false);
}

void Scribe::OutgoingCache_OnMessageTimedOutHandler(const std::shared_ptr<CachedMessage>& entry) {
  Log().trace(
      "[Scribe::OutgoingCache_OnMessageTimedOutHandler] Message timed out. Message ID = {0}, "
      "Conn ID = {1}, Remaining retries = {2}",
      entry->GetMessageId(), entry->GetConnectionId(), entry->GetRemainingRetries());
  if (onOutgoingMessageReady_) onOutgoingMessageReady_(entry, true);
}

void Scribe::OutgoingCache_OnMessageInvalidatedHandler(
    const std::shared_ptr<CachedMessage>& entry) {
  // An invalidated response is only logged; no error is sent to the client.
  Log().trace(
      "[Scribe::OutgoingCache_OnMessageInvalidatedHandler] Message invalidated. Message ID = "
      "{0}, Conn ID = {1}",
      entry->GetMessageId(), entry->GetConnectionId());
}

}  // namespace corvkest::proxy
