#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb_device.h"
#include "platform/usb/host.h"

// The camera's functions over the extension units of its video capture interface.
namespace corvkest {

class UvcDevice : public UsbDevice {
 public:
  // Finds the capture interface and maps the units of its topology nodes.
  class UvcDeviceImpl {
   public:
    explicit UvcDeviceImpl(UvcDevice* owner) : owner_(owner) {}
    // Finds the record's capture interface (its product id, below the record's parent instance
    // id), opens it and rewrites the record's path, id and instance id. 0, 1 when the capture
    // interfaces cannot be listed, 10006 when none of this camera answers.
    std::int32_t Open();
    // Opens the record's path as it stands, checks the camera answers and closes it again.
    // 0, 10002 when it cannot be opened, 10013 when it does not answer.
    std::int32_t ProbeOpen();
    void Close() { handle_.reset(); }
    bool IsOpen() const { return handle_ != nullptr; }
    std::int32_t SetXuControl(const platform::usb::Guid& unit, std::uint32_t selector,
                              const std::vector<std::uint8_t>& data);
    std::int32_t GetXuControl(const platform::usb::Guid& unit, std::uint32_t selector,
                              std::vector<std::uint8_t>* data);
    const std::string& friendlyName() const { return friendlyName_; }

   private:
    std::uint32_t OpenPath(const std::string& path);
    void MapTopologyNodes();
    bool PresenceCheck();

    std::unique_ptr<platform::usb::KsHandle> handle_;
    std::map<platform::usb::Guid, std::uint32_t> nodes_;
    UvcDevice* owner_;
    std::string friendlyName_;
  };

  explicit UvcDevice(const device::DeviceInfo& info);
  ~UvcDevice() override;

  std::int32_t Open() override;
  void Close() override;
  // Writes the single byte 1 to the reset control of the camera's control unit.
  std::int32_t ResetDevice() override;

  // Unit GUID texts as the hardware identity names them; a malformed text throws
  // std::invalid_argument.
  virtual std::int32_t SetXuControl(const std::string& unit, std::uint32_t selector,
                                    const std::vector<std::uint8_t>& data);
  // The vector takes the length the camera reports, whatever its size on entry.
  virtual std::int32_t GetXuControl(const std::string& unit, std::uint32_t selector,
                                    std::vector<std::uint8_t>* data);
  virtual std::int32_t GetFriendlyName(std::string* name);

 protected:
  std::unique_ptr<UvcDeviceImpl> impl_;
};

}  // namespace corvkest
