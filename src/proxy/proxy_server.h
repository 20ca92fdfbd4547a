#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "proxy/message_queue.h"
#include "proxy/proxy_configuration_manager.h"
#include "proxy/scribe.h"
#include "proxy/web_socket_server.h"

namespace corvkest::proxy {

enum MessageType : std::int32_t {
  kMessageStop = 1,
  kMessageClientConnected = 2,
  kMessageClientDisconnected = 3,
  kMessageClientData = 4,
  kMessageQueueData = 6,
};

// Work handed from the transports' threads to the proxy thread.
struct Message {
  explicit Message(std::int32_t messageType) : type(messageType) {}
  virtual ~Message() = default;
  std::int32_t type;
};

template <typename... Values>
struct DataMessage : Message {
  DataMessage(std::int32_t messageType, Values... v)
      : Message(messageType), values(std::move(v)...) {}
  std::tuple<Values...> values;
};

using ClientConnectedMessage =
    DataMessage<const std::string, const WebSocketServer::ConnectMetadata>;
using ClientDisconnectedMessage =
    DataMessage<const std::string, const WebSocketServer::DisconnectMetadata>;
using ClientDataMessage = DataMessage<const std::string, const std::string>;
using QueueDataMessage = DataMessage<std::string>;

// Hands out elapsed time in whole milliseconds and carries the fraction to the next call, so
// that frequent calls do not lose time.
class TickCounter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit TickCounter(TimePoint start) : last_(start) {}
  // Whole milliseconds since the time last counted (at most INT_MAX).
  int Advance(TimePoint now);

 private:
  TimePoint last_;
};

// The proxy's core: owns both transports and, on its proxy thread alone, the Scribe with its
// caches. Transport callbacks only wrap their report into a Message and enqueue it.
class ProxyServer {
 public:
  ProxyServer(std::shared_ptr<ProxyConfigurationManager> configuration,
              std::unique_ptr<WebSocketServer> webSocketServer,
              std::unique_ptr<MessageQueue> messageQueue);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  void SetKillHandler(std::function<void()> handler);
  // Both throw std::runtime_error (or the queue's MessageQueueException) on failure.
  void Start();
  void Stop();

 private:
  void Configure();
  void StartProxyThread();
  void StopProxyThread();
  void DoStart();
  void Dispatch(const std::shared_ptr<Message>& message);
  void EnqueueMessage(std::shared_ptr<Message> message);
  int ReadPort(const char* key, int defaultValue) const;

  void HandleWebSocketConnection(const std::string& id,
                                 const WebSocketServer::ConnectMetadata& metadata);
  void HandleWebSocketDisconnection(const std::string& id,
                                    const WebSocketServer::DisconnectMetadata& metadata);
  void HandleWebSocketMessage(const std::string& id, const std::string& data);
  void HandleQueueMessage(const std::string& data);
  void SendQueueMessage(const std::string& data);
  void SendWebSocketMessage(const std::string& data, const std::string& connectionId);
  static void LogErrorCode(const char* text, int code);

  // Scribe outputs (proxy thread).
  void OnIncomingMessageReady(const std::shared_ptr<CachedMessage>& entry, bool timedOut);
  void OnOutgoingMessageReady(const std::shared_ptr<CachedMessage>& entry, bool timedOut);
  void OnIncomingMessageErrorHandler(const std::string& connectionId, const std::string& messageId,
                                     const std::string& data, int code);
  void OnOutgoingMessageReadyForBroadcast(const std::string& data);

  // Transport callbacks (transport threads).
  void OnWebSocketConnectionHandler(const std::string& connectionId,
                                    const WebSocketServer::ConnectMetadata& metadata);
  void OnWebSocketDisconnectionHandler(const std::string& connectionId,
                                       const WebSocketServer::DisconnectMetadata& metadata);
  void OnWebSocketMessageHandler(const std::string& connectionId, const std::string& data);
  void OnWebSocketErrorHandler(int code, const std::string& message,
                               const std::string& connectionId);
  void OnQueueMessageHandler(std::string data);
  void OnQueueErrorHandler(const MessageQueueException& error);

  // Released in reverse order: the proxy queue first, the configuration last.
  std::shared_ptr<ProxyConfigurationManager> configuration_;
  std::unique_ptr<WebSocketServer> webSocketServer_;
  std::unique_ptr<MessageQueue> messageQueue_;
  std::unique_ptr<Scribe> scribe_;
  std::thread proxyThread_;
  std::function<void()> killHandler_;
  std::mutex killMutex_;
  TickCounter lastTick_;
  moodycamel::BlockingConcurrentQueue<std::shared_ptr<Message>> proxyQueue_;
  int handlerSetId_ = -1;
  int clientCount_ = 0;
  bool running_ = false;
};

}  // namespace corvkest::proxy
