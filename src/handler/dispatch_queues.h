#pragma once

#include <functional>
#include <utility>

#include "common/dispatch_serial_queue.h"
#include "transport.pb.h"

namespace corvkest::handler {

using common::DispatchSerialQueue;

// One posted envelope and the function that handles it.
struct KestMessageItem {
  std::function<void(const corv::proto::CorvKestMessage&)> handler;
  corv::proto::CorvKestMessage message;

  void operator()() const {
    if (handler) handler(message);
  }
};

// Runs message handlers one at a time, in posting order, on a worker thread of its own.
// Each item holds its own copy of the envelope, so the poster's envelope may go as soon as
// Post returns. Destruction lets a running handler finish and drops the items behind it.
class DispatchKestMessageQueue : public common::SerialWorkQueue<KestMessageItem> {
 public:
  using Handler = std::function<void(const corv::proto::CorvKestMessage&)>;

  // Any thread may post; never waits for a running handler.
  void Post(const Handler& handler, const corv::proto::CorvKestMessage& message) {
    Enqueue(KestMessageItem{handler, message});
  }
};

}  // namespace corvkest::handler
