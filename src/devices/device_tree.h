#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/records.h"
#include "platform/usb/guid.h"

// Finding the maker's USB interfaces and relating them through the device tree, over the
// process's USB host (platform::usb::GetHost). The functions keep no state: every call lists the
// present interfaces afresh, and any thread may call them at any time.
namespace corvkest {

// The present interfaces of the USB hub, USB device, capture and HID classes, in that order.
// False only for a null output.
bool EnumerateDevices(std::vector<device::DeviceInfo>* out, bool makerOnly);
// The present interfaces of one class; false when the class's list cannot be obtained.
bool EnumerateInterfaces(const platform::usb::Guid& interfaceClass,
                         std::vector<device::DeviceInfo>* out, bool makerOnly);
void FillDeviceInfo(device::DeviceInfo* info, std::uint16_t vid, std::uint16_t pid,
                    std::uint64_t devInst, const std::string& path, const std::string& instanceId,
                    const std::string& parentInstanceId, const std::string& parentPath);
// Vendor and product id of an interface path (\\?\bus#vid_xxxx&pid_yyyy...) or of an instance id
// (bus\vid_xxxx&pid_yyyy...), in either case. The outputs receive what was read; true when the
// three fields were read and the vendor is the maker's.
bool ParseVidPid(const std::string& text, std::uint16_t* vid, std::uint16_t* pid);
// Whether an ancestor node's instance id carries that product id.
bool HasAncestorWithPid(std::uint16_t pid, std::uint64_t devInst);
// Whether an ancestor node's instance id equals id, ignoring case.
bool IsDescendantOf(const std::string& id, std::uint64_t devInst);
// The maker's interfaces in the device's subtree, one per device node (the device itself
// excluded), each with the device as parent. True when at least one was found.
bool GetChildren(const device::DeviceInfo& device, std::vector<device::DeviceInfo>* out);
// The interfaces of the device's ancestors, nearest first. True when at least one was found.
bool GetAncestorDevices(const device::DeviceInfo& device, std::vector<device::DeviceInfo>* out);
// The same with one retry, after 500 ms (children) or 250 ms (ancestors).
bool GetChildrenWithRetry(const device::DeviceInfo& device, std::vector<device::DeviceInfo>* out);
bool GetAncestorsWithRetry(const device::DeviceInfo& device, std::vector<device::DeviceInfo>* out);
// Room-system grouping: a key-device id with its partner id above it is not the key device.
bool HasPartnerAncestor(const device::DeviceInfo& device);
// Appends the children of the first present companion device.
void AddCompanionChildren(std::vector<device::DeviceInfo>* children);
// Whether the device is still enumerated (in its type's class, else among the USB devices).
bool IsDevicePresent(DeviceType type, const device::DeviceInfo& device);

// Files of an unpacked firmware package.
std::string JoinPackagePath(const std::string& folder, const std::string& name);
// Appends (folder, file name) of every file below folder; sub-folders are searched, links are
// listed as files and never followed. Always true.
bool ListFilesRecursive(const std::string& folder,
                        std::vector<std::pair<std::string, std::string>>* out);
// The path of the first file of that name (ignoring case) below folder.
bool FindFileInFolder(const std::string& folder, const std::string& name, std::string* out);

}  // namespace corvkest
