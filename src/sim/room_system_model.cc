#include "sim/room_system_model.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace corvkest::sim {
namespace {

const char* const kPartNames[kRoomPartCount] = {"displayhub", "tablehub", "camera"};
const char* const kPartSuffixes[kRoomPartCount] = {kDisplayHubSuffix, kTableHubSuffix,
                                                   kRoomCameraSuffix};

std::size_t Index(RoomPartId id) {
  return static_cast<std::size_t>(id);
}

}  // namespace

const char* RoomPartName(RoomPartId id) {
  return kPartNames[Index(id)];
}

bool RoomPartNamed(const std::string& name, RoomPartId* id) {
  for (std::size_t i = 0; i < kRoomPartCount; ++i) {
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
      options_(std::move(options)),
      displayHub_(std::make_shared<DisplayHubModel>(serial_, options_.layout.collections,
                                                    options_.displayHub)) {
  parts_[Index(RoomPartId::DisplayHub)] = displayHub_;
  parts_[Index(RoomPartId::TableHub)] = std::make_shared<RoomPart>();
  parts_[Index(RoomPartId::Camera)] = std::make_shared<RoomPart>();
  partPlugged_.fill(true);
}

RoomSystemModel::~RoomSystemModel() {
  Unplug();
}

NodeSpec RoomSystemModel::BuildSpec() const {
  return RoomSystemSpec(serial_, options_.layout);
}

std::string RoomSystemModel::TopInstanceId() const {
  return BuildSpec().instanceId;
}

NodeSpec RoomSystemModel::PartSpec(RoomPartId part, std::string* parentInstanceId) const {
  NodeSpec whole = BuildSpec();
  NodeSpec* parent = nullptr;
  NodeSpec* node = FindSpec(&whole, "\\" + serial_ + kPartSuffixes[Index(part)], &parent);
  if (node == nullptr || parent == nullptr) return {};
  if (parentInstanceId != nullptr) *parentInstanceId = parent->instanceId;
  return *node;
}

bool RoomSystemModel::Plug() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (plugged_) return false;
  NodeSpec spec = BuildSpec();
  for (std::size_t i = 0; i < kRoomPartCount; ++i) {
    NodeSpec* parent = nullptr;
    NodeSpec* node = FindSpec(&spec, "\\" + serial_ + kPartSuffixes[i], &parent);
    if (node == nullptr || parent == nullptr) return false;
    if (partPlugged_[i]) {
      parts_[i]->AttachEndpoints(node);
    } else {
      const std::string id = node->instanceId;
      auto& siblings = parent->children;
      siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                    [&id](const NodeSpec& n) { return n.instanceId == id; }),
                     siblings.end());
    }
  }
  if (bus_.Plug(bus_.RootHub(), spec) == 0) return false;
  plugged_ = true;
  NotifyParts(true);
  return true;
}

bool RoomSystemModel::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plugged_) return false;
  const usb::DevNode top = bus_.FindNode(BuildSpec().instanceId);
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
    parts = parts_;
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
      ok = p->Control(words, &ignored) != RoomPart::Handled::Refused && ok;
    }
    *reply = ok ? "faults cleared" : "a part kept its faults";
    return ok;
  }
  for (const auto& p : parts) {
    const RoomPart::Handled handled = p->Control(words, reply);
    if (handled != RoomPart::Handled::NotMine) return handled == RoomPart::Handled::Done;
  }
  *reply = "unknown command: " + command;
  return false;
}

}  // namespace corvkest::sim
