#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_bus.h"

// Builders of the maker's products as the Windows device tree shows them. Instance ids and
// interface paths follow the Windows rules: a composite device's functions are child nodes
// USB\VID_v&PID_p&MI_nn\..., HID collections are child nodes HID\VID_v&PID_p&MI_nn&COLnn\...
// below their function, and an interface path is "\\?\" + the instance id with "\" turned into
// "#", lower case, + "#{class guid}" (capture interfaces end in "\global").
//
// Room system (serial S), plugged into a root hub port:
//   USB\VID_FC6B&PID_0A41\S          key device: the system's USB hub (hub interface)
//   +- USB\VID_FC6B&PID_0A42\S-B     its internal second hub, directly below (hub + device)
//   |  +- USB\VID_FC6B&PID_0E31\S-TH  table hub: a hub node; its bulk function answers on the
//   |  |                              node's USB device interface (hub + device)
//   |  +- USB\VID_FC6B&PID_0D21\S-DH  display hub, composite (device)
//   |     +- ...&MI_03\8&h&0&0003    its HID function
//   |        +- ...&MI_03&COL01      HID collection: version, BLE, command and state reports
//   |        +- ...&MI_03&COL02      HID collection: information report
//   |        +- ...&MI_03&COL03      HID collection: configuration reports
//      (RoomSystemLayout may give the display hub five collections or one, or the product id
//      kMarloAuxProductId)
//   +- USB\VID_FC6B&PID_0C11\S-CAM   camera, composite (device)
//      +- ...&MI_00\8&h&0&0000       video function (capture interface, "Corvalen Marlo Camera")
//      +- ...&MI_04\8&h&0&0004       its HID function
//         +- HID\...&MI_04\9&h&0&0000 (hid)
//
// Standalone camera (serial S, model 1-4 picks the key device's product id):
//   USB\VID_FC6B&PID_0B5n\S          key device: the camera's USB hub (hub + device)
//   +- USB\VID_FC6B&PID_0C11\S-V     camera, composite (device)
//      +- ...&MI_00                  video function (capture interface)
//      +- ...&MI_04 -> HID ...&MI_04 its HID function (hid)
//
// "h" is the hash of the parent's instance id (usb::WindowsChildId), as the Linux host forms it,
// so two products with different serials never share an id.
// The builders attach no endpoints: the device models attach theirs to the interfaces.
namespace corvkest::sim {

// How the room system's display hub presents itself.
struct RoomSystemLayout {
  enum class Collections : std::uint8_t {
    Three,  // COL01 version, BLE, command and state; COL02 information; COL03 configuration
    Five,   // COL01 version and state; COL02 information; COL03 BLE; COL04 command;
            // COL05 configuration
    One,    // one collection (no COL suffix) carrying every report
  };
  Collections collections = Collections::Three;
  bool auxDisplayHub = false;  // the display hub enumerates under kMarloAuxProductId
};

// Instance-id endings of the room system's parts: the node of a part is the one whose instance
// id ends in "\" + serial + suffix.
inline constexpr const char kDisplayHubSuffix[] = "-DH";
inline constexpr const char kTableHubSuffix[] = "-TH";
inline constexpr const char kRoomCameraSuffix[] = "-CAM";

NodeSpec RoomSystemSpec(const std::string& serial, const RoomSystemLayout& layout = {});
NodeSpec StandaloneCameraSpec(const std::string& serial, int model = 1);

// The interface path of an instance id for a class ("\\?\usb#vid_...#{guid}").
std::string InterfacePath(const std::string& instanceId, const usb::Guid& interfaceClass);

// The node of spec's subtree (spec included) whose instance id ends in ending (ignoring case),
// else nullptr; *parent (when given) is set to its parent's spec, nullptr for spec itself.
NodeSpec* FindSpec(NodeSpec* spec, const std::string& ending, NodeSpec** parent = nullptr);

// The top node of the product with that serial plugged below the root hub, else 0.
usb::DevNode FindProduct(SimBus& bus, const std::string& serial);

}  // namespace corvkest::sim
