/*
 * Builds NodeSpec trees for the room system and the standalone camera, and finds nodes in a built
 * tree or on a SimBus. Ids are put together from hex product ids and the serial. Child ids of
 * composite functions and HID collections are made with usb::WindowsChildId from the parent's id,
 * so a parent's id must be set before its children's ids. Each interface path comes from its own
 * node's instance id.
 */
#include "sim/fixtures.h"

#include <cstdio>

#include "common/text.h"
#include "devices/hardware_ids.h"

namespace corvkest::sim {
namespace {

// Masking to 16 bits keeps the output at four hex digits, which together with the terminator fill
// the five-byte buffer exactly. For example, 0xA41 gives "0A41".
std::string Hex4(unsigned value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// rest follows the product id directly, so it begins with "\" for a serial or with "&MI_nn\" for a
// function.
std::string UsbId(std::uint16_t pid, const std::string& rest) {
  return "USB\\VID_" + Hex4(kCorvalenVendorId) + "&PID_" + Hex4(pid) + rest;
}

// Each class becomes one interface, with its path derived from instanceId and a null endpoint. An
// empty list gives a node with no interfaces.
NodeSpec Node(const std::string& instanceId, const std::string& name,
              std::initializer_list<usb::Guid> classes) {
  NodeSpec spec;
  spec.instanceId = instanceId;
  spec.friendlyName = name;
  for (const usb::Guid& c : classes)
    spec.interfaces.push_back({c, InterfacePath(instanceId, c), nullptr});
  return spec;
}

// A HID function MI_nn of a composite device with its collections (none: one collection without
// a COL suffix).
NodeSpec HidFunction(std::uint16_t pid, const std::string& deviceId, int mi, int collections) {
  // Only mi 0 to 9 give the two-digit form. The callers here pass 3 and 4.
  const std::string miText = "&MI_0" + std::to_string(mi);
  NodeSpec function = Node(UsbId(pid, miText + "\\" + usb::WindowsChildId(8, deviceId, mi)),
                           "USB Input Device", {});
  const std::string prefix = "HID\\VID_" + Hex4(kCorvalenVendorId) + "&PID_" + Hex4(pid) + miText;
  // The lambda reads function.instanceId, so it is called only after Node has set that id.
  // Collection c sits at child position c - 1, so COL01 gets position 0.
  const auto tail = [&](int position) {
    return "\\" + usb::WindowsChildId(9, function.instanceId, position);
  };
  // Zero collections give one child with no COL suffix at position 0.
  if (collections == 0) {
    function.children.push_back(
        Node(prefix + tail(0), "HID-compliant vendor-defined device", {usb::kHidClass}));
  }
  for (int c = 1; c <= collections; ++c) {
    function.children.push_back(Node(prefix + "&COL0" + std::to_string(c) + tail(c - 1),
                                     "HID-compliant vendor-defined device", {usb::kHidClass}));
  }
  return function;
}

NodeSpec Camera(const std::string& serial, const std::string& suffix, const std::string& name) {
  NodeSpec camera =
      Node(UsbId(kCameraProductId, "\\" + serial + suffix), name, {usb::kUsbDeviceClass});
  camera.children.push_back(
      Node(UsbId(kCameraProductId, "&MI_00\\" + usb::WindowsChildId(8, camera.instanceId, 0)),
           "Corvalen " + name, {usb::kCaptureClass}));
  camera.children.push_back(HidFunction(kCameraProductId, camera.instanceId, 4, 0));
  return camera;
}

}  // namespace

std::string InterfacePath(const std::string& instanceId, const usb::Guid& interfaceClass) {
  return usb::WindowsInterfacePath(instanceId, interfaceClass);
}

NodeSpec RoomSystemSpec(const std::string& serial, const RoomSystemLayout& layout) {
  using usb::kUsbDeviceClass;
  using usb::kUsbHubClass;
  NodeSpec key =
      Node(UsbId(kMarloSystemProductId, "\\" + serial), "Marlo Room System", {kUsbHubClass});
  NodeSpec second = Node(UsbId(kMarloSystemAltProductId, "\\" + serial + "-B"), "Generic USB Hub",
                         {kUsbHubClass, kUsbDeviceClass});
  // The second hub holds the table hub first, then the display hub. The key device holds the
  // second hub first, then the camera.
  second.children.push_back(Node(UsbId(kTableHubProductId, "\\" + serial + kTableHubSuffix),
                                 "Marlo Table Hub", {kUsbHubClass, kUsbDeviceClass}));
  const std::uint16_t displayPid = layout.auxDisplayHub ? kMarloAuxProductId : kDisplayHubProductId;
  // Five maps to 5. One maps to 0, meaning a single collection with no COL suffix. Three and any
  // other value map to 3.
  const int collections = layout.collections == RoomSystemLayout::Collections::Five  ? 5
                          : layout.collections == RoomSystemLayout::Collections::One ? 0
                                                                                     : 3;
  NodeSpec display = Node(UsbId(displayPid, "\\" + serial + kDisplayHubSuffix),
                          "Marlo Display Hub", {kUsbDeviceClass});
  display.children.push_back(HidFunction(displayPid, display.instanceId, 3, collections));
  second.children.push_back(std::move(display));
  key.children.push_back(std::move(second));
  key.children.push_back(Camera(serial, kRoomCameraSuffix, "Marlo Camera"));
  return key;
}

NodeSpec StandaloneCameraSpec(const std::string& serial, int model) {
  static constexpr std::uint16_t kKeys[] = {kTamrockSystemProductId1, kTamrockSystemProductId2,
                                            kTamrockSystemProductId3, kTamrockSystemProductId4};
  // A model outside 1 to 4 falls back to the first product id, so model 7 uses kKeys[0].
  const std::uint16_t keyPid = kKeys[(model >= 1 && model <= 4) ? model - 1 : 0];
  NodeSpec key = Node(UsbId(keyPid, "\\" + serial), "Tamrock Camera Hub",
                      {usb::kUsbHubClass, usb::kUsbDeviceClass});
  key.children.push_back(Camera(serial, "-V", "Tamrock Camera"));
  return key;
}

// Searches depth-first, testing spec before its children, so the first match in the earliest
// branch wins. Lower-casing both strings makes the suffix test ignore case.
NodeSpec* FindSpec(NodeSpec* spec, const std::string& ending, NodeSpec** parent) {
  const std::string id = common::ToLower(spec->instanceId);
  const std::string tail = common::ToLower(ending);
  if (id.size() >= tail.size() && id.compare(id.size() - tail.size(), tail.size(), tail) == 0) {
    if (parent != nullptr) *parent = nullptr;
    return spec;
  }
  for (NodeSpec& child : spec->children) {
    NodeSpec* found = FindSpec(&child, ending, parent);
    if (found == nullptr) continue;
    // The matching frame clears *parent, and only the first frame that returns through it fills it
    // in. For a match two levels down, the child's frame sets *parent to the child and the top
    // frame leaves it alone.
    if (parent != nullptr && *parent == nullptr) *parent = spec;
    return found;
  }
  return nullptr;
}

usb::DevNode FindProduct(SimBus& bus, const std::string& serial) {
  const std::string tail = common::ToLower("\\" + serial);
  for (const NodeView& view : bus.ListNodes()) {
    const std::string id = common::ToLower(view.instanceId);
    // Only depth-1 nodes count, and the id must be strictly longer than "\" + serial. So "...\S"
    // matches the key device, while "...\S-B" does not.
    if (view.depth == 1 && id.size() > tail.size() &&
        id.compare(id.size() - tail.size(), tail.size(), tail) == 0) {
      return view.node;
    }
  }
  return 0;
}

}  // namespace corvkest::sim
