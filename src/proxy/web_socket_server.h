#pragma once

#include <functional>
#include <string>

namespace corvkest::proxy {

enum WebSocketServerError : int {
  kWebSocketOk = 0,
  kWebSocketAlreadyStarted = 1200,
  kWebSocketListenFailed = 1201,
  kWebSocketPortUnavailable = 1202,
  kWebSocketNotStarted = 1203,
  kWebSocketUnknownConnection = 1210,
  kWebSocketNoClients = 1211,
};

// The local WebSocket endpoint: one serialized envelope per message.
class WebSocketServer {
 public:
  struct ConnectMetadata {
    std::string address;
    int port = 0;
  };
  struct DisconnectMetadata {
    int code = 0;
    std::string address;
    int port = 0;
    std::string message;
  };
  // One set of report handlers; any of them may be empty. Ids are unique in the process.
  struct Handlers {
    Handlers();
    std::function<void(const std::string& connectionId, const std::string& data)> onMessage;
    std::function<void(const std::string& connectionId, const ConnectMetadata&)> onConnection;
    std::function<void(const std::string& connectionId, const DisconnectMetadata&)> onDisconnection;
    std::function<void(int code, const std::string& message, const std::string& connectionId)>
        onError;
    int id;
  };

  virtual ~WebSocketServer() = default;
  virtual void AddHandlers(Handlers handlers) = 0;
  virtual void RemoveHandlers(int id) = 0;
  virtual int Start(int port) = 0;
  virtual int Stop() = 0;
  virtual int Send(std::string connectionId, std::string data) = 0;
  virtual int Broadcast(std::string data) = 0;
};

}  // namespace corvkest::proxy
