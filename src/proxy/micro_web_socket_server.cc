#include "proxy/micro_web_socket_server.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "common/accept_retry.h"
#include "proxy/logger.h"
#include "proxy/proxy_configuration_manager.h"

namespace corvkest::proxy {
namespace {

// Set as the library's maximum incoming message size.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
constexpr char kRefusalReason[] = "Unable to accept connection request";
// The accept retry delay in milliseconds, used both for the timer and in the log line.
constexpr long kAcceptRetryMillis = common::kAcceptRetryDelay.count();

// What the hub keeps with every connection of the library.
struct ConnectionData {
  std::string connectionId;  // empty for a refused connection, and once it was reported closed
  // Set while validating the handshake; acted on only once the connection opens.
  bool refused = false;
  std::string address;
  int port = 0;
};

// connection_base makes ConnectionData a base of every connection object, so its fields are
// reached directly as connection->refused and so on.
struct HubConfig : websocketpp::config::asio {
  using type = HubConfig;
  using connection_base = ConnectionData;
};

using Server = websocketpp::server<HubConfig>;
using Connection = Server::connection_ptr;

}  // namespace

// Created anew by each Start and owned through hub_; only the hub thread uses it, apart from the
// pointer PostTask reads under taskMutex_.
struct MicroWebSocketServer::Hub {
  explicit Hub(MicroWebSocketServer& owner);

  // Null when the handle no longer names a live connection; every caller checks the result.
  Connection Find(websocketpp::connection_hdl handle) {
    websocketpp::lib::error_code ignored;
    return server.get_con_from_hdl(std::move(handle), ignored);
  }
  void OnValidate(websocketpp::connection_hdl handle);
  void OnOpen(websocketpp::connection_hdl handle);
  void OnClose(websocketpp::connection_hdl handle);
  void OnMessage(websocketpp::connection_hdl handle, Server::message_ptr message);
  void ReportDisconnection(ConnectionData& data, int code, const std::string& reason);
  // Accepts the next connection; an error only when the server does not listen.
  websocketpp::lib::error_code AcceptNext();
  void OnAccept(const Connection& connection, const websocketpp::lib::error_code& error);

  MicroWebSocketServer& owner;
  Server server;
  // Id to handle for connections that opened and are not yet reported closed; Send and Broadcast
  // look ids up here.
  std::map<std::string, websocketpp::connection_hdl> connections;
  // Set by StopAsync; after it, new connections are closed at once, AcceptNext refuses, and posted
  // tasks are skipped.
  bool stopped = false;
  Server::timer_ptr acceptRetry;  // armed while an accept waits after an error
  common::AcceptFailures acceptFailures;
};

// Gives each Handlers object an id from a process-wide atomic counter, the first being 1;
// AddHandlers and RemoveHandlers match sets by this id.
WebSocketServer::Handlers::Handlers() {
  static std::atomic<int> counter{0};
  id = ++counter;
}

bool AcceptConnectionRequest(const std::string* host, const std::string* origin,
                             const std::vector<std::string>& allowedOrigins) {
  static const std::regex dottedIpv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  static const std::regex localHost(R"(^(localhost|127\.0\.0\.1)(:[0-9]{1,5})?$)");
  if (origin != nullptr) {
    if (std::regex_search(*origin, dottedIpv4)) return false;
    if (std::find(allowedOrigins.begin(), allowedOrigins.end(), *origin) == allowedOrigins.end()) {
      return false;
    }
  }
  return host != nullptr && std::regex_match(*host, localHost);
}

// Keeps 1000 to 1999 and 4000 to 4999 as they are; anything else becomes 4999. E.g. 1006 stays,
// while 3000 or 0 becomes 4999.
int NormaliseCloseCode(int code) {
  if ((code >= 1000 && code <= 1999) || (code >= 4000 && code <= 4999)) return code;
  return 4999;
}

MicroWebSocketServer::Hub::Hub(MicroWebSocketServer& server_owner) : owner(server_owner) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  // init_asio has to run before listen is called in StartAsync.
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_max_message_size(kMaxMessageBytes);
  // Small envelopes go out at once instead of waiting for the peer's delayed acknowledgement.
  server.set_tcp_post_init_handler([this](websocketpp::connection_hdl h) {
    if (Connection connection = Find(h)) {
      asio::error_code ignored;
      connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    }
  });
  // Every handshake completes here; OnValidate only marks the connection, and OnOpen carries out
  // the refusal.
  server.set_validate_handler([this](websocketpp::connection_hdl h) {
    OnValidate(h);
    return true;  // a refused request is closed with 1008 once open
  });
  server.set_open_handler([this](websocketpp::connection_hdl h) { OnOpen(h); });
  server.set_close_handler([this](websocketpp::connection_hdl h) { OnClose(h); });
  server.set_message_handler(
      [this](websocketpp::connection_hdl h, Server::message_ptr m) { OnMessage(h, m); });
}

void MicroWebSocketServer::Hub::OnValidate(websocketpp::connection_hdl handle) {
  Connection connection = Find(handle);
  if (!connection) return;
  // The library answers a request without Host with HTTP 400 before we are asked.
  const std::string host = connection->get_request_header("Host");
  // An empty header is passed as absent, so a request with an empty Origin skips the origin check.
  const std::string origin = connection->get_request_header("Origin");
  connection->refused = !AcceptConnectionRequest(
      host.empty() ? nullptr : &host, origin.empty() ? nullptr : &origin, owner.allowedOrigins_);
}

void MicroWebSocketServer::Hub::OnOpen(websocketpp::connection_hdl handle) {
  Connection connection = Find(handle);
  if (!connection) return;
  websocketpp::lib::error_code ignored;
  // A connection that opens after StopAsync gets no id and no report.
  if (stopped) {
    connection->close(websocketpp::close::status::normal, "", ignored);
    return;
  }
  // A refused connection keeps an empty id, so OnMessage ignores it and ReportDisconnection skips
  // it.
  if (connection->refused) {
    connection->close(websocketpp::close::status::policy_violation, kRefusalReason, ignored);
    Log().error("[MicroWebSocketServer::OnConnectionHandler] Refusing remote connection.");
    return;
  }
  // An error here is ignored; address and port then come from a default-constructed endpoint.
  const auto remote = connection->get_raw_socket().remote_endpoint(ignored);
  connection->address = remote.address().to_string();
  connection->port = remote.port();
  connection->connectionId = GenerateGuidString();
  // Recorded before the handlers run, so the id is known to Send and Broadcast from this point on.
  connections[connection->connectionId] = handle;
  const ConnectMetadata metadata{connection->address, connection->port};
  // Handlers run with handlersMutex_ held, so a handler that calls AddHandlers or RemoveHandlers
  // blocks forever on the non-recursive mutex.
  owner.ForEachHandlers([&](const Handlers& set) {
    if (set.onConnection) set.onConnection(connection->connectionId, metadata);
  });
  Log().trace(
      "[MicroWebSocketServer::OnConnectionHandler] Client connected from {0}:{1} assigned ID = "
      "{2}.",
      connection->address, connection->port, connection->connectionId);
}

void MicroWebSocketServer::Hub::ReportDisconnection(ConnectionData& data, int code,
                                                    const std::string& reason) {
  // Reports at most once per connection: StopAsync reports first, and the later OnClose then finds
  // the id empty.
  if (data.connectionId.empty()) return;
  const std::string id = std::move(data.connectionId);
  // A moved-from string has an unspecified value, so it is cleared explicitly to mark the
  // connection as reported.
  data.connectionId.clear();
  connections.erase(id);
  const DisconnectMetadata metadata{NormaliseCloseCode(code), data.address, data.port, reason};
  owner.ForEachHandlers([&](const Handlers& set) {
    if (set.onDisconnection) set.onDisconnection(id, metadata);
  });
  Log().trace(
      "[MicroWebSocketServer::OnDisconnectionHandler] Client with ID = {0} disconnected from "
      "{1}:{2}.",
      id, data.address, data.port);
}

// Example: the server failed a connection with 1009 and the client never echoed, so the remote
// code is 1006 (abnormal). The report then carries 1009 and the server's reason instead.
void MicroWebSocketServer::Hub::OnClose(websocketpp::connection_hdl handle) {
  Connection connection = Find(handle);
  if (!connection) return;
  namespace status = websocketpp::close::status;
  status::value code = connection->get_remote_close_code();
  std::string reason = connection->get_remote_close_reason();
  const status::value local = connection->get_local_close_code();
  // When the server failed the connection (too big, bad UTF-8, protocol error) the client's
  // echo may never come: report the code the server closed with.
  if (code == status::abnormal_close && local != status::blank && local != status::no_status &&
      local != status::abnormal_close) {
    code = local;
    reason = connection->get_local_close_reason();
  }
  ReportDisconnection(*connection, code, reason);
}

void MicroWebSocketServer::Hub::OnMessage(websocketpp::connection_hdl handle,
                                          Server::message_ptr message) {
  Connection connection = Find(handle);
  // Drops messages on refused connections and on those already reported closed.
  if (!connection || connection->connectionId.empty()) return;
  const std::string& payload = message->get_payload();
  owner.ForEachHandlers([&](const Handlers& set) {
    if (set.onMessage) set.onMessage(connection->connectionId, payload);
  });
  Log().trace(
      "[MicroWebSocketServer::OnMessageHandler] Received message from client ({0} / {1}:{2}).",
      connection->connectionId, connection->address, connection->port);
}

// Keeps one asynchronous accept pending; OnAccept chains the next one. Only StartAsync uses the
// returned error.
websocketpp::lib::error_code MicroWebSocketServer::Hub::AcceptNext() {
  websocketpp::lib::error_code error;
  if (stopped || !server.is_listening()) {
    return websocketpp::error::make_error_code(websocketpp::error::async_accept_not_listening);
  }
  Connection connection = server.get_connection();
  if (!connection)
    return websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
  server.async_accept(
      connection,
      [this, connection](const websocketpp::lib::error_code& result) {
        OnAccept(connection, result);
      },
      error);
  // The prepared connection is discarded when the accept could not even be queued.
  if (error) connection->terminate(websocketpp::lib::error_code());
  return error;
}

void MicroWebSocketServer::Hub::OnAccept(const Connection& connection,
                                         const websocketpp::lib::error_code& error) {
  if (!error) {
    connection->start();
    AcceptNext();
    return;
  }
  connection->terminate(error);
  // A cancelled accept, or one during or after a stop, is not retried.
  if (error == websocketpp::error::operation_canceled || stopped || !server.is_listening()) return;
  int failures = 0;
  if (acceptFailures.Count(&failures)) {
    Log().error(
        "[MicroWebSocketServer::OnAccept] Unable to accept a connection ({0}, {1} time(s) since "
        "the last report); accepting again in {2} ms.",
        error.message(), failures, kAcceptRetryMillis);
  }
  // The timer's error is set when StopAsync cancels it, and then no accept follows.
  acceptRetry = server.set_timer(kAcceptRetryMillis, [this](const websocketpp::lib::error_code& e) {
    acceptRetry.reset();
    if (!e) AcceptNext();
  });
}

MicroWebSocketServer::MicroWebSocketServer(std::vector<std::string> allowedOrigins)
    : allowedOrigins_(std::move(allowedOrigins)) {}

// Stop does nothing when the server is not running; the join still collects a thread that is
// joinable.
MicroWebSocketServer::~MicroWebSocketServer() {
  Stop();
  if (hubThread_.joinable()) hubThread_.join();
}

template <typename Call>
void MicroWebSocketServer::ForEachHandlers(const Call& call) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  for (const Handlers& set : handlerSets_)
    call(set);
}

// A set whose id is already present is ignored.
void MicroWebSocketServer::AddHandlers(Handlers handlers) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  for (const Handlers& set : handlerSets_) {
    if (set.id == handlers.id) return;
  }
  handlerSets_.push_back(std::move(handlers));
}

void MicroWebSocketServer::RemoveHandlers(int id) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  handlerSets_.remove_if([id](const Handlers& set) { return set.id == id; });
}

int MicroWebSocketServer::Start(int port) {
  if (running_) return kWebSocketAlreadyStarted;
  // Joins the thread of an earlier run before its hub is replaced.
  if (hubThread_.joinable()) hubThread_.join();
  try {
    // Built under taskMutex_ because PostTask reads hub_ from other threads; the Hub constructor
    // may throw, which ends the start as a listen failure.
    std::lock_guard<std::mutex> lock(taskMutex_);
    hub_ = std::make_unique<Hub>(*this);
  } catch (const std::exception& e) {
    Log().error("[MicroWebSocketServer::Start] Unable to set up the WebSocket server: {0}",
                e.what());
    return kWebSocketListenFailed;
  }
  std::promise<int> ready;
  std::future<int> result = ready.get_future();
  hubThread_ = std::thread(&MicroWebSocketServer::StartAsync, this, std::move(ready), port);
  // Blocks until StartAsync reports whether listening and the first accept succeeded.
  const int code = result.get();
  running_ = code == kWebSocketOk;
  // On failure the thread has already returned; joining it and dropping the hub leaves running_
  // false for a later retry.
  if (code != kWebSocketOk) {
    hubThread_.join();
    std::lock_guard<std::mutex> lock(taskMutex_);
    hub_.reset();
  }
  return code;
}

// Runs on hubThread_ and listens only on the loopback address. A port outside 1 to 65535 fails
// like a busy port and reaches the onError handlers the same way.
void MicroWebSocketServer::StartAsync(std::promise<int> ready, int port) {
  Hub& hub = *hub_;
  websocketpp::lib::error_code error;
  if (port >= 1 && port <= 65535) {
    hub.server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)),
                      error);
    if (!error) error = hub.AcceptNext();
  } else {
    error = asio::error::make_error_code(asio::error::invalid_argument);
  }
  if (error) {
    OnErrorHandler(hub, port);
    ready.set_value(kWebSocketListenFailed);
    return;
  }
  Log().trace("[MicroWebSocketServer::StartAsync] Starting the WebSocket server on port {0}", port);
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    // Set before ready is fulfilled, so a PostTask issued as soon as Start returns is accepted.
    serving_ = true;
  }
  ready.set_value(kWebSocketOk);
  // run() returns once no work is left: no listener, no pending timer, and no open connection. An
  // exception is logged and the loop restarted.
  for (;;) {
    try {
      hub.server.run();
      break;
    } catch (const std::exception& e) {
      Log().error("[MicroWebSocketServer::StartAsync] Event loop failure: {0}", e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    // Cleared after the loop ends, so later PostTask calls return kWebSocketNotStarted instead of
    // posting to a loop that no longer runs.
    serving_ = false;
  }
  Log().trace("[MicroWebSocketServer::StartAsync] WebSocket server terminated.");
}

// Must not be called on the hub thread: it waits on a task that only that thread's loop could run.
// The promise is shared because the posted handler may be copied.
int MicroWebSocketServer::PostTask(std::function<int(Hub&)> task) {
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    // The serving_ check and the post happen under one lock, so nothing is posted after StopAsync
    // has cleared serving_.
    if (!serving_ || !hub_) return kWebSocketNotStarted;
    Hub* hub = hub_.get();
    asio::post(hub->server.get_io_service(), [hub, promise, task = std::move(task)] {
      int code = kWebSocketNotStarted;
      // A skipped task, or one that throws, answers kWebSocketNotStarted.
      if (!hub->stopped) {
        Log().trace("[MicroWebSocketServer::OnAsyncSignal] Received message from queue.");
        try {
          code = task(*hub);
        } catch (const std::exception& e) {
          Log().error("[MicroWebSocketServer::OnAsyncSignal] Task failed: {0}", e.what());
        }
      }
      promise->set_value(code);
    });
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return kWebSocketNotStarted;  // the task was dropped unrun
  }
}

int MicroWebSocketServer::Stop() {
  // exchange lets only one caller go on to stop the server.
  if (!running_.exchange(false)) return kWebSocketNotStarted;
  const int code = PostTask([this](Hub& hub) { return StopAsync(hub); });
  // The join waits for the close handshakes to finish and the loop to end before the hub is
  // destroyed.
  if (hubThread_.joinable()) hubThread_.join();
  std::lock_guard<std::mutex> lock(taskMutex_);
  hub_.reset();
  // A loop that had already ended, or a task dropped unrun, still counts as a completed stop.
  return code == kWebSocketNotStarted ? kWebSocketOk : code;
}

int MicroWebSocketServer::StopAsync(Hub& hub) {
  websocketpp::lib::error_code ignored;
  hub.stopped = true;
  // Every client is closed with 1000 and reported at once; the close handshakes finish
  // afterwards, and the loop ends when the last one has.
  const auto connections = hub.connections;
  for (const auto& entry : connections) {
    Connection connection = hub.Find(entry.second);
    if (!connection) continue;
    hub.ReportDisconnection(*connection, websocketpp::close::status::normal, "");
    connection->close(websocketpp::close::status::normal, "", ignored);
  }
  // Removing the listener and the retry timer leaves run() with only the closing connections to
  // finish.
  if (hub.server.is_listening()) hub.server.stop_listening(ignored);
  if (hub.acceptRetry) hub.acceptRetry->cancel();
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    serving_ = false;
  }
  hub.connections.clear();
  Log().trace("[MicroWebSocketServer::Stop] Stopping the WebSocket server.");
  return kWebSocketOk;
}

// Called on the hub thread while StartAsync fails: it clears any partial state, then tells every
// onError handler the port is unavailable.
void MicroWebSocketServer::OnErrorHandler(Hub& hub, int port) {
  StopAsync(hub);
  Log().error(
      "[MicroWebSocketServer::OnErrorHandler] Error received from the server on port {0}.The "
      "port may be in use or may be a restricted port on your OS.",
      port);
  const std::string message =
      "The specified port (" + std::to_string(port) + ") may be in use or is restricted by the OS.";
  ForEachHandlers([&](const Handlers& set) {
    if (set.onError) set.onError(kWebSocketPortUnavailable, message, std::string());
  });
}

// Answers kWebSocketUnknownConnection for an id not in connections, and kWebSocketOk once the
// payload is queued on the connection as one binary message.
int MicroWebSocketServer::Send(std::string connectionId, std::string data) {
  if (!running_) return kWebSocketNotStarted;
  return PostTask([id = std::move(connectionId), payload = std::move(data)](Hub& hub) {
    const auto found = hub.connections.find(id);
    Connection connection = found == hub.connections.end() ? nullptr : hub.Find(found->second);
    if (!connection) return static_cast<int>(kWebSocketUnknownConnection);
    connection->send(payload, websocketpp::frame::opcode::binary);
    Log().trace("[MicroWebSocketServer::Send] Sending a message to the client ({0} / {1}:{2}).", id,
                connection->address, connection->port);
    return static_cast<int>(kWebSocketOk);
  });
}

// Answers kWebSocketNoClients when no connection is recorded; handles whose connection is gone are
// skipped.
int MicroWebSocketServer::Broadcast(std::string data) {
  if (!running_) return kWebSocketNotStarted;
  return PostTask([payload = std::move(data)](Hub& hub) {
    if (hub.connections.empty()) return static_cast<int>(kWebSocketNoClients);
    Log().trace("[MicroWebSocketServer::Broadcast] Broadcasting message to all clients.");
    for (const auto& entry : hub.connections) {
      if (Connection connection = hub.Find(entry.second)) {
        connection->send(payload, websocketpp::frame::opcode::binary);
      }
    }
    return static_cast<int>(kWebSocketOk);
  });
}

}  // namespace corvkest::proxy
