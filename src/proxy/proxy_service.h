#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/service_base.h"
#include "proxy/proxy_server.h"

namespace corvkest::proxy {

// The proxy's service object: builds the proxy from its configuration file and maps the service
// manager's requests and a client's kill order onto ProxyServer.
class TavoraProxyWindowsService : public platform::CServiceBase {
 public:
  // Loads the configuration (throws std::invalid_argument for a blank path) and builds the
  // transports and the ProxyServer; opens nothing yet.
  TavoraProxyWindowsService(const std::string& serviceName, const std::string& configurationPath,
                            bool canStop, bool canShutdown, bool canPauseContinue);
  ~TavoraProxyWindowsService() override;

  // The kill handler: stops this service from a thread of its own, once.
  void OnKillMessage();
  // True once a start request has failed.
  bool StartFailed() const { return startFailed_; }

 protected:
  void OnStart(std::uint32_t argc, char** argv) override;
  void OnStop() override;
  void OnPause() override;
  void OnContinue() override;
  void OnShutdown() override;

 private:
  void Information(const char* text);

  std::unique_ptr<ProxyServer> proxyServer_;
  std::mutex killMutex_;
  std::future<void> killTask_;
  bool startFailed_ = false;
};

// The whole program: folders, configuration file, logging, then a command or the service.
int ProxyMain(int argc, char** argv);

}  // namespace corvkest::proxy
