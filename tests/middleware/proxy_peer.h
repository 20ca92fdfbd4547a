#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "transport.pb.h"

namespace corvkest::middleware::testing {

using corv::proto::CorvKestMessage;

// The proxy's end of the link to the device manager service: PUB bound on 6110, SUB connected
// to 5835, each message one envelope.
class ProxyPeer {
 public:
  ProxyPeer() {
    // Closing drops what the service did not take: with ZeroMQ's default (wait for ever), a
    // message queued for a service that went away holds the context's end until the time-out.
    pub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::linger, 0);
    pub_.bind("tcp://127.0.0.1:6110");
    sub_.set(zmq::sockopt::subscribe, "");
    sub_.connect("tcp://127.0.0.1:5835");
  }
  void SendBytes(const std::string& bytes) { pub_.send(zmq::buffer(bytes), zmq::send_flags::none); }
  void Send(const CorvKestMessage& message) { SendBytes(message.SerializeAsString()); }

  // The next envelope within the time-out (undecodable bytes count as an empty envelope).
  std::optional<CorvKestMessage> Receive(std::chrono::milliseconds timeout) {
    sub_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t message;
    if (!sub_.recv(message)) return std::nullopt;
    CorvKestMessage envelope;
    envelope.ParseFromString(message.to_string());
    return envelope;
  }

  // The first envelope that `match` accepts within the time-out; the others are kept in
  // `skipped` when given.
  std::optional<CorvKestMessage> WaitFor(const std::function<bool(const CorvKestMessage&)>& match,
                                         std::chrono::milliseconds timeout,
                                         std::vector<CorvKestMessage>* skipped = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = Receive(left);
      if (!message) return std::nullopt;
      if (match(*message)) return message;
      if (skipped) skipped->push_back(*message);
    }
  }

  // The response to the request with this GUID.
  std::optional<CorvKestMessage> ResponseTo(const std::string& guid,
                                            std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const CorvKestMessage& m) { return m.has_response() && m.header().guid() == guid; },
        timeout);
  }

  // Sends `request` until it is answered: the first request after the service's start may be
  // lost while its subscriber joins. The request should change nothing.
  std::optional<CorvKestMessage> Connect(CorvKestMessage request,
                                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0; std::chrono::steady_clock::now() < end; ++attempt) {
      request.mutable_header()->set_guid("connect-" + std::to_string(attempt));
      Send(request);
      if (auto answer = ResponseTo(request.header().guid(), std::chrono::milliseconds(200))) {
        return answer;
      }
    }
    return std::nullopt;
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t pub_{context_, zmq::socket_type::pub};
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
};

// A request envelope with a header; `fill` sets its payload.
inline CorvKestMessage MakeRequest(const std::string& guid, const std::string& userContext,
                                   const std::function<void(corv::proto::Request*)>& fill) {
  CorvKestMessage message;
  message.mutable_header()->set_guid(guid);
  message.mutable_header()->set_user_context(userContext);
  message.mutable_header()->set_timestamp(1234);
  fill(message.mutable_request());
  return message;
}

inline CorvKestMessage GetConfigurationRequest(const std::string& guid = "get-config") {
  return MakeRequest(guid, "ctx", [](corv::proto::Request* r) {
    r->mutable_configuration_request()->mutable_get_corv_kest_configuration_request();
  });
}

inline CorvKestMessage KillOrder() {
  CorvKestMessage message;
  message.mutable_header()->set_timestamp(99);
  message.mutable_kill();
  return message;
}

}  // namespace corvkest::middleware::testing
