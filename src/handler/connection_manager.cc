/*
 * Wraps a websocketpp client into a single WebSocket connection whose events flow from the
 * library's I/O thread up to owner callbacks. websocket_endpoint owns the client and runs its
 * event loop on a thread started at construction. connect binds each library event to a shared
 * connection_metadata, which records status, handle and error under its mutex and then calls the
 * handler that ConnectionManager installed. ConnectionManager turns these into connected,
 * disconnected and message callbacks, and hides the close it caused itself through Stop. Every
 * handler is copied under its lock and invoked after releasing it, so a callback can call back
 * into these objects without blocking on that mutex.
 */
#include "handler/connection_manager.h"

#include <exception>
#include <utility>

#include "handler/logger.h"

namespace corvkest::handler {

namespace {
// Yields an empty string when the handle no longer names a live connection, so a stale handle
// replaces the initial "N/A" with "".
std::string ServerHeader(WebSocketClient* client, websocketpp::connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  WebSocketClient::connection_ptr con = client->get_con_from_hdl(std::move(hdl), ec);
  return ec || !con ? std::string() : con->get_response_header("Server");
}
}  // namespace

// ---------------------------------------------------------------------------------------
// connection_metadata

void connection_metadata::HandleOpen(WebSocketClient* client, websocketpp::connection_hdl hdl) {
  OpenHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Status becomes open before the handler runs, so a connected callback that sends at once
    // already passes send's open check.
    status_ = kConnectionOpen;
    server_ = ServerHeader(client, hdl);
    handler = open_handler_;
  }
  if (handler) handler();
}

void connection_metadata::HandleFail(WebSocketClient* client, websocketpp::connection_hdl hdl) {
  FailHandler handler;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = kConnectionFailed;
    server_ = ServerHeader(client, hdl);
    websocketpp::lib::error_code ec;
    WebSocketClient::connection_ptr con = client->get_con_from_hdl(hdl, ec);
    // The reason comes from the connection's own error code; when the connection can no longer be
    // looked up, the lookup error's message is used instead.
    error_reason_ = con ? con->get_ec().message() : ec.message();
    reason = error_reason_;
    handler = fail_handler_;
  }
  if (handler) handler(reason);
}

void connection_metadata::HandleClose(WebSocketClient* client, websocketpp::connection_hdl hdl) {
  CloseHandler handler;
  // Stays 0 when the connection is gone, and that 0 is then also passed to get_string.
  int code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = kConnectionClosed;
    websocketpp::lib::error_code ec;
    WebSocketClient::connection_ptr con = client->get_con_from_hdl(hdl, ec);
    if (con) code = con->get_remote_close_code();
    handler = close_handler_;
  }
  if (handler) {
    handler(code, websocketpp::close::status::get_string(
                      static_cast<websocketpp::close::status::value>(code)));
  }
}

void connection_metadata::HandleMessage(websocketpp::connection_hdl,
                                        WebSocketClient::message_ptr message) {
  MessageHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = message_handler_;
  }
  // A null message pointer is dropped without calling the handler.
  if (handler && message) handler(message->get_payload());
}

void connection_metadata::SetStatus(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

int connection_metadata::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void connection_metadata::SetConnection(websocketpp::connection_hdl hdl, const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  hdl_ = std::move(hdl);
  uri_ = uri;
}

websocketpp::connection_hdl connection_metadata::GetHandle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hdl_;
}

std::string connection_metadata::GetUri() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uri_;
}

std::string connection_metadata::GetServer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_;
}

std::string connection_metadata::GetErrorReason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_reason_;
}

void connection_metadata::SetHandlers(MessageHandler on_message, OpenHandler on_open,
                                      FailHandler on_fail, CloseHandler on_close) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_handler_ = std::move(on_message);
  open_handler_ = std::move(on_open);
  fail_handler_ = std::move(on_fail);
  close_handler_ = std::move(on_close);
}

// ---------------------------------------------------------------------------------------
// websocket_endpoint

websocket_endpoint::websocket_endpoint()
    : metadata_(std::make_shared<connection_metadata>()), finished_(done_.get_future()) {
  // All library access and error channels are cleared, so the library writes no log of its own
  // here.
  client_.clear_access_channels(websocketpp::log::alevel::all);
  client_.clear_error_channels(websocketpp::log::elevel::all);
  // init_asio sets up the io_service that start_perpetual, get_connection and run use, so it comes
  // before them.
  client_.init_asio();
  // A small request that follows an acknowledgement goes out at once instead of waiting for
  // the peer's delayed acknowledgement.
  client_.set_tcp_post_init_handler([this](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    WebSocketClient::connection_ptr con = client_.get_con_from_hdl(std::move(hdl), ec);
    if (ec || !con) return;
    asio::error_code ignored;
    con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  // Perpetual mode keeps run() from returning while no connection exists yet, so the thread can
  // wait for the first connect; the destructor's stop_perpetual undoes it.
  client_.start_perpetual();
  thread_ = std::make_shared<std::thread>([this] {
    // Handlers catch what they raise; this only keeps a library fault from ending the
    // process through an exception on this thread.
    try {
      client_.run();
    } catch (const std::exception& e) {
      Log()->error("[websocket_endpoint] - I/O thread ended: {0}", e.what());
    }
    // Set however run() ended, normally or through the catch, so the destructor's wait on
    // finished_ can complete.
    done_.set_value();
  });
}

websocket_endpoint::~websocket_endpoint() {
  // Without perpetual mode, run() returns once the last connection has closed, which is what the
  // bounded wait below waits for.
  client_.stop_perpetual();
  // Sends 1001 only if the status is still open; after an earlier Stop or close this only logs.
  close_connection(websocketpp::close::status::going_away, "");
  if (!thread_ || !thread_->joinable()) return;
  // The I/O thread ends once no connection is left. A connection still being opened
  // could open afterwards and stay, and a peer may never finish the closing handshake:
  // stop the event loop rather than wait without bound.
  if (metadata_->GetStatus() == kConnectionConnecting ||
      finished_.wait_for(kShutdownBound) != std::future_status::ready) {
    client_.stop();
  }
  thread_->join();
}

int websocket_endpoint::connect(const std::string& uri) {
  // Serialising connect keeps two callers from both passing the open check and starting two
  // connections; when already open it returns success without reconnecting.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!metadata_) {
    Log()->error("[websocket_endpoint::connect] -  connection metadata is not initialized");
    return kWebSocketNoEndpoint;
  }
  if (metadata_->GetStatus() == kConnectionOpen) {
    Log()->warn("[websocket_endpoint::connect] - already connected. Exiting.");
    return kWebSocketSuccess;
  }
  metadata_->SetStatus(kConnectionConnecting);

  websocketpp::lib::error_code ec;
  WebSocketClient::connection_ptr con = client_.get_connection(uri, ec);
  if (ec) {
    Log()->error("[websocket_endpoint::connect] - Connect initialization error: {0}", ec.message());
    metadata_->SetStatus(kConnectionFailed);
    return kWebSocketConnectionCreate;
  }
  // send and close later use this stored handle, so it must be in place before the library can
  // report the connection as open.
  metadata_->SetConnection(con->get_handle(), uri);

  using websocketpp::lib::placeholders::_1;
  using websocketpp::lib::placeholders::_2;
  con->set_open_handler(
      websocketpp::lib::bind(&connection_metadata::HandleOpen, metadata_, &client_, _1));
  con->set_fail_handler(
      websocketpp::lib::bind(&connection_metadata::HandleFail, metadata_, &client_, _1));
  con->set_close_handler(
      websocketpp::lib::bind(&connection_metadata::HandleClose, metadata_, &client_, _1));
  con->set_message_handler(
      websocketpp::lib::bind(&connection_metadata::HandleMessage, metadata_, _1, _2));

  // Mark the attempt before handing it to the I/O thread: a refused connection can fail
  // there before connect() returns, and its failed state must not be overwritten.
  metadata_->SetStatus(kConnectionConnecting);
  // This only queues the attempt; success here means it was started, and the outcome arrives later
  // through HandleOpen or HandleFail on the I/O thread.
  client_.connect(con);
  return kWebSocketSuccess;
}

bool websocket_endpoint::send(const std::string& payload) {
  if (!metadata_) {
    Log()->error("[websocket_endpoint::send] - connection metadata is not initialized");
    return false;
  }
  const int status = metadata_->GetStatus();
  if (status != kConnectionOpen) {
    Log()->warn("[websocket_endpoint::send] - socket is not connected.  Current state:{0}", status);
    return false;
  }
  websocketpp::lib::error_code ec;
  // Every payload goes out as a binary frame.
  client_.send(metadata_->GetHandle(), payload, websocketpp::frame::opcode::binary, ec);
  if (ec) {
    Log()->error("[websocket_endpoint::send] - Error sending message: {0}", ec.message());
    return false;
  }
  return true;
}

void websocket_endpoint::close(int code, const std::string& reason) {
  if (!metadata_) {
    Log()->error("[websocket_endpoint::close] - connection metadata is not initialized");
    return;
  }
  websocketpp::lib::error_code ec;
  client_.close(metadata_->GetHandle(), static_cast<websocketpp::close::status::value>(code),
                reason, ec);
  if (ec) {
    Log()->error("[websocket_endpoint::close] - Error initiating close: {0}", ec.message());
    return;
  }
  // Reached only when the library accepted the close, so on an error the status keeps its old
  // value; closed is set as soon as the handshake starts, before the peer answers.
  metadata_->SetStatus(kConnectionClosed);
}

void websocket_endpoint::close_connection(int code, const std::string& reason) {
  if (!metadata_) {
    Log()->error("[websocket_endpoint::close_connection] - connection metadata is not initialized");
    return;
  }
  // A connection still being opened is not closed here.
  if (metadata_->GetStatus() == kConnectionOpen) {
    close(code, reason);
  } else {
    Log()->error("[websocket_endpoint::close_connection] - socket is not connected");
  }
}

// ---------------------------------------------------------------------------------------
// ConnectionManager

ConnectionManager::ConnectionManager(std::string host, int port)
    : uri_("ws://" + host + ":" + std::to_string(port)) {
  try {
    endpoint_ = std::make_unique<websocket_endpoint>();
  } catch (const std::exception& e) {
    Log()->error("[ConnectionManager::ConnectionManager] - {0}", e.what());
  }
  RegisterHandlers();
}

ConnectionManager::~ConnectionManager() {
  Log()->debug("[ConnectionManager::~ConnectionManager] ");
  // Stop sets stopping_ so the resulting close is not reported; the callbacks are then cleared so
  // any event still arriving before the join finds nothing to call.
  Stop();
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    message_callback_ = nullptr;
    disconnected_callback_ = nullptr;
    connected_callback_ = nullptr;
  }
  endpoint_.reset();  // joins the I/O thread while this object is still whole
}

void ConnectionManager::RegisterHandlers() {
  if (!endpoint_ || !endpoint_->metadata()) return;
  // The lambdas capture the raw this pointer, so they stay valid only while the manager lives,
  // which the destructor ensures by joining the I/O thread before its members are destroyed.
  endpoint_->metadata()->SetHandlers(
      [this](const std::string& payload) { OnMessage(payload); }, [this] { OnOpen(); },
      [this](const std::string& reason) { OnFail(reason); },
      [this](int code, const std::string& reason) { OnClose(code, reason); });
}

void ConnectionManager::SetMessageCallback(MessageCallback callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  message_callback_ = std::move(callback);
}

void ConnectionManager::SetDisconnectedCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  disconnected_callback_ = std::move(callback);
}

void ConnectionManager::SetConnectedCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  connected_callback_ = std::move(callback);
}

int ConnectionManager::Start() {
  // Cleared on each Start so that closes of the new connection are reported again after an earlier
  // Stop.
  stopping_ = false;
  Log()->debug("[ConnectionManager::Start] - Starting connection manager.");
  if (!endpoint_) {
    Log()->warn("[ConnectionManager::Start] - endpoint is not initialized.");
    return kWebSocketNoEndpoint;
  }
  endpoint_->connect(uri_);
  return kWebSocketSuccess;
}

int ConnectionManager::Stop() {
  // Set before the close is started so that OnClose on the I/O thread already sees it.
  stopping_ = true;
  Log()->debug("[ConnectionManager::Stop] - Stopping connection manager.");
  if (!endpoint_) {
    Log()->warn("[ConnectionManager::Stop] - endpoint is not initialized.");
    return kWebSocketNoEndpoint;
  }
  endpoint_->close_connection(websocketpp::close::status::normal, "normal close");
  return kWebSocketSuccess;
}

int ConnectionManager::Send(const std::string& payload) {
  if (!endpoint_) {
    Log()->warn("[ConnectionManager::Send] - endpoint is not initialized.");
    return kWebSocketNoEndpoint;
  }
  return endpoint_->send(payload) ? kWebSocketSuccess : kWebSocketNotSent;
}

void ConnectionManager::OnOpen() {
  Log()->warn("[ConnectionManager::OnOpen]");
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = connected_callback_;
  }
  if (callback) callback();
}

// A failed attempt is reported through the disconnected callback even while stopping, since
// stopping_ is not checked here.
void ConnectionManager::OnFail(const std::string& reason) {
  Log()->warn("[ConnectionManager::OnFail] - Reason: {0}", reason);
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = disconnected_callback_;
  }
  if (callback) callback();
}

void ConnectionManager::OnClose(int code, const std::string& reason) {
  Log()->warn("[ConnectionManager::OnClose] - Close code: {0} Reason: {1}", code, reason);
  // Closes caused by Stop or by destruction end here without a disconnected callback.
  if (stopping_) return;
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = disconnected_callback_;
  }
  if (callback) callback();
}

void ConnectionManager::OnMessage(const std::string& payload) {
  MessageCallback callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = message_callback_;
  }
  // Called outside the lock, so the callback may itself replace callbacks without deadlocking on
  // callbacks_mutex_.
  if (callback) callback(payload);
}

}  // namespace corvkest::handler
