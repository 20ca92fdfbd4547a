#include "platform/usb/usbsim_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace corvkest::platform::usb {

using wire::Op;
using wire::Reader;
using wire::Writer;

namespace {

constexpr std::chrono::milliseconds kCallTimeout(10000);
constexpr std::chrono::milliseconds kCloseTimeout(2000);
constexpr std::chrono::milliseconds kReconnectDelay(200);
constexpr std::size_t kMaxIdle = 8;

Writer Request(Op op) {
  Writer w;
  w.U8(static_cast<std::uint8_t>(op));
  return w;
}

// The connection of one open handle: its calls go one at a time over it, and closing it closes
// the handle in the daemon. A broken connection means the daemon, and with it the device, left.
class RemoteHandle {
 protected:
  explicit RemoteHandle(int fd) : fd_(fd) {}
  // The daemon closes the device's handle before it answers: a close is complete on return, and
  // the device may be opened again at once.
  ~RemoteHandle() {
    if (!broken_) {
      Writer w = Request(Op::CloseHandle);
      Bytes body;
      wire::SetReceiveTimeout(fd_, kCloseTimeout);
      if (wire::SendFrame(fd_, w.Body())) wire::ReceiveFrame(fd_, &body);
    }
    ::close(fd_);
  }
  RemoteHandle(const RemoteHandle&) = delete;
  RemoteHandle& operator=(const RemoteHandle&) = delete;

  // Sends [op][args] and reads the answer; the first u32 of a valid answer is the error code.
  std::uint32_t Call(Writer& request, Bytes* answer, std::chrono::milliseconds wait = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) return kErrorDeviceNotConnected;
    wire::SetReceiveTimeout(fd_, kCallTimeout + wait);
    Bytes body;
    if (!wire::SendFrame(fd_, request.Body()) || !wire::ReceiveFrame(fd_, &body) || body.empty() ||
        body[0] != 1) {
      broken_ = true;
      return kErrorDeviceNotConnected;
    }
    answer->assign(body.begin() + 1, body.end());
    Reader reader(*answer);
    const std::uint32_t error = reader.U32();
    return reader.ok() ? error : kErrorDeviceNotConnected;
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool broken_ = false;
};

class RemoteHid : public HidHandle, RemoteHandle {
 public:
  explicit RemoteHid(int fd) : RemoteHandle(fd) {}
  std::uint32_t GetAttributes(std::uint16_t* vid, std::uint16_t* pid) override {
    Writer w = Request(Op::HidAttributes);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint16_t v = r.U16(), p = r.U16();
    if (error == 0 && r.ok()) *vid = v, *pid = p;
    return error;
  }
  std::uint32_t GetProductString(std::string* utf8) override {
    Writer w = Request(Op::HidProductString);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    std::string text = r.Text();
    if (error == 0 && r.ok()) *utf8 = std::move(text);
    return error;
  }
  std::uint32_t GetCaps(std::vector<ReportCap>* caps) override {
    Writer w = Request(Op::HidCaps);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t n = r.U32();
    std::vector<ReportCap> out;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      const auto kind = static_cast<ReportKind>(r.U8());
      out.push_back({kind, r.U8()});
    }
    if (error == 0 && r.ok()) *caps = std::move(out);
    return error;
  }
  std::uint32_t SetOutputReport(const Bytes& report) override {
    Writer w = Request(Op::HidSetOutput);
    w.Data(report);
    Bytes a;
    return Call(w, &a);
  }
  std::uint32_t GetInputReport(Bytes* report) override {
    Writer w = Request(Op::HidGetInput);
    w.Data(*report);
    return CallForData(w, report, {});
  }
  std::uint32_t ReadInputReport(Bytes* report, std::chrono::milliseconds timeout) override {
    Writer w = Request(Op::HidReadInput);
    w.U32(static_cast<std::uint32_t>(timeout.count()));
    return CallForData(w, report, timeout);
  }

 private:
  std::uint32_t CallForData(Writer& w, Bytes* data, std::chrono::milliseconds wait) {
    Bytes a;
    const std::uint32_t error = Call(w, &a, wait);
    Reader r(a);
    r.U32();
    Bytes got = r.Data();
    if (error == 0 && r.ok()) *data = std::move(got);
    return error;
  }
};

class RemoteBulk : public BulkHandle, RemoteHandle {
 public:
  explicit RemoteBulk(int fd) : RemoteHandle(fd) {}
  std::uint32_t GetDeviceDescriptor(Bytes* descriptor) override {
    Writer w = Request(Op::BulkDescriptor);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    Bytes got = r.Data();
    if (error == 0 && r.ok()) *descriptor = std::move(got);
    return error;
  }
  std::uint32_t QueryPipes(std::vector<PipeInfo>* pipes) override {
    Writer w = Request(Op::BulkPipes);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t n = r.U32();
    std::vector<PipeInfo> out;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      PipeInfo p;
      p.type = static_cast<PipeType>(r.U8());
      p.id = r.U8();
      p.maxPacketSize = r.U16();
      out.push_back(p);
    }
    if (error == 0 && r.ok()) *pipes = std::move(out);
    return error;
  }
  std::uint32_t WritePipe(std::uint8_t pipe, const Bytes& data,
                          std::uint32_t* transferred) override {
    Writer w = Request(Op::BulkWrite);
    w.U8(pipe).Data(data);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t n = r.U32();
    if (transferred != nullptr) *transferred = r.ok() ? n : 0;
    return error;
  }
  std::uint32_t ReadPipe(std::uint8_t pipe, Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds timeout) override {
    Writer w = Request(Op::BulkRead);
    w.U8(pipe).U32(static_cast<std::uint32_t>(data->size()));
    w.U32(static_cast<std::uint32_t>(timeout.count()));
    Bytes a;
    const std::uint32_t error = Call(w, &a, timeout);
    Reader r(a);
    r.U32();
    const std::uint32_t n = r.U32();
    Bytes got = r.Data();
    if (transferred != nullptr) *transferred = r.ok() ? n : 0;
    if (r.ok())
      std::copy(got.begin(), got.begin() + std::min(got.size(), data->size()), data->begin());
    return error;
  }
};

class RemoteKs : public KsHandle, RemoteHandle {
 public:
  explicit RemoteKs(int fd) : RemoteHandle(fd) {}
  std::uint32_t GetTopologyNodeCount(std::uint32_t* count) override {
    Writer w = Request(Op::KsNodeCount);
    return CallForU32(w, count);
  }
  std::uint32_t GetNodePropertySets(std::uint32_t node, std::vector<Guid>* sets) override {
    Writer w = Request(Op::KsNodeSets);
    w.U32(node);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t n = r.U32();
    std::vector<Guid> out;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i)
      out.push_back(r.GuidValue());
    if (error == 0 && r.ok()) *sets = std::move(out);
    return error;
  }
  std::uint32_t GetControlSize(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                               std::uint32_t* size) override {
    Writer w = Request(Op::KsControlSize);
    w.GuidValue(unit).U32(selector).U32(node);
    return CallForU32(w, size);
  }
  std::uint32_t GetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                           Bytes* data) override {
    Writer w = Request(Op::KsGetControl);
    w.GuidValue(unit).U32(selector).U32(node).U32(static_cast<std::uint32_t>(data->size()));
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    Bytes got = r.Data();
    if (r.ok()) *data = std::move(got);
    return error;
  }
  std::uint32_t SetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                           const Bytes& data) override {
    Writer w = Request(Op::KsSetControl);
    w.GuidValue(unit).U32(selector).U32(node).Data(data);
    Bytes a;
    return Call(w, &a);
  }

 private:
  std::uint32_t CallForU32(Writer& w, std::uint32_t* value) {
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t v = r.U32();
    if (r.ok() && value != nullptr) *value = v;
    return error;
  }
};

}  // namespace

UsbSimClient::UsbSimClient(std::string socketPath) : socketPath_(std::move(socketPath)) {}

UsbSimClient::~UsbSimClient() {
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    stop_ = true;
    if (streamFd_ >= 0) ::shutdown(streamFd_, SHUT_RDWR);
  }
  streamCv_.notify_all();
  if (streamThread_.joinable()) streamThread_.join();
  for (int fd : idle_)
    ::close(fd);
}

bool UsbSimClient::Call(const Writer& request, Bytes* answer) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!idle_.empty()) {
      fd = idle_.back();
      idle_.pop_back();
    }
  }
  // A pooled connection may have been closed by a daemon that restarted: retry once afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool pooled = fd >= 0;
    if (!pooled) fd = wire::ConnectUnix(socketPath_);
    if (fd < 0) return false;
    wire::SetReceiveTimeout(fd, kCallTimeout);
    Bytes body;
    if (wire::SendFrame(fd, request.Body()) && wire::ReceiveFrame(fd, &body) && !body.empty() &&
        body[0] == 1) {
      answer->assign(body.begin() + 1, body.end());
      std::lock_guard<std::mutex> lock(poolMutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(fd);
      } else {
        ::close(fd);
      }
      return true;
    }
    ::close(fd);
    fd = -1;
    if (!pooled) return false;
  }
  return false;
}

bool UsbSimClient::NodeCall(Op op, DevNode node, Bytes* answer) {
  Writer w = Request(op);
  w.U64(node);
  if (!Call(w, answer)) return false;
  Reader r(*answer);
  return r.U8() == 1 && r.ok();
}

bool UsbSimClient::ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) {
  if (out == nullptr) return false;
  Writer w = Request(Op::ListInterfaces);
  w.GuidValue(interfaceClass);
  Bytes a;
  if (!Call(w, &a)) return true;  // no daemon: an empty bus
  Reader r(a);
  if (r.U8() != 1) return false;
  const std::uint32_t n = r.U32();
  std::vector<InterfaceEntry> entries;
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    InterfaceEntry e;
    e.path = r.Text();
    e.node = r.U64();
    e.detailReadable = r.U8() != 0;
    entries.push_back(std::move(e));
  }
  if (!r.ok()) return false;
  out->insert(out->end(), entries.begin(), entries.end());
  return true;
}

bool UsbSimClient::NodeStatus(DevNode node) {
  Bytes a;
  return NodeCall(Op::NodeStatus, node, &a);
}

bool UsbSimClient::NodeText(Op op, DevNode node, std::string* out) {
  Bytes a;
  if (out == nullptr || !NodeCall(op, node, &a)) return false;
  Reader r(a);
  r.U8();
  std::string text = r.Text();
  if (!r.ok()) return false;
  *out = std::move(text);
  return true;
}

bool UsbSimClient::NodeLink(Op op, DevNode node, DevNode* out) {
  Bytes a;
  if (out == nullptr || !NodeCall(op, node, &a)) return false;
  Reader r(a);
  r.U8();
  const DevNode value = r.U64();
  if (r.ok()) *out = value;
  return r.ok();
}

bool UsbSimClient::InstanceId(DevNode node, std::string* out) {
  return NodeText(Op::InstanceId, node, out);
}
bool UsbSimClient::FriendlyName(DevNode node, std::string* out) {
  return NodeText(Op::FriendlyName, node, out);
}
bool UsbSimClient::Parent(DevNode node, DevNode* parent) {
  return NodeLink(Op::Parent, node, parent);
}
bool UsbSimClient::FirstChild(DevNode node, DevNode* child) {
  return NodeLink(Op::FirstChild, node, child);
}
bool UsbSimClient::NextSibling(DevNode node, DevNode* sibling) {
  return NodeLink(Op::NextSibling, node, sibling);
}

std::uint32_t UsbSimClient::OpenHandle(Op op, const std::string& path, int* fd) {
  *fd = wire::ConnectUnix(socketPath_);
  if (*fd < 0) return kErrorFileNotFound;
  wire::SetReceiveTimeout(*fd, kCallTimeout);
  Writer w = Request(op);
  w.Text(path);
  Bytes body;
  std::uint32_t error = kErrorFileNotFound;
  if (wire::SendFrame(*fd, w.Body()) && wire::ReceiveFrame(*fd, &body) && !body.empty() &&
      body[0] == 1) {
    const Bytes rest(body.begin() + 1, body.end());
    Reader r(rest);
    const std::uint32_t value = r.U32();
    if (r.ok()) error = value;
  }
  if (error != 0) {
    ::close(*fd);
    *fd = -1;
  }
  return error;
}

std::uint32_t UsbSimClient::OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) {
  int fd = -1;
  const std::uint32_t error = OpenHandle(Op::OpenHid, path, &fd);
  if (error == 0) *out = std::make_unique<RemoteHid>(fd);
  return error;
}

std::uint32_t UsbSimClient::OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) {
  int fd = -1;
  const std::uint32_t error = OpenHandle(Op::OpenBulk, path, &fd);
  if (error == 0) *out = std::make_unique<RemoteBulk>(fd);
  return error;
}

std::uint32_t UsbSimClient::OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) {
  int fd = -1;
  const std::uint32_t error = OpenHandle(Op::OpenKs, path, &fd);
  if (error == 0) *out = std::make_unique<RemoteKs>(fd);
  return error;
}

bool UsbSimClient::OpenStream(int* fd, std::vector<std::string>* present) {
  *fd = wire::ConnectUnix(socketPath_);
  if (*fd < 0) return false;
  wire::SetReceiveTimeout(*fd, kCallTimeout);
  Bytes body;
  if (wire::SendFrame(*fd, Request(Op::Subscribe).Body()) && wire::ReceiveFrame(*fd, &body)) {
    Reader r(body);
    if (r.U8() == 1) {
      const std::uint32_t n = r.U32();
      for (std::uint32_t i = 0; i < n && r.ok(); ++i)
        present->push_back(r.Text());
      if (r.ok()) {
        wire::SetReceiveTimeout(*fd, std::chrono::milliseconds(0));  // events come when they do
        return true;
      }
    }
  }
  ::close(*fd);
  *fd = -1;
  return false;
}

bool UsbSimClient::Subscribe(NotificationSink sink, std::uint64_t* token) {
  if (!sink || token == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    *token = nextToken_++;
    sinks_[*token] = std::move(sink);
  }
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (!streamThread_.joinable() && !stop_) {
    // The interfaces present now were there before the subscriber: they give no arrival.
    int fd = -1;
    std::vector<std::string> present;
    if (OpenStream(&fd, &present)) {
      std::lock_guard<std::mutex> sinks(sinksMutex_);
      for (const std::string& path : present)
        known_.emplace(path, arrivals_++);
    } else {
      StreamLost();
    }
    streamFd_ = fd;
    streamThread_ = std::thread(&UsbSimClient::RunStream, this, fd);
  }
  return true;
}

void UsbSimClient::Unsubscribe(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  sinks_.erase(token);
}

void UsbSimClient::Emit(Change change, const std::string& path) {
  // Called with sinksMutex_ held.
  const Notification n{change, true, path};
  for (auto& [token, sink] : sinks_)
    sink(n);
}

void UsbSimClient::Reconcile(const std::vector<std::string>& present) {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  // What left goes children first: the reverse of the order it arrived in.
  const std::set<std::string> now(present.begin(), present.end());
  std::vector<std::pair<std::uint64_t, std::string>> gone;
  for (const auto& [path, order] : known_) {
    if (now.count(path) == 0) gone.emplace_back(order, path);
  }
  std::sort(gone.rbegin(), gone.rend());
  for (const auto& [order, path] : gone) {
    known_.erase(path);
    Emit(Change::RemoveComplete, path);
  }
  for (const std::string& path : present) {
    if (known_.emplace(path, arrivals_).second) {
      ++arrivals_;
      Emit(Change::Arrival, path);
    }
  }
}

void UsbSimClient::RunStream(int fd) {
  for (;;) {
    if (fd >= 0) {
      Bytes body;
      while (wire::ReceiveFrame(fd, &body)) {
        Reader r(body);
        const auto change = static_cast<Change>(r.U8());
        r.U8();
        const std::string name = r.Text();
        if (!r.ok()) break;
        std::lock_guard<std::mutex> lock(sinksMutex_);
        // The snapshot may already hold an interface whose arrival follows it, and the reverse.
        if (change == Change::Arrival ? known_.emplace(name, arrivals_++).second
                                      : known_.erase(name) != 0) {
          Emit(change, name);
        }
      }
      {
        std::lock_guard<std::mutex> lock(streamMutex_);
        ::close(fd);
        streamFd_ = fd = -1;
        if (stop_) return;
        StreamLost();
      }
      Reconcile({});  // the daemon left: so did its devices
    }
    std::unique_lock<std::mutex> lock(streamMutex_);
    if (streamCv_.wait_for(lock, kReconnectDelay, [this] { return stop_; })) return;
    lock.unlock();
    std::vector<std::string> present;
    if (!OpenStream(&fd, &present)) continue;
    lock.lock();
    if (stop_) {
      ::close(fd);
      return;
    }
    streamFd_ = fd;
    lock.unlock();
    Reconcile(present);
  }
}

std::uint64_t UsbSimClient::ControlCall(const Writer& request, bool wide, std::string* reason) {
  Bytes a;
  if (!Call(request, &a)) {
    if (reason != nullptr) *reason = "no answer from the daemon on " + socketPath_;
    return 0;
  }
  Reader r(a);
  const std::uint64_t result = wide ? r.U64() : r.U8();
  std::string text = r.Text();
  if (!r.ok()) {
    if (reason != nullptr) *reason = "the daemon on " + socketPath_ + " gave an unreadable answer";
    return 0;
  }
  if (result == 0 && reason != nullptr) *reason = std::move(text);
  return result;
}

DevNode UsbSimClient::PlugProduct(const std::string& kind, const std::string& serial, int model,
                                  std::string* reason) {
  Writer w = Request(Op::PlugProduct);
  w.Text(kind).Text(serial).U8(static_cast<std::uint8_t>(model));
  return ControlCall(w, true, reason);
}

bool UsbSimClient::UnplugProduct(const std::string& serial, std::string* reason) {
  Writer w = Request(Op::UnplugProduct);
  w.Text(serial);
  return ControlCall(w, false, reason) != 0;
}

bool UsbSimClient::ListNodes(std::vector<wire::UsbSimNode>* out) {
  Bytes a;
  if (out == nullptr || !Call(Request(Op::ListNodes), &a)) return false;
  Reader r(a);
  const std::uint32_t n = r.U32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i)
    out->push_back(r.Node());
  return r.ok();
}

bool UsbSimClient::SetFault(std::uint8_t fault, const std::string& target, bool on,
                            std::string* reason) {
  Writer w = Request(Op::SetFault);
  w.U8(fault).Text(target).U8(on ? 1 : 0);
  return ControlCall(w, false, reason) != 0;
}

bool UsbSimClient::ClearFaults() {
  Bytes a;
  return Call(Request(Op::ClearFaults), &a);
}

bool UsbSimClient::ModelControl(const std::string& serial, const std::string& command,
                                std::string* reply) {
  Writer w = Request(Op::ModelControl);
  w.Text(serial).Text(command);
  Bytes a;
  if (!Call(w, &a)) {
    *reply = "no answer from the daemon";
    return false;
  }
  wire::Reader in(a);
  const bool ok = in.U8() != 0;
  *reply = in.Text();
  if (!in.ok()) *reply = "malformed answer from the daemon";
  return ok && in.ok();
}

void UsbSimClient::SetStreamLostHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(streamMutex_);
  streamLost_ = std::move(handler);
}

void UsbSimClient::StreamLost() {
  // Called with streamMutex_ held.
  if (streamLost_) streamLost_();
}

bool UsbSimClient::Reachable() {
  Writer w = Request(Op::ListInterfaces);
  w.GuidValue(kHidClass);
  Bytes a;
  return Call(w, &a);
}

}  // namespace corvkest::platform::usb
