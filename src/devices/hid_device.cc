/*
 * Drives one maker HID device through up to five HID collections, each identified by the reports
 * it carries, and adds a timed input read that another thread can stop. HidDevice forwards to
 * HidDeviceImpl. Opening must first find the version collection, whose search calls SetLocation on
 * the owner; the other collections are then searched for or reopened from a remembered second
 * path. Output and input reports go to a collection handle chosen by their first byte, the report
 * id. The timed read keeps its own handle under readMutex_, and StopInputReads passes it a stop
 * through an atomic flag.
 */
#include "devices/hid_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "platform/usb/host.h"

namespace corvkest {

namespace usb = platform::usb;
using usb::ReportCap;
using usb::ReportKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Received bytes are kept in a buffer of this size; a longer report is cut to it.
constexpr std::size_t kReadBufferSize = 256;
constexpr std::chrono::milliseconds kReadWait(500);
// This pause follows every timed read that does not time out, so one call can hold the read lock
// for about 1 s (500 ms wait plus 500 ms).
constexpr int kAfterReportMs = 500;
// ReadInputReport returns true only for a report with this id.
constexpr std::uint8_t kStateReportId = 0x71;

using Wanted = std::vector<ReportCap>;
// A collection qualifies only if its caps hold every (kind, id) pair of its set; the version
// collection needs both output 0x1B and input 0x19.
const Wanted kVersionReports = {{ReportKind::Output, 0x1B}, {ReportKind::Input, 0x19}};
const Wanted kNotificationReports = {{ReportKind::Input, 0x3E}};
const Wanted kBleReports = {{ReportKind::Input, 0x29}};
const Wanted kCommandReports = {{ReportKind::Output, 0x28}};
const Wanted kConfigurationReports = {{ReportKind::Output, 0x80}, {ReportKind::Input, 0x81}};

// Whether the collection carries every wanted report.
bool CollectionHasReports(usb::HidHandle& handle, const Wanted& wanted) {
  std::vector<ReportCap> caps;
  if (handle.GetCaps(&caps) != usb::kErrorSuccess) return false;
  // An empty wanted set passes whenever the caps can be read.
  return std::all_of(wanted.begin(), wanted.end(), [&caps](const ReportCap& w) {
    return std::find(caps.begin(), caps.end(), w) != caps.end();
  });
}

}  // namespace

// The HID back-end of one HidDevice: the five collection handles, where they were found, and
// the timed read's own handle and state. Everything but the timed read runs on the thread that
// uses the device; the timed read may run on another thread (the room system's monitor) and
// shares only the owner record's path with the rest, through the record's lock.
class HidDeviceImpl {
 public:
  // A primary search calls SetLocation on the owner, and a secondary one stores its path in
  // secondaryPath_. Both searches match by vendor and product, not by path.
  enum class Mode { Primary, Secondary };
  // These index handles_; kCollections is their count.
  enum Collection { kVersion, kNotification, kBle, kCommand, kConfiguration, kCollections };

  explicit HidDeviceImpl(HidDevice* owner) : owner_(owner) {
    // Unless the record carries the probe marker, an open followed at once by a close locates the
    // device. The owner's location is set, secondaryPath_ is kept and no handle stays open.
    if (owner_->deviceInfo_.probeMarker != device::kProbeMarker) {
      OpenDevice();
      CloseCollections();
    }
  }

  ~HidDeviceImpl() {
    readUsed_ = false;
    readHandle_.reset();
    CloseCollections();
  }

  std::int32_t OpenDevice();
  std::int32_t ProbeOpen();
  // Closes the five collections, and the read handle when no timed read has been made since the
  // last stop and none is under way. The secondary path survives.
  void Close();
  void CloseCollections();

  // The handle a report id goes to.
  usb::HidHandle* OutputRoute(std::uint8_t id) const {
    // Report 0x60 shares the command collection, and unknown ids go to the version collection. The
    // handle is null when that collection was not opened.
    switch (id) {
      case 0x28:
      case 0x60:
        return handles_[kCommand].get();
      case 0x3E:
        return handles_[kNotification].get();
      case 0x80:
        return handles_[kConfiguration].get();
      default:
        return handles_[kVersion].get();
    }
  }
  usb::HidHandle* InputRoute(std::uint8_t id) const {
    // Report 0x61 is read through the BLE collection; an unopened collection again gives null.
    switch (id) {
      case 0x29:
      case 0x61:
        return handles_[kBle].get();
      case 0x3E:
        return handles_[kNotification].get();
      case 0x81:
        return handles_[kConfiguration].get();
      default:
        return handles_[kVersion].get();
    }
  }

  bool ReadInputReport(Bytes* report);
  void StopInputReads();

  const std::string& productString() const { return productString_; }

 private:
  std::unique_ptr<usb::HidHandle> FindCollection(const Wanted& wanted, Mode mode);
  std::unique_ptr<usb::HidHandle> OpenPath(const std::string& path, const Wanted& wanted);
  std::string OwnerPath() const { return owner_->GetDeviceInfo().path; }
  // Under readMutex_: a stop that came in is carried out here.
  bool TakeStop() {
    // The exchange tests and clears the flag in one step, so each stop request is carried out
    // once.
    if (!stopRequested_.exchange(false)) return false;
    readHandle_.reset();
    readPending_ = false;
    return true;
  }

  HidDevice* const owner_;

  // Timed read.
  std::mutex readMutex_;  // held for a whole timed read; the read handle and buffer are its own
  std::unique_ptr<usb::HidHandle> readHandle_;
  // Each timed read sets this and StopInputReads clears it. Close drops the read handle only while
  // it is clear.
  std::atomic<bool> readUsed_{false};
  std::atomic<bool> stopRequested_{false};
  // A read that timed out is still pending on the handle; the next call waits on it again without
  // clearing the buffer.
  bool readPending_ = false;
  Bytes readBuffer_ = Bytes(kReadBufferSize, 0);

  std::unique_ptr<usb::HidHandle> handles_[kCollections];
  // CloseCollections resets primaryLocated_. secondaryLocated_ and secondaryPath_ are never reset
  // once set, so the second path is searched for at most once per object.
  bool primaryLocated_ = false;
  bool secondaryLocated_ = false;
  std::string secondaryPath_;
  std::string productString_;
};

std::unique_ptr<usb::HidHandle> HidDeviceImpl::OpenPath(const std::string& path,
                                                        const Wanted& wanted) {
  // Opens a known path and keeps the handle only if it carries the wanted reports; any failure
  // gives null.
  std::unique_ptr<usb::HidHandle> handle;
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  if (!host || host->OpenHid(path, &handle) != usb::kErrorSuccess || !handle) return nullptr;
  if (!CollectionHasReports(*handle, wanted)) return nullptr;
  return handle;
}

std::unique_ptr<usb::HidHandle> HidDeviceImpl::FindCollection(const Wanted& wanted, Mode mode) {
  // A located collection is reopened by path only while its mode's first handle (version or
  // notification) is not held. Once that handle is held, later collections of the mode are
  // searched for, and the search may return another interface of the same device.
  if (mode == Mode::Primary && primaryLocated_ && !handles_[kVersion]) {
    return OpenPath(OwnerPath(), wanted);
  }
  if (mode == Mode::Secondary && secondaryLocated_ && !handles_[kNotification]) {
    return OpenPath(secondaryPath_, wanted);
  }
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  std::vector<usb::InterfaceEntry> entries;
  if (!host || !host->ListInterfaces(usb::kHidClass, &entries)) return nullptr;
  // The search returns the first readable HID interface, in the host's listing order, whose
  // attributes give the record's vendor and product and whose caps hold the wanted reports.
  const std::uint16_t vid = owner_->deviceInfo_.vid;
  const std::uint16_t pid = owner_->deviceInfo_.pid;
  for (const usb::InterfaceEntry& entry : entries) {
    if (!entry.detailReadable) continue;
    std::unique_ptr<usb::HidHandle> handle;
    if (host->OpenHid(entry.path, &handle) != usb::kErrorSuccess || !handle) continue;
    std::uint16_t foundVid = 0, foundPid = 0;
    if (handle->GetAttributes(&foundVid, &foundPid) != usb::kErrorSuccess || foundVid != vid ||
        foundPid != pid) {
      continue;
    }
    if (!wanted.empty() && !CollectionHasReports(*handle, wanted)) continue;
    std::string instanceId;
    if (!host->NodeStatus(entry.node) || !host->InstanceId(entry.node, &instanceId)) {
      instanceId.clear();
    }
    const std::string path = ToLower(entry.path);
    // Only the first success of each mode records a location; later searches return their handle
    // and change nothing.
    if (mode == Mode::Primary && !primaryLocated_) {
      owner_->SetLocation(path, ToLower(instanceId));
      primaryLocated_ = true;
    } else if (mode == Mode::Secondary && !secondaryLocated_) {
      secondaryPath_ = path;
      secondaryLocated_ = true;
    }
    return handle;
  }
  return nullptr;
}

std::int32_t HidDeviceImpl::OpenDevice() {
  // The version collection is required and opened first; its primary search is the one that calls
  // SetLocation on the owner.
  handles_[kVersion] = FindCollection(kVersionReports, Mode::Primary);
  if (!handles_[kVersion]) return result::kFailedToOpenDevice;
  std::string product;
  if (handles_[kVersion]->GetProductString(&product) != usb::kErrorSuccess) {
    WriteLogSink("HidDeviceImpl::OpenDevice - Failed to get product string.", 4);
    CloseCollections();  // a failed open keeps nothing open
    return result::kFailedToGetProductName;
  }
  // Cut at the first NUL; when there is none, find returns npos and the whole string is kept.
  productString_ = product.substr(0, product.find('\0'));
  handles_[kNotification] = FindCollection(kNotificationReports, Mode::Secondary);
  // An aux device takes its BLE collection from the secondary path, other devices from the
  // primary.
  handles_[kBle] =
      FindCollection(kBleReports, owner_->IsMarloAuxDevice() ? Mode::Secondary : Mode::Primary);
  if (!handles_[kBle]) {
    WriteLogSink("HidDeviceImpl::OpenDevice - Failed to open Marlo for ble device.", 3);
  }
  // The remaining collections are optional. Open returns kOk without them, and report calls routed
  // to a missing one send or read nothing.
  handles_[kCommand] = FindCollection(kCommandReports, Mode::Secondary);
  handles_[kConfiguration] = FindCollection(kConfigurationReports, Mode::Secondary);
  return result::kOk;
}

std::int32_t HidDeviceImpl::ProbeOpen() {
  owner_->ClearProbeMarker();
  std::unique_ptr<usb::HidHandle> handle;
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  // This only tests that the record's path opens and carries the version reports. The handle is
  // dropped on return and Open leaves isOpen_ false.
  if (!host || host->OpenHid(OwnerPath(), &handle) != usb::kErrorSuccess || !handle) {
    return result::kFailedToOpenDevice;
  }
  return CollectionHasReports(*handle, kVersionReports) ? result::kOk : result::kFailedToOpenDevice;
}

void HidDeviceImpl::CloseCollections() {
  for (auto& handle : handles_)
    handle.reset();
  primaryLocated_ = false;  // the next open locates the version collection afresh
}

void HidDeviceImpl::Close() {
  // A read under way holds readMutex_, so try_lock fails and its handle is left alone. adopt_lock
  // hands the lock just taken to the guard, which releases it.
  if (!readUsed_ && readMutex_.try_lock()) {
    std::lock_guard<std::mutex> lock(readMutex_, std::adopt_lock);
    readHandle_.reset();
    readPending_ = false;
  }
  CloseCollections();
}

bool HidDeviceImpl::ReadInputReport(Bytes* report) {
  if (report == nullptr) return false;
  // The lock is held through the host read and the pause after it, so a concurrent Close or
  // StopInputReads finds it busy.
  std::lock_guard<std::mutex> lock(readMutex_);
  readUsed_ = true;
  TakeStop();  // a stop that found no read under way has been carried out already
  bool received = false;
  // The handle is opened on first use and again after any stop or disconnect. If it cannot be
  // opened, the call still pauses and returns false.
  if (!readHandle_) {
    const std::shared_ptr<usb::Host> host = usb::GetHost();
    if (host) host->OpenHid(OwnerPath(), &readHandle_);
  }
  if (readHandle_) {
    if (!readPending_) {
      std::fill(readBuffer_.begin(), readBuffer_.end(), 0);
      readPending_ = true;
    }
    Bytes incoming;
    const std::uint32_t error = readHandle_->ReadInputReport(&incoming, kReadWait);
    // A stop that arrived during the wait wins over any data received.
    if (TakeStop()) return false;
    if (error == usb::kErrorSemTimeout) return false;  // still pending: the next call waits on
    // Every outcome but a timeout ends the pending read, and only a timeout skips the pause below.
    readPending_ = false;
    // A handle that lost its device stays lost: the next call opens the device afresh, which
    // fails while it is away.
    if (error == usb::kErrorDeviceNotConnected) readHandle_.reset();
    if (error == usb::kErrorSuccess && !incoming.empty()) {
      // Bytes are cut to the 256-byte buffer, then to the caller's report size. For example, 64
      // bytes received into a 32-byte report copies 32, and report bytes past the received length
      // keep their old values.
      const std::size_t count = std::min(incoming.size(), readBuffer_.size());
      std::copy_n(incoming.begin(), count, readBuffer_.begin());
      std::copy_n(readBuffer_.begin(), std::min(count, report->size()), report->begin());
      // The caller must size report in advance; an empty report never counts as received.
      received = !report->empty();
    }
  }
  SleepMs(kAfterReportMs);
  if (TakeStop()) return false;
  // Data is copied out whatever its id, but only a first byte of 0x71 makes the call return true.
  return received && (*report)[0] == kStateReportId;
}

void HidDeviceImpl::StopInputReads() {
  // Clearing readUsed_ lets a later Close drop the read handle.
  readUsed_ = false;
  // The flag is set before try_lock, so a read holding the lock sees it at its next TakeStop.
  stopRequested_ = true;
  if (readMutex_.try_lock()) {  // no read under way: carry the stop out now
    std::lock_guard<std::mutex> lock(readMutex_, std::adopt_lock);
    TakeStop();
  }
}

// ---- HidDevice ----

HidDevice::HidDevice(const device::DeviceInfo& info)
    : UsbDevice(info), impl_(std::make_unique<HidDeviceImpl>(this)) {}

HidDevice::~HidDevice() = default;

std::int32_t HidDevice::Open() {
  // A device already open returns kOk without reopening.
  if (isOpen_) return result::kOk;
  // A record carrying the probe marker is only tested, never marked open.
  if (deviceInfo_.probeMarker == device::kProbeMarker) return impl_->ProbeOpen();
  const std::int32_t code = impl_->OpenDevice();
  isOpen_ = code == result::kOk;
  return code;
}

void HidDevice::Close() {
  impl_->Close();
  isOpen_ = false;
}

std::int32_t HidDevice::GetProductName(std::string* name) {
  return GetProductString(name);
}

bool HidDevice::IsMarloAuxDevice() {
  return deviceInfo_.pid == kMarloAuxProductId;
}

std::int32_t HidDevice::SetOutputReport(const Bytes* report) {
  // A null report is a no-op; an empty one has no report id to route by.
  if (report == nullptr) return result::kOk;
  if (report->empty()) return result::kInvalidInputData;
  usb::HidHandle* handle = impl_->OutputRoute((*report)[0]);
  // With no collection for this id, nothing is sent and kOk is returned.
  if (handle == nullptr) return result::kOk;
  // The host's error code is passed through as the result.
  return static_cast<std::int32_t>(handle->SetOutputReport(*report));
}

std::int32_t HidDevice::GetInputReport(Bytes* report) {
  if (report == nullptr) return result::kOk;
  // The caller puts the wanted report id in byte 0 and sizes the buffer to the report.
  if (report->empty()) return result::kInvalidInputData;
  const std::uint8_t id = (*report)[0];
  usb::HidHandle* handle = impl_->InputRoute(id);
  if (handle == nullptr) {
    // Without its collection a report would read as all zeros; these two are never passed on so.
    return id == 0x3E || id == 0x81 ? result::kInvalidIoResultData : result::kOk;
  }
  return static_cast<std::int32_t>(handle->GetInputReport(report));
}

bool HidDevice::ReadInputReport(Bytes* report) {
  return impl_->ReadInputReport(report);
}

std::int32_t HidDevice::GetProductString(std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  *out = impl_->productString();
  return result::kOk;
}

void HidDevice::StopInputReads() {
  impl_->StopInputReads();
}

std::int32_t HidDevice::Exchange(Bytes request, std::size_t size, int waitMs, std::uint8_t replyId,
                                 std::size_t replySize, Bytes* reply) {
  // The request is padded with zeros or cut to size. A size of 0 leaves it empty, and
  // SetOutputReport then rejects it.
  request.resize(size, 0);
  std::int32_t code = SetOutputReport(&request);
  if (code != result::kOk) return code;
  if (waitMs > 0) SleepMs(waitMs);
  // A replySize of 0 means no reply is read.
  if (replySize == 0) return result::kOk;
  reply->assign(replySize, 0);
  (*reply)[0] = replyId;
  code = GetInputReport(reply);
  // The callers read the reply at fixed positions: it must have the length asked for.
  if (code == result::kOk && reply->size() != replySize) return result::kInvalidIoResultData;
  return code;
}

std::int32_t HidDevice::ReadVersion(const VersionExchange& x, std::string* version) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (version == nullptr) return result::kInvalidPointer;
  std::int32_t code = result::kOk;
  // Makes up to three exchanges and stops at the first version other than 0.0.0. The build is two
  // bytes, low byte first: 0x34 then 0x12 gives 0x1234. The last exchange's code is returned, so
  // three successful 0.0.0 replies give kOk with "0.0.0" stored.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes reply;
    code = Exchange(x.request, x.requestSize, 0, x.replyId, x.replySize, &reply);
    if (code == result::kOk) {
      *version = FormatVersion3(reply[x.majorAt], reply[x.minorAt],
                                reply[x.buildAt] | (reply[x.buildAt + 1] << 8));
      if (CompareVersions(*version, "0.0.0") != 0) break;
    }
    // The pause follows every attempt that does not end the loop, the third included.
    SleepMs(500);
  }
  return code;
}

std::int32_t RetryOperation(int tries, int sleepMs, const std::function<std::int32_t()>& attempt) {
  std::int32_t code = result::kOk;
  // A tries of 0 or less returns kOk without calling attempt. Otherwise the pause follows each
  // failure, the last too, and the last code is returned.
  for (int i = 0; i < tries; ++i) {
    code = attempt();
    if (code == result::kOk) break;
    SleepMs(sleepMs);
  }
  return code;
}

}  // namespace corvkest
