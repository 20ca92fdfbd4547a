/*
 * Relays messages between WebSocket clients and a message queue through one proxy thread.
 * Callbacks from the WebSocket server and the queue run on their own threads and only wrap their
 * data in a typed Message for the proxy queue. DoStart, the proxy thread's loop, takes those
 * messages, ticks the Scribe's caches and dispatches each message to a Handle method. The Handle
 * methods pass data to the Scribe, and its ready or error callbacks send the results to a client
 * or to the queue. Start launches the proxy thread before the queue and WebSocket transports, so
 * no callback finds the queue without a consumer. Stop stops the WebSocket server, then the proxy
 * thread, then the queue.
 */
#include "proxy/proxy_server.h"

#include <climits>
#include <stdexcept>

#include "proxy/logger.h"

namespace corvkest::proxy {
namespace {

constexpr std::chrono::nanoseconds kPollPause{16'666'666};  // one sixtieth of a second

}  // namespace

int TickCounter::Advance(TimePoint now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
  // Zero or negative elapsed time, for example from the same instant twice, returns 0 without
  // moving last_.
  if (elapsed.count() <= 0) return 0;
  const auto counted =
      std::min<std::chrono::milliseconds>(elapsed, std::chrono::milliseconds(INT_MAX));
  // last_ moves only by whole counted milliseconds, so the sub-millisecond remainder carries over.
  // For example, with last_ at 0, a call at 2.7 ms returns 2 and a call at 3.1 ms returns 1.
  // Durations past INT_MAX milliseconds are paid out over later calls.
  last_ += counted;
  return static_cast<int>(counted.count());
}

ProxyServer::ProxyServer(std::shared_ptr<ProxyConfigurationManager> configuration,
                         std::unique_ptr<WebSocketServer> webSocketServer,
                         std::unique_ptr<MessageQueue> messageQueue)
    : configuration_(std::move(configuration)),
      webSocketServer_(std::move(webSocketServer)),
      messageQueue_(std::move(messageQueue)),
      lastTick_(std::chrono::steady_clock::now()) {
  // Configure must run first, because the Scribe callbacks it installs can fire as soon as the
  // transports deliver messages.
  Configure();
  WebSocketServer::Handlers handlers;
  handlers.onMessage = [this](const std::string& id, const std::string& data) {
    OnWebSocketMessageHandler(id, data);
  };
  handlers.onConnection = [this](const std::string& id,
                                 const WebSocketServer::ConnectMetadata& metadata) {
    OnWebSocketConnectionHandler(id, metadata);
  };
  handlers.onDisconnection = [this](const std::string& id,
                                    const WebSocketServer::DisconnectMetadata& metadata) {
    OnWebSocketDisconnectionHandler(id, metadata);
  };
  handlers.onError = [this](int code, const std::string& message, const std::string& id) {
    OnWebSocketErrorHandler(code, message, id);
  };
  // The id is copied before handlers is moved away. The destructor needs it to unregister this
  // exact set.
  handlerSetId_ = handlers.id;
  webSocketServer_->AddHandlers(std::move(handlers));
  messageQueue_->SetMessageHandler(
      [this](const std::string& data) { OnQueueMessageHandler(data); });
  messageQueue_->SetErrorHandler(
      [this](const MessageQueueException& error) { OnQueueErrorHandler(error); });
}

ProxyServer::~ProxyServer() {
  // Handlers go first: they capture this, so no transport callback may reach the object while the
  // rest of teardown runs.
  webSocketServer_->RemoveHandlers(handlerSetId_);
  messageQueue_->ClearHandlers();
  if (running_) {
    try {
      Stop();
    } catch (const std::exception& e) {
      Log().error("[ProxyServer::~ProxyServer] Unable to stop the proxy server: {0}", e.what());
    }
  }
  // The thread can still be joinable here when Stop threw before stopping it, for example after a
  // failed WebSocket stop that left running_ true.
  if (proxyThread_.joinable()) StopProxyThread();
}

void ProxyServer::Configure() {
  const ProxyConfigurationManager& config = *configuration_;
  const int retries = ReadIntSetting(config, "messageRetries", 2);
  const int timeout = ReadIntSetting(config, "messageTimeoutMillis", 30000);
  const int limit = ReadIntSetting(config, "maxSimultaneousMessages", 5);
  const int maxQueued = ReadIntSetting(config, "maxQueuedRequests", 500);
  const bool logProto = ReadBoolSetting(config, "logProtoMessages", false);
  // Both caches get the same retry, timeout and concurrency limits. Invalid values were already
  // logged and replaced by the defaults 2, 30000 and 5.
  scribe_ = std::make_unique<Scribe>(maxQueued, logProto,
                                     std::make_shared<MessageCache>(retries, timeout, limit),
                                     std::make_shared<MessageCache>(retries, timeout, limit));
  scribe_->onIncomingMessageReady_ = [this](std::shared_ptr<CachedMessage> entry, bool timedOut) {
    OnIncomingMessageReady(entry, timedOut);
  };
  scribe_->onOutgoingMessageReady_ = [this](std::shared_ptr<CachedMessage> entry, bool timedOut) {
    OnOutgoingMessageReady(entry, timedOut);
  };
  scribe_->onIncomingMessageError_ =
      [this](const std::string& connectionId, const std::string& messageId, const std::string& data,
             int code) { OnIncomingMessageErrorHandler(connectionId, messageId, data, code); };
  scribe_->onOutgoingMessageReadyForBroadcast_ = [this](const std::string& data) {
    OnOutgoingMessageReadyForBroadcast(data);
  };
}

void ProxyServer::SetKillHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(killMutex_);
  killHandler_ = std::move(handler);
}

void ProxyServer::LogErrorCode(const char* text, int code) {
  // fmt::runtime is needed because the format text is a plain pointer, not a compile-time string.
  Log().error(fmt::runtime(text), code);
}

int ProxyServer::ReadPort(const char* key, int defaultValue) const {
  int port;
  try {
    // Unlike ReadIntSetting, a wrong type here is logged and rethrown, so a bad port stops Start.
    port = configuration_->GetIntOrDefault(key, defaultValue);
  } catch (const std::exception& e) {
    Log().error("[ProxyServer::Start] Invalid value of the configuration option {0}: {1}", key,
                e.what());
    throw;
  }
  // The range 1 to 65535 excludes 0, so a configured 0 is also fatal.
  if (port < 1 || port > 65535) {
    Log().error("[ProxyServer::Start] The configured {0} = {1} is not a port (1 to 65535).", key,
                port);
    throw std::runtime_error(std::string("Fatal error: Invalid port in configuration option ") +
                             key + ".");
  }
  return port;
}

void ProxyServer::Start() {
  if (running_) {
    Log().warn("[ProxyServer::Start] Proxy server already started.");
    return;
  }
  Log().info("[ProxyServer::Start] Starting the proxy server.");
  // The proxy thread is started before the ports are read. For that reason every failure in the
  // try block below has to stop the thread again.
  StartProxyThread();
  try {
    const MessageQueueEndpoint bindEndpoint{"tcp", "127.0.0.1", ReadPort("bindPort", 6110), ""};
    const MessageQueueEndpoint glueEndpoint{"tcp", "127.0.0.1", ReadPort("gluePort", 5835), ""};
    const int port = ReadPort("port", 9506);
    int code = messageQueue_->Start(bindEndpoint, glueEndpoint);
    if (code != 0) {
      LogErrorCode("[ProxyServer::Start] Unable to start queue server with code = {0}", code);
      throw std::runtime_error("Fatal error: Unable to start queue server.");
    }
    code = webSocketServer_->Start(port);
    if (code != 0) {
      LogErrorCode("[ProxyServer::Start] Unable to start WebSocket server with code = {0}", code);
      throw std::runtime_error("Fatal error: Unable to start WebSocket server.");
    }
  } catch (const MessageQueueException& e) {
    // Logs the queue's own error code before rethrowing; other exceptions are only rethrown.
    Log().error("[ProxyServer::Start] Unable to start queue server: {0} (error {1}).", e.what(),
                e.code());
    StopProxyThread();
    throw;
  } catch (...) {
    StopProxyThread();
    throw;
  }
  // This is reached only after both transports started, so a failed Start leaves running_ false
  // and a later Start can retry.
  running_ = true;
}

void ProxyServer::Stop() {
  if (!running_) {
    Log().warn("[ProxyServer::Stop] Proxy server already stopped.");
    return;
  }
  Log().info("[ProxyServer::Stop] Stopping the proxy server.");
  // Clients first, then the proxy thread (which may still publish), then the queue: no send or
  // publish can meet a transport that is closing.
  int code = webSocketServer_->Stop();
  if (code != 0) {
    LogErrorCode("[ProxyServer::Stop] Unable to stop WebSocket server with code = {0}", code);
    // On this failure running_ stays true and the proxy thread keeps running. The destructor later
    // stops the thread.
    throw std::runtime_error("Fatal error: Unable to stop WebSocket server.");
  }
  StopProxyThread();
  code = messageQueue_->Stop();
  if (code != 0) {
    Log().warn("[ProxyServer::Stop] Unable to stop queue server with code = {0}", code);
    throw std::runtime_error("Fatal error: Unable to stop Queue server.");
  }
  running_ = false;
}

void ProxyServer::StartProxyThread() {
  proxyThread_ = std::thread(&ProxyServer::DoStart, this);
}

void ProxyServer::StopProxyThread() {
  // Stop reaches the loop even if the thread was never started. In that case the loop below simply
  // drops it.
  EnqueueMessage(std::make_shared<Message>(kMessageStop));
  if (proxyThread_.joinable()) proxyThread_.join();
  std::shared_ptr<Message> dropped;
  // Whatever the loop left behind is dropped, so a later Start begins with an empty queue.
  while (proxyQueue_.try_dequeue(dropped)) {
  }
}

void ProxyServer::EnqueueMessage(std::shared_ptr<Message> message) {
  proxyQueue_.enqueue(std::move(message));  // signals the queue's semaphore
}

void ProxyServer::DoStart() {
  Log().debug("[ProxyServer::DoStart] Proxy thread has started.");
  for (;;) {
    // While anything is cached the caches are ticked at least sixty times a second; a message
    // that arrives meanwhile is handled at once.
    std::shared_ptr<Message> message;
    if (scribe_->GetPendingMessageCount() != 0) {
      // On timeout the dequeue returns with message still null. Tick still runs, and the null
      // message is then skipped.
      proxyQueue_.wait_dequeue_timed(message, kPollPause);
    } else {
      proxyQueue_.wait_dequeue(message);
    }
    try {
      // Tick runs on every wake-up, also when a message arrived, with the milliseconds since the
      // previous tick.
      scribe_->Tick(lastTick_.Advance(std::chrono::steady_clock::now()));
    } catch (const std::exception& e) {
      Log().error("[ProxyServer::DoStart] Tick failed: {0}", e.what());
    }
    if (!message) continue;
    // Stop ends the loop without a dispatch. Messages still queued behind it are handled below or
    // discarded by StopProxyThread.
    if (message->type == kMessageStop) break;
    Dispatch(message);
  }
  // Clients that the WebSocket server closed while stopping may be reported after the Stop
  // message (the queue keeps order per producer only): their pending messages still go.
  std::shared_ptr<Message> late;
  while (proxyQueue_.try_dequeue(late)) {
    // Only disconnections are dispatched, so the Scribe drops those clients' pending messages.
    // Other late messages stay for StopProxyThread to discard.
    if (late->type == kMessageClientDisconnected) Dispatch(late);
  }
}

void ProxyServer::Dispatch(const std::shared_ptr<Message>& message) {
  try {
    // The static casts rely on each type value being enqueued only with its matching message
    // subtype, as the On* handlers below do.
    switch (message->type) {
      case kMessageClientConnected: {
        const auto& values = std::static_pointer_cast<ClientConnectedMessage>(message)->values;
        HandleWebSocketConnection(std::get<0>(values), std::get<1>(values));
        break;
      }
      case kMessageClientDisconnected: {
        const auto& values = std::static_pointer_cast<ClientDisconnectedMessage>(message)->values;
        HandleWebSocketDisconnection(std::get<0>(values), std::get<1>(values));
        break;
      }
      case kMessageClientData: {
        const auto& values = std::static_pointer_cast<ClientDataMessage>(message)->values;
        HandleWebSocketMessage(std::get<0>(values), std::get<1>(values));
        break;
      }
      case kMessageQueueData:
        HandleQueueMessage(
            std::get<0>(std::static_pointer_cast<QueueDataMessage>(message)->values));
        break;
      default:
        throw std::runtime_error("Invalid message type = " + std::to_string(message->type));
    }
  } catch (const std::exception& e) {
    // A failing message is logged and skipped, so one bad message never ends the proxy thread.
    Log().error("[ProxyServer::DoStart] Unable to handle a message: {0}", e.what());
  }
}

void ProxyServer::HandleWebSocketConnection(const std::string& id,
                                            const WebSocketServer::ConnectMetadata& metadata) {
  Log().info(
      "[ProxyServer::HandleWebSocketConnection] Client connected from {0}:{1}. Assigned ID = {2}.",
      metadata.address, metadata.port, id);
  // clientCount_ is changed only here and on disconnection, both on the proxy thread.
  // SendWebSocketMessage checks it there.
  ++clientCount_;
}

void ProxyServer::HandleWebSocketDisconnection(
    const std::string& id, const WebSocketServer::DisconnectMetadata& metadata) {
  --clientCount_;
  const int removed = scribe_->RemoveMessagesForConnection(id);
  Log().info(
      "[ProxyServer::HandleWebSocketDisconnection] Client ({0}) disconnected with code = {1} and "
      "message = {2}. Removed {3} pending messages.",
      id, metadata.code, metadata.message, removed);
}

void ProxyServer::HandleWebSocketMessage(const std::string& id, const std::string& data) {
  Log().debug(
      "[ProxyServer::HandleWebSocketMessage] Received message from client ({0}). Processing.", id);
  const int result = scribe_->ProcessIncomingMessage(data, id);
  // On a kill request the raw data is forwarded to the queue before the kill handler runs.
  if (result == kScribeKillRequested) {
    Log().debug("[ProxyServer::HandleWebSocketMessage] Sending KILL signal.");
    SendQueueMessage(data);
    // Holding killMutex_ keeps SetKillHandler from swapping the handler mid-call. A handler that
    // itself calls SetKillHandler would block on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(killMutex_);
    if (killHandler_) killHandler_();
  } else if (result != kScribeOk) {
    Log().error(
        "[ProxyServer::HandleWebSocketMessage] Unable to process WebSocket message with error "
        "code = {0}. Discarding.",
        result);
  }
}

void ProxyServer::HandleQueueMessage(const std::string& data) {
  Log().debug("[ProxyServer::HandleQueueMessage] Received message from middleware. Processing.");
  std::string connectionId;
  // On failure the message is only logged; nothing is retried or sent back.
  const int result = scribe_->ProcessOutgoingMessage(data, connectionId);
  if (result != kScribeOk) {
    Log().error(
        "[ProxyServer::HandleQueueMessage] Unable to process queue message with error code = "
        "{0}. Discarding.",
        result);
  }
}

void ProxyServer::SendQueueMessage(const std::string& data) {
  Log().info("[ProxyServer::SendQueueMessage] Sending message to the Kest service.");
  const int code = messageQueue_->Enqueue(data);
  // A failed enqueue is logged only; the data is not kept for a retry.
  if (code != 0) {
    Log().error(
        "[ProxyServer::SendQueueMessage] Unable to send message to the glue. Error code = {0}.",
        code);
  }
}

void ProxyServer::SendWebSocketMessage(const std::string& data, const std::string& connectionId) {
  // With no connected client nothing is sent, either to one client or to all, and only a trace
  // line records it.
  if (clientCount_ < 1) {
    Log().trace(
        "[ProxyServer::SendWebSocketMessage] Unable to send message. No clients connected.");
    return;
  }
  int code;
  // An empty connection id means broadcast; OnOutgoingMessageReadyForBroadcast relies on this.
  if (!connectionId.empty()) {
    Log().info("[ProxyServer::SendWebSocketMessage] Sending message to client with conn ID = {0}",
               connectionId);
    code = webSocketServer_->Send(connectionId, data);
  } else {
    Log().debug("[ProxyServer::SendWebSocketMessage] Broadcasting message to all clients.");
    code = webSocketServer_->Broadcast(data);
  }
  if (code != 0) {
    Log().error(
        "[ProxyServer::SendWebSocketMessage] Unable to send message. Conn ID = {0}, Error code = "
        "{1}",
        connectionId.empty() ? std::string("BROADCAST") : connectionId, code);
  }
}

void ProxyServer::OnIncomingMessageReady(const std::shared_ptr<CachedMessage>& entry,
                                         bool timedOut) {
  Log().trace(
      "[ProxyServer::OnIncomingMessageReady] Message ready to be sent to the middleware. Conn ID "
      "= {0}, Msg ID = {1}, Timed Out = {2}.",
      entry->GetConnectionId(), entry->GetMessageId(), timedOut ? "YES" : "NO");
  // timedOut only changes the log line; the payload goes to the queue either way.
  SendQueueMessage(entry->GetPayload());
}

void ProxyServer::OnOutgoingMessageReady(const std::shared_ptr<CachedMessage>& entry,
                                         bool timedOut) {
  Log().trace(
      "[ProxyServer::OnOutgoingMessageReady] Message ready to be sent to the client. Conn ID = "
      "{0}, Msg ID = {1}, Timed Out = {2}.",
      entry->GetConnectionId(), entry->GetMessageId(), timedOut ? "YES" : "NO");
  // The entry's connection id picks the client. An empty id would make this a broadcast.
  SendWebSocketMessage(entry->GetPayload(), entry->GetConnectionId());
}

void ProxyServer::OnIncomingMessageErrorHandler(const std::string& connectionId,
                                                const std::string& messageId,
                                                const std::string& data, int code) {
  Log().error(
      "[ProxyServer::OnIncomingMessageErrorHandler] An error occurred while processing the "
      "message. Conn ID = {0}, Msg ID = {1}, Error Code = {2}",
      connectionId, messageId, code);
  // The error payload goes back to the client whose message failed.
  SendWebSocketMessage(data, connectionId);
}

void ProxyServer::OnOutgoingMessageReadyForBroadcast(const std::string& data) {
  Log().trace("[ProxyServer::OnOutgoingMessageReadyForBroadcast] Broadcasting message.");
  SendWebSocketMessage(data, std::string());
}

void ProxyServer::OnWebSocketConnectionHandler(const std::string& connectionId,
                                               const WebSocketServer::ConnectMetadata& metadata) {
  Log().trace(
      "[ProxyServer::OnWebSocketConnectionHandler] Client connected with ID = {0}. Transferring "
      "to proxy thread.",
      connectionId);
  // Runs on the WebSocket server's thread, so it only packages the event. The proxy thread does
  // the real work.
  EnqueueMessage(
      std::make_shared<ClientConnectedMessage>(kMessageClientConnected, connectionId, metadata));
}

void ProxyServer::OnWebSocketDisconnectionHandler(
    const std::string& connectionId, const WebSocketServer::DisconnectMetadata& metadata) {
  Log().trace(
      "[ProxyServer::OnWebSocketDisconnectionHandler] Client disconnected with ID = {0}. "
      "Transferring to proxy thread.",
      connectionId);
  EnqueueMessage(std::make_shared<ClientDisconnectedMessage>(kMessageClientDisconnected,
                                                             connectionId, metadata));
}

void ProxyServer::OnWebSocketMessageHandler(const std::string& connectionId,
                                            const std::string& data) {
  // A message without an id is dropped here, because a reply could never be addressed back to its
  // sender.
  if (connectionId.empty()) {
    Log().warn(
        "[ProxyServer::OnWebSocketMessageHandler] Data received from client with no connection "
        "ID. Discarding the message.");
    return;
  }
  Log().trace(
      "[ProxyServer::OnWebSocketMessageHandler] Data has been received from a client with ID = "
      "{0}. Transferring to proxy thread.",
      connectionId);
  EnqueueMessage(std::make_shared<ClientDataMessage>(kMessageClientData, connectionId, data));
}

void ProxyServer::OnWebSocketErrorHandler(int code, const std::string& message,
                                          const std::string& connectionId) {
  // Errors only reach the log. Nothing is queued for the proxy thread, so no state changes.
  Log().error(
      "[ProxyServer::OnWebSocketErrorHandler] Unknown error occurred. Error code = {0}, Error "
      "message = {1}, Connection ID = {2}",
      code, message, connectionId);
}

void ProxyServer::OnQueueMessageHandler(std::string data) {
  Log().trace(
      "[ProxyServer::OnQueueMessageHandler] Data has been received from the middleware. "
      "Transferring to the proxy thread.");
  // data is taken by value and moved into the message, so the queue's buffer is never shared with
  // the proxy thread.
  EnqueueMessage(std::make_shared<QueueDataMessage>(kMessageQueueData, std::move(data)));
}

// Queue errors are logged only; the queue is neither restarted nor stopped here.
void ProxyServer::OnQueueErrorHandler(const MessageQueueException& error) {
  Log().error(
      "[ProxyServer::OnQueueErrorHandler] Error occurred with the message queue. Exception code "
      "= {0}, Exception message = {1}",
      error.code(), error.what());
}

}  // namespace corvkest::proxy
