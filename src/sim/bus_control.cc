/*
 * Checks and carries out the usbsim control's requests on a SimBus: plugging and unplugging
 * products, passing commands to their models and switching bus faults. Products sit in products_
 * keyed by lower-cased serial. Each is made on its first successful plug and reused afterwards,
 * and all work on products runs under mutex_. Plug checks the serial, kind and camera model before
 * taking the lock. It then checks the bus through FindProduct and the map for a kept model.
 * ValidSerial, FaultNames and FaultNamed are lock-free static helpers used to parse control input.
 */
#include "sim/bus_control.h"

#include <cctype>

#include "common/text.h"
#include "sim/camera_model.h"
#include "sim/fixtures.h"
#include "sim/room_system_model.h"

namespace corvkest::sim {

namespace {

// Always returns false, so callers can write `return ok || Refuse(reason, ...)`. A null reason
// just skips the text.
bool Refuse(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// The interface classes the bus lists, by their GUID text.
const std::vector<std::string>& ListedClasses() {
  // Built once on first use. The fault check compares lower-cased targets against these texts.
  static const std::vector<std::string> classes = {
      usb::FormatGuid(usb::kUsbHubClass), usb::FormatGuid(usb::kUsbDeviceClass),
      usb::FormatGuid(usb::kCaptureClass), usb::FormatGuid(usb::kHidClass)};
  return classes;
}

// What a command of a room system's hubs asks for ("state", "version tablehub", "fault silent"),
// or "" for a command a camera's model takes as well.
std::string RoomSystemCommand(const std::string& command) {
  // Splits the command on blanks and tabs. The verbs state, peripheral, speaker and part are
  // hub-only on their own. version is hub-only unless its target starts with "camera", and fault
  // is hub-only unless its target is "camera" or "clear". For example, "fault camera busy on"
  // gives "" and "version tablehub" gives "version tablehub".
  const std::vector<std::string> words = common::SplitString(command, " \t");
  if (words.empty()) return "";
  const std::string& verb = words[0];
  if (verb == "state" || verb == "peripheral" || verb == "speaker" || verb == "part") return verb;
  // A version or fault with no target falls through as a command any model may take.
  if (words.size() < 2) return "";
  if ((verb == "version" && words[1].rfind("camera", 0) != 0) ||
      (verb == "fault" && words[1] != "camera" && words[1] != "clear")) {
    return verb + " " + words[1];
  }
  return "";
}

}  // namespace

// Serials are listed in map key order.
std::string BusControl::NoProduct(const std::string& serial) const {
  std::vector<std::string> known;
  for (const auto& [key, product] : products_)
    known.push_back(product->serial());
  return "no product with serial '" + serial + "' " +
         (known.empty() ? std::string("(the bus has none)")
                        : "(products: " + common::JoinStrings(known, ", ") + ")");
}

const std::vector<std::string>& BusControl::ProductKinds() {
  static const std::vector<std::string> kinds = {"room", "camera"};
  return kinds;
}

bool BusControl::ValidSerial(const std::string& serial) {
  if (serial.empty()) return false;
  for (const char c : serial) {
    // std::isalnum needs an unsigned char value. The cast avoids undefined behaviour for bytes
    // above 127 where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

const std::vector<std::string>& BusControl::FaultNames() {
  // Index i names Fault(i + 1).
  static const std::vector<std::string> names = {"list",   "detail",   "status",
                                                 "parent", "unlisted", "open"};
  return names;
}

// Maps a name to an enum by position: "status" is index 2, giving Fault(3). *fault is left
// unchanged when no name matches.
bool BusControl::FaultNamed(const std::string& name, Fault* fault) {
  const std::vector<std::string>& names = FaultNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      *fault = static_cast<Fault>(i + 1);
      return true;
    }
  }
  return false;
}

usb::DevNode BusControl::Plug(const std::string& kind, const std::string& serial, int model,
                              std::string* reason) {
  // These checks need no lock; they refuse before the bus or the map is consulted.
  if (!ValidSerial(serial)) {
    Refuse(reason, "serial '" + serial + "' is not letters, digits, '-' and '_' only");
    return 0;
  }
  if (kind != "room" && kind != "camera") {
    Refuse(reason, "unknown product kind '" + kind + "' (valid: " +
                       common::JoinStrings(ProductKinds(), ", ") + ")");
    return 0;
  }
  if (kind == "camera" && (model < kMinCameraModel || model > kMaxCameraModel)) {
    Refuse(reason, "camera model " + std::to_string(model) + " is not " +
                       std::to_string(kMinCameraModel) + " to " + std::to_string(kMaxCameraModel));
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A serial that FindProduct already finds on the bus is refused before the model map is
  // consulted.
  if (FindProduct(bus_, serial) != 0) {
    Refuse(reason, "a product with serial " + serial + " is already plugged");
    return 0;
  }
  // Lower-casing makes "Cam-1" and "cam-1" the same product.
  const std::string key = common::ToLower(serial);
  const auto it = products_.find(key);
  std::shared_ptr<ProductModel> product;
  if (it != products_.end()) {
    product = it->second;
    // A kept model must match the requested kind. For example, replugging a room system's serial
    // as a camera is refused.
    const bool room = dynamic_cast<RoomSystemModel*>(product.get()) != nullptr;
    if (room != (kind == "room")) {
      Refuse(reason, "serial " + serial + " belongs to a " + (room ? "room system" : "camera"));
      return 0;
    }
  } else if (kind == "room") {
    product = std::make_shared<RoomSystemModel>(bus_, serial);
  } else {
    // Only a first plug uses the model number. A kept camera replugs with the model it was made
    // with, whatever model is passed.
    product = std::make_shared<CameraModel>(bus_, serial, model);
  }
  // When the plug fails, a newly made model is dropped without being stored, so a later plug
  // starts afresh.
  if (!product->Plug()) {
    Refuse(reason, "an instance id or interface path of " + serial + " is in use");
    return 0;
  }
  products_[key] = product;
  // The node returned is looked up by the model's top instance id.
  return bus_.FindNode(product->TopInstanceId());
}

bool BusControl::Unplug(const std::string& serial, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = products_.find(common::ToLower(serial));
  // A kept model is unplugged through that model. The result is false with a reason when it was
  // not plugged.
  if (it != products_.end()) {
    return it->second->Unplug() ||
           Refuse(reason, "product " + it->second->serial() + " is not plugged");
  }
  // With no kept model, a matching node that FindProduct finds on the bus is unplugged directly.
  const usb::DevNode node = FindProduct(bus_, serial);
  return (node != 0 && bus_.Unplug(node)) || Refuse(reason, NoProduct(serial));
}

bool BusControl::ModelControl(const std::string& serial, const std::string& command,
                              std::string* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // reply starts empty in every path.
  reply->clear();
  if (!serial.empty()) {
    const auto it = products_.find(common::ToLower(serial));
    if (it == products_.end()) {
      *reply = NoProduct(serial);
      return false;
    }
    const std::string roomOnly = RoomSystemCommand(command);
    // Hub-only commands are refused for a standalone camera here, before its model sees them.
    if (!roomOnly.empty() && dynamic_cast<RoomSystemModel*>(it->second.get()) == nullptr) {
      *reply =
          it->second->serial() + " is a standalone camera; " + roomOnly + " needs a room system";
      return false;
    }
    return it->second->Control(command, reply);
  }
  // With an empty serial, every model gets the command. Each answer line is prefixed by the serial
  // and a blank, so lines "a" and "b" from serial C1 become "C1 a" and "C1 b".
  bool ok = true;
  for (const auto& [key, product] : products_) {
    std::string answer;
    // ok is on the right of &&, so Control still runs for every product after one fails. The
    // result is false if any model fails.
    ok = product->Control(command, &answer) && ok;
    for (const std::string& line : common::SplitString(answer, "\n"))
      *reply += product->serial() + " " + line + "\n";
  }
  return ok;
}

void BusControl::ClearFaults() {
  // The bus faults are cleared outside mutex_. ModelControl takes the lock for the models, and its
  // reply is discarded.
  bus_.ClearFaults();
  std::string reply;
  ModelControl("", "fault clear", &reply);
}

bool BusControl::SetFault(Fault fault, const std::string& target, bool on, std::string* reason) {
  // Fault values start at 1. Fault(0) wraps to the largest size_t and is refused as unknown.
  const std::size_t index = static_cast<std::size_t>(fault) - 1;
  if (index >= FaultNames().size()) return Refuse(reason, "unknown fault kind");
  // Switching off a fault that is on skips the target check, so a fault whose target has been
  // unplugged can still be cleared.
  if (!on && bus_.FaultOn(fault, target)) {
    bus_.SetFault(fault, target, false);
    return true;
  }
  // Targets are compared in lower case, so the check is case-insensitive.
  const std::string wanted = common::ToLower(target);
  bool known = false;
  std::string what;
  if (fault == Fault::List) {
    for (const std::string& cls : ListedClasses())
      known = known || cls == wanted;
    what = "unknown interface class '" + target +
           "' (valid: " + common::JoinStrings(ListedClasses(), ", ") + ")";
  } else if (fault == Fault::Detail || fault == Fault::Open) {
    for (const NodeView& node : bus_.ListNodes()) {
      for (const usb::InterfaceEntry& entry : node.interfaces)
        known = known || common::ToLower(entry.path) == wanted;
    }
    what = "no interface with path '" + target + "' is plugged (see corvkest-usbsim list)";
  } else {
    // Status, parent and unlisted faults need a device instance id that FindNode finds now, looked
    // up as given rather than lower-cased.
    known = bus_.FindNode(target) != 0;
    what = "no device with instance id '" + target + "' is plugged (see corvkest-usbsim list)";
  }
  if (!known) return Refuse(reason, what);
  // The target text is stored as given, not lower-cased.
  bus_.SetFault(fault, target, on);
  return true;
}

}  // namespace corvkest::sim
