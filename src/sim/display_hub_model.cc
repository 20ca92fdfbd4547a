/*
 * Simulates a display hub's HID side: it answers host reports on the numbered HID collections of a
 * device node, queues unsolicited state reports, and takes text commands that change its
 * peripherals, speakers, versions and faults. AttachEndpoints gives each HID interface of the
 * subtree a CollectionEndpoint, which forwards every call to the shared DisplayHubModel together
 * with its collection number. The model answers a recognised output request by storing a reply
 * keyed by its input report id; a later GetInputReport of that id copies the stored reply back.
 * State reports go into a bounded queue that ReadInputReport drains, and a plug change wakes any
 * blocked reader. One mutex guards all mutable state.
 */
#include "sim/display_hub_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/hex.h"
#include "common/text.h"

namespace corvkest::sim {

using usb::Bytes;
using usb::ReportKind;

namespace {

// Byte size of the information report (0x3E) and of both configuration reports (0x80 and 0x81).
constexpr std::size_t kInfoSize = 513;
constexpr std::size_t kStateReportSize = 64;
// Queue limit for unread state reports; SendInputReport drops the oldest once it is reached.
constexpr std::size_t kMaxStateReports = 32;
// Peripheral records the information report has room for: 15 records of 12 bytes from byte 4 end
// at byte 184, where the package version starts.
constexpr std::size_t kPeripheralSlots = 15;

// Strict major.minor.build of decimal numbers.
bool ParseVersion3(const std::string& text, int* major, int* minor, int* build) {
  int* parts[] = {major, minor, build};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.', start) : text.size();
    // Each field needs 1 to 9 digits, so an empty field such as in "1..2" fails, and 999999999 is
    // the largest value, which still fits an int.
    if (end == std::string::npos || end == start || end - start > 9) return false;
    int value = 0;
    for (std::size_t k = start; k < end; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      value = value * 10 + (text[k] - '0');
    }
    *parts[i] = value;
    start = end + 1;
  }
  return true;
}

// A version the reports carry as bytes: major and minor a byte each, build 16 bits.
bool ByteVersion(const std::string& text, int* major, int* minor, int* build) {
  // Keeps the parse only when every part fits its report field: 1.2.300 passes, 1.256.0 fails.
  return ParseVersion3(text, major, minor, build) && *major <= 0xFF && *minor <= 0xFF &&
         *build <= 0xFFFF;
}

// The information report's decimal form of a hub version: the digits of major, minor and build
// one after the other (1.5.210 is 15210); major and minor must be single digits.
bool HubNumber(const std::string& text, std::int32_t* number) {
  int major = 0, minor = 0, build = 0;
  // Single digits keep the concatenation unambiguous: 1.5.210 becomes "1", "5", "210", and the
  // text "15210" gives 15210.
  if (!ParseVersion3(text, &major, &minor, &build) || major > 9 || minor > 9) return false;
  const std::string digits = std::to_string(major) + std::to_string(minor) + std::to_string(build);
  // The build can have up to 9 digits, so the text can reach 11 characters; the limit keeps stoi
  // within a 32-bit int.
  if (digits.size() > 9) return false;
  *number = std::stoi(digits);
  return true;
}

bool OnOff(const std::string& word, bool* on) {
  // Accepts only the exact lower-case words; anything else leaves *on untouched.
  if (word != "on" && word != "off") return false;
  *on = word == "on";
  return true;
}

std::string Hex2(unsigned value) {
  char text[8];
  // Only the low byte is shown, always as two hex digits: 0x7 prints as "0x07".
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
  return text;
}

// True when report holds exactly size bytes: prefix, then zeros from byte `zeroFrom` on.
bool IsRequest(const Bytes& report, std::size_t size, std::initializer_list<std::uint8_t> prefix,
               std::size_t zeroFrom = 0) {
  // The length must match exactly, so a request that is one byte short or one byte long is not
  // recognised.
  if (report.size() != size || prefix.size() > size) return false;
  if (!std::equal(prefix.begin(), prefix.end(), report.begin())) return false;
  // Bytes covered by the prefix are never checked for zero; a larger zeroFrom leaves a data area
  // between them unchecked, which the configuration write uses.
  const std::size_t from = std::max(zeroFrom, prefix.size());
  return std::all_of(report.begin() + static_cast<long>(from), report.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Exact buffer length GetInputReport requires for each input report id; 0 means the id is never
// read this way, so its size check always fails.
std::size_t InputSize(std::uint8_t id) {
  switch (id) {
    case 0x19: return 5;
    case 0x29: return 128;
    case 0x61: return 6;
    case 0x81: return kInfoSize;
    case 0x3E: return kInfoSize;
    default: return 0;
  }
}

// The collection number of a HID collection's instance id ("&COL03" -> 3; none -> 1).
int CollectionNumber(const std::string& instanceId) {
  // Lower-casing lets "&COL03" and "&col03" match alike.
  const std::string id = common::ToLower(instanceId);
  const std::size_t at = id.find("&col");
  // Both characters after "&col" must be present; without the marker the node counts as collection
  // 1.
  if (at == std::string::npos || at + 6 > id.size()) return 1;
  // Reads two decimal characters: "&col03" gives 0*10 + 3 = 3.
  return (id[at + 4] - '0') * 10 + (id[at + 5] - '0');
}

// Adapts one HID collection to the Endpoint interface; every instance made for a hub shares the
// same DisplayHubModel, which keeps all state.
class CollectionEndpoint : public Endpoint {
 public:
  CollectionEndpoint(std::shared_ptr<DisplayHubModel> hub, int collection)
      : hub_(std::move(hub)), collection_(collection) {}
  bool Offers(Function function) const override {
    // A collection switched off with the "fault collection" command stops offering HID, so the
    // host sees no HID function on it.
    return function == Function::Hid && hub_->Offers(collection_);
  }
  std::uint32_t HandleOpened(Function) override {
    // Opening a handle always succeeds; the model only counts open handles.
    hub_->HandleOpened();
    return 0;
  }
  void HandleClosed(Function) override { hub_->HandleClosed(); }
  std::uint32_t HidProductString(std::string* utf8) override {
    return hub_->ProductString(collection_, utf8);
  }
  std::uint32_t HidCaps(std::vector<usb::ReportCap>* caps) override {
    return hub_->Caps(collection_, caps);
  }
  std::uint32_t HidSetOutputReport(const Bytes& report) override {
    return hub_->SetOutputReport(collection_, report);
  }
  std::uint32_t HidGetInputReport(Bytes* report) override {
    return hub_->GetInputReport(collection_, report);
  }
  std::uint32_t HidReadInputReport(Bytes* report, std::chrono::milliseconds timeout) override {
    return hub_->ReadInputReport(collection_, report, timeout);
  }

 private:
  std::shared_ptr<DisplayHubModel> hub_;
  const int collection_;
};

// Walks the whole subtree depth first; each HID interface gets an endpoint numbered from the
// instance id of the node that holds it, and other interfaces are left alone.
void AttachToSubtree(NodeSpec* spec, const std::shared_ptr<DisplayHubModel>& hub) {
  for (InterfaceSpec& i : spec->interfaces) {
    if (i.interfaceClass == usb::kHidClass) {
      i.endpoint = std::make_shared<CollectionEndpoint>(hub, CollectionNumber(spec->instanceId));
    }
  }
  for (NodeSpec& child : spec->children)
    AttachToSubtree(&child, hub);
}

}  // namespace

// Valid codes: 0x10, 0x21 to 0x27 and 0x31 to 0x37; VersionOf maps them to the table hub, mic pod
// and splitter versions.
bool IsPeripheralCode(unsigned code) {
  return code == 0x10 || (code >= 0x21 && code <= 0x27) || (code >= 0x31 && code <= 0x37);
}

DisplayHubModel::DisplayHubModel(const std::string& productSerial,
                                 RoomSystemLayout::Collections collections,
                                 DisplayHubOptions options)
    : collections_(collections), options_(std::move(options)) {
  // Without an explicit serial one is built from the product serial, then padded with '0' or cut
  // to exactly 16 characters, the length the serial reply copies.
  serial_ = options_.serial.empty() ? "DH" + productSerial : options_.serial;
  serial_.resize(16, '0');
  version_ = options_.version;
  bleVersion_ = options_.bleVersion;
  packageVersion_ = options_.packageVersion;
  // Invalid codes are skipped, and codes after the 15th slot is used are dropped.
  for (std::uint8_t code : options_.peripherals) {
    if (IsPeripheralCode(code) && peripherals_.size() < kPeripheralSlots) {
      peripherals_.push_back({code, VersionOf(code), 0});
    }
  }
  leftSpeaker_ = options_.leftSpeaker;
  rightSpeaker_ = options_.rightSpeaker;
  configuration_ = options_.configuration;
}

std::string DisplayHubModel::VersionOf(std::uint8_t code) const {
  // 0x10 is the table hub; codes below 0x30 are 0x21-0x27 and get the mic pod version, the rest
  // get the splitter version.
  if (code == 0x10) return options_.tableHubVersion;
  return code < 0x30 ? options_.micPodVersion : options_.splitterVersion;
}

// ---- RoomPart ----

void DisplayHubModel::AttachEndpoints(NodeSpec* subtree) {
  AttachToSubtree(subtree, shared_from_this());
}

void DisplayHubModel::PlugChanged(bool plugged) {
  std::lock_guard<std::mutex> lock(mutex_);
  plugged_ = plugged;
  // Bumping the generation is how blocked ReadInputReport calls learn of the change; they compare
  // it with the value they saw when they started waiting.
  ++plugGeneration_;
  stateReports_.clear();  // reports the host did not read are gone with the device
  reportArrived_.notify_all();
}

RoomPart::Handled DisplayHubModel::Control(const std::vector<std::string>& words,
                                           std::string* reply) {
  // Refused means the command was meant for this part but its words are wrong; NotMine lets the
  // caller try other parts.
  const auto refuse = [reply](const std::string& why) {
    *reply = why;
    return Handled::Refused;
  };
  const auto done = [reply](const std::string& what) {
    *reply = what;
    return Handled::Done;
  };
  if (words.empty()) return Handled::NotMine;
  const std::string& verb = words[0];
  if (verb == "state") {
    int value = 0;
    // TryParseInt alone would accept signs or other forms; the digit check keeps "+5" or "-0" out,
    // so "state 5" is the only spelling of 5.
    if (words.size() != 2 || !common::TryParseInt(words[1], &value) || value < 0 || value > 255 ||
        words[1].find_first_not_of("0123456789") != std::string::npos) {
      return refuse("usage: state N (0-255)");
    }
    SendState(static_cast<std::uint8_t>(value));
    return done("state " + words[1] + " sent");
  }
  if (verb == "peripheral") {
    std::uint8_t code = 0;
    // The code is parsed as a hex byte and must be a peripheral code before add or remove runs.
    if (words.size() != 3 || (words[1] != "add" && words[1] != "remove") ||
        !common::ParseHexByte(words[2], &code) || !IsPeripheralCode(code)) {
      return refuse("usage: peripheral add|remove CODE (0x10, 0x21-0x27, 0x31-0x37)");
    }
    if (words[1] == "add") {
      return AddPeripheral(code) ? done("peripheral " + Hex2(code) + " added")
                                 : refuse("peripheral " + Hex2(code) + " is present already");
    }
    return RemovePeripheral(code) ? done("peripheral " + Hex2(code) + " removed")
                                  : refuse("no peripheral " + Hex2(code));
  }
  if (verb == "speaker") {
    bool on = false;
    if (words.size() != 3 || (words[1] != "left" && words[1] != "right") || !OnOff(words[2], &on)) {
      return refuse("usage: speaker left|right on|off");
    }
    SetSpeaker(words[1] == "left", on);
    return done(words[1] + " speaker " + words[2]);
  }
  if (verb == "fault" && words.size() >= 2) {
    const std::string& kind = words[1];
    bool on = false;
    // Clears only faults; peripherals, speakers and versions stay as they are.
    if (kind == "clear" && words.size() == 2) {
      ClearFaults();
      return done("display hub faults cleared");
    }
    if ((kind == "productstring" || kind == "stale" || kind == "silent" ||
         kind == "hubnumber") &&
        words.size() == 3 && OnOff(words[2], &on)) {
      if (kind == "productstring") SetProductStringFails(on);
      if (kind == "stale") SetStale(on);
      if (kind == "silent") SetSilent(on);
      if (kind == "hubnumber") SetHubNumberInvalid(on);
      return done(kind + " " + words[2]);
    }
    if (kind == "collection" && words.size() == 4 && OnOff(words[3], &on)) {
      int collection = 0;
      // The single-character check limits N to one digit, so "05" is refused although it parses as
      // 5.
      if (!common::TryParseInt(words[2], &collection) || collection < 1 || collection > 5 ||
          words[2].size() != 1) {
        return refuse("usage: fault collection N on|off (N 1-5)");
      }
      SetCollectionMissing(collection, on);
      return done("collection " + words[2] + " " + words[3]);
    }
    if (kind == "input" && words.size() == 4 && OnOff(words[3], &on)) {
      std::uint8_t id = 0;
      if (!common::ParseHexByte(words[2], &id)) return refuse("usage: fault input ID on|off (ID in hex)");
      SetInputReportFails(id, on);
      return done("input " + Hex2(id) + " " + words[3]);
    }
    return Handled::NotMine;  // another part's fault kind
  }
  return Handled::NotMine;
}

// One line per version, the format the owner gathers with other parts' Versions lines; peripheral
// lines carry the code, such as "peripheral-0x21 1.2.3".
void DisplayHubModel::Versions(std::vector<std::string>* lines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  lines->push_back("package " + packageVersion_);
  lines->push_back("displayhub " + version_);
  lines->push_back("displayhub-ble " + bleVersion_);
  for (const HubPeripheral& p : peripherals_)
    lines->push_back("peripheral-" + Hex2(p.code) + " " + p.version);
}

// ---- State ----

void DisplayHubModel::SendState(std::uint8_t state) {
  // Layout of a state report: id 0x71 in byte 0, the state in byte 2, and zeros in the other 62
  // bytes.
  Bytes report(kStateReportSize, 0);
  report[0] = 0x71;
  report[2] = state;
  SendInputReport(std::move(report));
}

void DisplayHubModel::SendInputReport(Bytes report) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reports sent while unplugged or silent are dropped, not kept for later.
  if (!plugged_ || silent_ || report.empty()) return;  // nobody hears a device that is not there
  // The queue holds at most 32 reports; the 33rd pushes out the oldest unread one.
  if (stateReports_.size() == kMaxStateReports) stateReports_.pop_front();
  stateReports_.push_back(std::move(report));
  reportArrived_.notify_all();
}

bool DisplayHubModel::AddPeripheral(std::uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refuses invalid codes, a full set of 15 and duplicate codes; the new record starts at progress
  // 0 with the version of its kind.
  if (!IsPeripheralCode(code) || peripherals_.size() >= kPeripheralSlots) return false;
  for (const HubPeripheral& p : peripherals_) {
    if (p.code == code) return false;
  }
  peripherals_.push_back({code, VersionOf(code), 0});
  return true;
}

bool DisplayHubModel::RemovePeripheral(std::uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(peripherals_.begin(), peripherals_.end(),
                               [code](const HubPeripheral& p) { return p.code == code; });
  if (it == peripherals_.end()) return false;
  peripherals_.erase(it);
  return true;
}

void DisplayHubModel::SetPeripheral(const HubPeripheral& peripheral) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (HubPeripheral& p : peripherals_) {
    if (p.code == peripheral.code) {
      p = peripheral;
      return;
    }
  }
  // An unknown code is added when a slot is free and ignored otherwise; unlike AddPeripheral, the
  // code is not checked here.
  if (peripherals_.size() < kPeripheralSlots) peripherals_.push_back(peripheral);
}

std::vector<HubPeripheral> DisplayHubModel::Peripherals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peripherals_;
}

void DisplayHubModel::SetSpeaker(bool left, bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  (left ? leftSpeaker_ : rightSpeaker_) = present;
}

bool DisplayHubModel::SetHubVersion(std::string* field, const std::string& version) {
  std::int32_t number = 0;
  int a = 0, b = 0, c = 0;
  // A hub version must fit both forms it is reported in: single-digit major and minor for the
  // decimal number, and a build up to 0xFFFF for the byte reply, so 1.5.210 passes and 10.0.1
  // fails.
  if (!HubNumber(version, &number) || !ByteVersion(version, &a, &b, &c)) return false;
  // Parsing happens before the lock; only the assignment needs it.
  std::lock_guard<std::mutex> lock(mutex_);
  *field = version;
  return true;
}

bool DisplayHubModel::SetVersion(const std::string& version) {
  return SetHubVersion(&version_, version);
}

bool DisplayHubModel::SetBleVersion(const std::string& version) {
  return SetHubVersion(&bleVersion_, version);
}

bool DisplayHubModel::SetPackageVersion(const std::string& version) {
  int a = 0, b = 0, c = 0;
  // Each part must fit one byte, because the information report carries the package version as
  // three bytes.
  if (!ParseVersion3(version, &a, &b, &c) || a > 0xFF || b > 0xFF || c > 0xFF) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  packageVersion_ = version;
  return true;
}

std::array<std::uint8_t, 24> DisplayHubModel::Configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

void DisplayHubModel::SetConfiguration(const std::array<std::uint8_t, 24>& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_ = record;
}

std::vector<std::uint8_t> DisplayHubModel::InformationReport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return InformationReportLocked();
}

// Caller must hold mutex_; both InformationReport and GetInputReport reach it with the lock
// already taken.
Bytes DisplayHubModel::InformationReportLocked() const {
  Bytes report(kInfoSize, 0);
  report[0] = 0x3E;
  for (std::size_t i = 0; i < peripherals_.size() && i < kPeripheralSlots; ++i) {
    const HubPeripheral& p = peripherals_[i];
    // Record i starts at 4 + 12*i: the first at byte 4, the 15th at byte 172.
    std::uint8_t* record = &report[4 + 12 * i];
    int major = 0, minor = 0, build = 0;
    ByteVersion(p.version, &major, &minor, &build);
    record[0] = p.code;
    // Byte 3 holds the progress in 7 bits: a progress of 130 shows as 2.
    record[3] = static_cast<std::uint8_t>(p.progress & 0x7F);
    record[4] = static_cast<std::uint8_t>(major);
    record[5] = static_cast<std::uint8_t>(minor);
    // The build is stored little-endian: build 210 gives bytes 0xD2, 0x00.
    record[6] = static_cast<std::uint8_t>(build & 0xFF);
    record[7] = static_cast<std::uint8_t>(build >> 8);
  }
  int major = 0, minor = 0, build = 0;
  ParseVersion3(packageVersion_, &major, &minor, &build);
  report[184] = static_cast<std::uint8_t>(major);
  report[185] = static_cast<std::uint8_t>(minor);
  report[186] = static_cast<std::uint8_t>(build);
  // Writes a 32-bit value little-endian; -1 becomes FF FF FF FF.
  const auto put32 = [&report](std::size_t at, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (int k = 0; k < 4; ++k)
      report[at + k] = static_cast<std::uint8_t>(u >> (8 * k));
  };
  std::int32_t number = 0;
  // With the hub number fault on, the field reads -1 in place of the number; a version that does
  // not parse leaves the field zero.
  if (HubNumber(version_, &number)) put32(191, hubNumberInvalid_ ? -1 : number);
  if (HubNumber(bleVersion_, &number)) put32(199, number);
  report[227] = leftSpeaker_ ? 1 : 0;
  report[228] = rightSpeaker_ ? 1 : 0;
  report[229] = options_.hostConnection;
  return report;
}

// ---- Faults ----

template <typename T>
void Toggle(std::set<T>* set, T value, bool on) {
  // Adds or removes the value, so switching a fault on twice keeps one entry and switching off an
  // absent one does nothing.
  if (on) {
    set->insert(value);
  } else {
    set->erase(value);
  }
}

void DisplayHubModel::SetCollectionMissing(int collection, bool missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  Toggle(&missingCollections_, collection, missing);
}

void DisplayHubModel::SetProductStringFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  productStringFails_ = fails;
}

void DisplayHubModel::SetInputReportFails(std::uint8_t reportId, bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  Toggle(&failingInputs_, reportId, fails);
}

void DisplayHubModel::SetStale(bool stale) {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ = stale;
}

void DisplayHubModel::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Going silent also drops every queued state report, so the host reads none of them after
  // silence ends.
  silent_ = silent;
  if (silent) stateReports_.clear();
}

void DisplayHubModel::SetHubNumberInvalid(bool invalid) {
  std::lock_guard<std::mutex> lock(mutex_);
  hubNumberInvalid_ = invalid;
}

void DisplayHubModel::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  hubNumberInvalid_ = false;
  missingCollections_.clear();
  productStringFails_ = false;
  failingInputs_.clear();
  stale_ = false;
  silent_ = false;
}

// ---- Endpoint side ----

unsigned DisplayHubModel::RolesOf(int collection) const {
  constexpr unsigned kAll = kVersionRole | kInfoRole | kBleRole | kCommandRole | kConfigRole;
  // Collection layouts: with one collection, number 1 has every role; with five, each of 1 to 5
  // has one role in the order version, info, BLE, command, config; with three, number 1 has
  // version, BLE and command, 2 has info and 3 has config. Any other number has no role.
  switch (collections_) {
    case RoomSystemLayout::Collections::One:
      return collection == 1 ? kAll : 0;
    case RoomSystemLayout::Collections::Five: {
      static constexpr unsigned kFive[] = {kVersionRole, kInfoRole, kBleRole, kCommandRole,
                                           kConfigRole};
      return collection >= 1 && collection <= 5 ? kFive[collection - 1] : 0;
    }
    case RoomSystemLayout::Collections::Three:
    default: {
      static constexpr unsigned kThree[] = {kVersionRole | kBleRole | kCommandRole, kInfoRole,
                                            kConfigRole};
      return collection >= 1 && collection <= 3 ? kThree[collection - 1] : 0;
    }
  }
}

// A collection without roles gets no capabilities, so every report request on it fails with an
// invalid parameter error.
std::vector<usb::ReportCap> DisplayHubModel::CapsOf(int collection) const {
  const unsigned roles = RolesOf(collection);
  std::vector<usb::ReportCap> caps;
  if (roles & kVersionRole) {
    // The version role also carries the 0x71 state reports that ReadInputReport delivers.
    caps.insert(caps.end(),
                {{ReportKind::Output, 0x1B}, {ReportKind::Input, 0x19}, {ReportKind::Input, 0x71}});
  }
  if (roles & kInfoRole) caps.push_back({ReportKind::Input, 0x3E});
  if (roles & kBleRole) caps.insert(caps.end(), {{ReportKind::Input, 0x29}, {ReportKind::Input, 0x61}});
  if (roles & kCommandRole) {
    caps.insert(caps.end(), {{ReportKind::Output, 0x28}, {ReportKind::Output, 0x60}});
  }
  if (roles & kConfigRole) {
    caps.insert(caps.end(), {{ReportKind::Output, 0x80}, {ReportKind::Input, 0x81}});
  }
  return caps;
}

std::uint32_t DisplayHubModel::Caps(int collection, std::vector<usb::ReportCap>* caps) {
  *caps = CapsOf(collection);
  return 0;
}

// Builds the capability list again on each call; the role table is fixed, so no lock is needed.
bool DisplayHubModel::Carries(int collection, ReportKind kind, std::uint8_t id) const {
  const std::vector<usb::ReportCap> caps = CapsOf(collection);
  return std::find(caps.begin(), caps.end(), usb::ReportCap{kind, id}) != caps.end();
}

bool DisplayHubModel::Offers(int collection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Collections are offered unless the collection fault names them.
  return missingCollections_.count(collection) == 0;
}

void DisplayHubModel::HandleOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++openHandles_;
}

void DisplayHubModel::HandleClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --openHandles_;
}

int DisplayHubModel::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openHandles_;
}

std::uint32_t DisplayHubModel::ProductString(int, std::string* utf8) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (productStringFails_) return usb::kErrorGenFailure;
  *utf8 = options_.productString;
  return 0;
}

std::uint32_t DisplayHubModel::SetOutputReport(int collection, const Bytes& report) {
  // The report id must be one of this collection's output reports; the check runs before the lock
  // because Carries reads only fixed data.
  if (report.empty() || !Carries(collection, ReportKind::Output, report[0])) {
    return usb::kErrorInvalidParameter;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent_) return usb::kErrorSemTimeout;
  Bytes reply;
  int major = 0, minor = 0, build = 0;
  // Version request 1B 04 00 00 00 answers 0x19 with build low, build high, minor, major: version
  // 1.5.210 gives 19 D2 00 05 01.
  if (IsRequest(report, 5, {0x1B, 0x04})) {
    ByteVersion(version_, &major, &minor, &build);
    reply = {0x19, static_cast<std::uint8_t>(build & 0xFF), static_cast<std::uint8_t>(build >> 8),
             static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(major)};
  } else if (IsRequest(report, 5, {0x1B, 0x16})) {
    reply = {0x19, static_cast<std::uint8_t>(options_.brandFlag ? 1 : 0), 0, 0, 0};
  } else if (IsRequest(report, 128, {0x28, 0x85, 0x08, 0x78})) {
    reply.assign(128, 0);
    reply[0] = 0x29;
    reply[1] = 0x85;
    reply[2] = 0x08;
    reply[3] = static_cast<std::uint8_t>(options_.bleAddress.size());
    // The BLE address is copied in reverse byte order after its length byte.
    std::copy(options_.bleAddress.rbegin(), options_.bleAddress.rend(), reply.begin() + 4);
  } else if (IsRequest(report, 128, {0x28, 0x85, 0x08, 0xAA, 0x10})) {
    reply.assign(128, 0);
    reply[0] = 0x29;
    reply[1] = 0x85;
    reply[2] = 0x08;
    reply[3] = 0x10;
    std::copy(serial_.begin(), serial_.end(), reply.begin() + 4);
  } else if (IsRequest(report, 49,
                       {0x28, 0x85, 0x08, 0xBB, 0x1B, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C})) {
    reply.assign(128, 0);
    reply[0] = 0x29;
    reply[1] = 0x85;
    reply[2] = 0x08;
    reply[3] = 0x0C;
    const auto& s = options_.tableHubSerial;
    std::copy(s.begin() + 6, s.end(), reply.begin() + 12);
    std::copy(s.begin(), s.begin() + 6, reply.begin() + 18);
  } else if (IsRequest(report, 141, {0x60, 0x01})) {
    ByteVersion(bleVersion_, &major, &minor, &build);
    reply = {0x61,
             0x01,
             static_cast<std::uint8_t>(build & 0xFF),
             static_cast<std::uint8_t>(build >> 8),
             static_cast<std::uint8_t>(minor),
             static_cast<std::uint8_t>(major)};
  } else if (IsRequest(report, kInfoSize, {0x80, 0x01})) {
    reply.assign(kInfoSize, 0);
    reply[0] = 0x81;
    std::copy(configuration_.begin(), configuration_.end(), reply.begin() + 1);
  } else if (IsRequest(report, kInfoSize, {0x80, 0x00}, 2 + configuration_.size())) {
    // While stale the write is accepted but ignored, so the old record stays in place.
    if (!stale_) std::copy(report.begin() + 2, report.begin() + 26, configuration_.begin());
    return 0;
  } else {
    return usb::kErrorInvalidParameter;
  }
  // Replies are kept by input report id until the next request with the same reply id replaces
  // them; while stale none is stored, so the host reads the previous answer or zeros.
  if (!stale_) replies_[reply[0]] = std::move(reply);
  return 0;
}

std::uint32_t DisplayHubModel::GetInputReport(int collection, Bytes* report) {
  // The caller's buffer carries the wanted id in byte 0 and must have that id's exact size.
  if (report->empty() || !Carries(collection, ReportKind::Input, (*report)[0])) {
    return usb::kErrorInvalidParameter;
  }
  const std::uint8_t id = (*report)[0];
  if (report->size() != InputSize(id)) return usb::kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  if (silent_) return usb::kErrorSemTimeout;
  if (failingInputs_.count(id) != 0) return usb::kErrorGenFailure;
  if (id == 0x3E) {
    // A stale hub keeps giving the first snapshot it took; without the fault each read builds a
    // fresh one.
    if (!stale_ || lastInformation_.empty()) lastInformation_ = InformationReportLocked();
    *report = lastInformation_;
    return 0;
  }
  // Without a stored reply the report comes back as its id followed by zeros; a stored reply
  // longer than the buffer is cut to its size.
  std::fill(report->begin() + 1, report->end(), 0);
  const auto it = replies_.find(id);
  if (it != replies_.end()) {
    std::copy_n(it->second.begin(), std::min(it->second.size(), report->size()), report->begin());
  }
  return 0;
}

std::uint32_t DisplayHubModel::ReadInputReport(int collection, Bytes* report,
                                               std::chrono::milliseconds timeout) {
  // Only collections that carry state reports can be woken by a queued report; others return only
  // on a plug change or timeout.
  const bool carriesState = Carries(collection, ReportKind::Input, 0x71);
  std::unique_lock<std::mutex> lock(mutex_);
  // The generation seen at the start tells an unplug or replug apart from a normal wake, even if
  // the plug state is the same again afterwards.
  const std::uint64_t generation = plugGeneration_;
  const bool arrived = reportArrived_.wait_for(lock, timeout, [&] {
    return generation != plugGeneration_ || (carriesState && !stateReports_.empty());
  });
  // A plug change wins over a queued report: the read fails with device not connected even if
  // reports were waiting.
  if (generation != plugGeneration_) return usb::kErrorDeviceNotConnected;
  if (!arrived) return usb::kErrorSemTimeout;
  *report = std::move(stateReports_.front());
  stateReports_.pop_front();
  return 0;
}

}  // namespace corvkest::sim
