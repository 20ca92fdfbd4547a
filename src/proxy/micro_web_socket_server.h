#pragma once

#include <atomic>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/web_socket_server.h"

namespace corvkest::proxy {

// Accept rule for an upgrade request: the Host must be exactly localhost or 127.0.0.1 (an
// optional port allowed); an Origin, when present, must not hold a dotted IPv4 address and must
// be one of the allowed origins. A null pointer stands for an absent header.
bool AcceptConnectionRequest(const std::string* host, const std::string* origin,
                             const std::vector<std::string>& allowedOrigins);

// Close codes reported to the handlers: 1000-1999 and 4000-4999 pass, any other becomes 4999.
int NormaliseCloseCode(int code);

// WebSocketServer on websocketpp and standalone Asio. Listens on 127.0.0.1 only; one hub thread
// runs the event loop and alone touches the library and the connection map. Other threads post
// tasks to it and wait for their results; a task that can no longer run yields 1203.
class MicroWebSocketServer : public WebSocketServer {
 public:
  explicit MicroWebSocketServer(std::vector<std::string> allowedOrigins = {});
  ~MicroWebSocketServer() override;
  MicroWebSocketServer(const MicroWebSocketServer&) = delete;
  MicroWebSocketServer& operator=(const MicroWebSocketServer&) = delete;

  void AddHandlers(Handlers handlers) override;
  void RemoveHandlers(int id) override;
  int Start(int port) override;
  int Stop() override;
  int Send(std::string connectionId, std::string data) override;
  int Broadcast(std::string data) override;

  struct Hub;

 private:
  int PostTask(std::function<int(Hub&)> task);
  void StartAsync(std::promise<int> ready, int port);
  int StopAsync(Hub& hub);
  void OnErrorHandler(Hub& hub, int port);

  template <typename Call>
  void ForEachHandlers(const Call& call);

  friend struct Hub;

  std::vector<std::string> allowedOrigins_;
  std::thread hubThread_;
  std::list<Handlers> handlerSets_;
  std::mutex handlersMutex_;
  std::mutex taskMutex_;      // guards serving_ and posting to the hub
  std::unique_ptr<Hub> hub_;  // created by Start, destroyed after the hub thread is joined
  bool serving_ = false;      // the hub loop accepts tasks
  std::atomic<bool> running_{false};
};

}  // namespace corvkest::proxy
