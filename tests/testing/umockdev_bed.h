#pragma once

// A mock sysfs and /dev (umockdev) holding the maker's products as a Linux machine shows them:
// USB devices with their attributes, the functions of composite devices, hidraw nodes with
// their report descriptors and video nodes. The process must run under umockdev's preload
// (umockdev-wrapper); only one bed may exist at a time.

#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/host.h"

namespace corvkest::testing {

// One collection of a report descriptor: its usage page and the ids of its input, output and
// feature reports (each 63 data bytes).
struct BedCollection {
  std::uint16_t usagePage = 0xFF00;
  std::vector<std::uint8_t> inputs, outputs, features;
};
std::vector<std::uint8_t> ReportDescriptor(const std::vector<BedCollection>& collections);
BedCollection CollectionOf(const std::vector<platform::usb::ReportCap>& caps);

// What a node's handler answers from. The handler runs on umockdev's worker thread and holds
// the mutex for each request. With a host, a responder opens the interface it serves on that
// host for each request (a claim, for bulk functions) instead of holding a handle, so the model
// behind it sees the opens come and go as the node's users do.
struct Responder {
  std::mutex mutex;
  std::atomic<bool> gone{false};  // the device was unplugged: every request fails with ENODEV
  std::shared_ptr<platform::usb::Host> host;
};

// Answers the requests on a hidraw node from the open collections of a simulated HID function:
// each report goes to the collection that carries its id; reads take the next unsolicited input
// report of any collection.
struct HidrawResponder : Responder {
  std::uint16_t vid = 0xFC6B, pid = 0;
  std::vector<std::uint8_t> descriptor;
  std::vector<std::unique_ptr<platform::usb::HidHandle>> collections;
  std::vector<std::string> paths;  // with a host: the collections' interface paths
  std::vector<BedCollection> shapes;
};

// Answers the USB file system requests libusb makes for bulk transfers from a simulated bulk
// function: each submitted transfer is carried out against it, and reaped when it is done.
struct UsbResponder : Responder {
  // With a host: opened from path when libusb claims the interface, closed when it releases it;
  // a second claim meanwhile is refused as busy.
  std::unique_ptr<platform::usb::BulkHandle> bulk;
  std::string path;
  struct Transfer {
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    bool done = false;
    bool discarded = false;
  };
  std::vector<Transfer> transfers;
  ~UsbResponder();
};

// The USB descriptors of a camera whose video-control units mirror the topology nodes of a
// simulated capture interface: a node with property sets becomes an extension unit with the
// first set's GUID, any other node a processing unit; unit ids count from 2 in node order.
std::vector<std::uint8_t> CameraDescriptors(const std::vector<std::vector<platform::usb::Guid>>& nodes);

// Answers the extension-unit control queries on a video node from a simulated capture
// interface.
struct VideoResponder : Responder {
  std::unique_ptr<platform::usb::KsHandle> capture;
  std::string path;  // with a host: the capture interface's path
  std::vector<std::vector<platform::usb::Guid>> nodes;
};

class UmockdevBed {
 public:
  UmockdevBed();
  ~UmockdevBed();
  UmockdevBed(const UmockdevBed&) = delete;
  UmockdevBed& operator=(const UmockdevBed&) = delete;

  struct Usb {
    std::uint16_t vid = 0xFC6B, pid = 0;
    std::string serial, product;
    bool hub = false;
    int interfaces = 1;  // bNumInterfaces as the device reports it
    // A vendor interface with these endpoints in the configuration descriptor (empty: none).
    std::vector<platform::usb::PipeInfo> pipes;
    // The device descriptor libusb reads (empty: one made from the ids above).
    std::vector<std::uint8_t> deviceDescriptor;
  };
  // A USB device below parent (empty: a new root hub's port), named like the kernel does
  // ("1-2", "1-2.1"); its sysfs path.
  std::string AddUsb(const std::string& parent, const std::string& name, const Usb& usb);
  // The /dev node of a device added with AddUsb.
  std::string UsbNode(const std::string& syspath) const;
  // An interface of a device; label: its interface string (empty: none).
  std::string AddInterface(const std::string& device, int number, int cls, int subclass,
                           const std::string& label = {});
  // A HID function's hidraw node under an interface; its /dev path.
  std::string AddHidraw(const std::string& iface, const std::vector<std::uint8_t>& descriptor);
  std::string AddVideo(const std::string& iface, int index);
  // Serves a hidraw node (from AddHidraw) from the collections' handles; the descriptor given
  // to AddHidraw must be responder->descriptor.
  void AttachHidraw(const std::string& devnode, std::shared_ptr<HidrawResponder> responder);
  // A USB device node (/dev/bus/usb/...) whose bulk transfers go to the responder's function.
  void AttachUsb(const std::string& devnode, std::shared_ptr<struct UsbResponder> responder);
  // A video node served from the responder's capture interface.
  void AttachVideo(const std::string& devnode, std::shared_ptr<VideoResponder> responder);
  void SetBinary(const std::string& syspath, const char* name, std::vector<std::uint8_t> bytes);

  // A room system (serial) on root-hub port port: key hub, second hub, table hub, display hub
  // with three HID collections, camera with video and HID functions. Its sysfs paths, parents
  // first.
  std::vector<std::string> AddRoomSystem(const std::string& serial, int port);
  std::vector<std::string> AddStandaloneCamera(const std::string& serial, int port);

  void Uevent(const std::string& syspath, const char* action);
  // Removes the devices (children first), with a "remove" event for each.
  void Remove(const std::vector<std::string>& syspaths);
  std::string Root() const { return root_; }
  UMockdevTestbed* get() const { return bed_; }

 private:
  void MakeNode(const std::string& devnode);  // the /dev file umockdev's preload redirects to
  void Attach(const std::string& devnode, GCallback ioctl, GCallback read,
              std::shared_ptr<Responder> responder);

  UMockdevTestbed* bed_ = nullptr;
  std::string root_;
  std::string rootHub_;
  int nextHidraw_ = 0, nextVideo_ = 0, nextDevnum_ = 2;
  std::map<std::string, std::string> usbNodes_;
  std::vector<std::shared_ptr<Responder>> responders_;  // kept while their handlers may run
  std::vector<UMockdevIoctlBase*> handlers_;
};

}  // namespace corvkest::testing
