#pragma once

// A client of the message proxy as a person's tool, a test or a benchmark needs it: one
// WebSocket connection, requests answered by their responses (each acknowledged as the proxy
// expects), and the events the proxy broadcasts, in the order they arrive.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport.pb.h"

namespace corvkest::handler {
class ConnectionManager;
}

namespace corvkest::cli {

namespace pb = corv::proto;

inline constexpr int kDefaultProxyPort = 9506;

class ProxyClient {
 public:
  // context: the prefix of the user context of every request ("corvkest-cli").
  explicit ProxyClient(int port, std::string context = "corvkest-cli");
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  // Opens the connection; false with the reason when it fails or takes longer than timeout.
  // It may be called again after a failure.
  bool Connect(std::chrono::milliseconds timeout, std::string* reason);

  // Sends `request` (its header filled with a time stamp and a user context of its own) and
  // waits for the answer naming that context: the device manager's response, acknowledged
  // before this returns, or the proxy's status message (a header alone, status 503 or 504).
  // False with the reason when the request could not be sent, the connection ended or nothing
  // came within timeout.
  bool Call(pb::CorvKestMessage request, std::chrono::milliseconds timeout,
            pb::CorvKestMessage* answer, std::string* reason);

  // Sends a message that gets no answer (a kill order); its header gets a time stamp.
  bool Send(pb::CorvKestMessage message, std::string* reason);

  // The next event (or heartbeat) the proxy broadcast, waiting up to timeout. False when none
  // came in time, or when the connection has ended (Connected() is then false).
  bool NextEvent(std::chrono::milliseconds timeout, pb::CorvKestMessage* event);

  bool Connected() const;

 private:
  void OnMessage(const std::string& bytes, handler::ConnectionManager* connection);
  void OnState(bool open);

  const int port_;
  const std::string context_;
  std::unique_ptr<handler::ConnectionManager> connection_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int state_ = 0;  // 0 connecting, 1 open, 2 ended
  unsigned long next_ = 0;
  std::map<std::string, std::unique_ptr<pb::CorvKestMessage>> answers_;  // by user context
  std::deque<pb::CorvKestMessage> events_;
};

// An envelope with an empty request of each kind a client may send, ready for its fields.
pb::CorvKestMessage NewRequest();

// The readable name of an event ("product-added", "update-progress", ...) and the uuid of the
// product it concerns (empty when it names none); "heartbeat" for a pong, "" for anything else.
std::string EventName(const pb::CorvKestMessage& message);
std::string EventProduct(const pb::CorvKestMessage& message);
// Every name EventName gives an event.
const std::vector<std::string>& EventNames();

// The name a person knows a product by: the USB serial number its uuid holds (the uuid is the
// key device's interface path, "\\?\usb#vid_..&pid_..#SERIAL#{class}"), in upper case as device
// instance ids write it; empty when the uuid holds none.
std::string ProductSerial(const std::string& uuid);
// The product's serial, or its uuid when it has none: how our tools show a product.
std::string ProductLabel(const std::string& uuid);
// The one uuid among `uuids` that `name` names, ignoring case: the uuid itself, else the serial,
// else an end of one uuid alone (the "#{class}" at the end may be left off). False, with one
// line listing the candidates, when none or several match.
bool FindProduct(const std::vector<std::string>& uuids, const std::string& name, std::string* uuid,
                 std::string* error);

// The message as one line of JSON (field names as in the schema); "" when it cannot be printed.
std::string ToJson(const pb::CorvKestMessage& message);

}  // namespace corvkest::cli
