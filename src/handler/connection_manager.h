#pragma once

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvkest::handler {

// State of the WebSocket connection; the number is what the log shows.
enum ConnectionStatus : std::int32_t {
  kConnectionNone = 0,        // no connection attempted yet
  kConnectionConnecting = 1,  // handed to the library, handshake running
  kConnectionOpen = 2,
  kConnectionClosed = 4,  // closing or closed
  kConnectionFailed = 5,
};

// Result codes of the WebSocket client.
enum WebSocketClientError : int {
  kWebSocketSuccess = 0,
  kWebSocketNoEndpoint = 8001,        // endpoint or connection metadata missing
  kWebSocketConnectionCreate = 8002,  // the library could not create the connection
  kWebSocketNotSent = 8003,           // the frame was not handed to the library
};

using WebSocketClient = websocketpp::client<websocketpp::config::asio_client>;

// The state of the current connection; forwards the library's connection events.
// Every field is read and written under one mutex.
class connection_metadata {
 public:
  using ptr = std::shared_ptr<connection_metadata>;
  using MessageHandler = std::function<void(const std::string&)>;
  using FailHandler = std::function<void(const std::string&)>;
  using CloseHandler = std::function<void(int, const std::string&)>;
  using OpenHandler = std::function<void()>;

  // The library's events, on the I/O thread.
  void HandleOpen(WebSocketClient* client, websocketpp::connection_hdl hdl);
  void HandleFail(WebSocketClient* client, websocketpp::connection_hdl hdl);
  // Reports the close code the peer sent with the library's standard text for that code.
  void HandleClose(WebSocketClient* client, websocketpp::connection_hdl hdl);
  // Hands on the payload of a binary or text frame alike.
  void HandleMessage(websocketpp::connection_hdl hdl, WebSocketClient::message_ptr message);

  void SetStatus(int status);
  int GetStatus() const;
  void SetConnection(websocketpp::connection_hdl hdl, const std::string& uri);
  websocketpp::connection_hdl GetHandle() const;
  std::string GetUri() const;
  std::string GetServer() const;  // "N/A" until a handshake answer was seen
  std::string GetErrorReason() const;

  void SetHandlers(MessageHandler on_message, OpenHandler on_open, FailHandler on_fail,
                   CloseHandler on_close);

 private:
  mutable std::mutex mutex_;
  websocketpp::connection_hdl hdl_;
  int status_ = kConnectionNone;
  std::string uri_;
  std::string server_ = "N/A";
  std::string error_reason_;
  MessageHandler message_handler_;
  FailHandler fail_handler_;
  CloseHandler close_handler_;
  OpenHandler open_handler_;
};

// The library client, its I/O thread (running from construction) and the metadata of
// the one current connection.
class websocket_endpoint {
 public:
  websocket_endpoint();
  // Ends perpetual mode, closes an open connection with 1001 and joins the I/O thread.
  ~websocket_endpoint();
  websocket_endpoint(const websocket_endpoint&) = delete;
  websocket_endpoint& operator=(const websocket_endpoint&) = delete;

  // Starts a connection to `uri` in the background unless one is open.
  int connect(const std::string& uri);
  // Sends one binary message when the connection is open. Returns whether the frame was
  // handed to the library.
  bool send(const std::string& payload);
  // Starts the closing handshake of the current connection.
  void close(int code, const std::string& reason);
  // Closes the connection when it is open; otherwise only logs.
  void close_connection(int code, const std::string& reason);

  connection_metadata::ptr metadata() const { return metadata_; }

  // Longest wait at destruction for the closing handshake (the library's own time-out
  // for it is 5 s) before the event loop is stopped.
  static constexpr std::chrono::seconds kShutdownBound{6};

 private:
  std::shared_ptr<std::thread> thread_;
  connection_metadata::ptr metadata_;
  WebSocketClient client_;
  std::mutex mutex_;         // serialises connect
  std::promise<void> done_;  // set when the I/O thread ends
  std::future<void> finished_;
};

// The updater's link to the message proxy: one WebSocket connection at a time, never
// reconnecting by itself. It reports the opening, failure and loss of the connection to
// its owner, who decides when to call Start again.
class ConnectionManager {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  using EventCallback = std::function<void()>;

  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr int kDefaultPort = 9506;

  explicit ConnectionManager(std::string host = kDefaultHost, int port = kDefaultPort);
  virtual ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // False when the endpoint could not be created; the owner refuses to run then.
  bool HasEndpoint() const { return endpoint_ != nullptr; }

  void SetMessageCallback(MessageCallback callback);
  void SetDisconnectedCallback(EventCallback callback);
  void SetConnectedCallback(EventCallback callback);

  // Starts connecting (the outcome arrives as the connected or disconnected callback).
  // 0, or 8001 without an endpoint.
  int Start();
  // Closes an open connection with 1000 "normal close"; the close that follows is not
  // reported as a disconnection. 0, or 8001 without an endpoint.
  int Stop();
  // Sends one frame. 0 when it was handed to the library; 8003 when it was not (the
  // connection is not open, or the library refused it); 8001 without an endpoint.
  int Send(const std::string& payload);

  std::string Uri() const { return uri_; }

 private:
  void RegisterHandlers();
  void OnOpen();
  void OnFail(const std::string& reason);
  void OnClose(int code, const std::string& reason);
  void OnMessage(const std::string& payload);

  const std::string uri_;
  std::unique_ptr<websocket_endpoint> endpoint_;
  std::mutex callbacks_mutex_;
  MessageCallback message_callback_;
  EventCallback disconnected_callback_;
  EventCallback connected_callback_;
  std::atomic<bool> stopping_{false};
};

}  // namespace corvkest::handler
