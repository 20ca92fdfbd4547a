#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/host.h"
#include "platform/usb/usbsim_protocol.h"

namespace corvkest::platform::usb {

// The USB host as served by the corvkest-usbsim daemon (protocol in usbsim_protocol.h). While
// the daemon is absent the bus is empty: lists are empty, node queries and opens fail. When it
// appears, its interfaces arrive; when it goes, they leave, as unplugged hardware would. The
// interfaces present when the first sink subscribes give no arrival (they were there before).
//
// Every call is bounded: a connect waits at most wire::kConnectTimeout for a daemon whose
// backlog is full, and an answer at most kCallTimeout beyond the device wait the call asks for.
// A daemon that did not answer within its bound is taken for stalled for kStallHold: meanwhile
// every call fails at once, as for a device that stopped answering (handle calls and opens with
// kErrorDeviceNotConnected, lists and node queries with false), instead of waiting out its bound
// again; then calls try again. So a device manager that makes many calls in a row sees a
// stalled daemon within one bound, and its stop waits for no more than that. A handle whose call
// was not answered drops its connection and fails from then on, as one whose device went: the
// device is opened afresh once the daemon answers again.
//
// Calls go over pooled connections. When the daemon goes (its notification stream ends, or a
// pooled connection turns out broken), the pool is emptied, and a call that found its pooled
// connection broken is made once more over a new one: a restarted daemon answers the first call.
//
// While the daemon's bus does not change (its shared generation number stays), the device tree
// is answered from one copy of it, and an open handle answers its attributes, capabilities and
// topology from its open.
class UsbSimClient : public Host {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  static constexpr std::chrono::milliseconds kStallHold{3000};

  explicit UsbSimClient(std::string socketPath);
  ~UsbSimClient() override;
  UsbSimClient(const UsbSimClient&) = delete;
  UsbSimClient& operator=(const UsbSimClient&) = delete;

  bool ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) override;
  bool NodeStatus(DevNode node) override;
  bool InstanceId(DevNode node, std::string* out) override;
  bool Parent(DevNode node, DevNode* parent) override;
  bool FirstChild(DevNode node, DevNode* child) override;
  bool NextSibling(DevNode node, DevNode* sibling) override;
  bool FriendlyName(DevNode node, std::string* out) override;
  bool Subscribe(NotificationSink sink, std::uint64_t* token) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint32_t OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) override;
  std::uint32_t OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) override;
  std::uint32_t OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) override;

  // Control of the simulated bus. PlugProduct gives the product's top node, 0 on failure. A
  // failed call fills *reason (when given) with the daemon's reason, or says it did not answer.
  DevNode PlugProduct(const std::string& kind, const std::string& serial, int model,
                      std::string* reason = nullptr);
  bool UnplugProduct(const std::string& serial, std::string* reason = nullptr);
  bool ListNodes(std::vector<wire::UsbSimNode>* out);
  bool SetFault(std::uint8_t fault, const std::string& target, bool on,
                std::string* reason = nullptr);
  bool ClearFaults();
  // A command to the product model of that serial (every product's when empty); true with the
  // model's answer, false with the reason, in *reply.
  bool ModelControl(const std::string& serial, const std::string& command, std::string* reply);

  // Whether the daemon answers a call now.
  bool Reachable();

  // Called on the notification thread whenever the notification stream is down: when it cannot
  // be opened for the first subscriber, and when the daemon ends an open one (before the
  // removals that follow are delivered). It must not call back into this client.
  void SetStreamLostHandler(std::function<void()> handler);

  class Link;  // shared with the open handles

 private:
  // One call over a pooled connection; *answer holds the results after the status byte.
  bool Call(const wire::Writer& request, Bytes* answer);
  // A node query: answered by `fromTree` with the node's entry of the tree copy (null for a node
  // not present), or by the daemon when it shares no generation.
  bool NodeQuery(wire::Op op, DevNode node,
                 const std::function<bool(const wire::TreeView::Node*)>& fromTree, Bytes* answer);
  // A control call answered [u8 or u64 result][text reason]: the result, else 0 and *reason.
  std::uint64_t ControlCall(const wire::Writer& request, bool wide, std::string* reason);
  void StreamLost();
  // A node query giving a value: the entry's `value` when it `has` one, or what `read` reads of
  // the daemon's answer.
  template <typename T>
  bool NodeValue(wire::Op op, DevNode node, bool wire::TreeView::Node::*has,
                 T wire::TreeView::Node::*value, T (wire::Reader::*read)(), T* out);
  bool OpenStream(int* fd, std::vector<std::string>* present);
  void RunStream(int fd);
  void Reconcile(const std::vector<std::string>& present);
  void Emit(Change change, const std::string& path);

  const std::string socketPath_;
  const std::shared_ptr<Link> link_;

  std::mutex sinksMutex_;  // held while a sink runs
  std::map<std::uint64_t, NotificationSink> sinks_;
  std::uint64_t nextToken_ = 1;
  // Interfaces reported present, with their order of arrival; guarded by sinksMutex_.
  std::map<std::string, std::uint64_t> known_;
  std::uint64_t arrivals_ = 0;

  std::mutex streamMutex_;
  std::condition_variable streamCv_;
  int streamFd_ = -1;
  bool stop_ = false;
  std::thread streamThread_;
  std::function<void()> streamLost_;  // guarded by streamMutex_
};

}  // namespace corvkest::platform::usb
