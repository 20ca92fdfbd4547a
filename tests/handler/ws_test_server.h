/*
 * Runs a websocketpp server on its own thread, on a port the OS picks, and records what a client
 * does to it. The open handler keeps the newest connection's handle, its Host header and its
 * client port, and it counts openings. The message handler appends each frame, and the close
 * handler appends each close the client sent. All recorded state except the atomic counter sits
 * behind mutex_, and the getters return copies, so tests can read while the server thread writes.
 */
#pragma once

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvkest::handler::testing {

// A WebSocket server on 127.0.0.1 at a free port, standing in for the message proxy.
class WsTestServer {
 public:
  using Server = websocketpp::server<websocketpp::config::asio>;

  struct Frame {
    websocketpp::frame::opcode::value opcode;
    std::string payload;
  };
  struct Close {
    int code;
    std::string reason;
  };

  WsTestServer() {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio();
    // Allows the address to be bound again while an earlier socket on it is still in TIME_WAIT.
    server_.set_reuse_addr(true);
    server_.set_open_handler([this](websocketpp::connection_hdl hdl) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each new connection replaces hdl_, so SendToClient and CloseClient always target the
        // newest one.
        hdl_ = hdl;
        auto con = server_.get_con_from_hdl(hdl);
        host_ = con->get_request_header("Host");
        asio::error_code ec;
        peerPort_ = con->get_raw_socket().remote_endpoint(ec).port();
        ++opened_;
      }
      // The notification is sent after the lock is released, and it wakes any Handle call that is
      // waiting for the handle.
      opened_cv_.notify_all();
    });
    server_.set_message_handler([this](websocketpp::connection_hdl, Server::message_ptr msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({msg->get_opcode(), msg->get_payload()});
    });
    server_.set_close_handler([this](websocketpp::connection_hdl hdl) {
      auto con = server_.get_con_from_hdl(hdl);
      std::lock_guard<std::mutex> lock(mutex_);
      closes_.push_back({con->get_remote_close_code(), con->get_remote_close_reason()});
    });
    // The handlers are set before listening, so no connection opens without them; port 0 lets the
    // OS choose, and port_ reads the choice back.
    server_.listen(asio::ip::tcp::endpoint(asio::ip::address::from_string("127.0.0.1"), 0));
    asio::error_code ec;
    port_ = server_.get_local_endpoint(ec).port();
    server_.start_accept();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~WsTestServer() {
    // stop makes run return, and only then can the join below finish.
    server_.stop();
    thread_.join();
  }
  // Copying is deleted because the handlers and the thread capture this.
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const { return port_; }
  int opened() const { return opened_; }
  std::string host() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
  }
  // The client's port of the latest connection (0 before one opened).
  int peerPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerPort_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<Close> closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  void SendToClient(const std::string& payload, websocketpp::frame::opcode::value opcode) {
    server_.send(Handle(), payload, opcode);
  }
  void CloseClient(int code, const std::string& reason) {
    server_.close(Handle(), static_cast<websocketpp::close::status::value>(code), reason);
  }

 private:
  // The client may see its connection open before this side's open handler has run: wait
  // (bounded) for the server's handle so that a test can send right after the client opened.
  websocketpp::connection_hdl Handle() const {
    std::unique_lock<std::mutex> lock(mutex_);
    // If the wait times out, hdl_ is returned still expired.
    opened_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !hdl_.expired(); });
    return hdl_;
  }

  Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  std::atomic<int> opened_{0};
  websocketpp::connection_hdl hdl_;
  std::string host_;
  int peerPort_ = 0;
  std::vector<Frame> frames_;
  std::vector<Close> closes_;
};

}  // namespace corvkest::handler::testing
