#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace corvkest::proxy {

// A serialized envelope waiting for its answer, as the cache's owner sees it.
class CachedMessage {
 public:
  virtual ~CachedMessage() = default;
  virtual std::string GetConnectionId() const = 0;
  virtual std::string GetMessageId() const = 0;
  virtual std::string GetPayload() const = 0;
  virtual std::string GetUserContext() const = 0;
  // Handed out by dispatch at least once.
  virtual bool IsInFlight() const = 0;
  // Given up: its retries are spent.
  virtual bool IsInvalidated() const = 0;
  // Milliseconds left of the current wait.
  virtual std::int32_t GetTimeRemaining() const = 0;
  // Re-sends still allowed (0 once given up).
  virtual std::int32_t GetRemainingRetries() const = 0;
};

// The only implementation; its timer state is changed by MessageCache alone.
class MutableCachedMessage final : public CachedMessage {
 public:
  MutableCachedMessage(std::string connectionId, std::string messageId, std::string payload,
                       std::string userContext, std::int32_t timeout, std::int32_t maxRetries);

  std::string GetConnectionId() const override { return connectionId_; }
  std::string GetMessageId() const override { return messageId_; }
  std::string GetPayload() const override { return payload_; }
  std::string GetUserContext() const override { return userContext_; }
  bool IsInFlight() const override { return inFlight_; }
  bool IsInvalidated() const override { return retriesLeft_ < 0 && maxRetries_ >= 0; }
  std::int32_t GetTimeRemaining() const override { return timeLeft_; }
  std::int32_t GetRemainingRetries() const override { return retriesLeft_ < 0 ? 0 : retriesLeft_; }

 private:
  friend class MessageCache;

  std::string connectionId_;
  std::string messageId_;
  std::string payload_;
  std::string userContext_;
  std::int32_t timeLeft_;
  std::int32_t timeout_;
  std::int32_t retriesLeft_;
  std::int32_t maxRetries_;
  bool inFlight_ = false;
};

// Envelopes awaiting an answer: hands them out with a cap on how many are outstanding, times
// each one, asks for a re-send when a wait runs out and gives an entry up once its retries are
// spent. Not thread-safe: every call comes from the proxy thread. Callbacks run inside the
// call that caused them and must not add or remove entries of the same cache.
class MessageCache {
 public:
  using Callback = std::function<void(std::shared_ptr<CachedMessage>)>;

  // maxRetries below 0 or timeout of 0 or less: entries never expire. An in-flight limit of 0
  // (or a negative one, taken as unsigned) means no limit.
  MessageCache(std::int32_t maxRetries, std::int32_t timeout, std::int32_t inFlightLimit);

  void AddMessage(const std::string& connectionId, const std::string& messageId,
                  const std::string& payload, const std::string& userContext);
  // Removes and returns the oldest entry with that id (empty when there is none); no callback.
  std::shared_ptr<CachedMessage> TakeMessage(const std::string& messageId);
  // Removes every entry of the connection without callbacks; returns how many.
  int RemoveConnectionMessages(const std::string& connectionId);
  // Advances every entry's timer by the elapsed milliseconds.
  void Update(int elapsedMillis);
  unsigned GetSize() const { return static_cast<unsigned>(entries_.size()); }

  Callback onMessageReady_;
  Callback onMessageInvalidated_;
  Callback onMessageTimedOut_;

 private:
  void DispatchMessages();
  // Erases entries_[index], keeping the in-flight count and the dispatch order right.
  std::shared_ptr<MutableCachedMessage> EraseAt(std::size_t index);
  static void Call(const Callback& callback, const std::shared_ptr<MutableCachedMessage>& entry);

  std::uint32_t inFlightLimit_;
  std::int32_t maxRetries_;
  std::int32_t timeout_;
  std::deque<std::shared_ptr<MutableCachedMessage>> entries_;
  std::uint32_t inFlightCount_ = 0;
};

}  // namespace corvkest::proxy
