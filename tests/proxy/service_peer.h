#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <zmq.hpp>

namespace corvkest::proxy::testing {

// The device manager service's end of the link: PUB bound on the glue port, SUB connected to
// the proxy's bind port.
class ServicePeer {
 public:
  ServicePeer(int gluePort, int bindPort) {
    // Closing drops what the proxy did not take: with ZeroMQ's default (wait for ever), a message
    // queued for a proxy that went away holds the context's end until the time-out.
    pub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::linger, 0);
    pub_.bind("tcp://127.0.0.1:" + std::to_string(gluePort));
    sub_.set(zmq::sockopt::subscribe, "");
    sub_.connect("tcp://127.0.0.1:" + std::to_string(bindPort));
  }
  void Publish(const std::string& data) { pub_.send(zmq::buffer(data), zmq::send_flags::none); }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    sub_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    zmq::message_t message;
    if (!sub_.recv(message)) return std::nullopt;
    return message.to_string();
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t pub_{context_, zmq::socket_type::pub};
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
};

}  // namespace corvkest::proxy::testing
