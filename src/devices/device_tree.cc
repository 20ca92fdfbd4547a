/*
 * Lists the USB interfaces of chosen classes as DeviceInfo records and relates them through the
 * host's device-node tree; it also lists the files below a folder. EnumerateInterfaces is the only
 * place records are made: it reads vendor and product from each interface path with ParseVidPid,
 * drops repeats and room-system key ids that sit below their partner id, and fills each record
 * with FillDeviceInfo. Each tree query takes a fresh listing. It then walks up from a node with
 * AnyAncestor or down with WalkSubtree, and maps every node back to a listed record by instance id
 * or path. Nothing is cached between calls.
 */
#include "devices/device_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "devices/hardware_ids.h"
#include "devices/utilities.h"
#include "platform/usb/host.h"

namespace corvkest {

namespace usb = platform::usb;
using device::DeviceInfo;

namespace {

// Returns the first record whose path equals path, ignoring case, or null. The pointer points into
// all and stays valid only while that vector is unchanged.
const DeviceInfo* FindByPath(const std::vector<DeviceInfo>& all, const std::string& path) {
  for (const DeviceInfo& d : all) {
    if (StringEquals(d.path, path, true)) return &d;
  }
  return nullptr;
}

// Looks up by instance id the same way. A node with several interfaces has several records, and
// this returns the one listed first.
const DeviceInfo* FindByInstanceId(const std::vector<DeviceInfo>& all, const std::string& id) {
  for (const DeviceInfo& d : all) {
    if (StringEquals(d.instanceId, id, true)) return &d;
  }
  return nullptr;
}

// Walks up from node; stops at the first ancestor whose instance id satisfies match.
template <typename Match>
bool AnyAncestor(std::uint64_t node, Match match) {
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  // The node itself is never tested: the first id passed to match is its parent's. The walk ends
  // with false when it cannot read a node's status, its parent or the parent's instance id, which
  // is also how reaching the top ends it. A match that always returns false therefore visits every
  // ancestor, nearest first.
  for (;;) {
    usb::DevNode parent = 0;
    std::string id;
    if (!host->NodeStatus(node) || !host->Parent(node, &parent) || !host->InstanceId(parent, &id)) {
      return false;
    }
    if (match(id)) return true;
    node = parent;
  }
}

// Walks depth-first, parent before children. A node is emitted when its instance id is among the
// listed records, and its children are visited whether or not it was emitted. A node whose status
// or instance id cannot be read is skipped with its whole subtree.
void WalkSubtree(usb::Host& host, usb::DevNode node, const DeviceInfo& root,
                 const std::vector<DeviceInfo>& all, std::vector<DeviceInfo>* out) {
  std::string id;
  if (!host.NodeStatus(node) || !host.InstanceId(node, &id)) return;
  id = ToLower(id);
  if (const DeviceInfo* match = FindByInstanceId(all, id)) {
    // One entry per node: the node's first interface in enumeration order.
    DeviceInfo entry = *match;
    for (const DeviceInfo& d : all) {
      if (d.devInst == match->devInst) {
        entry.path = d.path;
        entry.id = d.path;
        break;
      }
    }
    // The root's own record is dropped; each descendant takes root's path, instance id and id as
    // its parent fields.
    if (!StringEquals(entry.instanceId, root.instanceId, true)) {
      entry.parentPath = root.path;
      entry.parentInstanceId = root.instanceId;
      entry.parentId = root.id;
      out->push_back(std::move(entry));
    }
  }
  usb::DevNode child = 0;
  // Children are read as a first-child, then next-sibling chain, so the recursion is as deep as
  // the tree.
  if (!host.FirstChild(node, &child)) return;
  for (;;) {
    WalkSubtree(host, child, root, all, out);
    if (!host.NextSibling(child, &child)) break;
  }
}

}  // namespace

bool EnumerateDevices(std::vector<DeviceInfo>* out, bool makerOnly) {
  if (out == nullptr) return false;
  // Every class appends into the same vector, and EnumerateInterfaces drops an interface whose pid
  // and path are already there, so an interface seen under an earlier class keeps that record. A
  // class that cannot be listed is skipped and the result stays true.
  for (const usb::Guid& cls :
       {usb::kUsbHubClass, usb::kUsbDeviceClass, usb::kCaptureClass, usb::kHidClass}) {
    EnumerateInterfaces(cls, out, makerOnly);
  }
  return true;
}

bool EnumerateInterfaces(const usb::Guid& interfaceClass, std::vector<DeviceInfo>* out,
                         bool makerOnly) {
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  std::vector<usb::InterfaceEntry> entries;
  if (out == nullptr || !host->ListInterfaces(interfaceClass, &entries)) {
    WriteLogSink("devInfoList is invalid", 3);
    return false;
  }
  for (const usb::InterfaceEntry& entry : entries) {
    if (!entry.detailReadable) continue;
    const std::string path = ToLower(entry.path);
    std::uint16_t vid = 0, pid = 0;
    // A non-maker interface still gets whatever vendor and product were read, or zeros when the
    // path does not parse.
    const bool maker = ParseVidPid(path, &vid, &pid);
    if (makerOnly && !maker) continue;
    // The duplicate test also covers records that out held before the call.
    const bool duplicate = std::any_of(out->begin(), out->end(), [&](const DeviceInfo& d) {
      return d.pid == pid && StringEquals(d.path, path, true);
    });
    if (duplicate) continue;
    // A key-device id below its partner id, either way round, is not the key device and is left
    // out.
    if ((pid == kMarloSystemProductId &&
         HasAncestorWithPid(kMarloSystemAltProductId, entry.node)) ||
        (pid == kMarloSystemAltProductId &&
         HasAncestorWithPid(kMarloSystemProductId, entry.node))) {
      continue;
    }
    std::string instanceId;
    // A node that fails its status check gets an empty instance id.
    if (host->NodeStatus(entry.node)) host->InstanceId(entry.node, &instanceId);
    DeviceInfo info;
    FillDeviceInfo(&info, vid, pid, entry.node, path, ToLower(instanceId), "", "");
    out->push_back(std::move(info));
  }
  return true;
}

// Only id and parentId are lowercased here; the callers in this file pass path and instance ids
// already lowercased.
void FillDeviceInfo(DeviceInfo* info, std::uint16_t vid, std::uint16_t pid, std::uint64_t devInst,
                    const std::string& path, const std::string& instanceId,
                    const std::string& parentInstanceId, const std::string& parentPath) {
  info->vid = vid;
  info->pid = pid;
  info->devInst = devInst;
  info->path = path;
  info->id = ToLower(path);
  info->instanceId = instanceId;
  info->parentPath = parentPath;
  info->parentId = ToLower(parentPath);
  info->parentInstanceId = parentInstanceId;
}

bool ParseVidPid(const std::string& text, std::uint16_t* vid, std::uint16_t* pid) {
  if (text.empty()) return false;
  const std::string lower = ToLower(text);
  char bus[4] = {};
  unsigned short v = 0, p = 0;
  const char* pattern = lower.find('?') != std::string::npos ? "\\\\?\\%3s#vid_%04hx&pid_%04hx"
                                                             : "%3s\\vid_%04hx&pid_%04hx";
  const int fields = std::sscanf(lower.c_str(), pattern, bus, &v, &p);
  if (fields >= 2 && vid != nullptr) *vid = v;
  if (fields >= 3 && pid != nullptr) *pid = p;
  return fields == 3 && v == kCorvalenVendorId;
}

bool HasAncestorWithPid(std::uint16_t pid, std::uint64_t devInst) {
  // The vendor is not checked: any ancestor whose instance id yields this product id counts. An id
  // that does not parse compares as product 0.
  return AnyAncestor(devInst, [pid](const std::string& id) {
    std::uint16_t v = 0, p = 0;
    ParseVidPid(id, &v, &p);
    return p == pid;
  });
}

bool IsDescendantOf(const std::string& id, std::uint64_t devInst) {
  // Returns false at once for an empty id or node 0.
  if (id.empty() || devInst == 0) return false;
  return AnyAncestor(devInst,
                     [&id](const std::string& parent) { return StringEquals(parent, id, true); });
}

bool GetChildren(const DeviceInfo& device, std::vector<DeviceInfo>* out) {
  if (out == nullptr) return false;
  DeviceInfo root = device;
  std::vector<DeviceInfo> all;
  EnumerateDevices(&all, true);
  // A record that lacks its node or instance id is completed from the maker-only listing by path.
  // If the path is not listed either, the walk starts from whatever the record held.
  if (root.devInst == 0 || root.instanceId.empty()) {
    if (const DeviceInfo* listed = FindByPath(all, root.path)) {
      root.devInst = listed->devInst;
      root.instanceId = listed->instanceId;
    }
  }
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  WalkSubtree(*host, root.devInst, root, all, out);
  // Returns true whenever out ends non-empty, which includes entries it held before the call.
  return !out->empty();
}

bool GetAncestorDevices(const DeviceInfo& device, std::vector<DeviceInfo>* out) {
  if (out == nullptr) return false;
  std::vector<DeviceInfo> all;
  // Unlike GetChildren, this listing includes other vendors' interfaces, so their hubs and devices
  // above the device are returned too.
  EnumerateDevices(&all, false);
  usb::DevNode node = device.devInst;
  if (node == 0) {
    if (device.path.empty()) return false;
    if (const DeviceInfo* listed = FindByPath(all, device.path)) node = listed->devInst;
    if (node == 0) return false;
  }
  // The match never succeeds, so the walk runs to the top and appends each ancestor that has a
  // listed instance id.
  AnyAncestor(node, [&](const std::string& id) {
    if (const DeviceInfo* listed = FindByInstanceId(all, id)) out->push_back(*listed);
    return false;
  });
  return !out->empty();
}

bool GetChildrenWithRetry(const DeviceInfo& device, std::vector<DeviceInfo>* out) {
  // Makes two attempts. The pause follows each failure, the second too, so a double failure takes
  // at least 1 s.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (GetChildren(device, out)) return true;
    SleepMs(500);
  }
  return false;
}

bool GetAncestorsWithRetry(const DeviceInfo& device, std::vector<DeviceInfo>* out) {
  // The same pattern with 250 ms pauses, at least 500 ms when both attempts fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (GetAncestorDevices(device, out)) return true;
    SleepMs(250);
  }
  return false;
}

bool HasPartnerAncestor(const DeviceInfo& device) {
  std::vector<DeviceInfo> ancestors;
  // The result is not needed: on failure ancestors stays empty and the answer is false.
  GetAncestorsWithRetry(device, &ancestors);
  return std::any_of(ancestors.begin(), ancestors.end(), [&](const DeviceInfo& a) {
    // Unlike the filter in EnumerateInterfaces, this checks the ancestor's vendor, and the
    // ancestor must be a listed record.
    return a.vid == kCorvalenVendorId &&
           ((a.pid == kMarloSystemProductId && device.pid == kMarloSystemAltProductId) ||
            (a.pid == kMarloSystemAltProductId && device.pid == kMarloSystemProductId));
  });
}

void AddCompanionChildren(std::vector<DeviceInfo>* children) {
  if (children == nullptr) return;
  std::vector<DeviceInfo> all;
  EnumerateDevices(&all, true);
  // Only the first companion in the listing contributes. Its children are appended, with the
  // companion as their parent, after what children already holds.
  for (const DeviceInfo& d : all) {
    if (d.pid == kMarloCompanionProductId) {
      GetChildrenWithRetry(d, children);
      return;
    }
  }
}

bool IsDevicePresent(DeviceType type, const DeviceInfo& device) {
  // Video maps to the capture class, Audio to HID and TableHub to the hub class. Every other type
  // maps to the USB device class, which is then searched twice.
  const usb::Guid cls = type == DeviceType::Video      ? usb::kCaptureClass
                        : type == DeviceType::Audio    ? usb::kHidClass
                        : type == DeviceType::TableHub ? usb::kUsbHubClass
                                                       : usb::kUsbDeviceClass;
  for (const usb::Guid& search : {cls, usb::kUsbDeviceClass}) {
    std::vector<DeviceInfo> listed;
    EnumerateInterfaces(search, &listed, true);
    for (const DeviceInfo& d : listed) {
      // Product id is not compared; vendor and path, ignoring case, decide.
      if (d.vid == device.vid && StringEquals(d.path, device.path, true)) return true;
    }
  }
  return false;
}

std::string JoinPackagePath(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

bool ListFilesRecursive(const std::string& folder,
                        std::vector<std::pair<std::string, std::string>>* out) {
  // A null output returns true without listing anything.
  if (out == nullptr) return true;
  std::vector<std::string> names;
  // A folder that cannot be opened adds nothing and still returns true.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());  // the same order on every run
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    const std::string path = JoinPackagePath(folder, name);
    struct stat info {};
    // An entry whose lstat fails is listed as a file.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      ListFilesRecursive(path, out);
    } else {
      out->emplace_back(folder, name);
    }
  }
  return true;
}

bool FindFileInFolder(const std::string& folder, const std::string& name, std::string* out) {
  if (folder.empty() || name.empty() || out == nullptr) return false;
  std::vector<std::pair<std::string, std::string>> files;
  ListFilesRecursive(folder, &files);
  // Names are compared ignoring case, and the first in sorted, depth-first order wins. With
  // folder/fw.bin and folder/a/FW.BIN, the one in a is returned, because "a" sorts before
  // "fw.bin".
  for (const auto& [where, file] : files) {
    if (StringEquals(file, name, true)) {
      *out = JoinPackagePath(where, file);
      return true;
    }
  }
  return false;
}

}  // namespace corvkest
