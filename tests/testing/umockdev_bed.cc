/*
 * Builds a mock Linux device tree on a umockdev testbed and answers the ioctls and reads made on
 * its device nodes. UmockdevBed adds USB devices, interfaces, hid, hidraw and video4linux entries
 * with the sysfs attributes and binary descriptors a scan reads, and creates an empty file under
 * the testbed root for each /dev node. Attach records a responder per device node in a global map
 * and connects a GLib handler; each Handle instantiation finds the responder by the client's
 * devnode, locks it, and passes the request to AnswerHidIoctl, AnswerHidRead, AnswerVideoIoctl or
 * AnswerUsbIoctl, which forward to the responder's host or its own objects and turn host error
 * codes into errno. Once a responder is marked gone, requests fail with ENODEV except the USB
 * reaps AnswerGone still serves.
 */
#include "testing/umockdev_bed.h"

#include <glib.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvkest::testing {
namespace {

// Zero-pads to the given width in lowercase hex, e.g. Hex(0x2a, 4) gives "002a"; the id
// attributes, DEVNUM and hid names use it.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// Attributes and properties are flat name, value, name, value lists, turned into the
// null-terminated gchar* arrays umockdev_testbed_add_devicev takes. The vectors are taken by value
// so their strings stay alive and writable for the call. An empty parent adds the device at the
// top; returns the new sysfs path, or "" when umockdev gives none.
std::string Add(UMockdevTestbed* bed, const char* subsystem, const std::string& name,
                const std::string& parent, std::vector<std::string> attributes,
                std::vector<std::string> properties) {
  std::vector<gchar*> a, p;
  for (std::string& s : attributes) a.push_back(s.data());
  for (std::string& s : properties) p.push_back(s.data());
  a.push_back(nullptr);
  p.push_back(nullptr);
  gchar* path = umockdev_testbed_add_devicev(bed, subsystem, name.c_str(),
                                             parent.empty() ? nullptr : parent.c_str(), a.data(),
                                             p.data());
  std::string result = path != nullptr ? path : "";
  // The path is a GLib string the caller owns; it is freed once copied into the result.
  g_free(path);
  return result;
}

}  // namespace

// Emits one collection per BedCollection: a fixed header carrying the 16-bit usage page low byte
// first, then one item group per report id of inputs, outputs and features, then the end byte.
// Collection order and id order are kept, so the n-th collection of the descriptor matches
// shapes[n] in AnswerHidIoctl, and an empty BedCollection still yields its header and end.
std::vector<std::uint8_t> ReportDescriptor(const std::vector<BedCollection>& collections) {
  std::vector<std::uint8_t> d;
  for (const BedCollection& c : collections) {
    d.insert(d.end(), {0x06, static_cast<std::uint8_t>(c.usagePage),
                       static_cast<std::uint8_t>(c.usagePage >> 8), 0x09, 0x01, 0xA1, 0x01,
                       0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F});
    // Each group starts with the id and ends with the main item byte passed in: 0x81 for the
    // inputs, 0x91 for the outputs, 0xB1 for the features.
    const auto reports = [&](const std::vector<std::uint8_t>& ids, std::uint8_t main) {
      for (std::uint8_t id : ids) d.insert(d.end(), {0x85, id, 0x09, 0x01, main, 0x02});
    };
    reports(c.inputs, 0x81);
    reports(c.outputs, 0x91);
    reports(c.features, 0xB1);
    d.push_back(0xC0);
  }
  return d;
}

// Sorts the caps' report ids by kind, keeping order and duplicates; every kind other than Input or
// Output goes to features. An empty caps list gives a collection with no ids.
BedCollection CollectionOf(const std::vector<platform::usb::ReportCap>& caps) {
  BedCollection c;
  for (const platform::usb::ReportCap& cap : caps) {
    (cap.kind == platform::usb::ReportKind::Input    ? c.inputs
     : cap.kind == platform::usb::ReportKind::Output ? c.outputs
                                                     : c.features)
        .push_back(cap.id);
  }
  return c;
}

namespace {

using platform::usb::Bytes;

// The responders by device node. umockdev hands a handler's data to its worker thread through
// GLib, which the thread sanitizer cannot follow: the handlers find their responder here, under
// a lock it does see.
std::mutex gRespondersMutex;
// Keyed by the device node a client opened, such as "/dev/hidraw0". Attaching again to the same
// node replaces the earlier responder; the bed's destructor removes only its own entries.
std::map<std::string, std::shared_ptr<Responder>> gResponders;

// The cast is unchecked: each node's handler is the Handle instantiation whose T matches the
// responder Attach stored for it. Returns null for a node with no entry.
template <typename T>
std::shared_ptr<T> ResponderOf(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(gRespondersMutex);
  const auto it = gResponders.find(umockdev_ioctl_client_get_devnode(client));
  return it != gResponders.end() ? std::static_pointer_cast<T>(it->second) : nullptr;
}

// What a removed device still answers, as the kernel does; false: the request fails with ENODEV.
bool AnswerGone(Responder*, UMockdevIoctlClient*) {
  return false;
}
// Declared before Handle so that Handle's call picks this overload for UsbResponder; every other
// responder type falls to the Responder* version above, which always fails the request.
bool AnswerGone(UsbResponder* r, UMockdevIoctlClient* client);

// A handler: finds the node's responder and answers under its lock; a device that is gone
// answers with AnswerGone.
template <typename T, gboolean (*Answer)(T*, UMockdevIoctlClient*)>
gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  // A node with no responder gets ENODEV, as a device that is not there.
  const std::shared_ptr<T> responder = ResponderOf<T>(client);
  if (!responder) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  // Answers run under the responder's lock, the same lock taken when it is marked gone and its
  // bulk claim dropped, so a request sees the device either whole or gone.
  std::lock_guard<std::mutex> lock(responder->mutex);
  if (responder->gone) {
    // Only the USB overload answers anything for a gone device, and only reaps; all else ends with
    // ENODEV.
    if (!AnswerGone(responder.get(), client)) umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  // Each Answer completes the client itself and returns TRUE, so every path here reports the
  // request as handled.
  return Answer(responder.get(), client);
}

// Calls f with a handle opened on the responder's host for this call only; an interface no
// longer there is a device that left.
template <typename Handle, typename F>
std::uint32_t WithOpened(Responder* r, const std::string& path,
                         std::uint32_t (platform::usb::Host::*open)(const std::string&,
                                                                    std::unique_ptr<Handle>*),
                         F f) {
  // The handle is opened for this call only and closes when it goes out of scope on return.
  std::unique_ptr<Handle> handle;
  const std::uint32_t opened = ((*r->host).*open)(path, &handle);
  // A host that no longer finds the interface path reports file-not-found; it becomes
  // device-not-connected so ErrnoOf yields ENODEV.
  if (opened == platform::usb::kErrorFileNotFound) return platform::usb::kErrorDeviceNotConnected;
  // Any other open failure passes through unchanged; f runs only on a successful open.
  return opened != 0 ? opened : f(*handle);
}

template <typename F>
std::uint32_t WithCollection(HidrawResponder* r, std::size_t c, F f) {
  // Without a host, the responder's own collection objects serve the request, indexed like shapes
  // and paths.
  if (!r->host) return f(*r->collections[c]);
  return WithOpened(r, r->paths[c], &platform::usb::Host::OpenHid, f);
}

template <typename F>
std::uint32_t WithCapture(VideoResponder* r, F f) {
  // Without a host, the responder's own capture object serves the request.
  if (!r->host) return f(*r->capture);
  return WithOpened(r, r->path, &platform::usb::Host::OpenKs, f);
}

// Host error codes not listed here, kErrorNotFound and kErrorNotSupported among them, all end as
// EIO.
int ErrnoOf(std::uint32_t error) {
  switch (error) {
    case platform::usb::kErrorDeviceNotConnected:
      return ENODEV;
    case platform::usb::kErrorSemTimeout:
      return ETIMEDOUT;
    case platform::usb::kErrorInvalidParameter:
      return EINVAL;
    case platform::usb::kErrorAccessDenied:  // the function is claimed already
      return EBUSY;
    default:
      return EIO;
  }
}

// The argument buffer of a request that carries its size, read from the client.
UMockdevIoctlData* Argument(UMockdevIoctlClient* client, gsize size) {
  // Reads size bytes at the client's argument pointer; the caller owns the returned data and must
  // unref it, which Reply does.
  return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
}

// Takes over data: writes bytes into the client's buffer when both are given, releases data, then
// completes with result and error. Null data or empty bytes just complete.
void Reply(UMockdevIoctlData* data, const Bytes& bytes, UMockdevIoctlClient* client, long result,
           int error) {
  if (data != nullptr) {
    Bytes copy = bytes;
    if (!copy.empty()) umockdev_ioctl_data_update(data, 0, copy.data(), static_cast<gint>(copy.size()));
    g_object_unref(data);
  }
  umockdev_ioctl_client_complete(client, result, error);
}

gboolean AnswerHidIoctl(HidrawResponder* r, UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  const gsize size = _IOC_SIZE(request);
  // The descriptor's length is returned as an int in the caller's argument.
  if (request == HIDIOCGRDESCSIZE) {
    const int length = static_cast<int>(r->descriptor.size());
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(&length),
                reinterpret_cast<const std::uint8_t*>(&length) + sizeof length);
    Reply(Argument(client, sizeof length), bytes, client, 0, 0);
  } else if (request == HIDIOCGRDESC) {
    // The whole struct goes back to the client, size first and the descriptor bytes from the start
    // of value.
    hidraw_report_descriptor d{};
    d.size = static_cast<std::uint32_t>(r->descriptor.size());
    std::copy(r->descriptor.begin(), r->descriptor.end(), d.value);
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(&d),
                reinterpret_cast<const std::uint8_t*>(&d) + sizeof d);
    Reply(Argument(client, sizeof d), bytes, client, 0, 0);
  } else if (request == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = 3;
    info.vendor = static_cast<__s16>(r->vid);
    info.product = static_cast<__s16>(r->pid);
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(&info),
                reinterpret_cast<const std::uint8_t*>(&info) + sizeof info);
    Reply(Argument(client, sizeof info), bytes, client, 0, 0);
  } else if (_IOC_TYPE(request) == 'H' && (_IOC_NR(request) == 0x0A || _IOC_NR(request) == 0x0B) &&
             size > 0) {
    const bool output = _IOC_NR(request) == 0x0B;
    UMockdevIoctlData* data = Argument(client, size);
    // The first byte is the report id, and the first collection whose shape lists it serves the
    // request. With the three collections built in AddRoomSystem, a get of id 0x3E goes to
    // collection 1.
    Bytes report(data->data, data->data + data->data_len);
    // When no collection declares the id, kErrorNotFound stays and is answered with EINVAL rather
    // than ErrnoOf's EIO.
    std::uint32_t error = platform::usb::kErrorNotFound;
    for (std::size_t c = 0; c < r->shapes.size(); ++c) {
      const std::vector<std::uint8_t>& ids = output ? r->shapes[c].outputs : r->shapes[c].inputs;
      if (std::find(ids.begin(), ids.end(), report[0]) == ids.end()) continue;
      error = WithCollection(r, c, [&](platform::usb::HidHandle& h) {
        return output ? h.SetOutputReport(report) : h.GetInputReport(&report);
      });
      break;
    }
    if (error == 0) {
      // The result is the report's size: for a get, the host's reply replaces the report and is
      // written back; for a set, nothing is written back and the size is that of the buffer sent.
      Reply(data, output ? Bytes() : report, client, static_cast<long>(report.size()), 0);
    } else {
      Reply(data, {}, client, -1, error == platform::usb::kErrorNotFound ? EINVAL : ErrnoOf(error));
    }
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  return TRUE;
}

// A read takes a report that is already waiting, as on a node opened without blocking.
gboolean AnswerHidRead(HidrawResponder* r, UMockdevIoctlClient* client) {
  // Collections are tried in order and the first with a report waiting wins. The report is cut to
  // the reader's buffer length; when none has one, the read fails with EAGAIN.
  UMockdevIoctlData* data = umockdev_ioctl_client_get_arg(client);
  for (std::size_t c = 0; c < r->shapes.size(); ++c) {
    Bytes report;
    const std::uint32_t error = WithCollection(r, c, [&](platform::usb::HidHandle& h) {
      return h.ReadInputReport(&report, std::chrono::milliseconds(0));
    });
    if (error != 0) continue;
    if (report.size() > static_cast<std::size_t>(data->data_len)) {
      report.resize(static_cast<std::size_t>(data->data_len));
    }
    umockdev_ioctl_data_update(data, 0, report.data(), static_cast<gint>(report.size()));
    umockdev_ioctl_client_complete(client, static_cast<long>(report.size()), 0);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, -1, EAGAIN);
  return TRUE;
}

gboolean AnswerVideoIoctl(VideoResponder* r, UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Only extension-unit control queries are served; any other request fails with ENOTTY.
  if (request != UVCIOC_CTRL_QUERY) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  UMockdevIoctlData* arg = Argument(client, sizeof(uvc_xu_control_query));
  uvc_xu_control_query q{};
  std::memcpy(&q, arg->data, sizeof q);
  // The query's data pointer is resolved to q.size bytes of the client's buffer.
  UMockdevIoctlData* buffer =
      umockdev_ioctl_data_resolve(arg, offsetof(uvc_xu_control_query, data), q.size, nullptr);
  // Units are numbered from 2, one per topology node in order as CameraDescriptors lays them out,
  // so unit 2 is node 0. Units below 2, nodes past the end, nodes with no property set and an
  // unresolvable buffer all fail with ENOENT.
  const std::uint32_t node = static_cast<std::uint32_t>(q.unit) - 2;
  if (q.unit < 2 || node >= r->nodes.size() || r->nodes[node].empty() || buffer == nullptr) {
    if (buffer != nullptr) g_object_unref(buffer);
    g_object_unref(arg);
    umockdev_ioctl_client_complete(client, -1, ENOENT);
    return TRUE;
  }
  // The node's first property set serves as the unit's GUID, as in the descriptor.
  const platform::usb::Guid unit = r->nodes[node][0];
  Bytes data(buffer->data, buffer->data + q.size);
  // A query other than the three below keeps kErrorNotSupported and so fails with EIO.
  std::uint32_t error = platform::usb::kErrorNotSupported;
  // The length goes back low byte first, e.g. 0x0102 as {0x02, 0x01}; kErrorMoreData still carries
  // the size and counts as success.
  if (q.query == UVC_GET_LEN && q.size == 2) {
    std::uint32_t size = 0;
    error = WithCapture(r, [&](platform::usb::KsHandle& h) {
      return h.GetControlSize(unit, q.selector, node, &size);
    });
    if (error == platform::usb::kErrorMoreData) error = 0;
    data = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
  } else if (q.query == UVC_GET_CUR) {
    error = WithCapture(
        r, [&](platform::usb::KsHandle& h) { return h.GetControl(unit, q.selector, node, &data); });
    // The driver refuses a reply shorter than asked for.
    if (error == 0 && data.size() < q.size) error = platform::usb::kErrorGenFailure;
    // A longer reply is cut and, after a failure, the buffer is zero-padded to q.size, so exactly
    // q.size bytes can go back.
    data.resize(q.size);
  } else if (q.query == UVC_SET_CUR) {
    error = WithCapture(
        r, [&](platform::usb::KsHandle& h) { return h.SetControl(unit, q.selector, node, data); });
  }
  g_object_unref(arg);
  if (error != 0) {
    Reply(buffer, {}, client, -1, ErrnoOf(error));
  } else {
    // A set writes nothing back; a get returns the data read.
    Reply(buffer, q.query != UVC_SET_CUR ? data : Bytes(), client, 0, 0);
  }
  return TRUE;
}

// Read data is copied only when given and only its first actual bytes. Status, 0 or a negative
// errno, and actual_length are written in place into the client's urb, and done lets Reap hand it
// back.
void Complete(UsbResponder::Transfer* t, int status, std::size_t actual, const Bytes* data) {
  if (data != nullptr && actual > 0) {
    Bytes copy(data->begin(), data->begin() + static_cast<long>(actual));
    umockdev_ioctl_data_update(t->buffer, 0, copy.data(), static_cast<gint>(copy.size()));
  }
  std::int32_t actualLength = static_cast<std::int32_t>(actual);
  umockdev_ioctl_data_update(t->urb, offsetof(usbdevfs_urb, status),
                             reinterpret_cast<std::uint8_t*>(&status), sizeof status);
  umockdev_ioctl_data_update(t->urb, offsetof(usbdevfs_urb, actual_length),
                             reinterpret_cast<std::uint8_t*>(&actualLength), sizeof actualLength);
  t->done = true;
}

// Carries out a submitted transfer against the function, at once for writes; a read completes
// when the function has something for it.
void Run(UsbResponder* r, UsbResponder::Transfer* t) {
  // The urb as the client filled it in; its buffer was resolved at submission.
  const usbdevfs_urb* urb = reinterpret_cast<const usbdevfs_urb*>(t->urb->data);
  const std::size_t length = static_cast<std::size_t>(urb->buffer_length);
  std::uint32_t transferred = 0;
  // Without a claim, or after the claim ended with the device, the transfer fails at once with
  // ENODEV.
  if (!r->bulk) {  // not claimed
    Complete(t, -ENODEV, 0, nullptr);
    return;
  }
  // An endpoint address with its high bit clear is an OUT transfer: the whole buffer is written
  // and the transfer completes at once.
  if ((urb->endpoint & 0x80) == 0) {
    Bytes data(t->buffer->data, t->buffer->data + length);
    const std::uint32_t error = r->bulk->WritePipe(urb->endpoint, data, &transferred);
    Complete(t, error == 0 ? 0 : -ErrnoOf(error), transferred, nullptr);
    return;
  }
  Bytes data(length, 0);
  // A zero timeout only polls; a timeout leaves the transfer pending, and each reap runs it again.
  const std::uint32_t error =
      r->bulk->ReadPipe(urb->endpoint, &data, &transferred, std::chrono::milliseconds(0));
  if (error == platform::usb::kErrorSemTimeout) return;  // still waiting
  Complete(t, error == 0 ? 0 : -ErrnoOf(error), transferred, &data);
}

// Hands back one finished transfer, else fails with none.
void Reap(UsbResponder* r, UMockdevIoctlClient* client, int none) {
  // The first finished transfer in submission order goes back, not necessarily the oldest pending.
  const auto done = std::find_if(r->transfers.begin(), r->transfers.end(),
                                 [](const UsbResponder::Transfer& t) { return t.done; });
  if (done == r->transfers.end()) {
    umockdev_ioctl_client_complete(client, -1, none);
    return;
  }
  UMockdevIoctlData* slot = Argument(client, sizeof(void*));
  // The client receives its own urb address, as a reap returns it; then the transfer's data
  // references are released and it leaves the queue.
  umockdev_ioctl_data_set_ptr(slot, 0, done->urb);
  g_object_unref(slot);
  g_object_unref(done->buffer);
  g_object_unref(done->urb);
  r->transfers.erase(done);
  umockdev_ioctl_client_complete(client, 0, 0);
}

gboolean AnswerUsbIoctl(UsbResponder* r, UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // Returned to the client as a 32-bit mask in its argument.
      const std::uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      Bytes bytes(reinterpret_cast<const std::uint8_t*>(&caps),
                  reinterpret_cast<const std::uint8_t*>(&caps) + sizeof caps);
      Reply(Argument(client, sizeof caps), bytes, client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver is bound to be taken off
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    // A claim opens the bulk interface on the host and holds it until release or unplug. A second
    // claim, or a host reporting access denied, gives EBUSY; without a host the claim succeeds
    // with nothing opened, so transfers fail with ENODEV.
    case USBDEVFS_CLAIMINTERFACE: {
      int error = 0;
      if (r->host && r->bulk) {
        error = EBUSY;
      } else if (r->host) {
        const std::uint32_t opened = r->host->OpenBulk(r->path, &r->bulk);
        error = opened == 0 ? 0 : ErrnoOf(opened);
      }
      umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
      return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
      if (r->host) r->bulk.reset();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    // These requests succeed without changing anything.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    // The transfer is tried at once and queued whether done or not; submission succeeds once its
    // buffer resolves, and its result comes through a reap.
    case USBDEVFS_SUBMITURB: {
      UsbResponder::Transfer t;
      t.urb = Argument(client, sizeof(usbdevfs_urb));
      const auto* urb = reinterpret_cast<const usbdevfs_urb*>(t.urb->data);
      t.buffer = umockdev_ioctl_data_resolve(t.urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(urb->buffer_length), nullptr);
      if (t.buffer == nullptr) {
        g_object_unref(t.urb);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      Run(r, &t);
      r->transfers.push_back(t);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the urb's address in the client, matched against each pending transfer. A
      // match completes with ENOENT and stays queued for reaping; a finished or unknown urb gives
      // EINVAL.
      const gulong address = *reinterpret_cast<const gulong*>(umockdev_ioctl_client_get_arg(client)->data);
      for (UsbResponder::Transfer& t : r->transfers) {
        if (t.urb->client_addr != address || t.done) continue;
        t.discarded = true;
        Complete(&t, -ENOENT, 0, nullptr);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      // Pending reads are retried first, so one the function has answered since submission
      // completes now. Blocking and non-blocking reaps alike fail with EAGAIN when nothing is
      // finished.
      for (UsbResponder::Transfer& t : r->transfers) {
        if (!t.done) Run(r, &t);
      }
      Reap(r, client, EAGAIN);
      return TRUE;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
  }
}

// A disconnected device's transfers all end with ESHUTDOWN and can still be reaped (libusb
// relies on that when the kernel offers it); then every request fails with ENODEV.
bool AnswerGone(UsbResponder* r, UMockdevIoctlClient* client) {
  // Any request other than a reap gets false, which makes Handle fail it with ENODEV.
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) return false;
  for (UsbResponder::Transfer& t : r->transfers) {
    if (!t.done) Complete(&t, -ESHUTDOWN, 0, nullptr);
  }
  // Once every transfer is reaped, a further reap fails with ENODEV.
  Reap(r, client, ENODEV);
  return true;
}

}  // namespace

// Transfers never reaped still hold references to their client data, released here.
UsbResponder::~UsbResponder() {
  for (Transfer& t : transfers) {
    g_object_unref(t.buffer);
    g_object_unref(t.urb);
  }
}

void UmockdevBed::AttachUsb(const std::string& devnode, std::shared_ptr<UsbResponder> responder) {
  // USB nodes get an ioctl handler only; they are not read from.
  Attach(devnode, G_CALLBACK((Handle<UsbResponder, AnswerUsbIoctl>)), nullptr, std::move(responder));
}

// Builds a fixed device, configuration, interface and class header prefix, then one unit per
// topology node with ids from 2 upward, each sourced from the id before it: a node with no
// property sets gets a short unit, others a unit carrying the first set's GUID. A final unit is
// sourced from the last id. For two nodes, the first empty: unit 2 from 1, unit 3 from 2 with the
// GUID, and the final unit 4 from 3.
std::vector<std::uint8_t> CameraDescriptors(
    const std::vector<std::vector<platform::usb::Guid>>& nodes) {
  std::vector<std::uint8_t> d = {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x6B, 0xFC,
                                 0x11, 0x0C, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  d.insert(d.end(), {9, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA});
  d.insert(d.end(), {9, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00});
  d.insert(d.end(), {13, 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01});
  d.insert(d.end(), {18, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x03, 0x00, 0x00, 0x00});
  std::uint8_t id = 2;
  for (const std::vector<platform::usb::Guid>& sets : nodes) {
    const std::uint8_t source = static_cast<std::uint8_t>(id - 1);
    if (sets.empty()) {
      d.insert(d.end(), {11, 0x24, 0x05, id, source, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
    } else {
      const platform::usb::Guid& g = sets[0];
      d.insert(d.end(), {27, 0x24, 0x06, id});
      // The GUID's three integer fields go low byte first, then its eight d4 bytes as they stand.
      for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(g.d1 >> (8 * i)));
      for (int i = 0; i < 2; ++i) d.push_back(static_cast<std::uint8_t>(g.d2 >> (8 * i)));
      for (int i = 0; i < 2; ++i) d.push_back(static_cast<std::uint8_t>(g.d3 >> (8 * i)));
      d.insert(d.end(), g.d4, g.d4 + 8);
      d.insert(d.end(), {0x08, 0x01, source, 0x02, 0xFF, 0xFF, 0x00});
    }
    ++id;
  }
  d.insert(d.end(), {9, 0x24, 0x03, id, 0x01, 0x01, 0x00, static_cast<std::uint8_t>(id - 1), 0x00});
  d.insert(d.end(), {9, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00});
  return d;
}

void UmockdevBed::SetBinary(const std::string& syspath, const char* name,
                            std::vector<std::uint8_t> bytes) {
  // The attribute gets exactly the given bytes, with their length passed explicitly.
  umockdev_testbed_set_attribute_binary(bed_, syspath.c_str(), name, bytes.data(),
                                        static_cast<gint>(bytes.size()));
}

void UmockdevBed::Attach(const std::string& devnode, GCallback ioctl, GCallback read,
                         std::shared_ptr<Responder> responder) {
  {
    // The responder is in the map before the handler is attached, so a request never finds the
    // node without one.
    std::lock_guard<std::mutex> lock(gRespondersMutex);
    gResponders[devnode] = responder;
  }
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", ioctl, nullptr);
  if (read != nullptr) g_signal_connect(handler, "handle-read", read, nullptr);
  GError* error = nullptr;
  // A failed attach is only reported; the handler and responder are still kept.
  if (!umockdev_testbed_attach_ioctl(bed_, devnode.c_str(), handler, &error)) {
    std::fprintf(stderr, "umockdev: cannot serve %s: %s\n", devnode.c_str(),
                 error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  // The bed holds the handlers and responders until it is destroyed.
  handlers_.push_back(handler);
  responders_.push_back(std::move(responder));
}

void UmockdevBed::AttachVideo(const std::string& devnode,
                              std::shared_ptr<VideoResponder> responder) {
  Attach(devnode, G_CALLBACK((Handle<VideoResponder, AnswerVideoIoctl>)), nullptr, std::move(responder));
}

void UmockdevBed::AttachHidraw(const std::string& devnode,
                               std::shared_ptr<HidrawResponder> responder) {
  Attach(devnode, G_CALLBACK((Handle<HidrawResponder, AnswerHidIoctl>)),
         G_CALLBACK((Handle<HidrawResponder, AnswerHidRead>)), std::move(responder));
}

// Each bed starts with a root hub, "usb1"; AddUsb places every other device given an empty parent
// below it.
UmockdevBed::UmockdevBed() : bed_(umockdev_testbed_new()) {
  gchar* root = umockdev_testbed_get_root_dir(bed_);
  root_ = root;
  g_free(root);
  Usb hub;
  hub.vid = 0x1D6B;
  hub.pid = 0x0002;
  hub.product = "EHCI Host Controller";
  hub.hub = true;
  rootHub_ = AddUsb("", "usb1", hub);
}

// Releases the testbed and handlers, then removes from the global map only entries whose responder
// this bed attached, compared by pointer.
UmockdevBed::~UmockdevBed() {
  g_object_unref(bed_);
  for (UMockdevIoctlBase* handler : handlers_) g_object_unref(handler);
  std::lock_guard<std::mutex> lock(gRespondersMutex);
  for (const auto& r : responders_) {
    for (auto it = gResponders.begin(); it != gResponders.end();) {
      it = it->second == r ? gResponders.erase(it) : std::next(it);
    }
  }
}

std::string UmockdevBed::AddUsb(const std::string& parent, const std::string& name,
                                const Usb& usb) {
  // Each device takes the next number, used for its devnum attribute, its dev number 189:n and its
  // node under /dev/bus/usb/001.
  const int devnum = nextDevnum_++;
  char devname[32];
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/001/%03d", devnum);
  // umockdev writes the attributes one by one, and a scan may look in between: the ids, without
  // which a scan passes the device by, come last.
  std::vector<std::string> attributes;
  if (!usb.serial.empty()) attributes.insert(attributes.end(), {"serial", usb.serial});
  if (!usb.product.empty()) attributes.insert(attributes.end(), {"product", usb.product});
  attributes.insert(attributes.end(),
                    {"bDeviceClass", usb.hub ? "09" : "ef", "bNumInterfaces",
                     " " + std::to_string(usb.interfaces), "busnum", "1\n", "devnum",
                     std::to_string(devnum) + "\n", "speed", "480\n", "bConfigurationValue",
                     "1\n", "dev", "189:" + std::to_string(devnum), "idVendor", Hex(usb.vid, 4),
                     "idProduct", Hex(usb.pid, 4)});
  // An empty parent means under the root hub, except for the root hub itself, which is added at
  // the top.
  const std::string path =
      Add(bed_, "usb", name, parent.empty() && name != "usb1" ? rootHub_ : parent, attributes,
          {"DEVTYPE", "usb_device", "DEVNAME", devname, "BUSNUM", "001", "DEVNUM",
           Hex(static_cast<unsigned>(devnum), 3)});
  // What libusb reads instead of asking the device: the device descriptor and the active
  // configuration, with a vendor interface carrying the pipes when there are any.
  std::vector<std::uint8_t> d = {18, 0x01, 0x00, 0x02, static_cast<std::uint8_t>(usb.hub ? 0x09 : 0xEF),
                                 0x00, 0x00, 0x40,
                                 static_cast<std::uint8_t>(usb.vid), static_cast<std::uint8_t>(usb.vid >> 8),
                                 static_cast<std::uint8_t>(usb.pid), static_cast<std::uint8_t>(usb.pid >> 8),
                                 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  // The device's own descriptor replaces the built one only when it has the same 18-byte length;
  // otherwise the built one stays.
  if (usb.deviceDescriptor.size() == d.size()) d = usb.deviceDescriptor;
  // The configuration's total length counts its own 9 bytes plus, with pipes, a 9-byte interface
  // and 7 bytes per endpoint: two pipes give 9 + 9 + 14 = 32, written low byte first.
  const std::size_t total = 9 + (usb.pipes.empty() ? 0 : 9 + 7 * usb.pipes.size());
  d.insert(d.end(), {9, 0x02, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
                     static_cast<std::uint8_t>(usb.pipes.empty() ? 0 : 1), 0x01, 0x00, 0x80, 0xFA});
  if (!usb.pipes.empty()) {
    d.insert(d.end(), {9, 0x04, 0x00, 0x00, static_cast<std::uint8_t>(usb.pipes.size()), 0xFF, 0x00,
                       0x00, 0x00});
    for (const platform::usb::PipeInfo& pipe : usb.pipes) {
      d.insert(d.end(), {7, 0x05, pipe.id, static_cast<std::uint8_t>(pipe.type),
                         static_cast<std::uint8_t>(pipe.maxPacketSize),
                         static_cast<std::uint8_t>(pipe.maxPacketSize >> 8), 0x00});
    }
  }
  SetBinary(path, "descriptors", d);
  // usbNodes_ maps the sysfs path to its /dev node for UsbNode.
  MakeNode(devname);
  usbNodes_[path] = devname;
  return path;
}

std::string UmockdevBed::UsbNode(const std::string& syspath) const {
  // Returns "" for a path AddUsb never returned.
  const auto it = usbNodes_.find(syspath);
  return it != usbNodes_.end() ? it->second : std::string();
}

std::string UmockdevBed::AddInterface(const std::string& device, int number, int cls, int subclass,
                                      const std::string& label) {
  // Named after the device's last path part, e.g. device ".../1-2" with interface 4 gives
  // "1-2:1.4".
  const std::string name = device.substr(device.rfind('/') + 1) + ":1." + std::to_string(number);
  std::vector<std::string> attributes;
  if (!label.empty()) attributes.insert(attributes.end(), {"interface", label});
  attributes.insert(
      attributes.end(),
      {"bInterfaceClass", Hex(static_cast<unsigned>(cls), 2), "bInterfaceSubClass",
       Hex(static_cast<unsigned>(subclass), 2), "bAlternateSetting", " 0", "bInterfaceNumber",
       Hex(static_cast<unsigned>(number), 2)});  // the number last
  return Add(bed_, "usb", name, device, attributes, {"DEVTYPE", "usb_interface"});
}

std::string UmockdevBed::AddHidraw(const std::string& iface,
                                   const std::vector<std::uint8_t>& descriptor) {
  // The hid device's name counts from 1 in hex while the hidraw node counts from 0: the first gets
  // suffix "0001" and node /dev/hidraw0. The report descriptor goes on the hid device; the hidraw
  // child under it carries the node.
  const int n = nextHidraw_++;
  const std::string hid =
      Add(bed_, "hid", "0003:FC6B:0000." + Hex(static_cast<unsigned>(n + 1), 4), iface, {}, {});
  std::vector<std::uint8_t> bytes = descriptor;
  umockdev_testbed_set_attribute_binary(bed_, hid.c_str(), "report_descriptor", bytes.data(),
                                        static_cast<gint>(bytes.size()));
  const std::string devnode = "/dev/hidraw" + std::to_string(n);
  Add(bed_, "hidraw", "hidraw" + std::to_string(n), hid, {"dev", "241:" + std::to_string(n)},
      {"DEVNAME", devnode});
  MakeNode(devnode);
  return devnode;
}

std::string UmockdevBed::AddVideo(const std::string& iface, int index) {
  // Nodes are numbered across the whole bed; index tells apart two nodes on the same interface.
  const int n = nextVideo_++;
  const std::string devnode = "/dev/video" + std::to_string(n);
  Add(bed_, "video4linux", "video" + std::to_string(n), iface,
      {"index", std::to_string(index), "name", "Camera", "dev", "81:" + std::to_string(n)},
      {"DEVNAME", devnode});
  MakeNode(devnode);
  return devnode;
}

void UmockdevBed::MakeNode(const std::string& devnode) {
  // The node is an empty regular file under the testbed root, created with its parent directories;
  // what it answers comes from the handler attached to it.
  const std::filesystem::path path = root_ + devnode;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string()).close();
}

// Builds a fixed tree below root port p: p, then p.1 under it, p.1.1 and p.1.2 under p.1, and a
// camera at p.2, with interfaces, hidraw and video nodes but no responders attached. Returns the
// five device paths, the top one first.
std::vector<std::string> UmockdevBed::AddRoomSystem(const std::string& serial, int port) {
  const std::string p = "1-" + std::to_string(port);
  std::vector<std::string> paths;
  const std::string key =
      AddUsb("", p, {0xFC6B, 0x0A41, serial, "Marlo Room System", true, 1, {}, {}});
  const std::string second =
      AddUsb(key, p + ".1", {0xFC6B, 0x0A42, serial + "-B", "Generic USB Hub", true, 1, {}, {}});
  const std::string table = AddUsb(
      second, p + ".1.1", {0xFC6B, 0x0E31, serial + "-TH", "Marlo Table Hub", true, 1, {}, {}});
  const std::string display = AddUsb(
      second, p + ".1.2", {0xFC6B, 0x0D21, serial + "-DH", "Marlo Display Hub", false, 4, {}, {}});
  const std::string hid = AddInterface(display, 3, 0x03, 0x00);
  // Three collections on one hidraw node, so their report ids share its descriptor.
  AddHidraw(hid, ReportDescriptor({{0xFF00, {0x19, 0x29, 0x61, 0x71}, {0x1B, 0x28, 0x60}, {}},
                                   {0xFF00, {0x3E}, {}, {}},
                                   {0xFF00, {0x81}, {0x80}, {}}}));
  const std::string camera =
      AddUsb(key, p + ".2", {0xFC6B, 0x0C11, serial + "-CAM", "Marlo Camera", false, 5, {}, {}});
  const std::string control = AddInterface(camera, 0, 0x0E, 0x01);
  AddInterface(camera, 1, 0x0E, 0x02);
  AddVideo(control, 0);
  AddVideo(control, 1);
  const std::string cameraHid = AddInterface(camera, 4, 0x03, 0x00);
  AddHidraw(cameraHid, ReportDescriptor({{0xFF00, {0x01}, {0x02}, {}}}));
  return {key, second, table, display, camera};
}

// Builds a hub at root port p with a camera at p.1 carrying control and streaming interfaces, one
// video node and one hidraw node, with no responders attached; returns the hub's path and then the
// camera's.
std::vector<std::string> UmockdevBed::AddStandaloneCamera(const std::string& serial, int port) {
  const std::string p = "1-" + std::to_string(port);
  const std::string key =
      AddUsb("", p, {0xFC6B, 0x0B51, serial, "Tamrock Camera Hub", true, 1, {}, {}});
  const std::string camera =
      AddUsb(key, p + ".1", {0xFC6B, 0x0C11, serial + "-V", "Tamrock Camera", false, 5, {}, {}});
  const std::string control = AddInterface(camera, 0, 0x0E, 0x01, "Corvalen Tamrock Camera");
  AddInterface(camera, 1, 0x0E, 0x02);
  AddVideo(control, 0);
  const std::string hid = AddInterface(camera, 4, 0x03, 0x00);
  AddHidraw(hid, ReportDescriptor({{0xFF00, {0x01}, {0x02}, {}}}));
  return {key, camera};
}

void UmockdevBed::Uevent(const std::string& syspath, const char* action) {
  // Sends one event for one device only; Remove calls it for each device below as well.
  umockdev_testbed_uevent(bed_, syspath.c_str(), action);
}

void UmockdevBed::Remove(const std::vector<std::string>& syspaths) {
  // Every device below the given ones too (interfaces, hid and hidraw, video), deepest first,
  // as the kernel takes them away.
  std::vector<std::string> devices;
  for (const std::string& top : syspaths) {
    devices.push_back(top);
    std::error_code error;
    // The error code stops the walk on a missing path instead of throwing. Directories with a
    // uevent file are devices, and symlinks are skipped so links to other devices are not
    // followed.
    for (auto it = std::filesystem::recursive_directory_iterator(root_ + top, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory() && !it->is_symlink() &&
          std::filesystem::exists(it->path() / "uevent")) {
        devices.push_back(it->path().string().substr(root_.size()));
      }
    }
  }
  // Sorting drops duplicates from overlapping inputs and puts each path before those below it,
  // e.g. ".../1-2" before ".../1-2/1-2:1.0", so walking backwards goes deepest first.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  // The events go out while the devices are still there (umockdev reads them from sysfs).
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) Uevent(*it, "remove");
  // Devices are deleted only after every remove event has gone out, again deepest first.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    umockdev_testbed_remove_device(bed_, it->c_str());
  }
}

}  // namespace corvkest::testing
