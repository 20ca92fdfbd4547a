#pragma once

#include <functional>
#include <string>

namespace corvkest::handler {

// Keeps the other services of the system alive: is a service's process running, and
// start it when it is not.
class Watchdog {
 public:
  virtual ~Watchdog() = default;
  virtual bool IsProcessRunning(const std::string& service_name) = 0;
  virtual int RestartService(const std::string& service_name) = 0;
};

// Watchdog over the process list and the service manager. A service's executable is named
// after the service (plus the platform's executable suffix), compared exactly.
class PlatformWatchdog : public Watchdog {
 public:
  static constexpr int kMaxAttempts = 3;

  // `sleep` waits between two start attempts; the default waits 1,500 ms.
  explicit PlatformWatchdog(std::function<void()> sleep = {});

  bool IsProcessRunning(const std::string& service_name) override;
  // Up to three starts through the service manager; the last attempt's result (0 when the
  // service started), or 1 when the service manager cannot be used.
  int RestartService(const std::string& service_name) override;

 private:
  std::function<void()> sleep_;
};

}  // namespace corvkest::handler
