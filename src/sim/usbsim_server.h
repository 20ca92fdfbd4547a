#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/bus_control.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

// Serves a simulated bus over a Unix socket with the usbsim protocol
// (platform/usb/usbsim_protocol.h): the whole USB host interface plus the control of the bus.
// The socket is created owner-only (0600) and only peers running as the same user or as root
// are served. One thread per connection; every thread is joined by Stop.
//
// Its BusControl keeps a model per product it plugged (room system or camera): the model
// keeps the product's device state across unplug and plug, and takes the model-control commands.
class UsbSimServer {
 public:
  UsbSimServer(SimBus& bus, std::string socketPath);
  ~UsbSimServer();
  UsbSimServer(const UsbSimServer&) = delete;
  UsbSimServer& operator=(const UsbSimServer&) = delete;

  // Creates the socket (and its folder, owner-only, when missing) and starts serving. False, with
  // the reason in *reason when given, when the socket cannot be bound; a live daemon already
  // listening there is never displaced.
  bool Start(std::string* reason = nullptr);
  void Stop();
  const std::string& SocketPath() const { return socketPath_; }
  // The control the daemon's control ops go through; plug through it before Start to have
  // products there from the start.
  BusControl& Control() { return control_; }

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished(bool all);

  SimBus& bus_;
  BusControl control_;
  const std::string socketPath_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace corvkest::sim
