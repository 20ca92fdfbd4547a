#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvkest::proxy::testing {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Sends raw bytes to 127.0.0.1:port and returns what the server answers until the answer ends
// with `until` (when given), the server closes, or the time-out passes.
std::string RawExchange(int port, const std::string& request, const std::string& until = "",
                        std::chrono::milliseconds timeout = 10000ms);

// A WebSocket client on its own I/O thread that records what it receives.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and waits for the handshake; false when it failed. Extra headers are added to
  // the upgrade request (a "Host" entry replaces the default one).
  bool Connect(int port, const std::map<std::string, std::string>& headers = {},
               std::chrono::milliseconds timeout = 5000ms);
  // Sends and waits until the client has taken the message (framing a big one takes a while).
  bool Send(const std::string& data, bool binary = true,
            std::chrono::milliseconds timeout = 5000ms);
  void Close(int code = 1000);
  // The next received message, or nullopt after the time-out.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5000ms);
  // Waits until the connection is closed; the close code the server sent (or -1 on time-out).
  int WaitClosed(std::chrono::milliseconds timeout = 5000ms);
  std::string CloseReason() const;
  // Was the last message received a binary one.
  bool LastWasBinary() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvkest::proxy::testing
