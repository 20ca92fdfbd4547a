#include "platform/usb/usbsim_protocol.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvkest::platform::usb::wire {

Writer& Writer::U8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  return U8(v & 0xFF).U8(static_cast<std::uint8_t>(v >> 8));
}
Writer& Writer::U32(std::uint32_t v) {
  return U16(v & 0xFFFF).U16(static_cast<std::uint16_t>(v >> 16));
}
Writer& Writer::U64(std::uint64_t v) {
  return U32(v & 0xFFFFFFFFu).U32(static_cast<std::uint32_t>(v >> 32));
}
Writer& Writer::Text(const std::string& v) {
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
  U32(v.d1).U16(v.d2).U16(v.d3);
  body_.insert(body_.end(), v.d4, v.d4 + 8);
  return *this;
}
Writer& Writer::Node(const UsbSimNode& v) {
  U64(v.node).U64(v.parent).U32(v.depth).Text(v.instanceId).Text(v.friendlyName);
  U32(static_cast<std::uint32_t>(v.interfaces.size()));
  for (const auto& [path, cls] : v.interfaces)
    Text(path).Text(cls);
  return *this;
}

bool Reader::Take(std::size_t n, const std::uint8_t** at) {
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
  for (std::uint32_t i = 0; i < n && ok_; ++i) {
    std::string path = Text();
    v.interfaces.emplace_back(std::move(path), Text());
  }
  return v;
}

namespace {

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

bool SendFrame(int fd, const Bytes& body) {
  if (body.size() > kMaxFrame) return false;
  Bytes frame;
  frame.reserve(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  return SendAll(fd, frame.data(), frame.size());
}

bool ReceiveFrame(int fd, Bytes* body) {
  std::uint8_t header[4];
  if (!ReceiveAll(fd, header, 4)) return false;
  const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) |
                          (static_cast<std::uint32_t>(header[3]) << 24);
  if (n > kMaxFrame) return false;
  body->resize(n);
  return n == 0 || ReceiveAll(fd, body->data(), n);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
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
