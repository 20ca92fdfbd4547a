/*
 * Delivers USB arrival and removal notifications from a udev monitor thread. The first Subscribe
 * starts the thread and records the present interface paths in notified_. After each batch of
 * events the thread rescans the tree and diffs it against notified_. It sends removals, then
 * arrivals, to every sink under deliveryMutex_. When the last Unsubscribe runs, or the destructor
 * runs, the thread is stopped through the wake pipe. Locks are taken monitorMutex_ first, then
 * deliveryMutex_.
 */
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "platform/usb/linux/host_log.h"
#include "platform/usb/linux/linux_host.h"

namespace corvkest::platform::usb::linuxhost {

LinuxHost::LinuxHost() = default;

LinuxHost::~LinuxHost() { StopMonitor(true); }

bool LinuxHost::Subscribe(NotificationSink sink, std::uint64_t* token) {
  if (!sink || token == nullptr) return false;
  std::lock_guard<std::mutex> monitorLock(monitorMutex_);
  // Only a subscriber that finds no running thread sets up the monitor; later ones just register
  // their sink.
  if (!monitor_.joinable()) {
    std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
    if (!context) return false;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context.get(), "udev");
    if (monitor == nullptr) {
      HostLog("Cannot watch for USB devices: no udev monitor");
      return false;
    }
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr);
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr);
    // If pipe2 fails, the monitor is released here and the context by its unique_ptr.
    if (udev_monitor_enable_receiving(monitor) < 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
      udev_monitor_unref(monitor);
      HostLog("Cannot watch for USB devices: the udev monitor does not start");
      return false;
    }
    // What the sinks are told changes against: the tree as it is now.
    notified_.clear();
    // Filled before the thread starts, so interfaces already present produce no arrival.
    Refresh(&notified_);
    monitorHandle_ = monitor;
    // The thread takes over the monitor and the released context and unrefs both when its loop
    // returns.
    monitor_ = std::thread([this, monitor, ctx = context.release()] {
      MonitorLoop(udev_monitor_get_fd(monitor));
      udev_monitor_unref(monitor);
      udev_unref(ctx);
    });
  }
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  *token = nextToken_++;
  sinks_.emplace(*token, std::move(sink));
  return true;
}

void LinuxHost::Unsubscribe(std::uint64_t token) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    sinks_.erase(token);
    // Decided under the lock, but StopMonitor checks again, since a Subscribe may register in
    // between.
    last = sinks_.empty();
  }
  if (last) StopMonitor(false);
}

void LinuxHost::StopMonitor(bool always) {
  std::lock_guard<std::mutex> monitorLock(monitorMutex_);
  if (!monitor_.joinable()) return;
  if (!always) {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    if (!sinks_.empty()) return;  // a new subscriber came meanwhile
  }
  const char wake = 1;
  // One byte is enough, because any event on the pipe ends the loop; the write is retried only on
  // EINTR.
  while (::write(wakePipe_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  // The join comes before the pipe is closed, so the thread never polls a closed descriptor.
  monitor_.join();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;
  monitorHandle_ = nullptr;
}

void LinuxHost::MonitorLoop(int monitorFd) {
  for (;;) {
    pollfd fds[2] = {{monitorFd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      HostLog("USB device watch stopped: poll failed");
      return;
    }
    // The wake pipe is checked before the monitor, so a stop wins over pending events.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Drain every queued event: one rescan answers them all.
    while (udev_device* event = udev_monitor_receive_device(monitorHandle_)) {
      const char* action = udev_device_get_action(event);
      const char* syspath = udev_device_get_syspath(event);
      if (action != nullptr && syspath != nullptr) NoteEvent(action, syspath);
      udev_device_unref(event);
    }
    std::vector<std::string> present;
    Refresh(&present);
    std::vector<Notification> changes;
    const std::set<std::string> now(present.begin(), present.end());
    const std::set<std::string> before(notified_.begin(), notified_.end());
    // notified_ lists parents first, so walking it backwards removes children first: with device A
    // and its function A/1, removal sends A/1, then A.
    for (auto it = notified_.rbegin(); it != notified_.rend(); ++it) {
      if (now.count(*it) == 0) changes.push_back({Change::RemoveComplete, true, *it});
    }
    for (const std::string& path : present) {
      if (before.count(path) == 0) changes.push_back({Change::Arrival, true, path});
    }
    notified_ = std::move(present);
    // Sinks are called under deliveryMutex_, so once Unsubscribe has returned, its sink is not
    // called again.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    for (const Notification& n : changes) {
      for (auto& sink : sinks_) sink.second(n);
    }
  }
}

}  // namespace corvkest::platform::usb::linuxhost
