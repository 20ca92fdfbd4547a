#include "testing/linux_host_over_bus.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/usb/linux/linux_host.h"
#include "testing/umockdev_bed.h"

namespace corvkest::testing {

namespace usb = platform::usb;
using platform::usb::linuxhost::LinuxHost;

namespace {

// The parts of a Windows instance id the kernel's view is made from.
struct IdParts {
  bool hid = false;  // HID\... rather than USB\...
  int vid = -1, pid = -1, mi = -1;
  std::string tail;  // after the last backslash: the serial of a device
};

int HexAfter(const std::string& id, const char* key) {
  const std::size_t at = common::ToLower(id).find(common::ToLower(key));
  int value = -1;
  if (at == std::string::npos) return -1;
  const std::size_t start = at + std::string(key).size();
  std::size_t end = start;
  while (end < id.size() && std::isxdigit(static_cast<unsigned char>(id[end])))
    ++end;
  return common::TryParseHex(id.substr(start, end - start), &value) ? value : -1;
}

IdParts Parse(const std::string& instanceId) {
  IdParts parts;
  parts.hid = common::ToLower(instanceId).rfind("hid\\", 0) == 0;
  parts.vid = HexAfter(instanceId, "VID_");
  parts.pid = HexAfter(instanceId, "PID_");
  parts.mi = HexAfter(instanceId, "&MI_");
  parts.tail = instanceId.substr(instanceId.rfind('\\') + 1);
  return parts;
}

bool HasClass(const sim::NodeView& view, const usb::Guid& interfaceClass) {
  const std::string text = usb::FormatGuid(interfaceClass);
  return std::find(view.classes.begin(), view.classes.end(), text) != view.classes.end();
}

std::string PathOf(const sim::NodeView& view, const usb::Guid& interfaceClass) {
  const std::string text = usb::FormatGuid(interfaceClass);
  for (std::size_t i = 0; i < view.classes.size(); ++i) {
    if (view.classes[i] == text) return view.interfaces[i].path;
  }
  return {};
}

}  // namespace

// Keeps the mock sysfs in step with the bus: each plug or unplug reaches the bus's subscribers
// in the plugging thread, which here adds or removes the devices before the plug returns.
class BusMirror {
 public:
  explicit BusMirror(std::shared_ptr<sim::SimBus> bus) : bus_(std::move(bus)) {
    bus_->Subscribe([this](const usb::Notification&) { Sync(); }, &token_);
  }
  ~BusMirror() { bus_->Unsubscribe(token_); }
  BusMirror(const BusMirror&) = delete;
  BusMirror& operator=(const BusMirror&) = delete;

  // Waits (a bounded while) until every plug and unplug the bus has made is in the mock: a node
  // is on the bus a moment before its subscribers hear of it.
  void WaitInStep() {
    std::unique_lock<std::mutex> lock(mutex_);
    inStep_.wait_for(lock, std::chrono::seconds(5), [this] {
      std::size_t present = 0;
      for (const sim::NodeView& v : bus_->ListNodes()) {
        if (v.depth == 0) continue;
        if (nodes_.count(v.node) == 0) return false;
        ++present;
      }
      return present == nodes_.size();
    });
  }

  // Held while the mock sends udev events, and by whoever opens or closes a udev monitor (libusb
  // does on each bulk open and close): umockdev aborts when an event meets a monitor's socket
  // that is closing.
  std::mutex& Events() { return events_; }

 private:
  struct Mirrored {
    std::string syspath;  // empty: nothing of its own (a HID collection of a hidraw node)
    bool device = false;  // a USB device (else a function)
    std::string parent;   // the parent device's sysfs path ("" for the root hub)
    int port = 0;
    std::vector<std::shared_ptr<Responder>> responders;
    std::shared_ptr<UsbResponder> usb;
  };

  void Sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<sim::NodeView> views = bus_->ListNodes();
    std::set<usb::DevNode> present;
    for (const sim::NodeView& v : views)
      present.insert(v.node);
    std::vector<std::string> gone;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (present.count(it->first) != 0) {
        ++it;
        continue;
      }
      for (const std::shared_ptr<Responder>& r : it->second.responders) {
        std::lock_guard<std::mutex> held(r->mutex);
        r->gone = true;
      }
      if (it->second.usb) {
        std::lock_guard<std::mutex> held(it->second.usb->mutex);
        it->second.usb->bulk.reset();  // the claim ends with the device
      }
      if (it->second.device) {
        gone.push_back(it->second.syspath);
        ports_[it->second.parent].erase(it->second.port);
      }
      it = nodes_.erase(it);
    }
    // The topmost devices only: the bed takes what is below them.
    std::vector<std::string> tops;
    for (const std::string& g : gone) {
      const bool below = std::any_of(gone.begin(), gone.end(), [&](const std::string& other) {
        return g.rfind(other + "/", 0) == 0;
      });
      if (!below) tops.push_back(g);
    }
    {
      std::lock_guard<std::mutex> events(events_);
      if (!tops.empty()) bed_.Remove(tops);
      for (const sim::NodeView& v : views) {
        if (v.depth > 0 && nodes_.count(v.node) == 0) Add(v, views);
      }
    }
    inStep_.notify_all();
  }

  void Add(const sim::NodeView& view, const std::vector<sim::NodeView>& views) {
    std::vector<const sim::NodeView*> children;
    for (const sim::NodeView& v : views) {
      if (v.parent == view.node) children.push_back(&v);
    }
    const IdParts id = Parse(view.instanceId);
    Mirrored& m = nodes_[view.node];
    const auto parent = nodes_.find(view.parent);
    const bool underRoot = view.depth == 1;
    if (id.hid || id.vid < 0 || id.pid < 0) return;  // collections come with their function
    if (id.mi < 0 && (underRoot || (parent != nodes_.end() && parent->second.device))) {
      AddDevice(view, id, children, underRoot ? std::string() : parent->second.syspath, &m);
    } else if (id.mi >= 0 && parent != nodes_.end() && parent->second.device) {
      AddFunction(view, id, children, parent->second.syspath, &m);
    }
  }

  void AddDevice(const sim::NodeView& view, const IdParts& id,
                 const std::vector<const sim::NodeView*>& children, const std::string& parent,
                 Mirrored* m) {
    UmockdevBed::Usb usb;
    usb.vid = static_cast<std::uint16_t>(id.vid);
    usb.pid = static_cast<std::uint16_t>(id.pid);
    usb.serial = id.tail;
    usb.product = view.friendlyName;
    usb.hub = HasClass(view, usb::kUsbHubClass);
    for (const sim::NodeView* child : children) {
      const IdParts c = Parse(child->instanceId);
      usb.interfaces = std::max(usb.interfaces, c.mi + 1);
    }
    // The product string the device gives: the one its HID functions answer with.
    for (const sim::NodeView* child : children) {
      const std::vector<std::string> paths = CollectionPaths(child->node);
      if (paths.empty()) continue;
      std::unique_ptr<usb::HidHandle> hid;
      std::string product;
      if (bus_->OpenHid(paths[0], &hid) == 0 && hid->GetProductString(&product) == 0) {
        usb.product = product;
      }
      break;
    }
    const std::string bulkPath = PathOf(view, usb::kUsbDeviceClass);
    std::unique_ptr<usb::BulkHandle> bulk;
    if (!bulkPath.empty() && bus_->OpenBulk(bulkPath, &bulk) == 0) {
      bulk->QueryPipes(&usb.pipes);
      bulk->GetDeviceDescriptor(&usb.deviceDescriptor);
      bulk.reset();
    }
    std::set<int>& used = ports_[parent];
    int port = 1;
    while (used.count(port) != 0)
      ++port;
    used.insert(port);
    const std::string parentName = parent.substr(parent.rfind('/') + 1);
    const std::string name =
        parent.empty() ? "1-" + std::to_string(port) : parentName + "." + std::to_string(port);
    m->syspath = bed_.AddUsb(parent, name, usb);
    m->device = true;
    m->parent = parent;
    m->port = port;
    if (!usb.pipes.empty()) {
      m->usb = std::make_shared<UsbResponder>();
      m->usb->host = bus_;
      m->usb->path = bulkPath;
      m->responders.push_back(m->usb);
      bed_.AttachUsb(bed_.UsbNode(m->syspath), m->usb);
    }
  }

  void AddFunction(const sim::NodeView& view, const IdParts& id,
                   const std::vector<const sim::NodeView*>& children, const std::string& device,
                   Mirrored* m) {
    if (HasClass(view, usb::kCaptureClass)) {
      auto video = std::make_shared<VideoResponder>();
      video->host = bus_;
      video->path = PathOf(view, usb::kCaptureClass);
      std::unique_ptr<usb::KsHandle> capture;
      if (bus_->OpenKs(video->path, &capture) == 0) {
        std::uint32_t count = 0;
        capture->GetTopologyNodeCount(&count);
        for (std::uint32_t n = 0; n < count; ++n) {
          std::vector<usb::Guid> sets;
          capture->GetNodePropertySets(n, &sets);
          video->nodes.push_back(sets);
        }
        capture.reset();
        // The device's video units, as the extension-unit code reads them.
        bed_.SetBinary(device, "descriptors", CameraDescriptors(video->nodes));
      }
      m->syspath = bed_.AddInterface(device, id.mi, 0x0E, 0x01, view.friendlyName);
      bed_.AttachVideo(bed_.AddVideo(m->syspath, 0), video);
      m->responders.push_back(video);
      return;
    }
    const std::vector<std::string> paths = CollectionPaths(view.node);
    if (paths.empty()) {
      m->syspath = bed_.AddInterface(device, id.mi, 0xFF, 0x00, view.friendlyName);
      return;
    }
    auto hid = std::make_shared<HidrawResponder>();
    hid->host = bus_;
    hid->vid = static_cast<std::uint16_t>(id.vid);
    hid->pid = static_cast<std::uint16_t>(id.pid);
    hid->paths = paths;
    for (const std::string& path : paths) {
      std::unique_ptr<usb::HidHandle> handle;
      std::vector<usb::ReportCap> caps;
      if (bus_->OpenHid(path, &handle) == 0) handle->GetCaps(&caps);
      hid->shapes.push_back(CollectionOf(caps));
    }
    hid->descriptor = ReportDescriptor(hid->shapes);
    for (const sim::NodeView* child : children)
      nodes_[child->node];  // the collections: all served by this function's hidraw node
    m->syspath = bed_.AddInterface(device, id.mi, 0x03, 0x00);
    bed_.AttachHidraw(bed_.AddHidraw(m->syspath, hid->descriptor), hid);
    m->responders.push_back(hid);
  }

  // The HID interface paths of a node's collections, in order.
  std::vector<std::string> CollectionPaths(usb::DevNode function) const {
    std::vector<std::string> paths;
    for (const sim::NodeView& v : bus_->ListNodes()) {
      if (v.parent == function && Parse(v.instanceId).hid) {
        const std::string path = PathOf(v, usb::kHidClass);
        if (!path.empty()) paths.push_back(path);
      }
    }
    return paths;
  }

  std::shared_ptr<sim::SimBus> bus_;
  UmockdevBed bed_;
  std::mutex mutex_;
  std::mutex events_;
  std::condition_variable inStep_;
  std::map<usb::DevNode, Mirrored> nodes_;
  std::map<std::string, std::set<int>> ports_;  // the ports in use below a device ("": root)
  std::uint64_t token_ = 0;
};

namespace {

// A bulk handle whose closing (and its udev monitor's) waits for the mock's events.
class EventSafeBulk : public usb::BulkHandle {
 public:
  EventSafeBulk(std::unique_ptr<usb::BulkHandle> bulk, std::shared_ptr<BusMirror> mirror)
      : bulk_(std::move(bulk)), mirror_(std::move(mirror)) {}
  ~EventSafeBulk() override {
    std::lock_guard<std::mutex> events(mirror_->Events());
    bulk_.reset();
  }
  std::uint32_t GetDeviceDescriptor(usb::Bytes* descriptor) override {
    return bulk_->GetDeviceDescriptor(descriptor);
  }
  std::uint32_t QueryPipes(std::vector<usb::PipeInfo>* pipes) override {
    return bulk_->QueryPipes(pipes);
  }
  std::uint32_t WritePipe(std::uint8_t pipe, const usb::Bytes& data,
                          std::uint32_t* transferred) override {
    return bulk_->WritePipe(pipe, data, transferred);
  }
  std::uint32_t ReadPipe(std::uint8_t pipe, usb::Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds timeout) override {
    return bulk_->ReadPipe(pipe, data, transferred, timeout);
  }

 private:
  std::unique_ptr<usb::BulkHandle> bulk_;
  std::shared_ptr<BusMirror> mirror_;
};

// The Linux host, each call made once the mock has caught up with the bus; what opens or
// closes a udev monitor waits for the mock's events.
class InStepHost : public usb::Host {
 public:
  explicit InStepHost(std::shared_ptr<BusMirror> mirror)
      : mirror_(std::move(mirror)), host_(std::make_unique<LinuxHost>()) {}
  ~InStepHost() override {
    std::lock_guard<std::mutex> events(mirror_->Events());
    host_.reset();
  }
  InStepHost(const InStepHost&) = delete;
  InStepHost& operator=(const InStepHost&) = delete;

  // Calls the host once the mock has caught up with the bus.
  template <typename F, typename... Args>
  auto InStep(F call, Args&&... args) {
    mirror_->WaitInStep();
    return ((*host_).*call)(std::forward<Args>(args)...);
  }

  bool ListInterfaces(const usb::Guid& c, std::vector<usb::InterfaceEntry>* out) override {
    return InStep(&LinuxHost::ListInterfaces, c, out);
  }
  bool NodeStatus(usb::DevNode node) override { return InStep(&LinuxHost::NodeStatus, node); }
  bool InstanceId(usb::DevNode node, std::string* out) override {
    return InStep(&LinuxHost::InstanceId, node, out);
  }
  bool Parent(usb::DevNode node, usb::DevNode* up) override {
    return InStep(&LinuxHost::Parent, node, up);
  }
  bool FirstChild(usb::DevNode node, usb::DevNode* child) override {
    return InStep(&LinuxHost::FirstChild, node, child);
  }
  bool NextSibling(usb::DevNode node, usb::DevNode* next) override {
    return InStep(&LinuxHost::NextSibling, node, next);
  }
  bool FriendlyName(usb::DevNode node, std::string* out) override {
    return InStep(&LinuxHost::FriendlyName, node, out);
  }
  bool Subscribe(usb::NotificationSink sink, std::uint64_t* token) override {
    mirror_->WaitInStep();
    std::lock_guard<std::mutex> events(mirror_->Events());
    return host_->Subscribe(std::move(sink), token);
  }
  void Unsubscribe(std::uint64_t token) override {
    std::lock_guard<std::mutex> events(mirror_->Events());
    host_->Unsubscribe(token);
  }
  std::uint32_t OpenHid(const std::string& path, std::unique_ptr<usb::HidHandle>* out) override {
    return InStep(&LinuxHost::OpenHid, path, out);
  }
  std::uint32_t OpenBulk(const std::string& path, std::unique_ptr<usb::BulkHandle>* out) override {
    mirror_->WaitInStep();
    std::lock_guard<std::mutex> events(mirror_->Events());
    std::unique_ptr<usb::BulkHandle> bulk;
    const std::uint32_t opened = host_->OpenBulk(path, &bulk);
    if (opened == 0) *out = std::make_unique<EventSafeBulk>(std::move(bulk), mirror_);
    return opened;
  }
  std::uint32_t OpenKs(const std::string& path, std::unique_ptr<usb::KsHandle>* out) override {
    return InStep(&LinuxHost::OpenKs, path, out);
  }

 private:
  std::shared_ptr<BusMirror> mirror_;
  std::unique_ptr<LinuxHost> host_;
};

}  // namespace

LinuxHostOverBus::LinuxHostOverBus()
    : bus(std::make_shared<sim::SimBus>()),
      mirror(std::make_shared<BusMirror>(bus)),
      host(std::make_shared<InStepHost>(mirror)) {}

LinuxHostOverBus::~LinuxHostOverBus() = default;

}  // namespace corvkest::testing
