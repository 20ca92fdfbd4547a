#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/guid.h"

// The USB host as the device layer sees it: the device tree, arrival and removal notifications,
// HID collections, bulk (WinUSB-style) pipes and video extension units (kernel-streaming-style
// property requests). Paths and instance ids keep their Windows text forms:
//   interface paths  \\?\usb#vid_fc6b&pid_0a41#sn01#{f18a0e88-c30c-11d0-8815-00a0c906bed8}
//                    \\?\hid#vid_fc6b&pid_0d21&mi_03&col01#9&2c1e7a3f&0&0000#{4d1e55b2-...}
//   instance ids     USB\VID_FC6B&PID_0A41\SN01, HID\VID_FC6B&PID_0D21&MI_03&COL01\9&...
// Two implementations serve it: the in-process simulated bus (src/sim) and the client of the
// corvkest-usbsim daemon (UsbSimClient).
namespace corvkest::platform::usb {

using Bytes = std::vector<std::uint8_t>;
using DevNode = std::uint64_t;  // 0 = none; a node's handle is never reused after its removal

// Windows-style error codes of the handle operations (0 = success).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorSetNotFound = 1170;

// Instance ids longer than this do not fit the caller's buffer: InstanceId fails for them.
inline constexpr std::size_t kMaxInstanceIdLength = 259;

struct InterfaceEntry {
  std::string path;
  DevNode node = 0;
  bool detailReadable = true;  // false: the interface is listed but its detail cannot be read
};

enum class Change : std::uint8_t { Arrival = 1, RemoveComplete = 2 };

struct Notification {
  Change change = Change::Arrival;
  bool isInterface = true;  // a device-interface broadcast; name is then the interface path
  std::string name;
};

using NotificationSink = std::function<void(const Notification&)>;

// HID report kinds as the capabilities name them.
enum class ReportKind : std::uint8_t { Input = 1, Output = 2, Feature = 3 };
struct ReportCap {
  ReportKind kind = ReportKind::Input;
  std::uint8_t id = 0;
  bool operator==(const ReportCap& o) const { return kind == o.kind && id == o.id; }
};

// One open HID collection. Every call fails with kErrorDeviceNotConnected once the device is
// unplugged.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  virtual std::uint32_t GetAttributes(std::uint16_t* vid, std::uint16_t* pid) = 0;
  virtual std::uint32_t GetProductString(std::string* utf8) = 0;
  // The (kind, report id) of every input, output and feature capability.
  virtual std::uint32_t GetCaps(std::vector<ReportCap>* caps) = 0;
  // report[0] is the report id; the whole buffer is sent.
  virtual std::uint32_t SetOutputReport(const Bytes& report) = 0;
  // The caller sets report[0] to the wanted id and sizes the buffer; it is filled in place.
  virtual std::uint32_t GetInputReport(Bytes* report) = 0;
  // Waits at most timeout for the next unsolicited input report and puts it in *report.
  // kErrorSemTimeout when none came; a later call picks up the report that comes next.
  virtual std::uint32_t ReadInputReport(Bytes* report, std::chrono::milliseconds timeout) = 0;
};

enum class PipeType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
struct PipeInfo {
  PipeType type = PipeType::Bulk;
  std::uint8_t id = 0;  // bit 0x80 set: IN
  std::uint16_t maxPacketSize = 0;
};

// One open bulk (WinUSB-style) function.
class BulkHandle {
 public:
  virtual ~BulkHandle() = default;
  virtual std::uint32_t GetDeviceDescriptor(Bytes* descriptor) = 0;    // 18 bytes
  virtual std::uint32_t QueryPipes(std::vector<PipeInfo>* pipes) = 0;  // alternate setting 0
  virtual std::uint32_t WritePipe(std::uint8_t pipe, const Bytes& data,
                                  std::uint32_t* transferred) = 0;
  // Reads up to data->size() bytes; *transferred says how many came. kErrorSemTimeout when
  // nothing came within timeout.
  virtual std::uint32_t ReadPipe(std::uint8_t pipe, Bytes* data, std::uint32_t* transferred,
                                 std::chrono::milliseconds timeout) = 0;
};

// One open capture interface: its topology nodes and extension-unit controls.
class KsHandle {
 public:
  virtual ~KsHandle() = default;
  virtual std::uint32_t GetTopologyNodeCount(std::uint32_t* count) = 0;
  virtual std::uint32_t GetNodePropertySets(std::uint32_t node, std::vector<Guid>* sets) = 0;
  // The control's size in bytes (a size query: 0 or kErrorMoreData with *size set).
  virtual std::uint32_t GetControlSize(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                                       std::uint32_t* size) = 0;
  // Reads the control into the caller-sized buffer (resized to what the control holds).
  virtual std::uint32_t GetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                                   Bytes* data) = 0;
  virtual std::uint32_t SetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                                   const Bytes& data) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // Device tree. ListInterfaces appends the present interfaces of a class in a stable order;
  // false when the class's list cannot be obtained. The node queries fail for removed nodes.
  virtual bool ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) = 0;
  virtual bool NodeStatus(DevNode node) = 0;
  virtual bool InstanceId(DevNode node, std::string* out) = 0;
  virtual bool Parent(DevNode node, DevNode* parent) = 0;
  virtual bool FirstChild(DevNode node, DevNode* child) = 0;
  virtual bool NextSibling(DevNode node, DevNode* sibling) = 0;
  virtual bool FriendlyName(DevNode node, std::string* out) = 0;

  // Arrival and removal of interfaces, one sink call at a time, in order. A sink must not
  // plug, unplug or unsubscribe from inside the call; after Unsubscribe returns the sink is not
  // called again.
  virtual bool Subscribe(NotificationSink sink, std::uint64_t* token) = 0;
  virtual void Unsubscribe(std::uint64_t token) = 0;

  // Opening an interface by path; kErrorFileNotFound when no present interface of that path
  // offers the function.
  virtual std::uint32_t OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) = 0;
  virtual std::uint32_t OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) = 0;
  virtual std::uint32_t OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) = 0;
};

// The interface path of an instance id's interface of a class: "\\?\" + the instance id with
// "\" turned into "#", lower case, + "#{class guid}" (capture interfaces end in "\global").
std::string WindowsInterfacePath(const std::string& instanceId, const Guid& interfaceClass);

// The instance-id ending Windows gives a child node (a function of a composite device, a HID
// collection): "<level>&<hash of the parent's instance id>&0&<position>", e.g. "8&2C1E7A3F&0&0003".
// The hash ignores case, so a device keeps its children's ids across replugs.
std::string WindowsChildId(int level, const std::string& parentInstanceId, int position);

// The process's host: the one installed with SetHost, else one made on first use: the client
// of the corvkest-usbsim daemon when CORVKEST_USB is "sim", or when it is unset and the
// daemon's socket exists under CORVKEST_ROOT; the Linux devices otherwise.
std::shared_ptr<Host> GetHost();
void SetHost(std::shared_ptr<Host> host);
// Where the hosts write what concerns an operator (a device node this process may not open, a
// descriptor refused): standard error until set. The sink may be called from any thread.
void SetHostLogSink(std::function<void(const std::string&)> sink);
// Which host GetHost gives, for the services' start-up log line.
std::string HostDescription();

// The daemon's socket: <CORVKEST_ROOT>/run/corvkest/usbsim.sock.
std::string UsbSimSocketPath();

}  // namespace corvkest::platform::usb
