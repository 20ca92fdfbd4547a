/*
 * Encodes and decodes the usbsim wire format and carries length-prefixed frames over Unix stream
 * sockets. Writer appends little-endian integers, length-prefixed text and data, GUIDs, nodes and
 * tree snapshots. Reader takes them back in the same order, and one short read turns into a
 * lasting failure that yields zeros and empty values from then on. A frame is a 4-byte
 * little-endian length followed by the body, capped at kMaxFrame. A sender may attach one
 * descriptor with the first byte; a receiver keeps at most one and closes any others, and connects
 * and socket time-outs are bounded by the caller's limits.
 */
#include "platform/usb/usbsim_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvkest::platform::usb::wire {

Writer& Writer::U8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  // Low byte first: 0x1234 goes out as 0x34 then 0x12, and the wider writers build on the same
  // order.
  return U8(v & 0xFF).U8(static_cast<std::uint8_t>(v >> 8));
}
Writer& Writer::U32(std::uint32_t v) {
  return U16(v & 0xFFFF).U16(static_cast<std::uint16_t>(v >> 16));
}
Writer& Writer::U64(std::uint64_t v) {
  return U32(v & 0xFFFFFFFFu).U32(static_cast<std::uint32_t>(v >> 32));
}
Writer& Writer::Text(const std::string& v) {
  // The prefix counts bytes, not characters, and no terminator follows.
  U32(static_cast<std::uint32_t>(v.size()));
  body_.insert(body_.end(), v.begin(), v.end());
  return *this;
}
Writer& Writer::Data(const Bytes& v) {
  U32(static_cast<std::uint32_t>(v.size()));
  body_.insert(body_.end(), v.begin(), v.end());
  return *this;
}
Writer& Writer::GuidValue(const Guid& v) {
  // d1 as u32, d2 and d3 as u16, then the 8 bytes of d4 as they are; Reader::GuidValue reads them
  // in this order.
  U32(v.d1).U16(v.d2).U16(v.d3);
  body_.insert(body_.end(), v.d4, v.d4 + 8);
  return *this;
}
Writer& Writer::Node(const UsbSimNode& v) {
  // The field order must match Reader::Node: the interface list follows as a count, then path and
  // class pairs.
  U64(v.node).U64(v.parent).U32(v.depth).Text(v.instanceId).Text(v.friendlyName);
  U32(static_cast<std::uint32_t>(v.interfaces.size()));
  for (const auto& [path, cls] : v.interfaces)
    Text(path).Text(cls);
  return *this;
}

Writer& Writer::Tree(const TreeView& v) {
  // A generation, then per-class entry lists, then the node map. Each optional field writes its
  // flag byte and then its value even when the flag is 0, so every node record has one fixed shape
  // that Reader::Tree reads without branching.
  U64(v.generation).U32(static_cast<std::uint32_t>(v.lists.size()));
  for (const auto& [cls, entries] : v.lists) {
    GuidValue(cls).U32(static_cast<std::uint32_t>(entries.size()));
    for (const InterfaceEntry& e : entries)
      Text(e.path).U64(e.node).U8(e.detailReadable ? 1 : 0);
  }
  U32(static_cast<std::uint32_t>(v.nodes.size()));
  for (const auto& [node, n] : v.nodes) {
    U64(node).U8(n.status ? 1 : 0);
    U8(n.hasInstanceId ? 1 : 0).Text(n.instanceId);
    U8(n.hasParent ? 1 : 0).U64(n.parent);
    U8(n.hasFirstChild ? 1 : 0).U64(n.firstChild);
    U8(n.hasNextSibling ? 1 : 0).U64(n.nextSibling);
    U8(n.hasFriendlyName ? 1 : 0).Text(n.friendlyName);
  }
  return *this;
}

bool Reader::Take(std::size_t n, const std::uint8_t** at) {
  // Subtracting rather than adding cannot overflow, because pos_ never passes the size. Once ok_
  // drops it stays down, so callers can check it once after a whole sequence of reads.
  if (!ok_ || body_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  *at = body_.data() + pos_;
  pos_ += n;
  return true;
}
std::uint8_t Reader::U8() {
  const std::uint8_t* at = nullptr;
  return Take(1, &at) ? *at : 0;
}
std::uint16_t Reader::U16() {
  const std::uint16_t low = U8();
  // The low byte is read in its own statement because the two operands of `|` have no fixed order
  // of evaluation.
  return static_cast<std::uint16_t>(low | (U8() << 8));
}
std::uint32_t Reader::U32() {
  const std::uint32_t low = U16();
  return low | (static_cast<std::uint32_t>(U16()) << 16);
}
std::uint64_t Reader::U64() {
  const std::uint64_t low = U32();
  return low | (static_cast<std::uint64_t>(U32()) << 32);
}
std::string Reader::Text() {
  const std::uint32_t n = U32();
  const std::uint8_t* at = nullptr;
  // A length larger than the remaining input fails in Take before any allocation, giving an empty
  // string.
  return Take(n, &at) ? std::string(reinterpret_cast<const char*>(at), n) : std::string();
}
Bytes Reader::Data() {
  const std::uint32_t n = U32();
  const std::uint8_t* at = nullptr;
  return Take(n, &at) ? Bytes(at, at + n) : Bytes();
}
Guid Reader::GuidValue() {
  Guid g;
  g.d1 = U32();
  g.d2 = U16();
  g.d3 = U16();
  const std::uint8_t* at = nullptr;
  if (Take(8, &at)) std::memcpy(g.d4, at, 8);
  return g;
}
UsbSimNode Reader::Node() {
  UsbSimNode v;
  v.node = U64();
  v.parent = U64();
  v.depth = U32();
  v.instanceId = Text();
  v.friendlyName = Text();
  const std::uint32_t n = U32();
  // The loop stops once ok_ drops, so a corrupt count such as 0xFFFFFFFF ends at the first failed
  // read.
  for (std::uint32_t i = 0; i < n && ok_; ++i) {
    std::string path = Text();
    // The path is read into a local first because the order of argument evaluation is unspecified;
    // this keeps the path ahead of the class.
    v.interfaces.emplace_back(std::move(path), Text());
  }
  return v;
}

TreeView Reader::Tree() {
  TreeView v;
  v.generation = U64();
  const std::uint32_t k = U32();
  for (std::uint32_t i = 0; i < k && ok_; ++i) {
    const Guid cls = GuidValue();
    const std::uint32_t n = U32();
    std::vector<InterfaceEntry> entries;
    for (std::uint32_t j = 0; j < n && ok_; ++j) {
      InterfaceEntry e;
      e.path = Text();
      e.node = U64();
      e.detailReadable = U8() != 0;
      entries.push_back(std::move(e));
    }
    v.lists.emplace_back(cls, std::move(entries));
  }
  const std::uint32_t m = U32();
  for (std::uint32_t i = 0; i < m && ok_; ++i) {
    // The key is read before the fields; a key repeated in the stream overwrites the earlier
    // entry.
    TreeView::Node& n = v.nodes[U64()];
    n.status = U8() != 0;
    n.hasInstanceId = U8() != 0;
    n.instanceId = Text();
    n.hasParent = U8() != 0;
    n.parent = U64();
    n.hasFirstChild = U8() != 0;
    n.firstChild = U64();
    n.hasNextSibling = U8() != 0;
    n.nextSibling = U64();
    n.hasFriendlyName = U8() != 0;
    n.friendlyName = Text();
  }
  return v;
}

const std::vector<Guid>& TreeClasses() {
  static const std::vector<Guid> classes = {kUsbHubClass, kUsbDeviceClass, kCaptureClass,
                                            kHidClass};
  return classes;
}

namespace {

// A message of the iovecs with room for one passed descriptor.
struct Message {
  Message(iovec* io, std::size_t count) {
    header.msg_iov = io;
    header.msg_iovlen = count;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  msghdr header{};
  // Room and alignment for exactly one int in an SCM_RIGHTS control message.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
};

// Sends the iovecs whole; the descriptor, when one is to pass, goes with the first byte.
bool SendAll(int fd, iovec* io, std::size_t count, int passed) {
  while (count > 0) {
    Message message(io, count);
    // The descriptor goes only with the first sendmsg; after that passed is -1, so a partial send
    // never passes it twice.
    if (passed >= 0) {
      cmsghdr* header = CMSG_FIRSTHDR(&message.header);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    } else {
      message.header.msg_control = nullptr;
      message.header.msg_controllen = 0;
    }
    // With MSG_NOSIGNAL, a closed peer yields EPIPE rather than raising SIGPIPE.
    ssize_t n = ::sendmsg(fd, &message.header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send is reported as a reset, so callers always have an errno.
    if (n == 0) errno = ECONNRESET;
    if (n <= 0) return false;
    passed = -1;
    // Skips the iovecs that went out whole, then moves into the partly sent one. With iovecs of 4
    // and 100 and n = 50, the first is dropped (n = 46) and the second advances by 46, leaving 54.
    for (; count > 0 && static_cast<std::size_t>(n) >= io->iov_len; ++io, --count)
      n -= static_cast<ssize_t>(io->iov_len);
    if (count > 0) {
      io->iov_base = static_cast<std::uint8_t*>(io->iov_base) + n;
      io->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Receives into the iovecs, at least `least` bytes; how many came (0 on failure). A descriptor
// that comes along is kept in *passed when given, else closed.
std::size_t ReceiveSome(int fd, iovec* io, std::size_t count, std::size_t least, int* passed) {
  std::size_t got = 0;
  while (got < least) {
    Message message(io, count);
    // MSG_CMSG_CLOEXEC keeps received descriptors from leaking across exec.
    const ssize_t n = ::recvmsg(fd, &message.header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // Ancillary data is handled before n is checked, so a descriptor is kept or closed even when
    // the read fails.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message.header); header != nullptr;
         header = CMSG_NXTHDR(&message.header, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
      if (passed != nullptr && *passed < 0) {
        *passed = descriptor;
      } else {
        ::close(descriptor);
      }
    }
    // An end of stream before `least` bytes counts as a reset, and 0 is returned even if some
    // bytes had already come.
    if (n == 0) errno = ECONNRESET;
    if (n <= 0) return 0;
    got += static_cast<std::size_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); count > 0 && left > 0;) {
      const std::size_t taken = std::min(left, io->iov_len);
      io->iov_base = static_cast<std::uint8_t*>(io->iov_base) + taken;
      io->iov_len -= taken;
      left -= taken;
      if (io->iov_len == 0) ++io, --count;
    }
  }
  return got;
}

std::uint32_t Length(const std::uint8_t* header) {
  // The top byte is widened before shifting, because shifting an int-promoted byte by 24 can reach
  // the sign bit.
  return header[0] | (header[1] << 8) | (header[2] << 16) |
         (static_cast<std::uint32_t>(header[3]) << 24);
}

// Reads the rest of a frame whose first `got` bytes (header first) are in header and *body
// already; more bytes than the frame's are refused.
bool ReceiveRest(int fd, std::uint8_t* header, std::size_t got, Bytes* body, int* passed) {
  // The caller may hold fewer than the 4 header bytes, so the rest of the header is fetched first.
  if (got < 4) {
    iovec io{header + got, 4 - got};
    if (ReceiveSome(fd, &io, 1, 4 - got, passed) == 0) return false;
    got = 4;
  }
  const std::uint32_t n = Length(header);
  const std::size_t inBody = got - 4;
  // inBody > n means the first read ran past this frame (n = 10 with 20 bytes read gives 16 > 10).
  // Nothing may follow an answer, so this is refused.
  if (n > kMaxFrame || inBody > n) {
    errno = EMSGSIZE;
    return false;
  }
  // Here inBody <= n, so this sizes the body to the frame. It shrinks ReceiveAnswer's 4096-byte
  // buffer while keeping the body bytes already read.
  body->resize(std::max<std::size_t>(n, inBody));
  if (n > inBody) {
    iovec io{body->data() + inBody, n - inBody};
    if (ReceiveSome(fd, &io, 1, n - inBody, passed) == 0) return false;
  }
  body->resize(n);
  return true;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

bool SendFrame(int fd, const Bytes& body) {
  return SendFrameWithDescriptor(fd, body, -1);
}

bool SendFrameWithDescriptor(int fd, const Bytes& body, int passed) {
  // An oversized frame is refused before any byte is sent, so the peer never sees part of it.
  if (body.size() > kMaxFrame) {
    errno = EMSGSIZE;
    return false;
  }
  std::uint8_t header[4];
  for (int i = 0; i < 4; ++i)
    header[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
  iovec io[2] = {{header, 4}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
  // An empty body sends only the header.
  return SendAll(fd, io, body.empty() ? 1 : 2, passed);
}

bool ReceiveFrame(int fd, Bytes* body) {
  return ReceiveFrameWithDescriptor(fd, body, nullptr);
}

bool ReceiveFrameWithDescriptor(int fd, Bytes* body, int* passed) {
  // Resetting to -1 lets ReceiveSome keep the first descriptor of this frame.
  if (passed != nullptr) *passed = -1;
  std::uint8_t header[4] = {};
  const bool ok = ReceiveRest(fd, header, 0, body, passed);
  // A failed receive closes any descriptor it took; errno is kept across the close so the caller
  // sees the receive error.
  if (!ok && passed != nullptr && *passed >= 0) {
    const int error = errno;
    ::close(*passed);
    *passed = -1;
    errno = error;
  }
  return ok;
}

bool ReceiveAnswer(int fd, Bytes* body) {
  // The header and, mostly, the whole body in one read: nothing follows an answer.
  std::uint8_t header[4] = {};
  // The buffer reuses its capacity, at least 4096, so one recvmsg needing just 1 byte usually
  // brings the header and the whole body.
  body->resize(std::max<std::size_t>(body->capacity(), 4096));
  iovec io[2] = {{header, 4}, {body->data(), body->size()}};
  const std::size_t got = ReceiveSome(fd, io, 2, 1, nullptr);
  return got > 0 && ReceiveRest(fd, header, got, body, nullptr);
}

// Receives and sends that exceed SO_RCVTIMEO or SO_SNDTIMEO fail with these codes; call this
// before anything else changes errno.
bool TimedOut() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, hence >=.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A connect to a server whose backlog is full waits for room up to the send time-out.
  SetSendTimeout(fd, timeout);
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is saved across close so the caller sees the connect error.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  SetTimeout(fd, SO_RCVTIMEO, timeout);
}
void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  SetTimeout(fd, SO_SNDTIMEO, timeout);
}

}  // namespace corvkest::platform::usb::wire
