#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/product_model.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

// Serves a simulated bus over a Unix socket with the usbsim protocol
// (platform/usb/usbsim_protocol.h): the whole USB host interface plus the control of the bus.
// The socket is created owner-only (0600) and only peers running as the same user or as root
// are served. One thread per connection; every thread is joined by Stop.
//
// The server keeps a model per product it plugged with a device model ("room"): the model keeps
// the product's device state across unplug and plug, and takes the model-control commands.
class UsbSimServer {
 public:
  UsbSimServer(SimBus& bus, std::string socketPath);
  ~UsbSimServer();
  UsbSimServer(const UsbSimServer&) = delete;
  UsbSimServer& operator=(const UsbSimServer&) = delete;

  // Creates the socket (and its folder, owner-only, when missing) and starts serving. False when
  // the socket cannot be bound; a live daemon already listening there is never displaced.
  bool Start();
  void Stop();
  const std::string& SocketPath() const { return socketPath_; }

  // Plugs a product below the root hub: kind "room" (the room system's model, made on first
  // use and kept for the serial) or "camera" (model 1-4). The product's top node, 0 when the
  // kind is unknown, the serial empty or plugged already.
  usb::DevNode PlugProduct(const std::string& kind, const std::string& serial, int model);
  bool UnplugProduct(const std::string& serial);
  // A command to the model of a serial, or to every model when the serial is empty.
  bool ModelControl(const std::string& serial, const std::string& command, std::string* reply);

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished(bool all);

  SimBus& bus_;
  std::mutex productsMutex_;  // serialises plugging, unplugging and model control
  std::map<std::string, std::shared_ptr<ProductModel>> products_;  // by lower-case serial
  const std::string socketPath_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace corvkest::sim
