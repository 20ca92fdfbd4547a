/*
 * Serves the simulated USB bus to client processes over a Unix socket. Start creates an owner-only
 * socket, shares a sealed one-page memory file holding the bus generation, and runs AcceptLoop,
 * which admits permitted peers up to maxConnections_ and gives each a Connection with its own
 * thread running Serve. Serve reads one request frame at a time, dispatches on its first byte to
 * the bus, the connection's open handle or the product control, and answers with a frame that
 * starts with 1; an unknown op or a malformed request gets a single 0 byte and ends the
 * connection. Every frame on a connection is written under writeMutex, so subscription
 * notifications never interleave with replies. Finished connections are joined by the accept loop;
 * Stop shuts every socket down, joins all threads, removes the socket and withdraws the shared
 * page, in that order.
 */
#include "sim/usbsim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/accept_retry.h"

namespace corvkest::sim {

using usb::Bytes;
using usb::wire::Op;
using usb::wire::Reader;
using usb::wire::Writer;

namespace {

// Applied to each admitted socket before its thread starts.
constexpr std::chrono::milliseconds kSendTimeout(2000);
// The sliced wait in Serve clamps each request's timeout to this, so a read asking for 0xFFFFFFFF
// ms still ends after at most 60 s.
constexpr std::chrono::milliseconds kMaxDeviceWait(60000);  // a client may not park a thread longer
// A device wait is cut into slices this long; a stop ends it after the slice under way.
constexpr std::chrono::milliseconds kWaitSlice(200);
// Property sets of at most this many topology nodes go with the answer of an open.
constexpr std::uint32_t kMaxOpenNodes = 64;

// Creates the missing folders of path's parent, owner-only.
bool MakeParentFolders(const std::string& path) {
  // The search starts at index 1 so a leading '/' yields no empty folder name; for "/run/a/sock"
  // it makes "/run" and then "/run/a", and never the last component, which has no slash after it.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    // A folder that already exists is accepted as it is, with its permissions left unchanged.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Admits only a peer the kernel reports as root or as the daemon's effective user; a failing
// credential query refuses the peer.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

}  // namespace

// One client's state, owned by connections_; its thread gets a raw pointer, which stays valid
// because ReapFinished joins the thread before the object is destroyed.
struct UsbSimServer::Connection {
  std::mutex fdMutex;  // the descriptor's close against Stop's shutdown
  int fd = -1;
  std::thread thread;
  // Set as Serve's last step; ReapFinished(false) joins only connections that have it set.
  std::atomic<bool> done{false};
  std::mutex writeMutex;
  // At most one of these three handles is open at a time: the open ops refuse while any is set.
  std::unique_ptr<usb::HidHandle> hid;
  std::unique_ptr<usb::BulkHandle> bulk;
  std::unique_ptr<usb::KsHandle> ks;
  // Zero means no subscription; a second Subscribe on the same connection is answered as unknown.
  std::uint64_t subscription = 0;
  bool snapshotSent = false;   // guarded by writeMutex
  // Also guarded by writeMutex; emptied once the snapshot reply has gone out.
  std::vector<Bytes> pending;  // notifications that came before the snapshot went out
};

// Opens nothing; the default log sink writes each line to stderr.
UsbSimServer::UsbSimServer(SimBus& bus, std::string socketPath, std::size_t maxConnections)
    : bus_(bus),
      control_(bus),
      socketPath_(std::move(socketPath)),
      maxConnections_(maxConnections),
      log_([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }) {}

// Stop joins every thread before the members they use are destroyed.
UsbSimServer::~UsbSimServer() {
  Stop();
}

// An empty sink is ignored and the current one kept.
void UsbSimServer::SetLogSink(std::function<void(const std::string&)> sink) {
  if (sink) log_ = std::move(sink);
}

void UsbSimServer::Log(const std::string& line) {
  log_(line);
}

// Places an atomic 64-bit counter at the start of a one-page memory file and hands its address to
// the bus, which keeps the bus generation in it. On any failure the descriptor is closed,
// generation_ stays null and false is returned; Start only logs that case.
bool UsbSimServer::ShareGeneration() {
  const int fd = ::memfd_create("corvkest-usbsim-generation", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  void* memory = MAP_FAILED;
  if (::ftruncate(fd, page) == 0) {
    memory = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd, 0);
  }
  // Clients map it read-only: no later writable mapping, no change of size.
  if (memory == MAP_FAILED ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) !=
          0) {
    // Undoes the mapping only if it was made, so a failed seal leaves nothing mapped.
    if (memory != MAP_FAILED) ::munmap(memory, static_cast<std::size_t>(page));
    ::close(fd);
    return false;
  }
  // Other processes read the counter through their own mappings, which works only if the atomic
  // needs no lock.
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  generation_ = new (memory) std::atomic<std::uint64_t>(0);
  generationFd_ = fd;
  bus_.KeepGenerationIn(generation_);
  return true;
}

void UsbSimServer::StopSharingGeneration() {
  if (generation_ == nullptr) return;
  bus_.KeepGenerationIn(nullptr);
  // Zeroing before the unmap lets a client holding an old nonzero generation see that its cached
  // answers are stale.
  generation_->store(0, std::memory_order_release);  // what clients kept no longer holds
  ::munmap(generation_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  generation_ = nullptr;
  ::close(generationFd_);
  generationFd_ = -1;
}

// Builds the whole tree, lists and node links, from the bus in up to three attempts. An attempt
// counts only if the generation is the same before and after it; if all three see a change, the
// last view is returned with its generation never set from the bus.
usb::wire::TreeView UsbSimServer::TreeNow() {
  usb::wire::TreeView view;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Starts each attempt from an empty view so nothing of an inconsistent attempt remains.
    view = usb::wire::TreeView();
    const std::uint64_t before = bus_.Generation();
    for (const usb::Guid& cls : usb::wire::TreeClasses()) {
      std::vector<usb::InterfaceEntry> entries;
      if (bus_.ListInterfaces(cls, &entries)) view.lists.emplace_back(cls, std::move(entries));
    }
    for (const NodeView& present : bus_.ListNodes()) {
      const usb::DevNode id = present.node;
      usb::wire::TreeView::Node& n = view.nodes[id];
      n.status = bus_.NodeStatus(id);
      n.hasInstanceId = bus_.InstanceId(id, &n.instanceId);
      n.hasParent = bus_.Parent(id, &n.parent);
      n.hasFirstChild = bus_.FirstChild(id, &n.firstChild);
      n.hasNextSibling = bus_.NextSibling(id, &n.nextSibling);
      n.hasFriendlyName = bus_.FriendlyName(id, &n.friendlyName);
    }
    // Every change counts before it returns: the same number after means no change between.
    if (bus_.Generation() == before) {
      view.generation = before;
      break;
    }
  }
  return view;
}

// Returns true at once if already listening; on failure it fills reason when given one and leaves
// no socket open.
bool UsbSimServer::Start(std::string* reason) {
  if (listenFd_ >= 0) return true;
  const auto fail = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  const auto failErrno = [&fail](const std::string& what) {
    return fail(what + ": " + std::strerror(errno));
  };
  sockaddr_un address{};
  // sun_path must also hold the terminating zero, hence >=: with a 108-byte sun_path, paths up to
  // 107 bytes pass.
  if (socketPath_.size() >= sizeof address.sun_path) {
    return fail("the socket path is longer than " + std::to_string(sizeof address.sun_path - 1) +
                " bytes");
  }
  if (!MakeParentFolders(socketPath_)) return failErrno("cannot create its folder");
  struct stat info {};
  // lstat does not follow a symlink. An existing socket that accepts a connection belongs to a
  // live daemon; one that refuses is stale and is removed so bind can succeed.
  if (::lstat(socketPath_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return fail("a file that is not a socket is in the way");
    const int probe = usb::wire::ConnectUnix(socketPath_);
    if (probe >= 0) {
      ::close(probe);
      return fail("another corvkest-usbsim daemon serves there");
    }
    ::unlink(socketPath_.c_str());
  }
  address.sun_family = AF_UNIX;
  // The copy includes the terminating zero, which the length check above left room for.
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failErrno("socket");
  // Owner-only before anyone can connect: the socket does not listen until after the chmod.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved across close so the message names the error of the call that failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return failErrno("cannot listen");
  }
  listenFd_ = fd;
  // Reset so that a Start after a Stop runs its accept loop again.
  stop_ = false;
  // Failing to share is not fatal: the server still answers every request over the socket.
  if (!ShareGeneration()) {
    Log("the bus generation cannot be shared (" + std::string(std::strerror(errno)) +
        "): clients ask the daemon for every answer");
  }
  // The accept thread starts last, once listenFd_ and stop_ are set.
  acceptThread_ = std::thread(&UsbSimServer::AcceptLoop, this);
  return true;
}

// Joins the accept thread first so no connection is admitted during shutdown, then wakes and joins
// all connections, and only then closes the listener and withdraws the shared generation, so no
// Serve thread reads generationFd_ while it is closed.
void UsbSimServer::Stop() {
  if (listenFd_ < 0) return;
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // Wakes every connection blocked on its socket; one in a device wait ends after its slice.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& c : connections_) {
      // fdMutex keeps this shutdown from racing Serve's close, after which the descriptor number
      // could belong to another file.
      std::lock_guard<std::mutex> fdLock(c->fdMutex);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joins every connection regardless of done; each ends once its blocked receive or send fails.
  ReapFinished(true);
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(socketPath_.c_str());
  StopSharingGeneration();
}

// The 100 ms poll bounds how long a set stop_ goes unseen; each round also joins connections that
// have finished.
void UsbSimServer::AcceptLoop() {
  common::AcceptFailures failures;
  while (!stop_) {
    ReapFinished(false);
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    const int error = errno;
    // Transient errors are retried at once; any other is counted, reported when AcceptFailures
    // allows it, and followed by a pause so a persistent error does not spin.
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
    int count = 0;
    if (failures.Count(&count)) {
      Log("cannot accept a connection (" + std::string(std::strerror(error)) + ", " +
          std::to_string(count) + " time(s) since the last report); accepting again in " +
          std::to_string(common::kAcceptRetryDelay.count()) + " ms");
    }
    std::this_thread::sleep_for(common::kAcceptRetryDelay);
  }
}

// Two passes: if the first finds the bound reached, finished connections are joined and the count
// is taken again. With a bound of 4 and four connections, one of them done, pass 0 sees 4, pass 1
// reaps it, sees 3 and admits. A still-full server closes the socket and counts the refusal.
void UsbSimServer::Admit(int fd) {
  if (!PeerAllowed(fd)) {
    ::close(fd);
    return;
  }
  std::size_t open = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // At the bound, connections that ended since the last pass make room first.
    if (pass == 1) ReapFinished(false);
    // Held only for one pass, so the ReapFinished of the next pass can take it.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    open = connections_.size();
    if (open >= maxConnections_) continue;
    usb::wire::SetSendTimeout(fd, kSendTimeout);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread(&UsbSimServer::Serve, this, raw);
    return;
  }
  ::close(fd);
  int count = 0;
  if (refusals_.Count(&count)) {
    Log("refused a connection: " + std::to_string(open) +
        " connections are open, the most this daemon serves at once (" + std::to_string(count) +
        " refused since the last report)");
  }
}

// Moves matching connections out under the lock and joins them after releasing it, so a slow join
// does not hold connectionsMutex_ against Admit.
void UsbSimServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

// Runs on the connection's own thread until the peer closes, a frame fails, a request is unknown
// or malformed, or stop_ is set; then it releases everything the connection holds.
void UsbSimServer::Serve(Connection* c) {
  // A device wait in slices, so that a stop need not wait for the rest of it.
  const auto sliced = [this](std::uint32_t ms,
                             const std::function<std::uint32_t(std::chrono::milliseconds)>& read) {
    using Clock = std::chrono::steady_clock;
    // A request for 1000 ms reads in slices of at most 200 ms; any result other than a timeout, a
    // stop or the deadline returns it. For 0 ms the deadline is already past, so one read with a
    // zero slice is made and its result returned.
    const Clock::time_point end =
        Clock::now() + std::min(std::chrono::milliseconds(ms), kMaxDeviceWait);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const std::uint32_t error =
          read(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice));
      if (error != usb::kErrorSemTimeout || stop_ || Clock::now() >= end) return error;
    }
  };
  Bytes body;
  // ReceiveFrame fails when the peer closes or when Stop or a failed notification send shuts the
  // socket down.
  while (!stop_ && usb::wire::ReceiveFrame(c->fd, &body)) {
    Reader in(body);
    const auto op = static_cast<Op>(in.U8());
    Writer out;
    // The leading 1 marks a served request; the failure reply is the single byte 0.
    out.U8(1);
    bool known = true;
    switch (op) {
      case Op::ListInterfaces: {
        const usb::Guid cls = in.GuidValue();
        std::vector<usb::InterfaceEntry> entries;
        // A malformed class in the request gives ok false without querying the bus.
        const bool ok = in.ok() && bus_.ListInterfaces(cls, &entries);
        out.U8(ok ? 1 : 0).U32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries)
          out.Text(e.path).U64(e.node).U8(e.detailReadable ? 1 : 0);
        break;
      }
      case Op::NodeStatus:
        out.U8(bus_.NodeStatus(in.U64()) ? 1 : 0);
        break;
      case Op::InstanceId:
      case Op::FriendlyName: {
        std::string text;
        const usb::DevNode node = in.U64();
        const bool ok =
            op == Op::InstanceId ? bus_.InstanceId(node, &text) : bus_.FriendlyName(node, &text);
        out.U8(ok ? 1 : 0).Text(text);
        break;
      }
      case Op::Parent:
      case Op::FirstChild:
      case Op::NextSibling: {
        usb::DevNode result = 0;
        const usb::DevNode node = in.U64();
        const bool ok = op == Op::Parent       ? bus_.Parent(node, &result)
                        : op == Op::FirstChild ? bus_.FirstChild(node, &result)
                                               : bus_.NextSibling(node, &result);
        out.U8(ok ? 1 : 0).U64(result);
        break;
      }
      case Op::Subscribe: {
        if (c->subscription != 0) {
          known = false;
          break;
        }
        // The snapshot goes out before any notification: until it has, the sink only queues.
        // Locks are always taken in the bus's delivery order, then writeMutex.
        std::vector<std::string> present;
        const int fd = c->fd;
        // The sink captures c and the descriptor number; a failed notification send shuts the
        // socket down, which ends this connection's receive loop.
        bus_.SubscribeWithSnapshot(
            [c, fd](const usb::Notification& n) {
              Writer event;
              event.U8(static_cast<std::uint8_t>(n.change)).U8(n.isInterface ? 1 : 0).Text(n.name);
              std::lock_guard<std::mutex> write(c->writeMutex);
              if (!c->snapshotSent) {
                c->pending.push_back(event.Body());
              } else if (!usb::wire::SendFrame(fd, event.Body())) {
                ::shutdown(fd, SHUT_RDWR);
              }
            },
            &c->subscription, &present);
        out.U32(static_cast<std::uint32_t>(present.size()));
        for (const std::string& path : present)
          out.Text(path);
        // The snapshot reply and then the queued notifications, in arrival order, go out under the
        // same lock that sets snapshotSent, so no notification can land before the snapshot or out
        // of order. continue skips the common reply at the end of the loop.
        std::lock_guard<std::mutex> write(c->writeMutex);
        bool sent = usb::wire::SendFrame(c->fd, out.Body());
        for (const Bytes& event : c->pending)
          sent = sent && usb::wire::SendFrame(c->fd, event);
        c->pending.clear();
        c->snapshotSent = true;
        if (!sent) ::shutdown(c->fd, SHUT_RDWR);
        continue;
      }
      case Op::Tree:
        out.Tree(TreeNow());
        break;
      case Op::ShareGeneration: {
        // The byte says whether a descriptor follows.
        out.U8(generationFd_ >= 0 ? 1 : 0);
        // A read-only descriptor of the shared memory.
        const int passed = generationFd_ >= 0
                               ? ::open(("/proc/self/fd/" + std::to_string(generationFd_)).c_str(),
                                        O_RDONLY | O_CLOEXEC)
                               : -1;
        std::lock_guard<std::mutex> write(c->writeMutex);
        const bool sent = usb::wire::SendFrameWithDescriptor(c->fd, out.Body(), passed);
        if (passed >= 0) ::close(passed);
        if (!sent) ::shutdown(c->fd, SHUT_RDWR);
        continue;
      }
      case Op::OpenHid:
      case Op::OpenBulk:
      case Op::OpenKs: {
        const std::string path = in.Text();
        std::uint32_t error = usb::kErrorInvalidParameter;
        // Taken before the open: any change after it shows in the number.
        const std::uint64_t generation = bus_.Generation();
        // An open while another handle is still open answers kErrorInvalidParameter; CloseHandle
        // must come first.
        if (!c->hid && !c->bulk && !c->ks) {
          error = op == Op::OpenHid    ? bus_.OpenHid(path, &c->hid)
                  : op == Op::OpenBulk ? bus_.OpenBulk(path, &c->bulk)
                                       : bus_.OpenKs(path, &c->ks);
        }
        out.U32(error);
        // A failed open's reply holds only the error code.
        if (error != 0) break;
        if (op == Op::OpenHid) {
          std::uint16_t vid = 0, pid = 0;
          const std::uint32_t attributes = c->hid->GetAttributes(&vid, &pid);
          std::vector<usb::ReportCap> caps;
          const std::uint32_t capsError = c->hid->GetCaps(&caps);
          // The attributes and capabilities that HidAttributes and HidCaps would return come with
          // the open, after the generation taken before it.
          out.U64(generation).U32(attributes).U16(vid).U16(pid).U32(capsError);
          out.U32(static_cast<std::uint32_t>(caps.size()));
          for (const auto& cap : caps)
            out.U8(static_cast<std::uint8_t>(cap.kind)).U8(cap.id);
        } else if (op == Op::OpenKs) {
          std::uint32_t count = 0;
          const std::uint32_t countError = c->ks->GetTopologyNodeCount(&count);
          // Counts above the bound are cut: for 100 nodes the reply carries sets for nodes 0 to 63
          // and the full count, the rest being left to KsNodeSets.
          const std::uint32_t included = countError == 0 ? std::min(count, kMaxOpenNodes) : 0;
          out.U64(generation).U32(countError).U32(count).U32(included);
          for (std::uint32_t node = 0; node < included; ++node) {
            std::vector<usb::Guid> sets;
            out.U32(c->ks->GetNodePropertySets(node, &sets));
            out.U32(static_cast<std::uint32_t>(sets.size()));
            for (const auto& g : sets)
              out.GuidValue(g);
          }
        }
        break;
      }
      // Releases whichever handle is open and answers 0 even when none was.
      case Op::CloseHandle:
        c->hid.reset();
        c->bulk.reset();
        c->ks.reset();
        out.U32(0);
        break;
      case Op::HidAttributes: {
        std::uint16_t vid = 0, pid = 0;
        out.U32(c->hid ? c->hid->GetAttributes(&vid, &pid) : usb::kErrorInvalidParameter);
        out.U16(vid).U16(pid);
        break;
      }
      case Op::HidProductString: {
        std::string text;
        out.U32(c->hid ? c->hid->GetProductString(&text) : usb::kErrorInvalidParameter).Text(text);
        break;
      }
      case Op::HidCaps: {
        std::vector<usb::ReportCap> caps;
        out.U32(c->hid ? c->hid->GetCaps(&caps) : usb::kErrorInvalidParameter);
        out.U32(static_cast<std::uint32_t>(caps.size()));
        for (const auto& cap : caps)
          out.U8(static_cast<std::uint8_t>(cap.kind)).U8(cap.id);
        break;
      }
      case Op::HidSetOutput: {
        const Bytes report = in.Data();
        out.U32(c->hid ? c->hid->SetOutputReport(report) : usb::kErrorInvalidParameter);
        break;
      }
      case Op::HidGetInput:
      case Op::HidReadInput: {
        // HidGetInput passes the client's buffer in and reads into it; HidReadInput starts empty
        // and waits for a report for up to its timeout, in slices.
        Bytes report = op == Op::HidGetInput ? in.Data() : Bytes();
        const std::uint32_t timeout = op == Op::HidReadInput ? in.U32() : 0;
        std::uint32_t error = usb::kErrorInvalidParameter;
        if (c->hid && in.ok()) {
          error = op == Op::HidGetInput
                      ? c->hid->GetInputReport(&report)
                      : sliced(timeout, [&](std::chrono::milliseconds slice) {
                          return c->hid->ReadInputReport(&report, slice);
                        });
        }
        out.U32(error).Data(report);
        break;
      }
      case Op::BulkDescriptor: {
        Bytes descriptor;
        out.U32(c->bulk ? c->bulk->GetDeviceDescriptor(&descriptor) : usb::kErrorInvalidParameter);
        out.Data(descriptor);
        break;
      }
      case Op::BulkPipes: {
        std::vector<usb::PipeInfo> pipes;
        out.U32(c->bulk ? c->bulk->QueryPipes(&pipes) : usb::kErrorInvalidParameter);
        out.U32(static_cast<std::uint32_t>(pipes.size()));
        for (const auto& p : pipes)
          out.U8(static_cast<std::uint8_t>(p.type)).U8(p.id).U16(p.maxPacketSize);
        break;
      }
      case Op::BulkWrite: {
        const std::uint8_t pipe = in.U8();
        const Bytes data = in.Data();
        std::uint32_t transferred = 0;
        out.U32(c->bulk && in.ok() ? c->bulk->WritePipe(pipe, data, &transferred)
                                   : usb::kErrorInvalidParameter);
        out.U32(transferred);
        break;
      }
      case Op::BulkRead: {
        const std::uint8_t pipe = in.U8();
        const std::uint32_t length = in.U32();
        const std::uint32_t timeout = in.U32();
        std::uint32_t transferred = 0;
        Bytes data;
        std::uint32_t error = usb::kErrorInvalidParameter;
        // A length above kMaxFrame / 2 answers kErrorInvalidParameter without allocating or
        // reading.
        if (c->bulk && in.ok() && length <= usb::wire::kMaxFrame / 2) {
          data.resize(length);
          error = sliced(timeout, [&](std::chrono::milliseconds slice) {
            return c->bulk->ReadPipe(pipe, &data, &transferred, slice);
          });
          // Trims the buffer to what was read; the min guards against a count larger than the
          // buffer.
          data.resize(std::min<std::size_t>(transferred, data.size()));
        }
        out.U32(error).U32(transferred).Data(data);
        break;
      }
      case Op::KsNodeCount: {
        std::uint32_t count = 0;
        out.U32(c->ks ? c->ks->GetTopologyNodeCount(&count) : usb::kErrorInvalidParameter);
        out.U32(count);
        break;
      }
      case Op::KsNodeSets: {
        const std::uint32_t node = in.U32();
        std::vector<usb::Guid> sets;
        out.U32(c->ks && in.ok() ? c->ks->GetNodePropertySets(node, &sets)
                                 : usb::kErrorInvalidParameter);
        out.U32(static_cast<std::uint32_t>(sets.size()));
        for (const auto& g : sets)
          out.GuidValue(g);
        break;
      }
      case Op::KsControlSize:
      case Op::KsGetControl:
      case Op::KsSetControl: {
        const usb::Guid unit = in.GuidValue();
        const std::uint32_t selector = in.U32();
        const std::uint32_t node = in.U32();
        std::uint32_t error = usb::kErrorInvalidParameter;
        if (op == Op::KsControlSize) {
          std::uint32_t size = 0;
          if (c->ks && in.ok()) error = c->ks->GetControlSize(unit, selector, node, &size);
          out.U32(error).U32(size);
        } else if (op == Op::KsGetControl) {
          const std::uint32_t length = in.U32();
          Bytes data;
          // The same length bound as BulkRead applies to the buffer the control is read into.
          if (c->ks && in.ok() && length <= usb::wire::kMaxFrame / 2) {
            data.resize(length);
            error = c->ks->GetControl(unit, selector, node, &data);
          }
          out.U32(error).Data(data);
        } else {
          const Bytes data = in.Data();
          if (c->ks && in.ok()) error = c->ks->SetControl(unit, selector, node, data);
          out.U32(error);
        }
        break;
      }
      case Op::PlugProduct: {
        const std::string kind = in.Text();
        const std::string serial = in.Text();
        const int model = in.U8();
        std::string reason;
        // A malformed request answers node 0 without plugging anything.
        const usb::DevNode node = in.ok() ? control_.Plug(kind, serial, model, &reason) : 0;
        out.U64(node).Text(reason);
        break;
      }
      case Op::UnplugProduct: {
        const std::string serial = in.Text();
        std::string reason;
        out.U8(in.ok() && control_.Unplug(serial, &reason) ? 1 : 0).Text(reason);
        break;
      }
      case Op::ModelControl: {
        const std::string serial = in.Text();
        const std::string command = in.Text();
        std::string reply;
        const bool ok = in.ok() && control_.ModelControl(serial, command, &reply);
        out.U8(ok ? 1 : 0).Text(reply);
        break;
      }
      case Op::ListNodes: {
        const std::vector<NodeView> nodes = bus_.ListNodes();
        out.U32(static_cast<std::uint32_t>(nodes.size()));
        for (const NodeView& v : nodes) {
          usb::wire::UsbSimNode n;
          n.node = v.node;
          n.parent = v.parent;
          n.depth = static_cast<std::uint32_t>(v.depth);
          n.instanceId = v.instanceId;
          n.friendlyName = v.friendlyName;
          for (std::size_t i = 0; i < v.interfaces.size(); ++i) {
            n.interfaces.emplace_back(v.interfaces[i].path, v.classes[i]);
          }
          out.Node(n);
        }
        break;
      }
      case Op::SetFault: {
        const auto fault = static_cast<Fault>(in.U8());
        const std::string target = in.Text();
        const bool on = in.U8() != 0;
        std::string reason;
        out.U8(in.ok() && control_.SetFault(fault, target, on, &reason) ? 1 : 0).Text(reason);
        break;
      }
      // The reply is only the leading 1.
      case Op::ClearFaults:
        control_.ClearFaults();
        break;
      default:
        known = false;
    }
    // Every reply is written under writeMutex so it cannot interleave with a notification frame.
    std::lock_guard<std::mutex> lock(c->writeMutex);
    if (!known || !in.ok()) {
      // The connection ends after this byte, whatever the send's result.
      usb::wire::SendFrame(c->fd, Bytes{0});
      break;
    }
    if (!usb::wire::SendFrame(c->fd, out.Body())) break;
  }
  // Unsubscribes before the descriptor is closed, since the sink writes to that descriptor number.
  if (c->subscription != 0) bus_.Unsubscribe(c->subscription);
  c->hid.reset();
  c->bulk.reset();
  c->ks.reset();
  {
    // The descriptor goes with the connection; the thread is joined by the next accept pass.
    std::lock_guard<std::mutex> lock(c->fdMutex);
    ::close(c->fd);
    c->fd = -1;
  }
  // Set last, so the accept loop joins this thread only after the descriptor is closed and the
  // handles released.
  c->done = true;
}

}  // namespace corvkest::sim
