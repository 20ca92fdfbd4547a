#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/product_model.h"
#include "sim/sim_bus.h"

namespace corvkest::sim {

// What the usbsim control does to a bus: plug and unplug the maker's products by serial, pass
// commands to their models and switch faults on and off, each checked first. Every product is
// plugged through its model (RoomSystemModel, CameraModel), made on its first plug and kept for
// its serial, so its device state survives replugs. The daemon answers its control ops with it
// and `corvkest-usbsim serve --plug` plugs through it. Every refusal fills *reason (when given)
// with one line saying why. Thread-safe.
class BusControl {
 public:
  explicit BusControl(SimBus& bus) : bus_(bus) {}

  // The product kinds Plug knows ("room", "camera") and the standalone camera's models.
  static const std::vector<std::string>& ProductKinds();
  static constexpr int kMinCameraModel = 1;
  static constexpr int kMaxCameraModel = 4;
  // A serial becomes part of instance ids and interface paths: only letters, digits, '-' and
  // '_' are allowed, and it may not be empty.
  static bool ValidSerial(const std::string& serial);
  // The fault kinds by the names the control uses ("list", "detail", ...), in enum order.
  static const std::vector<std::string>& FaultNames();
  static bool FaultNamed(const std::string& name, Fault* fault);

  // Plugs a product below the root hub; its top node, or 0 with the reason.
  usb::DevNode Plug(const std::string& kind, const std::string& serial, int model,
                    std::string* reason);
  // Unplugs a product by serial (any case); a serial that names none is refused with the
  // serials known, as ModelControl refuses it.
  bool Unplug(const std::string& serial, std::string* reason);
  // Switching a fault on needs a target the bus has now (a listed interface class, a present
  // interface path or device instance id, as the fault kind asks); switching it off needs that
  // or the fault being on.
  bool SetFault(Fault fault, const std::string& target, bool on, std::string* reason);
  // A command to the model of a serial, or to every model when the serial is empty (each answer
  // line then preceded by the serial and a blank). A command of a room system's hubs sent to a
  // standalone camera is refused with a reason that says so.
  bool ModelControl(const std::string& serial, const std::string& command, std::string* reply);
  // Every bus fault and every model's faults off.
  void ClearFaults();

 private:
  // The reason for a serial that names no product, listing those the bus knows (mutex_ held).
  std::string NoProduct(const std::string& serial) const;

  SimBus& bus_;
  std::mutex mutex_;  // serialises plugging, unplugging and model control
  std::map<std::string, std::shared_ptr<ProductModel>> products_;  // by lower-case serial
};

}  // namespace corvkest::sim
