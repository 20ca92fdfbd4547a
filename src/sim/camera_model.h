#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/endpoint.h"
#include "sim/node_reboot.h"
#include "sim/product_model.h"
#include "sim/room_part.h"
#include "sim/sim_bus.h"

// The camera as its capture interface answers: the topology nodes with the four extension
// units, the information, EEPROM, firmware and control units' controls, a 64 KiB EEPROM,
// firmware reception and reset. CameraPart is the camera of both products: the standalone camera
// (CameraModel) and the room system's camera.
namespace corvkest::sim {

// Which extension units each topology node offers (GUID texts of the hardware identity).
struct CameraLayout {
  std::vector<std::vector<std::string>> nodes;
};
// Terminal and processing nodes first, then one node per unit.
CameraLayout DefaultCameraLayout();
// Every unit offered by two nodes; only the lower one answers, as only it reaches the unit.
CameraLayout DuplicateUnitsCameraLayout();

class CameraPart : public Endpoint {
 public:
  enum class Part { Video, Ble, Eeprom };
  // How one control misbehaves: every request fails, its size query answers 0 bytes, or a read
  // succeeds without data.
  enum class ControlFault { None, Fail, NoSize, Empty };

  static constexpr std::size_t kEepromSize = 64 * 1024;
  // EEPROM bytes of the image version: minor, then major.
  static constexpr std::uint16_t kEepromVersionAddress = 0x0002;
  static constexpr std::uint16_t kSerialAddress = 0x000B;
  static constexpr std::uint16_t kBrandFlagAddress = 0x0121;
  static constexpr std::uint16_t kBleAddressAddress = 0x01A0;

  // serial seeds the serial number and BLE address bytes of the EEPROM.
  explicit CameraPart(const std::string& serial, CameraLayout layout = DefaultCameraLayout());

  bool Offers(Function function) const override { return function == Function::Ks; }
  std::uint32_t KsNodeCount(std::uint32_t* count) override;
  std::uint32_t KsNodeSets(std::uint32_t node, std::vector<usb::Guid>* sets) override;
  std::uint32_t KsControlSize(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                              std::uint32_t* size) override;
  std::uint32_t KsGetControl(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                             usb::Bytes* data) override;
  std::uint32_t KsSetControl(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node,
                             const usb::Bytes& data) override;

  // Versions as the host reads them: video a.b.c, BLE a.b, EEPROM a.b. Setting the EEPROM
  // version writes its EEPROM bytes. False for a version text that does not fit the part.
  bool SetVersion(Part part, const std::string& version);
  // The camera is back from its reset (on the bus again) and answers.
  void EndReset();
  std::string Version(Part part) const;
  void WriteEeprom(std::uint16_t address, const usb::Bytes& bytes);
  usb::Bytes ReadEeprom(std::uint16_t address, std::size_t length) const;
  std::uint8_t TdeMode() const;

  // Faults. times < 0: until switched off; otherwise the next `times` requests only.
  void SetControlFault(const std::string& unit, std::uint32_t selector, ControlFault fault,
                       int times = -1);
  void ClearFaults();
  void SetFinishFails(bool on);  // the finish ends with status 0x82
  void SetEndlessBusy(bool on);  // the status stays busy after a finish
  void SetStaysAway(bool on);    // after a reset the camera does not come back
  void SetTopologyFails(bool on);  // the query of the topology nodes fails
  void SetBusyPolls(int polls);  // busy status reads after a finish (default 2)

  // Called on a reset, after the received images' versions took effect: the owner takes the
  // camera off the bus and, when comesBack, plugs it in again.
  void SetRebootHook(std::function<void(bool comesBack)> hook);

 private:
  struct Control {
    std::size_t length;
    bool readable;
    bool writable;
  };
  enum class Transfer { Idle, Video, Ble };

  // The control a request names on a node; false with the request's error when there is none.
  bool Find(const usb::Guid& unit, std::uint32_t selector, std::uint32_t node, Control* control,
            std::uint32_t* error) const;
  ControlFault TakeFault(const usb::Guid& unit, std::uint32_t selector);
  usb::Bytes Read(const std::string& unit, std::uint32_t selector);
  std::uint32_t Write(const std::string& unit, std::uint32_t selector, const usb::Bytes& data,
                      bool* reset);
  std::uint32_t Command(const usb::Bytes& command);
  std::uint8_t Status();
  void FinishReception();
  void Reboot();

  const std::vector<std::vector<usb::Guid>> nodes_;
  mutable std::mutex mutex_;
  usb::Bytes eeprom_;
  std::uint16_t eepromAddress_ = 0;
  std::uint8_t tde_ = 0;
  // Reported versions (bytes as the information unit gives them).
  usb::Bytes video_;
  usb::Bytes ble_;
  usb::Bytes eepromVersion_;
  // Versions of received images, reported after the next reset.
  usb::Bytes pendingVideo_;
  usb::Bytes pendingBle_;
  Transfer transfer_ = Transfer::Idle;
  Transfer finishing_ = Transfer::Idle;
  usb::Bytes received_;
  int busyLeft_ = 0;
  std::uint8_t status_ = 0;
  int busyPolls_ = 2;
  bool finishFails_ = false;
  bool endlessBusy_ = false;
  bool staysAway_ = false;
  bool topologyFails_ = false;
  // From a reset until the camera is back on the bus it answers nothing, as a device that has
  // dropped off the bus.
  bool resetting_ = false;
  struct FaultState {
    ControlFault fault;
    int times;
  };
  std::map<std::pair<std::string, std::uint32_t>, FaultState> faults_;
  std::function<void(bool)> rebootHook_;
};

// Gives every capture interface of spec's subtree the endpoint.
void AttachCaptureEndpoint(NodeSpec* spec, const std::shared_ptr<Endpoint>& endpoint);

// The camera's USB device node as a part of a product: its CameraPart on the capture interface,
// the reboot of the node on a reset (back after the reboot delay on the shared time scale,
// unless told to stay away), and its control commands:
//   version camera|camera-ble|camera-eeprom VERSION   a.b.c for the video part, a.b for the others
//   fault camera control info|eeprom|firmware|control SELECTOR on|off
//                                   every request of that control fails with ERROR_GEN_FAILURE
//   fault camera finish on|off      a finished transfer ends with status 0x82
//   fault camera busy on|off        the status stays busy after a finish
//   fault camera away on|off        after a reset the camera stays off the bus (off: it returns)
//   fault camera clear, fault clear every camera fault off
// Its versions are listed as "camera", "camera-ble" and "camera-eeprom".
class CameraNodePart : public RoomPart {
 public:
  static constexpr std::chrono::milliseconds kRebootDelay{3000};

  CameraNodePart(SimBus& bus, const std::string& serial,
                 CameraLayout layout = DefaultCameraLayout());
  ~CameraNodePart() override;
  CameraNodePart(const CameraNodePart&) = delete;
  CameraNodePart& operator=(const CameraNodePart&) = delete;

  // subtree: the camera's USB device node.
  void AttachEndpoints(NodeSpec* subtree) override;
  Handled Control(const std::vector<std::string>& words, std::string* reply) override;
  void Versions(std::vector<std::string>* lines) const override;

  CameraPart& camera() { return *camera_; }
  void SetRebootDelay(std::chrono::milliseconds delay);
  void ClearFaults();

 private:
  std::shared_ptr<CameraPart> camera_;
  mutable std::mutex mutex_;
  std::string instanceId_;  // of the camera's USB device node
  std::chrono::milliseconds rebootDelay_ = kRebootDelay;
  NodeReboot reboot_;
};

// The standalone camera: its node tree with a CameraNodePart for the camera's USB device.
// Control commands: those of CameraNodePart and "versions".
class CameraModel : public ProductModel {
 public:
  CameraModel(SimBus& bus, const std::string& serial, int model = 1,
              CameraLayout layout = DefaultCameraLayout());
  ~CameraModel() override;  // unplugs the product
  CameraModel(const CameraModel&) = delete;
  CameraModel& operator=(const CameraModel&) = delete;

  // ProductModel
  const std::string& serial() const override { return serial_; }
  std::string TopInstanceId() const override { return spec_.instanceId; }
  // Plugs the camera below the root hub.
  bool Plug() override;
  bool Unplug() override;
  bool IsPlugged() const override;
  bool Control(const std::string& command, std::string* reply) override;

  CameraPart& camera() { return part_.camera(); }
  // The instance id of the camera's USB device, the node a reset reboots.
  const std::string& cameraInstanceId() const { return spec_.children.front().instanceId; }
  void SetRebootDelay(std::chrono::milliseconds delay) { part_.SetRebootDelay(delay); }

 private:
  SimBus& bus_;
  const std::string serial_;
  NodeSpec spec_;
  CameraNodePart part_;
};

}  // namespace corvkest::sim
