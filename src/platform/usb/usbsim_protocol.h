#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/usb/host.h"

// The corvkest-usbsim wire protocol, spoken over a Unix stream socket.
//
// Framing: every message is a frame: a 32-bit little-endian body length (at most kMaxFrame),
// then the body. In a body, numbers are little-endian; a text or byte string is a u32 length and
// its bytes; a GUID is 16 bytes (d1 u32, d2 u16, d3 u16, d4[8]).
//
// Calls: the client sends [u8 op][arguments] and waits for the answer [u8 1][results]. A body
// the server cannot read gets [u8 0] and the connection is closed. One call at a time per
// connection; the client keeps a small pool of connections, so that threads do not wait for one
// another and a handle's open needs no new connection.
//
// Handles: an Open* call turns its connection into the connection of the opened handle: the
// handle's calls go over it, and closing the connection closes the handle. CloseHandle closes it
// and answers once the device side has seen the close, so that a client's close is complete
// when it returns; the connection then serves any call again. A handle whose device is unplugged
// answers every call with kErrorDeviceNotConnected. The answer of an open carries what the
// handle's device cannot change while it is plugged (a HID collection's attributes and
// capabilities, a capture interface's topology), and the bus generation before the open.
//
// Bus generation: a number that grows with every change of the bus (a plug, an unplug, a fault
// switched, an endpoint attached) before the change is answered for. ShareGeneration passes the
// client a read-only memory descriptor holding it (SCM_RIGHTS), so that the client may keep
// answers of the device tree, and of an open handle, while the number stays; the server sets it
// to 0 when it stops serving. Tree gives the whole device tree as the tree queries see it.
//
// Notifications: Subscribe turns its connection into a notification stream: the answer holds the
// paths of the interfaces present at that moment ([u8 1][u32 n][n texts]), and each later arrival
// or removal comes as one frame [u8 change][u8 isInterface][text name], in bus order.
//
// Arguments and results of each op are listed next to it.
namespace corvkest::platform::usb::wire {

inline constexpr std::uint32_t kMaxFrame = 16u << 20;

enum class Op : std::uint8_t {
  ListInterfaces = 1,     // guid -> u8 ok, u32 n, n x (text path, u64 node, u8 detailReadable)
  NodeStatus = 2,         // u64 node -> u8 ok
  InstanceId = 3,         // u64 node -> u8 ok, text
  Parent = 4,             // u64 node -> u8 ok, u64 node
  FirstChild = 5,         // u64 node -> u8 ok, u64 node
  NextSibling = 6,        // u64 node -> u8 ok, u64 node
  FriendlyName = 7,       // u64 node -> u8 ok, text
  Subscribe = 8,          // -> u32 n, n x text (then the stream)
  Tree = 9,               // -> tree (see TreeView)
  // text path -> u32 error; when 0: u64 generation, u32 attributes error, u16 vid, u16 pid,
  // u32 caps error, u32 n, n x (u8 kind, u8 id)
  OpenHid = 10,
  OpenBulk = 11,  // text path -> u32 error
  // text path -> u32 error; when 0: u64 generation, u32 node count error, u32 count, u32 k, k x
  // (u32 error, u32 n, n x guid): the property sets of the first k nodes
  OpenKs = 12,
  CloseHandle = 13,       // -> u32 error (0)
  ShareGeneration = 14,   // -> u8 ok, with the descriptor when ok
  HidAttributes = 20,     // -> u32 error, u16 vid, u16 pid
  HidProductString = 21,  // -> u32 error, text
  HidCaps = 22,           // -> u32 error, u32 n, n x (u8 kind, u8 id)
  HidSetOutput = 23,      // bytes -> u32 error
  HidGetInput = 24,       // bytes -> u32 error, bytes
  HidReadInput = 25,      // u32 timeout ms -> u32 error, bytes
  BulkDescriptor = 30,    // -> u32 error, bytes
  BulkPipes = 31,         // -> u32 error, u32 n, n x (u8 type, u8 id, u16 max packet)
  BulkWrite = 32,         // u8 pipe, bytes -> u32 error, u32 transferred
  BulkRead = 33,       // u8 pipe, u32 length, u32 timeout ms -> u32 error, u32 transferred, bytes
  KsNodeCount = 40,    // -> u32 error, u32 count
  KsNodeSets = 41,     // u32 node -> u32 error, u32 n, n x guid
  KsControlSize = 42,  // guid, u32 selector, u32 node -> u32 error, u32 size
  KsGetControl = 43,   // guid, u32 selector, u32 node, u32 length -> u32 error, bytes
  KsSetControl = 44,   // guid, u32 selector, u32 node, bytes -> u32 error
  // Control of the simulated bus (the usbsim CLI).
  // A refused control call answers 0 and a reason text (empty on success).
  PlugProduct = 60,    // text kind ("room" or "camera"), text serial, u8 model -> u64 node, text
  UnplugProduct = 61,  // text serial -> u8 ok, text reason
  ListNodes = 62,      // -> u32 n, n x node (see UsbSimNode)
  SetFault = 63,       // u8 fault, text target, u8 on -> u8 ok, text reason
  ClearFaults = 64,    // -> (the bus's faults and every product model's)
  // A command to the model of the product with that serial (every product when the serial is
  // empty: each answer line is then preceded by the serial and a blank).
  ModelControl = 65,  // text serial, text command -> u8 ok, text reply
};

// A plugged node as the control lists it: u64 node, u64 parent, u32 depth, text instance id,
// text friendly name, u32 k, k x (text path, text class guid).
struct UsbSimNode {
  DevNode node = 0;
  DevNode parent = 0;
  std::uint32_t depth = 0;
  std::string instanceId;
  std::string friendlyName;
  std::vector<std::pair<std::string, std::string>> interfaces;  // path, class GUID text
};

// The device tree at one bus generation: every present node with the answers of the node
// queries, and the interface lists of the classes the device layer lists (a list that fails is
// absent from lists). Wire form: u64 generation, u32 k, k x (guid, u32 n, n x (text path, u64
// node, u8 detailReadable)), u32 m, m x (u64 node, then for status, instance id, parent, first
// child, next sibling and friendly name each u8 ok and the value: -, text, u64, u64, u64, text).
// Generation 0: the tree changed while it was read; it may be used once, not kept.
struct TreeView {
  struct Node {
    bool status = false;
    bool hasInstanceId = false;
    std::string instanceId;
    bool hasParent = false;
    DevNode parent = 0;
    bool hasFirstChild = false;
    DevNode firstChild = 0;
    bool hasNextSibling = false;
    DevNode nextSibling = 0;
    bool hasFriendlyName = false;
    std::string friendlyName;
  };
  std::uint64_t generation = 0;
  std::vector<std::pair<Guid, std::vector<InterfaceEntry>>> lists;
  std::map<DevNode, Node> nodes;
};

// The classes whose lists a TreeView holds.
const std::vector<Guid>& TreeClasses();

class Writer {
 public:
  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  Writer& U64(std::uint64_t v);
  Writer& Text(const std::string& v);
  Writer& Data(const Bytes& v);
  Writer& GuidValue(const Guid& v);
  Writer& Node(const UsbSimNode& v);
  Writer& Tree(const TreeView& v);
  const Bytes& Body() const { return body_; }

 private:
  Bytes body_;
};

// Reads a body; every read fails once the body is exhausted, and ok() tells whether all did.
class Reader {
 public:
  explicit Reader(const Bytes& body) : body_(body) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  std::string Text();
  Bytes Data();
  Guid GuidValue();
  UsbSimNode Node();
  TreeView Tree();
  bool ok() const { return ok_; }

 private:
  bool Take(std::size_t n, const std::uint8_t** at);
  const Bytes& body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Frame I/O on a socket. False on any error, on a peer that closed, or on a time-out set with
// SetReceiveTimeout or SetSendTimeout; errno then says which: EAGAIN for a time-out, ECONNRESET
// for a peer that closed.
bool SendFrame(int fd, const Bytes& body);
bool ReceiveFrame(int fd, Bytes* body);
// The same with a descriptor passed along (SCM_RIGHTS); passed is -1 when none came, and
// close-on-exec otherwise.
bool SendFrameWithDescriptor(int fd, const Bytes& body, int passed);
bool ReceiveFrameWithDescriptor(int fd, Bytes* body, int* passed);
// ReceiveFrame for the answer to a call: mostly in one read, as nothing follows it.
bool ReceiveAnswer(int fd, Bytes* body);
// Whether the last failed frame I/O failed for its time-out.
bool TimedOut();

// How long a connect may wait for a server whose backlog is full.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};
// Connects to a Unix socket, waiting at most timeout; -1 on failure, with errno set (EAGAIN when
// the time-out passed). The socket is close-on-exec; its send time-out stays the connect's.
int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout = kConnectTimeout);
void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout);
void SetSendTimeout(int fd, std::chrono::milliseconds timeout);

}  // namespace corvkest::platform::usb::wire
