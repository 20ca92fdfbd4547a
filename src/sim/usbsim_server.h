#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/accept_retry.h"
#include "platform/usb/usbsim_protocol.h"
#include "sim/bus_control.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

// Serves a simulated bus over a Unix socket with the usbsim protocol
// (platform/usb/usbsim_protocol.h): the whole USB host interface plus the control of the bus.
// The socket is created owner-only (0600) and only peers running as the same user or as root
// are served. One thread per connection, at most maxConnections at a time (kMaxConnections
// unless given): a connection beyond them is closed at once, with a log line. A connection
// closes its own descriptor when it ends, and the accept loop joins the ended ones on every
// pass. After a failed accept (out of descriptors, say) the loop waits 100 ms before the next
// one and logs at most one line a second. A device wait asked by a client is cut into short
// slices, so that Stop ends every connection within a second or two whatever it is doing;
// every thread is joined by Stop.
//
// Its BusControl keeps a model per product it plugged (room system or camera): the model
// keeps the product's device state across unplug and plug, and takes the model-control commands.
class UsbSimServer {
 public:
  // Enough for several device managers with every handle of a few products open at once.
  static constexpr std::size_t kMaxConnections = 256;

  UsbSimServer(SimBus& bus, std::string socketPath,
               std::size_t maxConnections = kMaxConnections);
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
  // Where the server's log lines go (standard error until set); set it before Start.
  void SetLogSink(std::function<void(const std::string&)> sink);

 private:
  struct Connection;
  void AcceptLoop();
  void Admit(int fd);
  void Serve(Connection* connection);
  void ReapFinished(bool all);
  void Log(const std::string& line);
  bool ShareGeneration();
  void StopSharingGeneration();
  // The device tree as the tree queries answer it now (generation 0 when it kept changing).
  usb::wire::TreeView TreeNow();

  SimBus& bus_;
  BusControl control_;
  const std::string socketPath_;
  const std::size_t maxConnections_;
  std::function<void(const std::string&)> log_;
  int listenFd_ = -1;
  // The bus generation in shared memory, handed to clients read-only.
  int generationFd_ = -1;
  std::atomic<std::uint64_t>* generation_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  common::AcceptFailures refusals_;  // used by the accept thread only
};

}  // namespace corvkest::sim
