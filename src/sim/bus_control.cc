#include "sim/bus_control.h"

#include <cctype>

#include "common/text.h"
#include "sim/fixtures.h"
#include "sim/room_system_model.h"

namespace corvkest::sim {

namespace {

bool Refuse(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// The interface classes the bus lists, by their GUID text.
const std::vector<std::string>& ListedClasses() {
  static const std::vector<std::string> classes = {
      usb::FormatGuid(usb::kUsbHubClass), usb::FormatGuid(usb::kUsbDeviceClass),
      usb::FormatGuid(usb::kCaptureClass), usb::FormatGuid(usb::kHidClass)};
  return classes;
}

}  // namespace

const std::vector<std::string>& BusControl::ProductKinds() {
  static const std::vector<std::string> kinds = {"room", "camera"};
  return kinds;
}

bool BusControl::ValidSerial(const std::string& serial) {
  if (serial.empty()) return false;
  for (const char c : serial) {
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
  if (!ValidSerial(serial)) {
    Refuse(reason, "serial '" + serial + "' is not letters, digits, '-' and '_' only");
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = models_.find(common::ToLower(serial));
  const bool knownRoom =
      known != models_.end() && dynamic_cast<RoomSystemModel*>(known->second.get()) != nullptr;
  NodeSpec spec;
  if (kind == "camera") {
    if (model < kMinCameraModel || model > kMaxCameraModel) {
      Refuse(reason, "camera model " + std::to_string(model) + " is not " +
                         std::to_string(kMinCameraModel) + " to " +
                         std::to_string(kMaxCameraModel));
      return 0;
    }
    spec = StandaloneCameraSpec(serial, model);
  } else if (kind != "room") {
    Refuse(reason, "unknown product kind '" + kind + "' (valid: " + common::JoinStrings(ProductKinds(), ", ") + ")");
    return 0;
  }
  if (known != models_.end() && knownRoom != (kind == "room")) {
    Refuse(reason, "serial " + serial + " belongs to another kind of product");
    return 0;
  }
  if (FindProduct(bus_, serial) != 0) {
    Refuse(reason, "a product with serial " + serial + " is already plugged");
    return 0;
  }
  if (kind == "room") {
    std::shared_ptr<ProductModel> room =
        knownRoom ? known->second : std::make_shared<RoomSystemModel>(bus_, serial);
    if (!room->Plug()) {
      Refuse(reason, "an instance id or interface path of " + serial + " is in use");
      return 0;
    }
    models_[common::ToLower(serial)] = room;
    return bus_.FindNode(room->TopInstanceId());
  }
  const usb::DevNode node = bus_.Plug(bus_.RootHub(), spec);
  if (node == 0) Refuse(reason, "an instance id or interface path of " + serial + " is in use");
  return node;
}

bool BusControl::Unplug(const std::string& serial, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = models_.find(common::ToLower(serial));
  if (known != models_.end()) {
    return known->second->Unplug() ||
           Refuse(reason, "no product with serial '" + serial + "' is plugged");
  }
  const usb::DevNode node = FindProduct(bus_, serial);
  if (node == 0 || !bus_.Unplug(node)) {
    return Refuse(reason, "no product with serial '" + serial + "' is plugged");
  }
  return true;
}

bool BusControl::SetFault(Fault fault, const std::string& target, bool on, std::string* reason) {
  const std::size_t index = static_cast<std::size_t>(fault) - 1;
  if (index >= FaultNames().size()) return Refuse(reason, "unknown fault kind");
  if (!on && bus_.FaultOn(fault, target)) {
    bus_.SetFault(fault, target, false);
    return true;
  }
  const std::string wanted = common::ToLower(target);
  bool known = false;
  std::string what;
  if (fault == Fault::List) {
    for (const std::string& cls : ListedClasses())
      known = known || cls == wanted;
    what = "unknown interface class '" + target + "' (valid: " + common::JoinStrings(ListedClasses(), ", ") + ")";
  } else if (fault == Fault::Detail || fault == Fault::Open) {
    for (const NodeView& node : bus_.ListNodes()) {
      for (const usb::InterfaceEntry& entry : node.interfaces)
        known = known || common::ToLower(entry.path) == wanted;
    }
    what = "no interface with path '" + target + "' is plugged (see corvkest-usbsim list)";
  } else {
    known = bus_.FindNode(target) != 0;
    what = "no device with instance id '" + target + "' is plugged (see corvkest-usbsim list)";
  }
  if (!known) return Refuse(reason, what);
  bus_.SetFault(fault, target, on);
  return true;
}

void BusControl::ClearFaults() {
  bus_.ClearFaults();
  std::string ignored;
  ModelControl("", "fault clear", &ignored);
}

bool BusControl::ModelControl(const std::string& serial, const std::string& command,
                              std::string* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply->clear();
  if (!serial.empty()) {
    const auto model = models_.find(common::ToLower(serial));
    if (model == models_.end()) {
      *reply = "no product model for serial '" + serial + "' (plug one with 'plug room " + serial +
               "')";
      return false;
    }
    return model->second->Control(command, reply);
  }
  bool ok = true;
  for (const auto& [key, model] : models_) {
    std::string answer;
    ok = model->Control(command, &answer) && ok;
    for (const std::string& line : common::SplitString(answer, "\n"))
      *reply += model->serial() + " " + line + "\n";
  }
  return ok;
}

}  // namespace corvkest::sim
