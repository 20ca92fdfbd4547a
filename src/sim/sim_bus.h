#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/host.h"
#include "sim/endpoint.h"

namespace corvkest::sim {

// One interface a simulated device node exposes.
struct InterfaceSpec {
  usb::Guid interfaceClass;
  std::string path;
  std::shared_ptr<Endpoint> endpoint;  // may be empty: the interface then opens for nothing
};

// A device node to plug, with the subtree below it.
struct NodeSpec {
  std::string instanceId;
  std::string friendlyName;
  std::vector<InterfaceSpec> interfaces;
  std::vector<NodeSpec> children;
};

// Faults a test or the usbsim control can switch on and off. Targets: a class GUID text for
// List, an interface path for Detail and Open, a device instance id for Status, Parent and
// Unlisted (all compared without regard to case).
enum class Fault : std::uint8_t {
  List = 1,      // ListInterfaces of that class fails
  Detail = 2,    // the interface is listed with detailReadable false
  Status = 3,    // NodeStatus (and the queries that check it) fail for that node
  Parent = 4,    // Parent fails for that node
  Unlisted = 5,  // the node's interfaces are notified but not yet listed
  Open = 6,      // opening that interface fails with kErrorGenFailure
};

// A plugged node as the control lists it.
struct NodeView {
  usb::DevNode node = 0;
  usb::DevNode parent = 0;
  int depth = 0;
  std::string instanceId;
  std::string friendlyName;
  std::vector<usb::InterfaceEntry> interfaces;  // node filled, detailReadable true
  std::vector<std::string> classes;             // class GUID text per interface
};

// The simulated USB host: a tree of device nodes under one root hub that tests plug and
// unplug. A plugged subtree arrives parents first, an unplugged one leaves children first; each
// interface gives one notification. Removed nodes fail every query and their handles are never
// given out again. Thread-safe.
class SimBus : public usb::Host {
 public:
  SimBus();
  ~SimBus() override;
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // The USB root hub every product is plugged into.
  usb::DevNode RootHub() const { return root_; }
  // Plugs spec and its subtree below parent; 0 when parent is not present or an instance id or
  // interface path is already in use.
  usb::DevNode Plug(usb::DevNode parent, const NodeSpec& spec);
  // Unplugs node and its subtree; false when it is not present (the root hub stays).
  bool Unplug(usb::DevNode node);
  // The present node of an instance id (ignoring case), else 0.
  usb::DevNode FindNode(const std::string& instanceId) const;
  // Every present node, depth first in plug order.
  std::vector<NodeView> ListNodes() const;
  // The subtree of a present node as a spec that plugs it back as it is (instance ids, names,
  // paths and endpoints), and the instance id of its parent. False when the node is not present
  // or is the root hub.
  bool CaptureSpec(usb::DevNode node, NodeSpec* spec, std::string* parentInstanceId) const;
  // Replaces the endpoint of a present interface; false when no interface has that path.
  bool AttachEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint);
  void SetFault(Fault fault, const std::string& target, bool on);
  // Whether that fault is switched on for that target.
  bool FaultOn(Fault fault, const std::string& target) const;
  void ClearFaults();
  // A number that grows with every change of what the tree queries, the lists and the opens
  // answer (a plug, an unplug, an endpoint attached, a fault switched), before the change
  // returns. KeepGenerationIn moves it into a cell of the caller's (shared memory, say) until
  // called again; nullptr moves it back. The cell must outlive its use.
  std::uint64_t Generation() const;
  void KeepGenerationIn(std::atomic<std::uint64_t>* cell);
  // Subscribe, and in the same step the paths of every present interface: no plug or unplug
  // falls between the two.
  bool SubscribeWithSnapshot(usb::NotificationSink sink, std::uint64_t* token,
                             std::vector<std::string>* present);

  // usb::Host
  bool ListInterfaces(const usb::Guid& interfaceClass,
                      std::vector<usb::InterfaceEntry>* out) override;
  bool NodeStatus(usb::DevNode node) override;
  bool InstanceId(usb::DevNode node, std::string* out) override;
  bool Parent(usb::DevNode node, usb::DevNode* parent) override;
  bool FirstChild(usb::DevNode node, usb::DevNode* child) override;
  bool NextSibling(usb::DevNode node, usb::DevNode* sibling) override;
  bool FriendlyName(usb::DevNode node, std::string* out) override;
  bool Subscribe(usb::NotificationSink sink, std::uint64_t* token) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint32_t OpenHid(const std::string& path, std::unique_ptr<usb::HidHandle>* out) override;
  std::uint32_t OpenBulk(const std::string& path, std::unique_ptr<usb::BulkHandle>* out) override;
  std::uint32_t OpenKs(const std::string& path, std::unique_ptr<usb::KsHandle>* out) override;

  struct State;  // shared with the open handles, which outlive neither the bus nor the node

 private:
  std::uint32_t Open(const std::string& path, Endpoint::Function function,
                     std::shared_ptr<Endpoint>* endpoint, usb::DevNode* node);
  void Deliver(const std::vector<usb::Notification>& notifications);

  std::shared_ptr<State> state_;
  usb::DevNode root_ = 0;
  // Held while notifications are delivered, so that the sinks see one plug or unplug after the
  // other, in order; also guards the sinks.
  std::mutex deliveryMutex_;
  std::map<std::uint64_t, usb::NotificationSink> sinks_;
  std::uint64_t nextToken_ = 1;
};

}  // namespace corvkest::sim
