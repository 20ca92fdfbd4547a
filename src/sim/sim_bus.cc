/*
 * Simulates a USB host's device tree for tests: nodes with interfaces under one root hub, kept in
 * a State under one mutex and indexed by lower-case interface path and instance id. Plug and
 * Unplug change the tree under that lock and bump the generation counter. They then hand arrival
 * or removal notifications to every subscribed sink while holding deliveryMutex_, so sinks see
 * each change whole and in order. The usb::Host queries read the tree and honour the switched
 * faults. Opens look up an interface's endpoint and ask it to accept a handle. They then wrap it
 * in a handle that checks on every call that its node is still present and tells the endpoint when
 * the handle is destroyed.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>

#include "common/text.h"

namespace corvkest::sim {

using usb::DevNode;
using usb::kErrorDeviceNotConnected;
using usb::kErrorFileNotFound;
using usb::kErrorGenFailure;

// Everything the queries answer, behind one mutex; held through a shared_ptr so the open handles
// reach the same state as the bus.
struct SimBus::State {
  struct Iface {
    usb::Guid interfaceClass;
    std::string path;
    std::uint64_t seq = 0;  // plug order: the stable listing order
    std::shared_ptr<Endpoint> endpoint;
  };
  struct Node {
    // 0 only for the root hub, which is plugged with no parent.
    DevNode parent = 0;
    std::vector<DevNode> children;
    std::string instanceId;
    std::string friendlyName;
    std::vector<Iface> interfaces;
  };

  // Takes the mutex itself, unlike HasFault and Find, which expect the caller to hold it already;
  // handles call this from outside the bus.
  bool Present(DevNode node) const {
    std::lock_guard<std::mutex> lock(mutex);
    return nodes.count(node) != 0;
  }
  // Faults are stored with lower-case targets, so lowering here makes the match ignore case.
  bool HasFault(Fault fault, const std::string& target) const {
    return faults.count({fault, common::ToLower(target)}) != 0;
  }
  const Node* Find(DevNode node) const {
    const auto it = nodes.find(node);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // Called with mutex held, after every change of what the queries answer.
  void Changed() { generation->fetch_add(1, std::memory_order_release); }

  mutable std::mutex mutex;
  // Starts at 1 and is used until KeepGenerationIn points generation at a caller's cell.
  std::atomic<std::uint64_t> ownGeneration{1};
  std::atomic<std::uint64_t>* generation = &ownGeneration;
  std::map<DevNode, Node> nodes;
  // Maps to the node and the index of the interface in its interfaces vector; the index stays
  // valid because a node's interfaces are only appended while it is plugged and are removed with
  // the node.
  std::map<std::string, std::pair<DevNode, std::size_t>> byPath;  // lower-case path
  std::map<std::string, DevNode> byInstance;                      // lower-case instance id
  // Only ever increments, so a node number is never given to a later node, and a handle of an
  // unplugged node stays gone even after a replug with the same instance id.
  DevNode nextNode = 1;
  // Also only ever increments; shared by all nodes, so seq orders interfaces across the whole bus.
  std::uint64_t nextSeq = 1;
  std::set<std::pair<Fault, std::string>> faults;
};

namespace {

using State = SimBus::State;

// What every handle shares: the node it belongs to and the endpoint it forwards to. A call
// after the node has gone fails as a call on an unplugged Windows device does.
// The endpoint was asked before the handle was made and hears of its end here.
class HandleBase {
 protected:
  // Constructed only after the endpoint's HandleOpened accepted the open, which pairs with the
  // HandleClosed call in the destructor.
  HandleBase(std::shared_ptr<State> state, DevNode node, std::shared_ptr<Endpoint> endpoint,
             Endpoint::Function function)
      : state_(std::move(state)), node_(node), endpoint_(std::move(endpoint)), function_(function) {}
  // Runs whether or not the node is still present, so the endpoint always hears of the close.
  ~HandleBase() { endpoint_->HandleClosed(function_); }
  HandleBase(const HandleBase&) = delete;
  HandleBase& operator=(const HandleBase&) = delete;
  // Looked up on every call rather than cached, so unplugging a node fails its open handles from
  // the next call on.
  bool Gone() const { return !state_->Present(node_); }

  std::shared_ptr<State> state_;
  DevNode node_;
  std::shared_ptr<Endpoint> endpoint_;
  Endpoint::Function function_;
};

// vid and pid are taken from the instance id once at open and answered from these copies.
class SimHidHandle : public usb::HidHandle, HandleBase {
 public:
  SimHidHandle(std::shared_ptr<State> state, DevNode node, std::shared_ptr<Endpoint> endpoint,
               std::uint16_t vid, std::uint16_t pid)
      : HandleBase(std::move(state), node, std::move(endpoint), Endpoint::Function::Hid),
        vid_(vid),
        pid_(pid) {}

  // Answered without asking the endpoint; only presence is checked.
  std::uint32_t GetAttributes(std::uint16_t* vid, std::uint16_t* pid) override {
    if (Gone()) return kErrorDeviceNotConnected;
    *vid = vid_;
    *pid = pid_;
    return 0;
  }
  std::uint32_t GetProductString(std::string* utf8) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->HidProductString(utf8);
  }
  std::uint32_t GetCaps(std::vector<usb::ReportCap>* caps) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->HidCaps(caps);
  }
  std::uint32_t SetOutputReport(const usb::Bytes& report) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->HidSetOutputReport(report);
  }
  std::uint32_t GetInputReport(usb::Bytes* report) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->HidGetInputReport(report);
  }
  std::uint32_t ReadInputReport(usb::Bytes* report, std::chrono::milliseconds timeout) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->HidReadInputReport(report, timeout);
  }

 private:
  std::uint16_t vid_;
  std::uint16_t pid_;
};

// Forwards each bulk call to the endpoint once the node is found present.
class SimBulkHandle : public usb::BulkHandle, HandleBase {
 public:
  SimBulkHandle(std::shared_ptr<State> state, DevNode node, std::shared_ptr<Endpoint> endpoint)
      : HandleBase(std::move(state), node, std::move(endpoint), Endpoint::Function::Bulk) {}
  std::uint32_t GetDeviceDescriptor(usb::Bytes* descriptor) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->BulkDeviceDescriptor(descriptor);
  }
  std::uint32_t QueryPipes(std::vector<usb::PipeInfo>* pipes) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->BulkPipes(pipes);
  }
  std::uint32_t WritePipe(std::uint8_t pipe, const usb::Bytes& data,
                          std::uint32_t* transferred) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->BulkWrite(pipe, data, transferred);
  }
  std::uint32_t ReadPipe(std::uint8_t pipe, usb::Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds timeout) override {
    return Gone() ? kErrorDeviceNotConnected
                  : endpoint_->BulkRead(pipe, data, transferred, timeout);
  }
};

// Forwards each kernel streaming call to the endpoint once the node is found present.
class SimKsHandle : public usb::KsHandle, HandleBase {
 public:
  SimKsHandle(std::shared_ptr<State> state, DevNode node, std::shared_ptr<Endpoint> endpoint)
      : HandleBase(std::move(state), node, std::move(endpoint), Endpoint::Function::Ks) {}
  std::uint32_t GetTopologyNodeCount(std::uint32_t* count) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->KsNodeCount(count);
  }
  std::uint32_t GetNodePropertySets(std::uint32_t node, std::vector<usb::Guid>* sets) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->KsNodeSets(node, sets);
  }
  std::uint32_t GetControlSize(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                               std::uint32_t* size) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->KsControlSize(unit, selector, node, size);
  }
  std::uint32_t GetControl(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                           usb::Bytes* data) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->KsGetControl(unit, selector, node, data);
  }
  std::uint32_t SetControl(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                           const usb::Bytes& data) override {
    return Gone() ? kErrorDeviceNotConnected : endpoint_->KsSetControl(unit, selector, node, data);
  }
};

// Vendor and product id of an instance id such as USB\VID_FC6B&PID_0A41\SN (0 when absent).
void InstanceVidPid(const std::string& instanceId, std::uint16_t* vid, std::uint16_t* pid) {
  // Outputs are written only when both hex fields parse; the root hub's id has no vid_ after its
  // first backslash, so the caller's zeros stay.
  unsigned int v = 0, p = 0;
  // Skips everything before the first backslash, then reads up to four hex digits after vid_ and
  // after &pid_; lowering first lets VID_ and PID_ match.
  if (std::sscanf(common::ToLower(instanceId).c_str(), "%*[^\\]\\vid_%4x&pid_%4x", &v, &p) == 2) {
    *vid = static_cast<std::uint16_t>(v);
    *pid = static_cast<std::uint16_t>(p);
  }
}

// Instance ids and paths of spec's subtree, for the uniqueness check before a plug.
void CollectKeys(const NodeSpec& spec, std::vector<std::string>* ids,
                 std::vector<std::string>* paths) {
  // One node may show the same path under several classes; two nodes never share one.
  ids->push_back(common::ToLower(spec.instanceId));
  // Deduplicated per node, so a path that recurs inside one node counts once while a path shared
  // by two nodes shows up twice and fails the size check in Plug.
  std::set<std::string> own;
  for (const InterfaceSpec& i : spec.interfaces)
    own.insert(common::ToLower(i.path));
  paths->insert(paths->end(), own.begin(), own.end());
  for (const NodeSpec& child : spec.children)
    CollectKeys(child, ids, paths);
}

}  // namespace

// The root hub is plugged while root_ is still 0, the only time Plug accepts parent 0; its
// interface has no endpoint, so opening it fails with kErrorFileNotFound.
SimBus::SimBus() : state_(std::make_shared<State>()) {
  NodeSpec root;
  root.instanceId = "USB\\ROOT_HUB30\\4&1C9E3D2A&0&0";
  root.friendlyName = "USB Root Hub (USB 3.0)";
  root.interfaces.push_back(
      {usb::kUsbHubClass,
       "\\\\?\\usb#root_hub30#4&1c9e3d2a&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", nullptr});
  root_ = Plug(0, root);
}

SimBus::~SimBus() = default;

// Every check runs before anything is added, so a refused plug leaves the tree, the generation and
// the sinks untouched.
DevNode SimBus::Plug(DevNode parent, const NodeSpec& spec) {
  // Held from the change through delivery, so notifications of two plugs or unplugs never
  // interleave.
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  std::vector<usb::Notification> notifications;
  DevNode top = 0;
  {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A parent that is absent or already unplugged refuses the whole subtree.
    if (parent != 0 && s.nodes.count(parent) == 0) return 0;
    // Once the root hub exists, a second parentless node is refused.
    if (parent == 0 && root_ != 0) return 0;
    std::vector<std::string> ids, paths;
    CollectKeys(spec, &ids, &paths);
    std::set<std::string> uniqueIds(ids.begin(), ids.end()),
        uniquePaths(paths.begin(), paths.end());
    // Catches a subtree that repeats itself: two children with one instance id make ids hold that
    // id twice while uniqueIds holds it once.
    if (uniqueIds.size() != ids.size() || uniquePaths.size() != paths.size()) return 0;
    for (const std::string& id : ids) {
      // Empty ids are refused as well as ids already present on the bus.
      if (id.empty() || s.byInstance.count(id) != 0) return 0;
    }
    for (const std::string& path : paths) {
      if (path.empty() || s.byPath.count(path) != 0) return 0;
    }
    // Parents first: a node and its interfaces are in place before its children.
    std::function<DevNode(DevNode, const NodeSpec&)> add = [&](DevNode up, const NodeSpec& n) {
      const DevNode id = s.nextNode++;
      State::Node& node = s.nodes[id];
      node.parent = up;
      node.instanceId = n.instanceId;
      node.friendlyName = n.friendlyName;
      for (const InterfaceSpec& i : n.interfaces) {
        // Insert does not replace, so when one node lists a path under several classes, lookups
        // and opens go to the first such interface.
        s.byPath.insert({common::ToLower(i.path), {id, node.interfaces.size()}});
        node.interfaces.push_back({i.interfaceClass, i.path, s.nextSeq++, i.endpoint});
        // One Arrival per interface, gathered here and delivered only after the state lock is
        // released.
        notifications.push_back({usb::Change::Arrival, true, i.path});
      }
      s.byInstance[common::ToLower(n.instanceId)] = id;
      // Appended in plug order, which FirstChild, NextSibling and ListNodes follow.
      if (up != 0) s.nodes[up].children.push_back(id);
      for (const NodeSpec& child : n.children)
        add(id, child);
      return id;
    };
    top = add(parent, spec);
    s.Changed();
  }
  // The state lock is already released, so a sink may run the tree queries without blocking on it.
  Deliver(notifications);
  return top;
}

// The root hub refuses; any other present node is removed with its whole subtree and one
// RemoveComplete per interface.
bool SimBus::Unplug(DevNode node) {
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  std::vector<usb::Notification> notifications;
  {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (node == root_ || s.nodes.count(node) == 0) return false;
    // Children first: a node leaves after everything below it.
    std::function<void(DevNode)> remove = [&](DevNode id) {
      // Copied because the recursive calls erase the children's map entries while this loop runs.
      const std::vector<DevNode> children = s.nodes[id].children;
      for (DevNode child : children)
        remove(child);
      State::Node& n = s.nodes[id];
      for (const State::Iface& i : n.interfaces) {
        s.byPath.erase(common::ToLower(i.path));
        notifications.push_back({usb::Change::RemoveComplete, true, i.path});
      }
      s.byInstance.erase(common::ToLower(n.instanceId));
      s.nodes.erase(id);
    };
    // Read before removal erases the node; the root is refused above, so this parent is a present
    // node.
    const DevNode parent = s.nodes[node].parent;
    remove(node);
    // Detaches the removed node from its parent so FirstChild and NextSibling no longer reach it.
    auto& siblings = s.nodes[parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    s.Changed();
  }
  Deliver(notifications);
  return true;
}

// Called with deliveryMutex_ held; each notification reaches every sink, in token order, before
// the next one is sent.
void SimBus::Deliver(const std::vector<usb::Notification>& notifications) {
  for (const usb::Notification& n : notifications) {
    for (auto& [token, sink] : sinks_)
      sink(n);
  }
}

// Looked up lower-case, as Plug stored it, so any case finds the node.
DevNode SimBus::FindNode(const std::string& instanceId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->byInstance.find(common::ToLower(instanceId));
  return it == state_->byInstance.end() ? 0 : it->second;
}

// Depth first from the root hub at depth 0, each child at its parent's depth plus one and siblings
// in plug order.
std::vector<NodeView> SimBus::ListNodes() const {
  std::vector<NodeView> out;
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  std::function<void(DevNode, int)> walk = [&](DevNode id, int depth) {
    const State::Node* n = s.Find(id);
    if (n == nullptr) return;
    NodeView view;
    view.node = id;
    view.parent = n->parent;
    view.depth = depth;
    view.instanceId = n->instanceId;
    view.friendlyName = n->friendlyName;
    for (const State::Iface& i : n->interfaces) {
      view.interfaces.push_back({i.path, id, true});
      view.classes.push_back(usb::FormatGuid(i.interfaceClass));
    }
    out.push_back(std::move(view));
    for (DevNode child : n->children)
      walk(child, depth + 1);
  };
  walk(root_, 0);
  return out;
}

// The captured spec copies the endpoint pointers, so plugging it back shares the same endpoint
// objects. It can only be plugged once the original subtree is gone, because its ids and paths are
// still in use until then.
bool SimBus::CaptureSpec(DevNode node, NodeSpec* spec, std::string* parentInstanceId) const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  const State::Node* top = s.Find(node);
  if (top == nullptr || node == root_) return false;
  std::function<NodeSpec(const State::Node&)> capture = [&](const State::Node& n) {
    NodeSpec out;
    out.instanceId = n.instanceId;
    out.friendlyName = n.friendlyName;
    for (const State::Iface& i : n.interfaces)
      out.interfaces.push_back({i.interfaceClass, i.path, i.endpoint});
    for (DevNode child : n.children)
      out.children.push_back(capture(s.nodes.at(child)));
    return out;
  };
  *spec = capture(*top);
  *parentInstanceId = s.nodes.at(top->parent).instanceId;
  return true;
}

// Changes only the endpoint; open handles keep the endpoint they were given, while later opens get
// the new one.
bool SimBus::AttachEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.byPath.find(common::ToLower(path));
  if (it == s.byPath.end()) return false;
  s.nodes[it->second.first].interfaces[it->second.second].endpoint = std::move(endpoint);
  s.Changed();
  return true;
}

// Bumps the generation even when the fault was already in the asked state.
void SimBus::SetFault(Fault fault, const std::string& target, bool on) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::pair<Fault, std::string> key{fault, common::ToLower(target)};
  if (on) {
    state_->faults.insert(key);
  } else {
    state_->faults.erase(key);
  }
  state_->Changed();
}

bool SimBus::FaultOn(Fault fault, const std::string& target) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->HasFault(fault, target);
}

void SimBus::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults.clear();
  state_->Changed();
}

// The lock orders this read after any change in progress, which bumps the counter under the same
// lock.
std::uint64_t SimBus::Generation() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->generation->load(std::memory_order_acquire);
}

// Copies the current count into the new cell before switching, so the number keeps growing: at 7,
// moving to a cell stores 7 there and the next change makes it 8; nullptr copies it back into
// ownGeneration.
void SimBus::KeepGenerationIn(std::atomic<std::uint64_t>* cell) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  std::atomic<std::uint64_t>* next = cell != nullptr ? cell : &s.ownGeneration;
  next->store(s.generation->load(std::memory_order_relaxed), std::memory_order_release);
  s.generation = next;
}

// A List fault on the class fails the whole call. An Unlisted node is skipped entirely, and a
// Detail fault still lists the interface but with detailReadable false.
bool SimBus::ListInterfaces(const usb::Guid& interfaceClass,
                            std::vector<usb::InterfaceEntry>* out) {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (out == nullptr || s.HasFault(Fault::List, usb::FormatGuid(interfaceClass))) return false;
  std::vector<std::pair<std::uint64_t, usb::InterfaceEntry>> found;
  for (const auto& [id, node] : s.nodes) {
    if (s.HasFault(Fault::Unlisted, node.instanceId)) continue;
    for (const State::Iface& i : node.interfaces) {
      if (i.interfaceClass != interfaceClass) continue;
      found.push_back({i.seq, {i.path, id, !s.HasFault(Fault::Detail, i.path)}});
    }
  }
  // Sorted by seq, so entries come in plug order whatever the node numbers are.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found)
    out->push_back(std::move(f.second));
  return true;
}

// False for an absent node and for one whose instance id has a Status fault.
bool SimBus::NodeStatus(DevNode node) {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  const State::Node* n = s.Find(node);
  return n != nullptr && !s.HasFault(Fault::Status, n->instanceId);
}

// Ids longer than usb::kMaxInstanceIdLength fail instead of being cut.
bool SimBus::InstanceId(DevNode node, std::string* out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::Node* n = state_->Find(node);
  if (n == nullptr || out == nullptr || n->instanceId.size() > usb::kMaxInstanceIdLength) {
    return false;
  }
  *out = n->instanceId;
  return true;
}

// The root hub has parent 0, so it reports no parent.
bool SimBus::Parent(DevNode node, DevNode* parent) {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  const State::Node* n = s.Find(node);
  if (n == nullptr || parent == nullptr || n->parent == 0 ||
      s.HasFault(Fault::Parent, n->instanceId)) {
    return false;
  }
  *parent = n->parent;
  return true;
}

bool SimBus::FirstChild(DevNode node, DevNode* child) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::Node* n = state_->Find(node);
  if (n == nullptr || child == nullptr || n->children.empty()) return false;
  *child = n->children.front();
  return true;
}

// Finds node among its parent's children and returns the next one; the last child and the root hub
// get false.
bool SimBus::NextSibling(DevNode node, DevNode* sibling) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::Node* n = state_->Find(node);
  if (n == nullptr || sibling == nullptr || n->parent == 0) return false;
  const std::vector<DevNode>& all = state_->nodes.at(n->parent).children;
  const auto it = std::find(all.begin(), all.end(), node);
  if (it == all.end() || it + 1 == all.end()) return false;
  *sibling = *(it + 1);
  return true;
}

// An empty friendly name counts as none.
bool SimBus::FriendlyName(DevNode node, std::string* out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::Node* n = state_->Find(node);
  if (n == nullptr || out == nullptr || n->friendlyName.empty()) return false;
  *out = n->friendlyName;
  return true;
}

// Takes deliveryMutex_, so a sink added during a delivery only hears the notifications after it.
bool SimBus::Subscribe(usb::NotificationSink sink, std::uint64_t* token) {
  if (!sink || token == nullptr) return false;
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  *token = nextToken_++;
  sinks_[*token] = std::move(sink);
  return true;
}

// Holding deliveryMutex_ keeps any Plug or Unplug from both changing the tree and delivering
// between the snapshot and the subscription.
bool SimBus::SubscribeWithSnapshot(usb::NotificationSink sink, std::uint64_t* token,
                                   std::vector<std::string>* present) {
  if (!sink || token == nullptr || present == nullptr) return false;
  std::lock_guard<std::mutex> delivery(deliveryMutex_);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::pair<std::uint64_t, std::string>> all;
    for (const auto& [id, node] : state_->nodes) {
      for (const State::Iface& i : node.interfaces)
        all.push_back({i.seq, i.path});
    }
    // Pairs sort by seq first, and seq is unique, so the paths come in plug order.
    std::sort(all.begin(), all.end());
    for (auto& entry : all)
      present->push_back(std::move(entry.second));
  }
  *token = nextToken_++;
  sinks_[*token] = std::move(sink);
  return true;
}

// Takes deliveryMutex_, so it waits for a delivery in progress; once it returns, that sink is not
// called again.
void SimBus::Unsubscribe(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  sinks_.erase(token);
}

// Not found wins over a switched Open fault, and an interface with no endpoint, or one that does
// not offer this function, also reads as not found.
std::uint32_t SimBus::Open(const std::string& path, Endpoint::Function function,
                           std::shared_ptr<Endpoint>* endpoint, DevNode* node) {
  {
    const State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.byPath.find(common::ToLower(path));
    if (it == s.byPath.end()) return kErrorFileNotFound;
    // Passed in its own case; HasFault lowers it.
    if (s.HasFault(Fault::Open, path)) return kErrorGenFailure;
    const State::Iface& i = s.nodes.at(it->second.first).interfaces[it->second.second];
    if (!i.endpoint || !i.endpoint->Offers(function)) return kErrorFileNotFound;
    *endpoint = i.endpoint;
    *node = it->second.first;
  }
  // Asked outside the bus's lock: the model guards its own state. From here on the handle that
  // the caller makes tells the endpoint of its end.
  return (*endpoint)->HandleOpened(function);
}

// On failure out is left as it was and the endpoint's error is returned.
std::uint32_t SimBus::OpenHid(const std::string& path, std::unique_ptr<usb::HidHandle>* out) {
  std::shared_ptr<Endpoint> endpoint;
  DevNode node = 0;
  const std::uint32_t error = Open(path, Endpoint::Function::Hid, &endpoint, &node);
  if (error != 0) return error;
  std::string instanceId;
  std::uint16_t vid = 0, pid = 0;
  // The node may be gone by now; then vid and pid stay 0 and the handle's calls fail as gone.
  if (InstanceId(node, &instanceId)) InstanceVidPid(instanceId, &vid, &pid);
  *out = std::make_unique<SimHidHandle>(state_, node, std::move(endpoint), vid, pid);
  return 0;
}

std::uint32_t SimBus::OpenBulk(const std::string& path, std::unique_ptr<usb::BulkHandle>* out) {
  std::shared_ptr<Endpoint> endpoint;
  DevNode node = 0;
  const std::uint32_t error = Open(path, Endpoint::Function::Bulk, &endpoint, &node);
  if (error == 0) *out = std::make_unique<SimBulkHandle>(state_, node, std::move(endpoint));
  return error;
}

std::uint32_t SimBus::OpenKs(const std::string& path, std::unique_ptr<usb::KsHandle>* out) {
  std::shared_ptr<Endpoint> endpoint;
  DevNode node = 0;
  const std::uint32_t error = Open(path, Endpoint::Function::Ks, &endpoint, &node);
  if (error == 0) *out = std::make_unique<SimKsHandle>(state_, node, std::move(endpoint));
  return error;
}

}  // namespace corvkest::sim
