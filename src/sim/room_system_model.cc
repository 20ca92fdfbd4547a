/*
 * Runs the room system as one product. Three part objects, indexed by RoomPartId, are kept across
 * replugs. Plug builds the whole tree, lets each plugged-in part attach endpoints to its subtree,
 * drops the subtrees of parts that are out, and plugs the tree below the root hub. The table hub's
 * firmware sink queues each image's carried versions. A dedicated thread drains that queue and
 * pushes the versions to the camera, the display hub and its peripherals, pausing handoverStep
 * between stages. mutex_ guards the plug state and the part table. handOverMutex_ guards the queue
 * and stopping_.
 */
#include "sim/room_system_model.h"

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/time_scale.h"
#include "sim/camera_model.h"

namespace corvkest::sim {
namespace {

// Both tables are indexed in RoomPartId order: display hub, table hub, camera.
const char* const kPartNames[kRoomPartCount] = {"displayhub", "tablehub", "camera"};
const char* const kPartSuffixes[kRoomPartCount] = {kDisplayHubSuffix, kTableHubSuffix,
                                                   kRoomCameraSuffix};

std::size_t Index(RoomPartId id) {
  return static_cast<std::size_t>(id);
}

constexpr std::uint8_t kTableHubSlot = 0x10;
// Each step's progress is step * 100 / 10, so steps 1 to 10 report 10, 20 and so on up to 100.
constexpr int kPeripheralSteps = 10;

// The display hub reports the table hub's version as the table hub model has it.
RoomSystemOptions WithOneTableHubVersion(RoomSystemOptions options) {
  options.displayHub.tableHubVersion = options.tableHub.version;
  return options;
}

bool IsVersionText(const std::string& text) {
  const std::vector<std::string> parts = common::SplitString(text, ".");
  // Accepts exactly three parts, each of one to five decimal digits. "1.2.3" passes, "1.2" fails
  // the count check, and "1..3" fails on its empty part.
  if (parts.size() != 3 || text.front() == '.' || text.back() == '.') return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The device type whose carried version a peripheral takes: 9 mic pods, 10 splitters.
int CarriedTypeOf(std::uint8_t code) {
  if (code >= 0x21 && code <= 0x27) return 9;
  if (code >= 0x31 && code <= 0x37) return 10;
  // Any other code gives -1, and with it the peripheral is left out of the handover unless a
  // carried entry has that type.
  return -1;
}

// Returns the first entry of that type, or null when there is none.
const std::string* CarriedVersion(const std::vector<common::FwImageVersion>& carried, int type) {
  for (const common::FwImageVersion& c : carried) {
    if (c.deviceType == type) return &c.version;
  }
  return nullptr;
}

}  // namespace

const char* RoomPartName(RoomPartId id) {
  return kPartNames[Index(id)];
}

bool RoomPartNamed(const std::string& name, RoomPartId* id) {
  for (std::size_t i = 0; i < kRoomPartCount; ++i) {
    // The match is exact and case-sensitive. On failure *id is left unchanged.
    if (name == kPartNames[i]) {
      *id = static_cast<RoomPartId>(i);
      return true;
    }
  }
  return false;
}

RoomSystemModel::RoomSystemModel(SimBus& bus, std::string serial, RoomSystemOptions options)
    : bus_(bus),
      serial_(std::move(serial)),
      options_(WithOneTableHubVersion(std::move(options))),
      displayHub_(std::make_shared<DisplayHubModel>(serial_, options_.layout.collections,
                                                    options_.displayHub)) {
  // Built in the body because PartSpec reads serial_ and options_, which are initialised by then.
  // The table hub gets its own node's instance id.
  tableHub_ = std::make_shared<TableHubModel>(
      bus_, PartSpec(RoomPartId::TableHub, nullptr).instanceId, options_.tableHub);
  parts_[Index(RoomPartId::DisplayHub)] = displayHub_;
  parts_[Index(RoomPartId::TableHub)] = tableHub_;
  parts_[Index(RoomPartId::Camera)] = std::make_shared<CameraNodePart>(bus_, serial_);
  // Every part starts out plugged in, so the first Plug brings in the whole tree.
  partPlugged_.fill(true);
  tableHub_->SetFirmwareSink(
      [this](const common::FwImageHeader& image) { FirmwareArrived(image); });
  // The thread is started last, after every member it reads is set.
  handOverThread_ = std::thread(&RoomSystemModel::HandOver, this);
}

RoomSystemModel::~RoomSystemModel() {
  // The sink is cleared first so that no new handover is queued while the thread stops. Handovers
  // still in the queue are dropped, because HandOver returns as soon as it sees stopping_.
  tableHub_->SetFirmwareSink(nullptr);
  {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    stopping_ = true;
  }
  handOverCv_.notify_all();
  handOverThread_.join();
  Unplug();
}

void RoomSystemModel::FirmwareArrived(const common::FwImageHeader& image) {
  {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    // Only the carried versions are queued, so handovers run one at a time in the order they
    // arrived.
    handOvers_.push_back(image.carried);
  }
  handOverCv_.notify_all();
}

void RoomSystemModel::HandOver() {
  std::unique_lock<std::mutex> lock(handOverMutex_);
  for (;;) {
    handOverCv_.wait(lock, [this] { return stopping_ || !handOvers_.empty(); });
    if (stopping_) return;
    const std::vector<common::FwImageVersion> carried = std::move(handOvers_.front());
    handOvers_.pop_front();
    // The lock is released during the run because Pause and FirmwareArrived both take
    // handOverMutex_, which is not recursive.
    lock.unlock();
    RunHandOver(carried);
    lock.lock();
  }
}

bool RoomSystemModel::Pause() {
  std::unique_lock<std::mutex> lock(handOverMutex_);
  // wait_for yields true only when stopping_ becomes set, so the negation returns true after a
  // full step and false when the model stops.
  return !handOverCv_.wait_for(lock, common::ScaledDelay(options_.handoverStep),
                               [this] { return stopping_; });
}

void RoomSystemModel::RunHandOver(const std::vector<common::FwImageVersion>& carried) {
  // Re-sets the table hub's own version, which also copies it into the display hub's 0x10 slot.
  SetVersion("tablehub", tableHub_->Version());  // the display hub sees the new table hub
  HandToCamera(carried);
  // Returning on a stop leaves the later stages unapplied.
  if (!Pause()) return;
  if (const std::string* v = CarriedVersion(carried, 5)) displayHub_->SetVersion(*v);
  if (const std::string* v = CarriedVersion(carried, 7)) displayHub_->SetBleVersion(*v);

  // Each peripheral behind the display hub that runs other firmware updates itself: its
  // progress byte rises, then it reports the new version.
  const auto present = [this](std::uint8_t code, HubPeripheral* out) {
    // Peripherals are read again at each step, so a peripheral that has gone is skipped instead of
    // being recreated.
    for (const HubPeripheral& p : displayHub_->Peripherals()) {
      if (p.code == code) {
        *out = p;
        return true;
      }
    }
    return false;
  };
  std::vector<std::pair<std::uint8_t, std::string>> updating;
  for (const HubPeripheral& p : displayHub_->Peripherals()) {
    const std::string* target = CarriedVersion(carried, CarriedTypeOf(p.code));
    // Example: peripheral 0x23 runs 1.0.0 and type 9 carries 2.0.0. Its progress goes 10, 20 up to
    // 100 over ten pauses, then it becomes {0x23, "2.0.0", 0}. With nothing to update, no pause
    // happens here.
    if (target != nullptr && *target != p.version) updating.emplace_back(p.code, *target);
  }
  for (int step = 1; step <= kPeripheralSteps && !updating.empty(); ++step) {
    if (!Pause()) return;
    for (const auto& [code, target] : updating) {
      HubPeripheral p;
      if (!present(code, &p)) continue;
      p.progress = static_cast<std::uint8_t>(step * 100 / kPeripheralSteps);
      displayHub_->SetPeripheral(p);
    }
  }
  for (const auto& [code, target] : updating) {
    HubPeripheral p;
    if (present(code, &p)) displayHub_->SetPeripheral({code, target, 0});
  }
  // The package version is set only after the peripherals are done.
  if (const std::string* v = CarriedVersion(carried, common::kFwImagePackageType)) {
    displayHub_->SetPackageVersion(*v);
  }
}

// The camera part takes its versions as its control commands set them: the video part a.b.c,
// the BLE part a.b (first and third of a.b.c, as the version file keeps it), the EEPROM a.b.
void RoomSystemModel::HandToCamera(const std::vector<common::FwImageVersion>& carried) {
  // The shared_ptr keeps the camera part alive even if it is replaced during the handover.
  const std::shared_ptr<RoomPart> camera = part(RoomPartId::Camera);
  static const std::pair<int, const char*> kCameraParts[] = {
      {1, "camera"}, {3, "camera-ble"}, {2, "camera-eeprom"}};
  for (const auto& [type, name] : kCameraParts) {
    const std::string* version = CarriedVersion(carried, type);
    if (version == nullptr) continue;
    std::string text = *version;
    const std::vector<std::string> parts = common::SplitString(text, ".");
    // Example: "4.0.7" becomes "4.7". Other part counts pass through unchanged, and the camera's
    // replies are ignored.
    if (type == 3 && parts.size() == 3) text = parts[0] + "." + parts[2];
    std::string reply;
    camera->Control({"version", name, text}, &reply);
  }
}

bool RoomSystemModel::SetVersion(const std::string& name, const std::string& version) {
  if (name == "tablehub") {
    if (!tableHub_->SetVersion(version)) return false;
    for (const HubPeripheral& p : displayHub_->Peripherals()) {
      // The slot keeps its progress byte and takes the new version.
      if (p.code == kTableHubSlot) displayHub_->SetPeripheral({kTableHubSlot, version, p.progress});
    }
    return true;
  }
  if (name == "displayhub") return displayHub_->SetVersion(version);
  if (name == "displayhub-ble") return displayHub_->SetBleVersion(version);
  if (name == "package") return displayHub_->SetPackageVersion(version);
  const std::string prefix = "peripheral-";
  int code = 0;
  // min keeps substr in range for names shorter than the prefix. "peripheral-0x23" and
  // "peripheral-23" both give code 0x23.
  std::string hex = name.substr(std::min(name.size(), prefix.size()));
  if (hex.size() == 4 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.erase(0, 2);
  if (name.compare(0, prefix.size(), prefix) != 0 || hex.size() != 2 ||
      !common::TryParseHex(hex, &code) || !IsVersionText(version)) {
    return false;
  }
  for (const HubPeripheral& p : displayHub_->Peripherals()) {
    // The table hub's slot follows the table hub ("version tablehub").
    if (p.code == code && p.code != kTableHubSlot) {
      displayHub_->SetPeripheral({p.code, version, p.progress});
      return true;
    }
  }
  return false;
}

NodeSpec RoomSystemModel::BuildSpec() const {
  return RoomSystemSpec(serial_, options_.layout);
}

std::string RoomSystemModel::TopInstanceId() const {
  // Builds the whole tree each time, and only its top id is used.
  return BuildSpec().instanceId;
}

NodeSpec RoomSystemModel::PartSpec(RoomPartId part, std::string* parentInstanceId) const {
  NodeSpec whole = BuildSpec();
  NodeSpec* parent = nullptr;
  NodeSpec* node = FindSpec(&whole, "\\" + serial_ + kPartSuffixes[Index(part)], &parent);
  // Returns an empty spec when the part is missing or the match is the top node itself.
  if (node == nullptr || parent == nullptr) return {};
  if (parentInstanceId != nullptr) *parentInstanceId = parent->instanceId;
  return *node;
}

bool RoomSystemModel::Plug() {
  // mutex_ stays held through the bus Plug and NotifyParts, which is why PlugChanged must not call
  // back in.
  std::unique_lock<std::mutex> lock(mutex_);
  if (plugged_) return false;
  NodeSpec spec = BuildSpec();
  for (std::size_t i = 0; i < kRoomPartCount; ++i) {
    NodeSpec* parent = nullptr;
    // FindSpec runs again on the edited tree each time, so pointers from an earlier pass are never
    // reused after an erase.
    NodeSpec* node = FindSpec(&spec, "\\" + serial_ + kPartSuffixes[i], &parent);
    if (node == nullptr || parent == nullptr) return false;
    if (partPlugged_[i]) {
      parts_[i]->AttachEndpoints(node);
    } else {
      const std::string id = node->instanceId;
      auto& siblings = parent->children;
      // Removes a part that is out from its parent's children. The display hub comes after the
      // table hub among the second hub's children, so erasing it leaves the table hub in place.
      siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                    [&id](const NodeSpec& n) { return n.instanceId == id; }),
                     siblings.end());
    }
  }
  // A bus Plug that returns 0 leaves plugged_ false. Endpoints may already have been attached to
  // the discarded spec.
  if (bus_.Plug(bus_.RootHub(), spec) == 0) return false;
  plugged_ = true;
  NotifyParts(true);
  return true;
}

bool RoomSystemModel::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plugged_) return false;
  const usb::DevNode top = bus_.FindNode(BuildSpec().instanceId);
  // A top node already missing from the bus still counts as unplugged, and the parts are still
  // told.
  if (top != 0) bus_.Unplug(top);
  plugged_ = false;
  NotifyParts(false);
  return true;
}

bool RoomSystemModel::IsPlugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_;
}

// Parts hear of the product's plug state only for the parts that are in.
void RoomSystemModel::NotifyParts(bool plugged) {
  for (std::size_t i = 0; i < kRoomPartCount; ++i) {
    if (partPlugged_[i]) parts_[i]->PlugChanged(plugged);
  }
}

bool RoomSystemModel::PlugPart(RoomPartId part) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t i = Index(part);
  if (!plugged_ || partPlugged_[i]) return false;
  std::string parentId;
  NodeSpec spec = PartSpec(part, &parentId);
  // The parent is found on the live bus by instance id, so a failed lookup leaves the part out.
  const usb::DevNode parent = bus_.FindNode(parentId);
  if (parent == 0) return false;
  parts_[i]->AttachEndpoints(&spec);
  if (bus_.Plug(parent, spec) == 0) return false;
  partPlugged_[i] = true;
  parts_[i]->PlugChanged(true);
  return true;
}

bool RoomSystemModel::UnplugPart(RoomPartId part) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t i = Index(part);
  if (!plugged_ || !partPlugged_[i]) return false;
  const usb::DevNode node = bus_.FindNode(PartSpec(part, nullptr).instanceId);
  if (node == 0 || !bus_.Unplug(node)) return false;
  partPlugged_[i] = false;
  parts_[i]->PlugChanged(false);
  return true;
}

bool RoomSystemModel::IsPartPlugged(RoomPartId part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugged_ && partPlugged_[Index(part)];
}

std::shared_ptr<RoomPart> RoomSystemModel::part(RoomPartId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parts_[Index(id)];
}

bool RoomSystemModel::ReplacePart(RoomPartId id, std::shared_ptr<RoomPart> part) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null part is refused. displayHub_ and tableHub_ are not changed, so displayHub(), tableHub()
  // and the handover keep using the built-in objects.
  if (plugged_ || !part) return false;
  parts_[Index(id)] = std::move(part);
  return true;
}

bool RoomSystemModel::Control(const std::string& command, std::string* reply) {
  const std::vector<std::string> words = common::SplitString(command, " \t");
  if (words.empty()) {
    *reply = "empty command";
    return false;
  }
  if (words[0] == "part") {
    RoomPartId id{};
    if (words.size() != 3 || !RoomPartNamed(words[1], &id) ||
        (words[2] != "plug" && words[2] != "unplug")) {
      *reply = "usage: part displayhub|tablehub|camera plug|unplug";
      return false;
    }
    const bool plug = words[2] == "plug";
    // If the plug or unplug fails, the reply distinguishes a product that is not plugged from a
    // part that is already in the requested state.
    if (!(plug ? PlugPart(id) : UnplugPart(id))) {
      *reply = !IsPlugged() ? serial_ + " is not plugged"
                            : words[1] + (plug ? " is plugged already" : " is not plugged");
      return false;
    }
    *reply = words[1] + (plug ? " plugged" : " unplugged");
    return true;
  }
  std::array<std::shared_ptr<RoomPart>, kRoomPartCount> parts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The parts are called from this copy without holding mutex_, so a part's Control can use the
    // model's locking methods.
    parts = parts_;
  }
  if (words[0] == "version" && words.size() == 3 &&
      (words[1] == "tablehub" || words[1] == "displayhub" || words[1] == "displayhub-ble" ||
       words[1] == "package" || words[1].compare(0, 11, "peripheral-") == 0)) {
    if (!SetVersion(words[1], words[2])) {
      *reply = "cannot set " + words[1] + " to " + words[2] +
               " (a present part; major.minor.build, one-digit major and minor for the hubs)";
      return false;
    }
    *reply = words[1] + " " + words[2];
    return true;
  }
  if (words[0] == "versions" && words.size() == 1) {
    std::vector<std::string> lines;
    for (const auto& p : parts)
      p->Versions(&lines);
    reply->clear();
    for (const std::string& line : lines)
      *reply += line + "\n";
    return true;
  }
  if (words.size() == 2 && words[0] == "fault" && words[1] == "clear") {
    bool ok = true;
    for (const auto& p : parts) {
      std::string ignored;
      // The call sits left of &&, so every part receives the command even after an earlier part
      // refuses.
      ok = p->Control(words, &ignored) != RoomPart::Handled::Refused && ok;
    }
    *reply = ok ? "faults cleared" : "a part kept its faults";
    return ok;
  }
  for (const auto& p : parts) {
    const RoomPart::Handled handled = p->Control(words, reply);
    // The first part that does not answer NotMine decides the result.
    if (handled != RoomPart::Handled::NotMine) return handled == RoomPart::Handled::Done;
  }
  *reply = "unknown command: " + command;
  return false;
}

}  // namespace corvkest::sim
