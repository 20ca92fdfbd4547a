/*
 * Gives tests a free loopback port, a raw TCP exchange that sends one request and collects the
 * answer, and WsClient, a websocketpp-based WebSocket client. WsClient keeps its connection, I/O
 * thread and received frames in one shared State. The constructor's handlers update that State
 * under its mutex and signal its condition variable, which Connect, Receive and WaitClosed wait
 * on. Connect must come first: it creates the handle that Send and Close use and starts the thread
 * that runs them.
 */
#include "proxy/net_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace corvkest::proxy::testing {

// Binds to loopback port 0 so the kernel picks a port, reads the number back with getsockname and
// closes the socket before returning it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string RawExchange(int port, const std::string& request, const std::string& until,
                        std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd item{fd, POLLIN, 0};
      // Stops at the deadline, on a poll error or timeout, or below when the peer closes (recv
      // returns 0).
      if (left.count() <= 0 || ::poll(&item, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      // With a non-empty `until`, reading ends as soon as the collected bytes end with it; an
      // empty `until` reads until close or time-out.
      if (!until.empty() && answer.size() >= until.size() &&
          answer.compare(answer.size() - until.size(), until.size(), until) == 0) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

using Client = websocketpp::client<websocketpp::config::asio_client>;

struct WsClient::State {
  Client client;
  std::thread thread;
  websocketpp::connection_hdl handle;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, bool>> received;
  bool open = false;
  bool closed = false;
  bool lastBinary = false;
  int closeCode = -1;
  std::string closeReason;
};

WsClient::WsClient() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.client.clear_access_channels(websocketpp::log::alevel::all);
  s.client.clear_error_channels(websocketpp::log::elevel::all);
  s.client.init_asio();
  s.client.set_max_message_size(64 * 1024 * 1024);
  s.client.set_tcp_post_init_handler([&s](websocketpp::connection_hdl h) {
    websocketpp::lib::error_code ignored;
    if (Client::connection_ptr connection = s.client.get_con_from_hdl(h, ignored)) {
      asio::error_code unused;
      // Disabling Nagle's algorithm lets small frames leave at once instead of waiting to be
      // coalesced.
      connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), unused);
    }
  });
  s.client.set_open_handler([&s](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = true;
    s.changed.notify_all();
  });
  // Used for both close and failure, so a refused connection also ends waits in Connect and
  // WaitClosed; closeCode stays -1 when the connection can no longer be looked up.
  auto finished = [&s](websocketpp::connection_hdl h) {
    websocketpp::lib::error_code ignored;
    Client::connection_ptr connection = s.client.get_con_from_hdl(h, ignored);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
    if (connection) {
      s.closeCode = connection->get_remote_close_code();
      s.closeReason = connection->get_remote_close_reason();
    }
    s.changed.notify_all();
  };
  s.client.set_close_handler(finished);
  s.client.set_fail_handler(finished);
  s.client.set_message_handler([&s](websocketpp::connection_hdl, Client::message_ptr message) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.received.emplace_back(message->get_payload(),
                            message->get_opcode() == websocketpp::frame::opcode::binary);
    s.changed.notify_all();
  });
}

WsClient::~WsClient() {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.open && !s.closed) {
      // The lock is released first because WaitClosed takes the same mutex and the close handler
      // needs it to mark the client closed.
      lock.unlock();
      Close(1000);
      WaitClosed(2000ms);
    }
  }
  s.client.stop();
  if (s.thread.joinable()) s.thread.join();
}

bool WsClient::Connect(int port, const std::map<std::string, std::string>& headers,
                       std::chrono::milliseconds timeout) {
  State& s = *state_;
  websocketpp::lib::error_code error;
  Client::connection_ptr connection =
      s.client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", error);
  if (error) return false;
  for (const auto& [name, value] : headers)
    connection->replace_header(name, value);
  s.handle = connection->get_handle();
  s.client.connect(connection);
  // run() blocks until the client is stopped, so it gets its own thread; Connect then waits for
  // the open or fail/close handler and returns false after the time-out too.
  s.thread = std::thread([&s] { s.client.run(); });
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait_for(lock, timeout, [&s] { return s.open || s.closed; });
  return s.open;
}

// websocketpp's connections are not safe to drive from two threads: sends and closes run on
// the client's I/O thread.
bool WsClient::Send(const std::string& data, bool binary, std::chrono::milliseconds timeout) {
  State& s = *state_;
  // The promise is shared with the posted task, so it stays alive if Send has already returned on
  // time-out; data is copied into the task for the same reason.
  auto sent = std::make_shared<std::promise<bool>>();
  std::future<bool> result = sent->get_future();
  asio::post(s.client.get_io_service(), [&s, data, binary, sent] {
    websocketpp::lib::error_code error;
    s.client.send(s.handle, data,
                  binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                  error);
    sent->set_value(!error);
  });
  return result.wait_for(timeout) == std::future_status::ready && result.get();
}

void WsClient::Close(int code) {
  State& s = *state_;
  // The close runs later on the I/O thread with an empty reason and returns nothing; WaitClosed
  // observes its outcome.
  asio::post(s.client.get_io_service(), [&s, code] {
    websocketpp::lib::error_code ignored;
    s.client.close(s.handle, static_cast<websocketpp::close::status::value>(code), "", ignored);
  });
}

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.changed.wait_for(lock, timeout, [&s] { return !s.received.empty(); })) {
    return std::nullopt;
  }
  // Frames come out oldest first; the popped frame's opcode is kept for LastWasBinary.
  auto [data, binary] = std::move(s.received.front());
  s.received.pop_front();
  s.lastBinary = binary;
  return data;
}

int WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.changed.wait_for(lock, timeout, [&s] { return s.closed; })) return -1;
  return s.closeCode;
}

std::string WsClient::CloseReason() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closeReason;
}

bool WsClient::LastWasBinary() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lastBinary;
}

}  // namespace corvkest::proxy::testing
