#include "platform/usb/usbsim_client.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace corvkest::platform::usb {

using wire::Op;
using wire::Reader;
using wire::Writer;

namespace {

constexpr std::chrono::milliseconds kReconnectDelay(200);
constexpr std::size_t kMaxIdle = 16;

Writer Request(Op op) {
  Writer w;
  w.U8(static_cast<std::uint8_t>(op));
  return w;
}

// The generation number the daemon keeps in shared memory, mapped read-only.
class GenerationCell {
 public:
  explicit GenerationCell(int fd) {
    void* memory = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ, MAP_SHARED, fd, 0);
    if (memory != MAP_FAILED) cell_ = static_cast<const std::atomic<std::uint64_t>*>(memory);
  }
  ~GenerationCell() {
    if (cell_ != nullptr) {
      ::munmap(const_cast<std::atomic<std::uint64_t>*>(cell_), sizeof(std::atomic<std::uint64_t>));
    }
  }
  GenerationCell(const GenerationCell&) = delete;
  GenerationCell& operator=(const GenerationCell&) = delete;
  bool mapped() const { return cell_ != nullptr; }
  std::uint64_t Load() const { return cell_->load(std::memory_order_acquire); }

 private:
  const std::atomic<std::uint64_t>* cell_ = nullptr;
};

// n, then n items as `item` reads them.
template <typename Item>
auto ReadList(Reader& r, const Item& item) {
  std::vector<decltype(item())> out;
  const std::uint32_t n = r.U32();
  for (std::uint32_t i = 0; i < n && r.ok(); ++i)
    out.push_back(item());
  return out;
}

}  // namespace

// What the client and its open handles share: the daemon's socket, the idle connections, the
// stall state, the bus generation and the copy of the device tree.
class UsbSimClient::Link {
 public:
  enum class Outcome {
    kAnswered,  // an answer with status 1
    kBroken,    // the connection ended or the answer was refused
    kNoAnswer,  // the daemon did not answer within the bound, or is taken for stalled
    kAbsent,    // no daemon listens on the socket
  };

  // A connection to the daemon, with the answer time-out its socket has now.
  struct Connection {
    int fd = -1;
    std::chrono::milliseconds timeout{-1};
  };

  explicit Link(std::string socketPath) : socketPath_(std::move(socketPath)) {}
  ~Link() {
    for (const Connection& c : idle_)
      ::close(c.fd);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;


  bool Stalled() const {
    return Clock::now().time_since_epoch().count() < stalledUntil_.load(std::memory_order_relaxed);
  }
  void MarkStalled() {
    stalledUntil_ = (Clock::now() + kStallHold).time_since_epoch().count();
  }

  // A new connection, waiting at most the connect bound.
  Outcome Connect(Connection* c) {
    *c = Connection{wire::ConnectUnix(socketPath_)};
    if (c->fd >= 0) return Outcome::kAnswered;
    if (errno == EAGAIN) {  // a full backlog that did not drain within the bound
      MarkStalled();
      return Outcome::kNoAnswer;
    }
    Forget();
    return Outcome::kAbsent;
  }

  // An idle connection, or none (fd -1).
  Connection TakeIdle() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (idle_.empty()) return {};
    const Connection c = idle_.back();
    idle_.pop_back();
    return c;
  }
  // Back to the pool, or closed when the pool is full.
  void Give(const Connection& c) {
    {
      std::lock_guard<std::mutex> lock(poolMutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    ::close(c.fd);
  }

  // One request and its answer on a connection the caller holds; the whole body of the answer
  // (status byte first) in *body. A descriptor that came along is kept in *passed when given.
  Outcome Exchange(Connection& c, const Bytes& request, Bytes* body,
                   std::chrono::milliseconds wait, int* passed = nullptr) {
    if (c.timeout != kCallTimeout + wait) {
      c.timeout = kCallTimeout + wait;
      wire::SetReceiveTimeout(c.fd, c.timeout);
    }
    const bool ok = wire::SendFrame(c.fd, request) &&
                    (passed != nullptr ? wire::ReceiveFrameWithDescriptor(c.fd, body, passed)
                                       : wire::ReceiveAnswer(c.fd, body));
    if (!ok) {
      if (!wire::TimedOut()) return Outcome::kBroken;
      MarkStalled();
      return Outcome::kNoAnswer;
    }
    return !body->empty() && (*body)[0] == 1 ? Outcome::kAnswered : Outcome::kBroken;
  }

  // One request and its answer on an idle connection, or on a new one when none is idle. A
  // pooled connection that turns out broken may belong to a daemon that went: then what it
  // shared and the other idle connections are forgotten, and the request goes once more over a
  // new connection. Answered, the connection is the caller's in *c: back to the pool, or kept.
  Outcome Ask(const Bytes& request, Bytes* body, Connection* c, int* passed = nullptr) {
    if (Stalled()) return Outcome::kNoAnswer;
    *c = TakeIdle();
    const bool pooled = c->fd >= 0;
    for (bool fresh = !pooled;; fresh = true) {
      if (fresh) {
        const Outcome connected = Connect(c);
        if (connected != Outcome::kAnswered) return connected;
      }
      const Outcome outcome = Exchange(*c, request, body, {}, passed);
      if (outcome == Outcome::kAnswered) return outcome;
      ::close(c->fd);
      c->fd = -1;
      if (outcome == Outcome::kNoAnswer || fresh) return outcome;
      Forget();
    }
  }

  // One call over a pooled connection: *answer holds the whole body of the answer.
  Outcome Call(const Bytes& request, Bytes* answer, int* passed = nullptr) {
    Connection c;
    const Outcome outcome = Ask(request, answer, &c, passed);
    if (outcome == Outcome::kAnswered) Give(c);
    return outcome;
  }

  // The bus generation now; 0 when the daemon shares none (any more).
  std::uint64_t Generation() {
    std::shared_ptr<const GenerationCell> cell = Cell();
    if (cell == nullptr) return 0;
    const std::uint64_t generation = cell->Load();
    if (generation == 0) Forget();  // that daemon stopped serving
    return generation;
  }

  // The daemon left or may have: what it shared no longer holds, and the idle connections
  // lead nowhere (a daemon started since is reached over new ones).
  void Forget() {
    std::vector<Connection> idle;
    {
      std::lock_guard<std::mutex> lock(poolMutex_);
      idle.swap(idle_);
    }
    for (const Connection& c : idle)
      ::close(c.fd);
    std::lock_guard<std::mutex> lock(shareMutex_);
    cell_.reset();
    tree_.reset();
    shareAsked_ = false;
  }

  // The device tree, from the copy while the bus has not changed. Null with *outcome kAnswered
  // when the daemon shares no generation: the caller then asks the daemon itself.
  std::shared_ptr<const wire::TreeView> Tree(Outcome* outcome) {
    *outcome = Outcome::kAnswered;
    const std::uint64_t generation = Generation();
    if (generation == 0) {
      if (Stalled()) *outcome = Outcome::kNoAnswer;
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(shareMutex_);
      if (tree_ != nullptr && tree_->generation == generation) return tree_;
    }
    Bytes body;
    *outcome = Call(Request(Op::Tree).Body(), &body);
    if (*outcome != Outcome::kAnswered) return nullptr;
    const Bytes rest(body.begin() + 1, body.end());
    Reader reader(rest);
    auto tree = std::make_shared<const wire::TreeView>(reader.Tree());
    if (!reader.ok()) {
      *outcome = Outcome::kBroken;
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(shareMutex_);
    if (tree->generation != 0 && cell_ != nullptr) tree_ = tree;
    return tree;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The mapped generation, asked of the daemon once (again after Forget).
  std::shared_ptr<const GenerationCell> Cell() {
    {
      std::lock_guard<std::mutex> lock(shareMutex_);
      if (cell_ != nullptr || shareAsked_) return cell_;
      shareAsked_ = true;
    }
    Bytes body;
    int passed = -1;
    std::shared_ptr<const GenerationCell> cell;
    if (Call(Request(Op::ShareGeneration).Body(), &body, &passed) == Outcome::kAnswered &&
        passed >= 0 && body.size() >= 2 && body[1] == 1) {
      auto mapped = std::make_shared<const GenerationCell>(passed);
      if (mapped->mapped()) cell = std::move(mapped);
    }
    if (passed >= 0) ::close(passed);
    std::lock_guard<std::mutex> lock(shareMutex_);
    if (shareAsked_) cell_ = cell;  // unless forgotten meanwhile
    return cell_;
  }

  const std::string socketPath_;
  std::atomic<Clock::rep> stalledUntil_{0};

  std::mutex poolMutex_;
  std::vector<Connection> idle_;

  std::mutex shareMutex_;
  bool shareAsked_ = false;
  std::shared_ptr<const GenerationCell> cell_;
  std::shared_ptr<const wire::TreeView> tree_;
};

namespace {

using Outcome = UsbSimClient::Link::Outcome;
using Connection = UsbSimClient::Link::Connection;

// The connection of one open handle: its calls go one at a time over it, and closing it closes
// the handle in the daemon; after a complete close the connection serves the pool again. A
// broken connection means the daemon, and with it the device, left. A call the daemon did not
// answer within its bound drops the connection at once (its late answer must not be taken for
// the next call's), and the daemon closes the device's handle when it sees it go. Either way
// the handle's calls fail from then on, as for a device that went: whoever needs the device
// again opens it afresh.
class RemoteHandle {
 protected:
  RemoteHandle(std::shared_ptr<UsbSimClient::Link> link, Connection connection)
      : link_(std::move(link)), connection_(connection) {}
  // The daemon closes the device's handle before it answers: a close is complete on return, and
  // the device may be opened again at once.
  ~RemoteHandle() {
    if (connection_.fd < 0) return;
    if (!link_->Stalled()) {
      Bytes body;
      if (link_->Exchange(connection_, Request(Op::CloseHandle).Body(), &body, {}) ==
          Outcome::kAnswered) {
        link_->Give(connection_);
        return;
      }
    }
    ::close(connection_.fd);
  }
  RemoteHandle(const RemoteHandle&) = delete;
  RemoteHandle& operator=(const RemoteHandle&) = delete;

  // Sends [op][args] and reads the answer; the first u32 of a valid answer is the error code.
  std::uint32_t Call(Writer& request, Bytes* answer, std::chrono::milliseconds wait = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_.fd < 0 || link_->Stalled()) return kErrorDeviceNotConnected;
    Bytes body;
    if (link_->Exchange(connection_, request.Body(), &body, wait) != Outcome::kAnswered) {
      ::close(connection_.fd);
      connection_.fd = -1;
      return kErrorDeviceNotConnected;
    }
    answer->assign(body.begin() + 1, body.end());
    Reader reader(*answer);
    const std::uint32_t error = reader.U32();
    return reader.ok() ? error : kErrorDeviceNotConnected;
  }

  // What the open told holds while the bus stays at this generation (0: nothing holds).
  void KeepOpened(std::uint64_t generation) { generation_ = generation; }

  // Whether what the open told still holds: the bus has not changed since (an unplug would
  // have changed it), and the connection is sound.
  bool Unchanged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_.fd >= 0 && generation_ != 0 && link_->Generation() == generation_;
  }

 private:
  const std::shared_ptr<UsbSimClient::Link> link_;
  std::mutex mutex_;
  Connection connection_;  // fd -1 once dropped
  std::uint64_t generation_ = 0;
};

class RemoteHid : public HidHandle, RemoteHandle {
 public:
  // `opened`: the rest of the open's answer.
  RemoteHid(std::shared_ptr<UsbSimClient::Link> link, Connection connection, const Bytes& opened)
      : RemoteHandle(std::move(link), connection) {
    KeepOpened(Opened(opened));
  }

  std::uint32_t GetAttributes(std::uint16_t* vid, std::uint16_t* pid) override {
    if (Unchanged()) {
      if (attributesError_ == 0) *vid = vid_, *pid = pid_;
      return attributesError_;
    }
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
    if (Unchanged()) {
      if (capsError_ == 0) *caps = caps_;
      return capsError_;
    }
    Writer w = Request(Op::HidCaps);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    std::vector<ReportCap> out = ReadCaps(r);
    if (error == 0 && r.ok()) *caps = std::move(out);
    return error;
  }
  std::uint32_t SetOutputReport(const Bytes& report) override {
    Writer w = Request(Op::HidSetOutput);
    w.Data(report);
    Bytes a;
    return Call(w, &a);
  }
  // The report as the device gave it, of whatever length, as in-process: the device layer
  // judges its length.
  std::uint32_t GetInputReport(Bytes* report) override {
    Writer w = Request(Op::HidGetInput);
    w.Data(*report);
    Bytes got;
    const std::uint32_t error = CallForData(w, &got, {});
    if (error == 0) *report = std::move(got);
    return error;
  }
  std::uint32_t ReadInputReport(Bytes* report, std::chrono::milliseconds timeout) override {
    Writer w = Request(Op::HidReadInput);
    w.U32(static_cast<std::uint32_t>(timeout.count()));
    Bytes got;
    const std::uint32_t error = CallForData(w, &got, timeout);
    if (error == 0) *report = std::move(got);
    return error;
  }

 private:
  static std::vector<ReportCap> ReadCaps(Reader& r) {
    return ReadList(r, [&r] {
      const auto kind = static_cast<ReportKind>(r.U8());
      return ReportCap{kind, r.U8()};
    });
  }
  // Reads what the open told; the generation it holds for (0: nothing kept).
  std::uint64_t Opened(const Bytes& opened) {
    Reader r(opened);
    const std::uint64_t generation = r.U64();
    attributesError_ = r.U32();
    vid_ = r.U16();
    pid_ = r.U16();
    capsError_ = r.U32();
    caps_ = ReadCaps(r);
    return r.ok() ? generation : 0;
  }
  // The data of an answer [u32 error][bytes]; a malformed answer is the device's end.
  std::uint32_t CallForData(Writer& w, Bytes* data, std::chrono::milliseconds wait) {
    Bytes a;
    const std::uint32_t error = Call(w, &a, wait);
    Reader r(a);
    r.U32();
    Bytes got = r.Data();
    if (error != 0) return error;
    if (!r.ok()) return kErrorDeviceNotConnected;
    *data = std::move(got);
    return 0;
  }

  std::uint32_t attributesError_ = 0;
  std::uint16_t vid_ = 0;
  std::uint16_t pid_ = 0;
  std::uint32_t capsError_ = 0;
  std::vector<ReportCap> caps_;
};

class RemoteBulk : public BulkHandle, RemoteHandle {
 public:
  RemoteBulk(std::shared_ptr<UsbSimClient::Link> link, Connection connection)
      : RemoteHandle(std::move(link), connection) {}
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
  RemoteKs(std::shared_ptr<UsbSimClient::Link> link, Connection connection, const Bytes& opened)
      : RemoteHandle(std::move(link), connection) {
    KeepOpened(Opened(opened));
  }
  std::uint32_t GetTopologyNodeCount(std::uint32_t* count) override {
    if (Unchanged()) {
      if (countError_ == 0 && count != nullptr) *count = count_;
      return countError_;
    }
    Writer w = Request(Op::KsNodeCount);
    return CallForU32(w, count);
  }
  std::uint32_t GetNodePropertySets(std::uint32_t node, std::vector<Guid>* sets) override {
    if (node < nodeSets_.size() && Unchanged()) {
      if (nodeSets_[node].first == 0) *sets = nodeSets_[node].second;
      return nodeSets_[node].first;
    }
    Writer w = Request(Op::KsNodeSets);
    w.U32(node);
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    std::vector<Guid> out = ReadSets(r);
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
  static std::vector<Guid> ReadSets(Reader& r) {
    return ReadList(r, [&r] { return r.GuidValue(); });
  }
  std::uint64_t Opened(const Bytes& opened) {
    Reader r(opened);
    const std::uint64_t generation = r.U64();
    countError_ = r.U32();
    count_ = r.U32();
    const std::uint32_t included = r.U32();
    for (std::uint32_t i = 0; i < included && r.ok(); ++i) {
      const std::uint32_t error = r.U32();
      nodeSets_.emplace_back(error, ReadSets(r));
    }
    if (r.ok()) return generation;
    nodeSets_.clear();
    return 0;
  }
  std::uint32_t CallForU32(Writer& w, std::uint32_t* value) {
    Bytes a;
    const std::uint32_t error = Call(w, &a);
    Reader r(a);
    r.U32();
    const std::uint32_t v = r.U32();
    if (r.ok() && value != nullptr) *value = v;
    return error;
  }

  std::uint32_t countError_ = 0;
  std::uint32_t count_ = 0;
  std::vector<std::pair<std::uint32_t, std::vector<Guid>>> nodeSets_;
};

}  // namespace

UsbSimClient::UsbSimClient(std::string socketPath)
    : socketPath_(socketPath), link_(std::make_shared<Link>(std::move(socketPath))) {}

UsbSimClient::~UsbSimClient() {
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    stop_ = true;
    if (streamFd_ >= 0) ::shutdown(streamFd_, SHUT_RDWR);
  }
  streamCv_.notify_all();
  if (streamThread_.joinable()) streamThread_.join();
}

bool UsbSimClient::Call(const Writer& request, Bytes* answer) {
  Bytes body;
  if (link_->Call(request.Body(), &body) != Outcome::kAnswered) return false;
  answer->assign(body.begin() + 1, body.end());
  return true;
}

bool UsbSimClient::NodeQuery(Op op, DevNode node,
                             const std::function<bool(const wire::TreeView::Node*)>& fromTree,
                             Bytes* answer) {
  Outcome outcome = Outcome::kAnswered;
  const std::shared_ptr<const wire::TreeView> tree = link_->Tree(&outcome);
  if (tree != nullptr) {
    const auto it = tree->nodes.find(node);
    return fromTree(it == tree->nodes.end() ? nullptr : &it->second);
  }
  if (outcome != Outcome::kAnswered) return false;
  Writer w = Request(op);
  w.U64(node);
  if (!Call(w, answer)) return false;
  Reader r(*answer);
  return r.U8() == 1 && r.ok();
}

bool UsbSimClient::ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) {
  if (out == nullptr) return false;
  const auto& classes = wire::TreeClasses();
  Outcome outcome = Outcome::kAnswered;
  const std::shared_ptr<const wire::TreeView> tree =
      std::find(classes.begin(), classes.end(), interfaceClass) != classes.end()
          ? link_->Tree(&outcome)
          : nullptr;
  if (tree != nullptr) {
    for (const auto& [cls, entries] : tree->lists) {
      if (cls != interfaceClass) continue;
      out->insert(out->end(), entries.begin(), entries.end());
      return true;
    }
    return false;  // the list failed
  }
  if (outcome == Outcome::kAbsent) return true;  // no daemon: an empty bus
  if (outcome != Outcome::kAnswered) return false;
  Writer w = Request(Op::ListInterfaces);
  w.GuidValue(interfaceClass);
  Bytes body;
  outcome = link_->Call(w.Body(), &body);
  if (outcome == Outcome::kAbsent) return true;
  if (outcome != Outcome::kAnswered) return false;
  const Bytes a(body.begin() + 1, body.end());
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
  return NodeQuery(
      Op::NodeStatus, node, [](const wire::TreeView::Node* n) { return n != nullptr && n->status; },
      &a);
}

template <typename T>
bool UsbSimClient::NodeValue(Op op, DevNode node, bool wire::TreeView::Node::*has,
                             T wire::TreeView::Node::*value, T (Reader::*read)(), T* out) {
  if (out == nullptr) return false;
  Bytes a;
  bool fromTree = false;
  const bool ok = NodeQuery(
      op, node,
      [&](const wire::TreeView::Node* n) {
        fromTree = true;
        if (n == nullptr || !(n->*has)) return false;
        *out = n->*value;
        return true;
      },
      &a);
  if (!ok || fromTree) return ok;
  Reader r(a);
  r.U8();
  T got = (r.*read)();
  if (!r.ok()) return false;
  *out = std::move(got);
  return true;
}

using TreeNode = wire::TreeView::Node;

bool UsbSimClient::InstanceId(DevNode node, std::string* out) {
  return NodeValue(Op::InstanceId, node, &TreeNode::hasInstanceId, &TreeNode::instanceId,
                   &Reader::Text, out);
}
bool UsbSimClient::FriendlyName(DevNode node, std::string* out) {
  return NodeValue(Op::FriendlyName, node, &TreeNode::hasFriendlyName, &TreeNode::friendlyName,
                   &Reader::Text, out);
}
bool UsbSimClient::Parent(DevNode node, DevNode* parent) {
  return NodeValue(Op::Parent, node, &TreeNode::hasParent, &TreeNode::parent, &Reader::U64,
                   parent);
}
bool UsbSimClient::FirstChild(DevNode node, DevNode* child) {
  return NodeValue(Op::FirstChild, node, &TreeNode::hasFirstChild, &TreeNode::firstChild,
                   &Reader::U64, child);
}
bool UsbSimClient::NextSibling(DevNode node, DevNode* sibling) {
  return NodeValue(Op::NextSibling, node, &TreeNode::hasNextSibling, &TreeNode::nextSibling,
                   &Reader::U64, sibling);
}

namespace {

// Opens a handle: its connection in *c and the rest of the open's answer in *rest.
std::uint32_t OpenHandle(UsbSimClient::Link& link, Op op, const std::string& path, Connection* c,
                         Bytes* rest) {
  Writer w = Request(op);
  w.Text(path);
  Bytes body;
  const Outcome outcome = link.Ask(w.Body(), &body, c);
  if (outcome == Outcome::kNoAnswer) return kErrorDeviceNotConnected;
  if (outcome != Outcome::kAnswered) return kErrorFileNotFound;  // no daemon, no device
  const Bytes after(body.begin() + 1, body.end());
  Reader r(after);
  const std::uint32_t error = r.U32();
  if (r.ok() && error == 0) {
    rest->assign(after.begin() + 4, after.end());
    return 0;
  }
  link.Give(*c);  // a refused open leaves the connection as it was
  return r.ok() ? error : kErrorFileNotFound;
}

}  // namespace

std::uint32_t UsbSimClient::OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) {
  Connection c;
  Bytes rest;
  const std::uint32_t error = OpenHandle(*link_, Op::OpenHid, path, &c, &rest);
  if (error == 0) *out = std::make_unique<RemoteHid>(link_, c, rest);
  return error;
}

std::uint32_t UsbSimClient::OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) {
  Connection c;
  Bytes rest;
  const std::uint32_t error = OpenHandle(*link_, Op::OpenBulk, path, &c, &rest);
  if (error == 0) *out = std::make_unique<RemoteBulk>(link_, c);
  return error;
}

std::uint32_t UsbSimClient::OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) {
  Connection c;
  Bytes rest;
  const std::uint32_t error = OpenHandle(*link_, Op::OpenKs, path, &c, &rest);
  if (error == 0) *out = std::make_unique<RemoteKs>(link_, c, rest);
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
      link_->Forget();  // what the daemon shared, and the connections to it, went with it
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
