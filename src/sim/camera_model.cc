/*
 * Simulates a USB camera's four extension units (information, EEPROM, firmware and control) for
 * the sim bus. CameraPart holds their state and answers the Ks* calls. Find checks the node layout
 * and ControlTable, TakeFault applies injected faults, and Read and Write act on versions, EEPROM
 * bytes and firmware transfers. A firmware update runs as a start command, image data writes, a
 * finish command and status polls until FinishReception checks the image. A reset write then makes
 * the pending versions current and calls Reboot. CameraNodePart wires Reboot to a restart of the
 * bus node and parses fault and version commands. CameraModel plugs a standalone camera spec and
 * routes control text to that part.
 */
#include "sim/camera_model.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/fw_image_header.h"
#include "devices/hardware_ids.h"
#include "devices/utilities.h"
#include "sim/fixtures.h"

namespace corvkest::sim {
namespace {

using usb::kErrorDeviceNotConnected;
using usb::kErrorGenFailure;
using usb::kErrorInvalidParameter;
using usb::kErrorMoreData;
using usb::kErrorNotFound;
using usb::kErrorSetNotFound;
using usb::kErrorSuccess;

// Information unit.
constexpr std::uint32_t kVideoVersion = 1;
constexpr std::uint32_t kEepromVersion = 3;
constexpr std::uint32_t kBleVersion = 12;
// EEPROM unit.
constexpr std::uint32_t kEepromAddress = 3;
constexpr std::uint32_t kEepromData = 4;
constexpr std::uint32_t kTdeMode = 10;
// Firmware unit.
constexpr std::uint32_t kImageData = 3;
constexpr std::uint32_t kCommand = 4;
constexpr std::uint32_t kStatus = 5;
// Control unit.
constexpr std::uint32_t kReset = 17;

constexpr std::uint8_t kStatusReady = 0x00;
constexpr std::uint8_t kStatusBusy = 0x01;
constexpr std::uint8_t kStatusFailed = 0x82;
// Status replies are this many bytes, and only the first carries the status.
constexpr std::size_t kStatusLength = 4;
// A video image counts only when its received bytes begin with these six characters.
const char kVideoImageTag[] = "AIT842";
// Once received_ reaches this size, further image writes are accepted and dropped. A single
// 32-byte write can still carry it up to 31 bytes past this size.
constexpr std::size_t kKeptImageBytes = common::kFwImageHeaderSearchBytes + 1024;

// The four eight-byte firmware commands that Command accepts. Any other command is refused with
// kErrorInvalidParameter.
const usb::Bytes kVideoStart = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const usb::Bytes kVideoFinish = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const usb::Bytes kBleStart = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const usb::Bytes kBleFinish = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::string UnitText(const usb::Guid& unit) {
  return usb::FormatGuid(unit);
}

// Dotted numbers of a version text; false unless it has `parts` numbers (or, with atLeast, at
// least that many) that fit 16 bits.
bool VersionNumbers(const std::string& text, std::size_t parts, bool atLeast,
                    std::vector<unsigned>* numbers) {
  // The loop also runs once when start equals the size, so a trailing dot or an empty text yields
  // an empty piece and false. For example, "1.2.3" gives 1, 2 and 3, "1..2" fails on the empty
  // middle piece, and "70000" fails the 16-bit limit.
  numbers->clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string piece = text.substr(start, dot - start);
    // Allowing at most five digits keeps stoul in range before the 0xFFFF check.
    if (piece.empty() || piece.size() > 5 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const unsigned value = static_cast<unsigned>(std::stoul(piece));
    if (value > 0xFFFF) return false;
    numbers->push_back(value);
    start = dot + 1;
  }
  return atLeast ? numbers->size() >= parts : numbers->size() == parts;
}

// Reply bytes of the information unit: video a.b.c as b, a, c (16-bit little-endian); BLE a.b as
// a, b (16-bit little-endian); EEPROM a.b as b, a.
bool VersionBytes(CameraPart::Part part, const std::string& text, usb::Bytes* bytes) {
  std::vector<unsigned> n;
  switch (part) {
    case CameraPart::Part::Video:
      // For video, the first two numbers must fit a byte and the third may use 16 bits. For
      // example, 1.2.300 gives bytes 2, 1, 0x2C, 0x01.
      if (!VersionNumbers(text, 3, false, &n) || n[0] > 0xFF || n[1] > 0xFF) return false;
      *bytes = {static_cast<std::uint8_t>(n[1]), static_cast<std::uint8_t>(n[0]),
                static_cast<std::uint8_t>(n[2] & 0xFF), static_cast<std::uint8_t>(n[2] >> 8)};
      return true;
    case CameraPart::Part::Ble:
      // For BLE, 3.258 gives bytes 3, 2, 1, because 258 is 0x102.
      if (!VersionNumbers(text, 2, false, &n) || n[0] > 0xFF) return false;
      *bytes = {static_cast<std::uint8_t>(n[0]), static_cast<std::uint8_t>(n[1] & 0xFF),
                static_cast<std::uint8_t>(n[1] >> 8)};
      return true;
    case CameraPart::Part::Eeprom:
      if (!VersionNumbers(text, 2, false, &n) || n[0] > 0xFF || n[1] > 0xFF) return false;
      *bytes = {static_cast<std::uint8_t>(n[1]), static_cast<std::uint8_t>(n[0])};
      return true;
  }
  return false;
}

// Reverses VersionBytes. b must hold at least the byte count that this part's version uses.
std::string VersionText(CameraPart::Part part, const usb::Bytes& b) {
  switch (part) {
    case CameraPart::Part::Video:
      return FormatVersion3(b[1], b[0], b[2] | b[3] << 8);
    case CameraPart::Part::Ble:
      return FormatVersion2(b[0], b[1] | b[2] << 8);
    case CameraPart::Part::Eeprom:
      return FormatVersion2(b[1], b[0]);
  }
  return {};
}

// FNV-1a over the serial, with the salt mixed into the offset basis, so one serial gives unrelated
// values for salt 1 and salt 2.
std::uint32_t Fnv(const std::string& text, std::uint32_t salt) {
  std::uint32_t h = 2166136261u ^ salt;
  for (const unsigned char c : text)
    h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

CameraLayout DefaultCameraLayout() {
  // Six nodes: the first two offer no unit, and the other four offer the control, info, EEPROM and
  // firmware units in turn.
  return {{{},
           {},
           {kCameraControlXuGuid},
           {kCameraInfoXuGuid},
           {kCameraEepromXuGuid},
           {kCameraFirmwareXuGuid}}};
}

CameraLayout DuplicateUnitsCameraLayout() {
  // Five nodes in which each unit appears at two nodes. Find reaches a unit only at the lower one,
  // so info answers at node 1 and fails with kErrorGenFailure at node 3.
  return {{{},
           {kCameraInfoXuGuid, kCameraControlXuGuid},
           {kCameraEepromXuGuid, kCameraFirmwareXuGuid},
           {kCameraInfoXuGuid, kCameraEepromXuGuid},
           {kCameraFirmwareXuGuid, kCameraControlXuGuid}}};
}

namespace {

// Converts each node's GUID texts with ParseGuid. A node's index is its position in the layout.
std::vector<std::vector<usb::Guid>> ParseLayout(const CameraLayout& layout) {
  std::vector<std::vector<usb::Guid>> nodes;
  for (const auto& units : layout.nodes) {
    nodes.emplace_back();
    for (const std::string& unit : units)
      nodes.back().push_back(ParseGuid(unit));
  }
  return nodes;
}

// The controls of each unit: length, readable, writable.
const std::map<std::pair<std::string, std::uint32_t>, std::tuple<std::size_t, bool, bool>>&
ControlTable() {
  // Keys pair a unit's text with its selector. A lookup through UnitText hits only when FormatGuid
  // reproduces the constant text used here.
  static const std::map<std::pair<std::string, std::uint32_t>, std::tuple<std::size_t, bool, bool>>
      table = {
          {{kCameraInfoXuGuid, kVideoVersion}, {4, true, false}},
          {{kCameraInfoXuGuid, kEepromVersion}, {2, true, false}},
          {{kCameraInfoXuGuid, kBleVersion}, {3, true, false}},
          {{kCameraEepromXuGuid, kEepromAddress}, {2, false, true}},
          {{kCameraEepromXuGuid, kEepromData}, {1, true, true}},
          {{kCameraEepromXuGuid, kTdeMode}, {1, true, true}},
          {{kCameraFirmwareXuGuid, kImageData}, {32, false, true}},
          {{kCameraFirmwareXuGuid, kCommand}, {8, false, true}},
          {{kCameraFirmwareXuGuid, kStatus}, {kStatusLength, true, false}},
          {{kCameraControlXuGuid, kReset}, {1, false, true}},
      };
  return table;
}

}  // namespace

CameraPart::CameraPart(const std::string& serial, CameraLayout layout)
    : nodes_(ParseLayout(layout)), eeprom_(kEepromSize, 0xFF) {
  // s fills four bytes at kSerialAddress, low byte first. The six BLE address bytes take b's four
  // bytes and then s's upper two bytes (shifts of 16 and 24 for i of 4 and 5).
  const std::uint32_t s = Fnv(serial, 1);
  const std::uint32_t b = Fnv(serial, 2);
  for (int i = 0; i < 4; ++i)
    eeprom_[kSerialAddress + i] = static_cast<std::uint8_t>(s >> (8 * i));
  for (int i = 0; i < 6; ++i)
    eeprom_[kBleAddressAddress + i] =
        static_cast<std::uint8_t>(i < 4 ? b >> (8 * i) : s >> (8 * (i - 2)));
  eeprom_[kBrandFlagAddress] = 0xBB;
  eeprom_[0] = 0xAA;
  eeprom_[1] = 0x55;
  // Start versions. SetVersion also writes the EEPROM version into eeprom_, which a later reset
  // reads back.
  VersionBytes(Part::Video, "1.0.0", &video_);
  VersionBytes(Part::Ble, "1.0", &ble_);
  SetVersion(Part::Eeprom, "1.0");
}

bool CameraPart::Find(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                      Control* control, std::uint32_t* error) const {
  // While a reset is pending, every control call fails as if the device were disconnected, until
  // EndReset runs.
  if (resetting_) {
    *error = kErrorDeviceNotConnected;
    return false;
  }
  // Only the lowest node offering a unit reaches it.
  std::size_t first = nodes_.size();
  // The loop stops at the first node that lists the unit.
  for (std::size_t n = 0; n < nodes_.size() && first == nodes_.size(); ++n) {
    if (std::find(nodes_[n].begin(), nodes_[n].end(), unit) != nodes_[n].end()) first = n;
  }
  if (first == nodes_.size()) {
    *error = kErrorSetNotFound;
    return false;
  }
  if (node != first) {
    *error = node < nodes_.size() ? kErrorGenFailure : kErrorNotFound;
    return false;
  }
  const auto it = ControlTable().find({UnitText(unit), selector});
  // A selector the table lacks for a reachable unit is not found.
  if (it == ControlTable().end()) {
    *error = kErrorNotFound;
    return false;
  }
  *control = {std::get<0>(it->second), std::get<1>(it->second), std::get<2>(it->second)};
  return true;
}

CameraPart::ControlFault CameraPart::TakeFault(const usb::Guid& unit, std::uint32_t selector) {
  const auto it = faults_.find({UnitText(unit), selector});
  if (it == faults_.end()) return ControlFault::None;
  const ControlFault fault = it->second.fault;
  // Each call uses up one count, and the entry is erased when the count reaches zero. A negative
  // count never counts down, so that fault stays until it is cleared.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

std::uint32_t CameraPart::KsNodeCount(std::uint32_t* count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The topology fault fails only the count query; KsNodeSets still answers.
    if (topologyFails_) return kErrorGenFailure;
  }
  *count = static_cast<std::uint32_t>(nodes_.size());
  return kErrorSuccess;
}

std::uint32_t CameraPart::KsNodeSets(std::uint32_t node, std::vector<usb::Guid>* sets) {
  if (node >= nodes_.size()) return kErrorNotFound;
  *sets = nodes_[node];
  return kErrorSuccess;
}

// A normal size query answers kErrorMoreData with the control's length. A NoSize fault answers
// success with size 0. Write-only controls are not found.
std::uint32_t CameraPart::KsControlSize(const usb::Guid& unit, std::uint32_t selector,
                                        std::uint32_t node, std::uint32_t* size) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t error = kErrorSuccess;
  Control control{};
  if (!Find(unit, selector, node, &control, &error)) return error;
  if (!control.readable) return kErrorNotFound;
  const auto it = faults_.find({UnitText(unit), selector});
  if (it != faults_.end() && it->second.fault == ControlFault::Fail) {
    // Fail and NoSize each use one count through TakeFault. The iterator is not used afterwards
    // because TakeFault may erase its entry.
    TakeFault(unit, selector);
    return kErrorGenFailure;
  }
  if (it != faults_.end() && it->second.fault == ControlFault::NoSize) {
    TakeFault(unit, selector);
    *size = 0;
    return kErrorSuccess;
  }
  *size = static_cast<std::uint32_t>(control.length);
  return kErrorMoreData;
}

std::uint32_t CameraPart::KsGetControl(const usb::Guid& unit, std::uint32_t selector,
                                       std::uint32_t node, usb::Bytes* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t error = kErrorSuccess;
  Control control{};
  if (!Find(unit, selector, node, &control, &error)) return error;
  if (!control.readable) return kErrorNotFound;
  // A short buffer is refused before any fault is used up. For example, a 2-byte buffer for the
  // 4-byte video version gets kErrorMoreData.
  if (data->size() < control.length) return kErrorMoreData;
  switch (TakeFault(unit, selector)) {
    case ControlFault::Fail:
      return kErrorGenFailure;
    // An Empty fault reports success with no data.
    case ControlFault::Empty:
      data->clear();
      return kErrorSuccess;
    default:
      break;
  }
  *data = Read(UnitText(unit), selector);
  return kErrorSuccess;
}

usb::Bytes CameraPart::Read(const std::string& unit, std::uint32_t selector) {
  if (unit == kCameraInfoXuGuid) {
    if (selector == kVideoVersion) return video_;
    if (selector == kBleVersion) return ble_;
    // Find has already refused selectors missing from the table, so the only info selector left
    // here is the EEPROM version.
    return eepromVersion_;
  }
  if (unit == kCameraEepromXuGuid) {
    // TDE mode does not gate the EEPROM: it only changes what the camera reports of itself.
    return {selector == kTdeMode ? tde_ : eeprom_[eepromAddress_]};
  }
  // On the firmware unit only the status selector is readable, and the control unit has no
  // readable control, so the rest gets the status reply.
  usb::Bytes status(kStatusLength, 0);
  // Each status read counts as one busy poll and can complete a pending finish.
  status[0] = Status();
  return status;
}

std::uint32_t CameraPart::KsSetControl(const usb::Guid& unit, std::uint32_t selector,
                                       std::uint32_t node, const usb::Bytes& data) {
  bool reset = false;
  std::uint32_t error = kErrorSuccess;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Control control{};
    if (!Find(unit, selector, node, &control, &error)) return error;
    // The length must match exactly. For example, an EEPROM address write needs two bytes.
    if (!control.writable || data.size() != control.length) return kErrorInvalidParameter;
    // Any fault kind set on this control uses up one count here, but only Fail stops the write.
    if (TakeFault(unit, selector) == ControlFault::Fail) return kErrorGenFailure;
    error = Write(UnitText(unit), selector, data, &reset);
  }
  // Reboot runs after the lock is released, because the hook can reach EndReset, which takes
  // mutex_ again.
  if (reset) Reboot();
  return error;
}

std::uint32_t CameraPart::Write(const std::string& unit, std::uint32_t selector,
                                const usb::Bytes& data, bool* reset) {
  if (unit == kCameraEepromXuGuid) {
    if (selector == kEepromAddress) {
      // The address is little-endian, so bytes 0x10 and 0x02 select 0x0210.
      eepromAddress_ = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    } else if (selector == kEepromData) {
      eeprom_[eepromAddress_] = data[0];
    } else {
      // TDE mode is the only other writable EEPROM selector in the table.
      tde_ = data[0];
    }
    return kErrorSuccess;
  }
  if (unit == kCameraFirmwareXuGuid) {
    if (selector == kCommand) return Command(data);
    // Image data outside a transfer fails. During a video or BLE transfer it is appended the same
    // way.
    if (transfer_ == Transfer::Idle) return kErrorGenFailure;
    // Only the image's opening is kept: it holds the tag and the header the camera checks.
    if (received_.size() < kKeptImageBytes) {
      received_.insert(received_.end(), data.begin(), data.end());
    }
    return kErrorSuccess;
  }
  // The reset control takes the single byte 1.
  if (data[0] != 1) return kErrorInvalidParameter;
  // A reset abandons any transfer under way.
  transfer_ = Transfer::Idle;
  finishing_ = Transfer::Idle;
  received_.clear();
  status_ = kStatusReady;
  // The received images take effect: the video and BLE versions from their headers, the EEPROM
  // version from its bytes.
  if (!pendingVideo_.empty()) video_ = std::exchange(pendingVideo_, {});
  if (!pendingBle_.empty()) ble_ = std::exchange(pendingBle_, {});
  // The EEPROM version is read back from its bytes, so data writes to those addresses change the
  // reported version only after this reset.
  eepromVersion_ = {eeprom_[kEepromVersionAddress], eeprom_[kEepromVersionAddress + 1]};
  tde_ = 0;
  // resetting_ makes Find refuse every control until EndReset. *reset tells KsSetControl to call
  // Reboot once the lock is released.
  resetting_ = true;
  *reset = true;
  return kErrorSuccess;
}

std::uint32_t CameraPart::Command(const usb::Bytes& command) {
  // A start abandons whatever the camera was receiving or writing.
  if (command == kVideoStart || command == kBleStart) {
    transfer_ = command == kVideoStart ? Transfer::Video : Transfer::Ble;
    finishing_ = Transfer::Idle;
    received_.clear();
    status_ = kStatusReady;
    return kErrorSuccess;
  }
  // A finish must match the transfer under way. For example, the video finish during a BLE
  // transfer is refused.
  const bool videoFinish = command == kVideoFinish && transfer_ == Transfer::Video;
  const bool bleFinish = command == kBleFinish && transfer_ == Transfer::Ble;
  if (!videoFinish && !bleFinish) return kErrorInvalidParameter;
  finishing_ = transfer_;
  transfer_ = Transfer::Idle;
  // Status then answers busy busyPolls_ more times before it checks the image.
  busyLeft_ = busyPolls_;
  status_ = kStatusBusy;
  return kErrorSuccess;
}

// With busyPolls_ at 2, the two reads after a finish return busy, and the third runs
// FinishReception and returns ready or failed.
std::uint8_t CameraPart::Status() {
  if (finishing_ == Transfer::Idle) return status_;
  // While endless busy is on, finishing_ stays set, so turning it off lets the next polls finish
  // normally.
  if (endlessBusy_) return kStatusBusy;
  if (busyLeft_ > 0) {
    --busyLeft_;
    return kStatusBusy;
  }
  FinishReception();
  return status_;
}

void CameraPart::FinishReception() {
  const bool video = finishing_ == Transfer::Video;
  finishing_ = Transfer::Idle;
  // The status stays failed unless every check passes. received_ is kept on failure.
  status_ = kStatusFailed;
  if (finishFails_) return;
  const std::size_t tagLength = sizeof kVideoImageTag - 1;
  if (video && (received_.size() < tagLength ||
                !std::equal(kVideoImageTag, kVideoImageTag + tagLength, received_.begin()))) {
    return;
  }
  common::FwImageHeader header;
  if (!common::ParseFwImageHeader(received_.data(), received_.size(), &header) ||
      header.deviceType != (video ? 1 : 3)) {
    return;
  }
  usb::Bytes bytes;
  std::vector<unsigned> n;
  if (video) {
    if (!VersionBytes(Part::Video, header.version, &bytes)) return;
    // The version is held as pending until a reset, so Version keeps reporting the old number
    // until then.
    pendingVideo_ = bytes;
  } else {
    // The BLE part reports the first and third number, as the version file keeps them.
    if (!VersionNumbers(header.version, 3, false, &n) ||
        !VersionBytes(Part::Ble, std::to_string(n[0]) + "." + std::to_string(n[2]), &bytes)) {
      return;
    }
    pendingBle_ = bytes;
  }
  received_.clear();
  status_ = kStatusReady;
}

void CameraPart::Reboot() {
  // The hook is copied under the lock and called outside it, so the hook may reach EndReset, which
  // takes mutex_.
  std::function<void(bool)> hook;
  bool comesBack = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = rebootHook_;
    // When the stays-away fault is on, the hook is told that the camera will not come back.
    comesBack = !staysAway_;
  }
  if (hook) {
    hook(comesBack);
  } else {
    EndReset();  // no node to leave: the camera is back at once
  }
}

void CameraPart::EndReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetting_ = false;
}

bool CameraPart::SetVersion(Part part, const std::string& version) {
  usb::Bytes bytes;
  // The version is checked before locking, and nothing changes when it is refused.
  if (!VersionBytes(part, version, &bytes)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (part) {
    case Part::Video:
      video_ = bytes;
      break;
    case Part::Ble:
      ble_ = bytes;
      break;
    case Part::Eeprom:
      // The EEPROM version goes into both the EEPROM bytes and the reported copy, so a later
      // reset, which reads the bytes, keeps it.
      std::copy(bytes.begin(), bytes.end(), eeprom_.begin() + kEepromVersionAddress);
      eepromVersion_ = bytes;
      break;
  }
  return true;
}

std::string CameraPart::Version(Part part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The current version is reported; pending versions from an image show only after a reset.
  return VersionText(part, part == Part::Video ? video_
                           : part == Part::Ble ? ble_
                                               : eepromVersion_);
}

void CameraPart::WriteEeprom(std::uint16_t address, const usb::Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Addresses wrap at kEepromSize, so three bytes written at kEepromSize - 1 fill the last byte
  // and then bytes 0 and 1.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    eeprom_[(address + i) % kEepromSize] = bytes[i];
}

usb::Bytes CameraPart::ReadEeprom(std::uint16_t address, std::size_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  usb::Bytes bytes;
  for (std::size_t i = 0; i < length; ++i)
    bytes.push_back(eeprom_[(address + i) % kEepromSize]);
  return bytes;
}

std::uint8_t CameraPart::TdeMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tde_;
}

void CameraPart::SetControlFault(const std::string& unit, std::uint32_t selector,
                                 ControlFault fault, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The unit is lower-cased for the key, so a lookup through UnitText finds it only when
  // FormatGuid gives lower-case text.
  const std::pair<std::string, std::uint32_t> key{ToLower(unit), selector};
  // A fault of None or a count of 0 removes the entry. A negative count makes the fault last until
  // cleared, as TakeFault shows.
  if (fault == ControlFault::None || times == 0) {
    faults_.erase(key);
  } else {
    faults_[key] = {fault, times};
  }
}

void CameraPart::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Injected faults and flags are cleared. busyPolls_, the reboot hook and a reset under way are
  // left as they are.
  faults_.clear();
  finishFails_ = false;
  endlessBusy_ = false;
  staysAway_ = false;
  topologyFails_ = false;
}

void CameraPart::SetFinishFails(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  finishFails_ = on;
}

void CameraPart::SetEndlessBusy(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  endlessBusy_ = on;
}

void CameraPart::SetStaysAway(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  staysAway_ = on;
}

void CameraPart::SetTopologyFails(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  topologyFails_ = on;
}

void CameraPart::SetBusyPolls(int polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Negative values count as 0, so the image is checked on the first status read after a finish.
  busyPolls_ = std::max(0, polls);
}

void CameraPart::SetRebootHook(std::function<void(bool comesBack)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  rebootHook_ = std::move(hook);
}

void AttachCaptureEndpoint(NodeSpec* spec, const std::shared_ptr<Endpoint>& endpoint) {
  // Walks the whole subtree recursively and gives every capture-class interface the same endpoint,
  // so this camera answers on each of them.
  for (InterfaceSpec& i : spec->interfaces) {
    if (i.interfaceClass == usb::kCaptureClass) i.endpoint = endpoint;
  }
  for (NodeSpec& child : spec->children)
    AttachCaptureEndpoint(&child, endpoint);
}

namespace {

bool OnOff(const std::string& word, bool* on) {
  *on = word == "on";
  return word == "on" || word == "off";
}

// Names used by the version command and the versions listing.
const std::pair<const char*, CameraPart::Part> kPartNames[] = {
    {"camera", CameraPart::Part::Video},
    {"camera-ble", CameraPart::Part::Ble},
    {"camera-eeprom", CameraPart::Part::Eeprom}};

const std::pair<const char*, const char*> kUnitNames[] = {{"info", kCameraInfoXuGuid},
                                                          {"eeprom", kCameraEepromXuGuid},
                                                          {"firmware", kCameraFirmwareXuGuid},
                                                          {"control", kCameraControlXuGuid}};

}  // namespace

CameraNodePart::CameraNodePart(SimBus& bus, const std::string& serial, CameraLayout layout)
    : camera_(std::make_shared<CameraPart>(serial, std::move(layout))), reboot_(bus) {
  // The hook captures this; the destructor clears the hook before the part goes away.
  camera_->SetRebootHook([this](bool comesBack) {
    std::string id;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // instanceId_ stays empty until AttachEndpoints runs.
      id = instanceId_;
      delay = rebootDelay_;
    }
    reboot_.HoldAway(!comesBack);
    // reboot_.Start gets the node's instance id, the delay and a callback that ends the camera's
    // reset through a shared_ptr copy. When Start returns false, the reset ends here at once, so
    // the camera does not stay unreachable.
    if (!reboot_.Start(id, delay, [camera = camera_] { camera->EndReset(); })) camera_->EndReset();
  });
}

CameraNodePart::~CameraNodePart() {
  // The camera may outlive this part on the bus: it must not call back into it.
  camera_->SetRebootHook(nullptr);
  // Stop runs after the hook is cleared, so no new reboot can start during it.
  reboot_.Stop();
}

void CameraNodePart::AttachEndpoints(NodeSpec* subtree) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The subtree root's instance id is recorded for later reboots.
    instanceId_ = subtree->instanceId;
  }
  AttachCaptureEndpoint(subtree, camera_);
}

void CameraNodePart::SetRebootDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  rebootDelay_ = delay;
}

void CameraNodePart::ClearFaults() {
  camera_->ClearFaults();
  // The hold placed by a reboot that was told the camera would not come back is released as well.
  reboot_.HoldAway(false);
}

RoomPart::Handled CameraNodePart::Control(const std::vector<std::string>& words,
                                          std::string* reply) {
  // Camera commands that are malformed are Refused with the usage text. Words that are not camera
  // commands are NotMine, so the caller can route them elsewhere.
  const auto refuse = [reply](const std::string& why) {
    *reply = why;
    return Handled::Refused;
  };
  const auto done = [reply](const std::string& what) {
    *reply = what;
    return Handled::Done;
  };
  // "version NAME X" with an unknown NAME is NotMine, so version commands aimed at a room system's
  // hubs pass through.
  if (words.size() == 3 && words[0] == "version") {
    for (const auto& [name, part] : kPartNames) {
      if (words[1] != name) continue;
      return camera_->SetVersion(part, words[2])
                 ? done(words[1] + " " + words[2])
                 : refuse(std::string(name) + " takes a version " +
                          (part == CameraPart::Part::Video ? "A.B.C" : "A.B") +
                          " (A and B up to 255)");
    }
    return Handled::NotMine;
  }
  if (words.size() == 2 && words[0] == "fault" && words[1] == "clear") {
    ClearFaults();
    return done("camera faults cleared");
  }
  // Anything other than "fault camera ..." is not this part's command.
  if (words.size() < 3 || words[0] != "fault" || words[1] != "camera") return Handled::NotMine;
  const std::string& kind = words[2];
  bool on = false;
  if (kind == "clear" && words.size() == 3) {
    ClearFaults();
    return done("camera faults cleared");
  }
  if ((kind == "finish" || kind == "busy" || kind == "away") && words.size() == 4 &&
      OnOff(words[3], &on)) {
    if (kind == "finish") camera_->SetFinishFails(on);
    if (kind == "busy") camera_->SetEndlessBusy(on);
    if (kind == "away") {
      camera_->SetStaysAway(on);
      // Turning the away fault off also releases a reboot that is being held away.
      if (!on) reboot_.HoldAway(false);
    }
    return done("camera " + kind + " " + words[3]);
  }
  if (kind == "control" && words.size() == 6 && OnOff(words[5], &on)) {
    int selector = 0;
    for (const auto& [name, unit] : kUnitNames) {
      if (words[3] != name) continue;
      // The selector must be plain decimal from 0 to 255. The digit check refuses anything else,
      // such as a sign.
      if (!TryParseInt(words[4], &selector) || selector < 0 || selector > 255 ||
          words[4].find_first_not_of("0123456789") != std::string::npos) {
        // break leaves the loop, and the command falls through to the usage refusal.
        break;
      }
      camera_->SetControlFault(
          unit, static_cast<std::uint32_t>(selector),
          on ? CameraPart::ControlFault::Fail : CameraPart::ControlFault::None);
      return done("camera control " + words[3] + " " + words[4] + " " + words[5]);
    }
  }
  return refuse(
      "usage: fault camera control info|eeprom|firmware|control SELECTOR on|off"
      " | fault camera finish|busy|away on|off | fault camera clear");
}

void CameraNodePart::Versions(std::vector<std::string>* lines) const {
  for (const auto& [name, part] : kPartNames)
    lines->push_back(std::string(name) + " " + camera_->Version(part));
}

CameraModel::CameraModel(SimBus& bus, const std::string& serial, int model, CameraLayout layout)
    : bus_(bus),
      serial_(serial),
      spec_(StandaloneCameraSpec(serial, model)),
      part_(bus, serial, std::move(layout)) {
  // Endpoints are attached under the spec's first child, so the instance id recorded for reboots
  // is that child's, not the top node's.
  part_.AttachEndpoints(&spec_.children.front());
}

CameraModel::~CameraModel() {
  Unplug();
}

bool CameraModel::Plug() {
  // An already plugged camera is refused. Otherwise the spec is plugged under the root hub.
  return !IsPlugged() && bus_.Plug(bus_.RootHub(), spec_) != 0;
}

bool CameraModel::Unplug() {
  // The camera is found on the bus by its top instance id, and the call is false when it is not
  // plugged.
  const usb::DevNode node = bus_.FindNode(spec_.instanceId);
  return node != 0 && bus_.Unplug(node);
}

bool CameraModel::IsPlugged() const {
  return bus_.FindNode(spec_.instanceId) != 0;
}

bool CameraModel::Control(const std::string& command, std::string* reply) {
  const std::vector<std::string> words = SplitString(command, " \t");
  // "versions" is answered here with one line per part; all other commands go to the node part.
  if (words.size() == 1 && words[0] == "versions") {
    std::vector<std::string> lines;
    part_.Versions(&lines);
    reply->clear();
    for (const std::string& line : lines)
      *reply += line + "\n";
    return true;
  }
  const RoomPart::Handled handled = part_.Control(words, reply);
  // Both NotMine and Refused return false. Refused keeps the part's own reason in reply.
  if (handled == RoomPart::Handled::NotMine) *reply = "unknown command: " + command;
  return handled == RoomPart::Handled::Done;
}

}  // namespace corvkest::sim
