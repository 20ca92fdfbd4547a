/*
 * Keeps envelopes in a deque in arrival order and hands them out from the front. The in-flight
 * entries are always the first inFlightCount_ of the deque, because dispatch takes
 * entries_[inFlightCount_] and EraseAt lowers the count whenever it removes an in-flight one.
 * Taking or giving up an in-flight entry frees a slot for the next waiting entry. Update counts
 * timers down, asks for re-sends with growing waits, and finally removes the entry.
 */
#include "proxy/message_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvkest::proxy {
namespace {

// Saturates to the int32 range; e.g. a time-out of 2000000000 ms in a third wait gives 6000000000,
// which becomes 2147483647.
std::int32_t ClampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

MutableCachedMessage::MutableCachedMessage(std::string connectionId, std::string messageId,
                                           std::string payload, std::string userContext,
                                           std::int32_t timeout, std::int32_t maxRetries)
    : connectionId_(std::move(connectionId)),
      messageId_(std::move(messageId)),
      payload_(std::move(payload)),
      userContext_(std::move(userContext)),
      timeLeft_(timeout),
      timeout_(timeout),
      retriesLeft_(maxRetries),
      maxRetries_(maxRetries) {}

MessageCache::MessageCache(std::int32_t maxRetries, std::int32_t timeout,
                           std::int32_t inFlightLimit)
    : inFlightLimit_(static_cast<std::uint32_t>(inFlightLimit)),
      maxRetries_(maxRetries),
      timeout_(timeout) {}

void MessageCache::Call(const Callback& callback,
                        const std::shared_ptr<MutableCachedMessage>& entry) {
  if (callback) callback(entry);
}

void MessageCache::AddMessage(const std::string& connectionId, const std::string& messageId,
                              const std::string& payload, const std::string& userContext) {
  entries_.push_back(std::make_shared<MutableCachedMessage>(connectionId, messageId, payload,
                                                            userContext, timeout_, maxRetries_));
  DispatchMessages();
}

// Example: limit 2, three entries, none in flight: entries 0 and 1 are handed out and the loop
// stops at the cap. With limit 0 it stops only once every entry is in flight.
void MessageCache::DispatchMessages() {
  for (;;) {
    if (inFlightLimit_ != 0 && inFlightCount_ >= inFlightLimit_) return;
    if (inFlightCount_ >= entries_.size()) return;
    const std::shared_ptr<MutableCachedMessage> entry = entries_[inFlightCount_];
    entry->inFlight_ = true;
    ++inFlightCount_;
    Call(onMessageReady_, entry);
  }
}

// The entry is moved out before the erase, so the returned pointer keeps it alive for the caller.
std::shared_ptr<MutableCachedMessage> MessageCache::EraseAt(std::size_t index) {
  std::shared_ptr<MutableCachedMessage> entry = std::move(entries_[index]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  if (entry->inFlight_) --inFlightCount_;
  return entry;
}

std::shared_ptr<CachedMessage> MessageCache::TakeMessage(const std::string& messageId) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->messageId_ != messageId) continue;
    std::shared_ptr<MutableCachedMessage> entry = EraseAt(i);
    if (entry->inFlight_) DispatchMessages();
    return entry;
  }
  return nullptr;
}

int MessageCache::RemoveConnectionMessages(const std::string& connectionId) {
  int removed = 0;
  // i is not advanced after an erase, as the next entry has moved into position i.
  for (std::size_t i = 0; i < entries_.size();) {
    if (entries_[i]->connectionId_ == connectionId) {
      EraseAt(i);
      ++removed;
    } else {
      ++i;
    }
  }
  DispatchMessages();
  return removed;
}

void MessageCache::Update(int elapsedMillis) {
  for (std::size_t i = 0; i < entries_.size();) {
    MutableCachedMessage& entry = *entries_[i];
    if (entry.maxRetries_ < 0 || entry.timeout_ <= 0) {
      ++i;
      continue;
    }
    if (entry.retriesLeft_ >= 0) {
      // Counted in 64 bits, so a large or negative elapsed value cannot overflow before the clamp;
      // a negative one lengthens the wait.
      entry.timeLeft_ = ClampToInt32(std::int64_t{entry.timeLeft_} - elapsedMillis);
      if (entry.timeLeft_ > 0) {
        ++i;
        continue;
      }
      // The k-th wait lasts k times the time-out; any overshoot of the old wait is dropped.
      const std::int32_t old = entry.retriesLeft_;
      entry.retriesLeft_ = old - 1;
      // Example with time-out 100 and maxRetries 2: waits of 100, 200 and 300 ms. The first two
      // expiries call onMessageTimedOut_ with 1 and then 0 retries left. The third drives
      // retriesLeft_ to -1, and the entry is given up.
      entry.timeLeft_ =
          ClampToInt32(std::int64_t{entry.timeout_} * (std::int64_t{entry.maxRetries_} - old + 2));
      if (entry.retriesLeft_ >= 0) {
        Call(onMessageTimedOut_, entries_[i]);
        ++i;
        continue;
      }
    }
    // Given up: the pass goes on with the entry that followed it.
    std::shared_ptr<MutableCachedMessage> given = EraseAt(i);
    // Dispatch runs before the invalidation callback, so a replacement has already gone out when
    // the owner hears of the loss.
    if (given->inFlight_) DispatchMessages();
    Call(onMessageInvalidated_, given);
  }
}

}  // namespace corvkest::proxy
