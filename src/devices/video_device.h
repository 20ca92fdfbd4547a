#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/s_record.h"
#include "devices/uvc_device.h"

// The camera's three firmware parts: video, BLE and EEPROM, each over the camera's extension
// units.
namespace corvkest {

class VideoDevice : public UvcDevice {
 public:
  explicit VideoDevice(const device::DeviceInfo& info);

  std::int32_t GetProductName(std::string* name) override;
  std::int32_t GetVersion(std::string* version) override;
  // True for a capture interface named after the partner brand, false for the maker's own.
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
  std::int32_t UpdateFirmware(const std::shared_ptr<ImageProvider>& images) override;
  std::int32_t GetBleAddress(std::string* address) override;
  std::int32_t GetSerialNumber(DeviceType type, std::string* serial) override;
  bool IsTdeModeEnabled() override;
  std::int32_t ValidateImage(const std::shared_ptr<ImageProvider>& images) override;

  virtual std::int32_t SetTdeMode(std::uint8_t mode);
  virtual std::int32_t StartFirmwareTransfer();
  virtual std::int32_t SendFirmwareImage(const std::vector<std::uint8_t>& image);
  virtual std::int32_t FinishFirmwareTransfer();

 protected:
  VideoDevice(const device::DeviceInfo& info, DeviceType type);

  // The transfer steps with the command and first offset of a part.
  std::int32_t StartTransfer(const std::vector<std::uint8_t>& command);
  std::int32_t SendImageFrom(const std::vector<std::uint8_t>& image, std::uint64_t firstOffset);
  std::int32_t FinishTransfer(const std::vector<std::uint8_t>& command);

 private:
  // Reads EEPROM bytes first..last with TDE mode on, and switches it off again on every way out.
  std::int32_t ReadEepromRange(const char* caller, std::uint16_t first, std::uint16_t last,
                               std::vector<std::uint8_t>* bytes);
  std::int32_t DoGetBleAddress(std::string* address);
  std::int32_t DoGetSerialNumber(std::string* serial);
};

class VideoBleDevice : public VideoDevice {
 public:
  explicit VideoBleDevice(const device::DeviceInfo& info);

  std::int32_t GetVersion(std::string* version) override;
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
  std::int32_t GetBleAddress(std::string* address) override;
  std::int32_t GetSerialNumber(DeviceType type, std::string* serial) override;
  bool IsTdeModeEnabled() override;
  std::int32_t ValidateImage(const std::shared_ptr<ImageProvider>& images) override;

  std::int32_t StartFirmwareTransfer() override;
  // The first 16 bytes of a BLE image are never sent.
  std::int32_t SendFirmwareImage(const std::vector<std::uint8_t>& image) override;
  std::int32_t FinishFirmwareTransfer() override;
};

class EepromDevice : public VideoDevice {
 public:
  explicit EepromDevice(const device::DeviceInfo& info);

  std::int32_t GetVersion(std::string* version) override;
  // The brand flag byte of the EEPROM: 0xAA partner brand, 0xBB the maker's own.
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
  std::int32_t UpdateFirmware(const std::shared_ptr<ImageProvider>& images) override;
  std::int32_t GetBleAddress(std::string* address) override;
  std::int32_t GetSerialNumber(DeviceType type, std::string* serial) override;
  bool IsTdeModeEnabled() override;
  std::int32_t ValidateImage(const std::shared_ptr<ImageProvider>& images) override;

  virtual std::int32_t SetPelmarinInfo(bool isPelmarin);
  std::int32_t WriteEepromByte(std::uint16_t address, std::uint8_t value);

 private:
  std::int32_t WriteImage(const SRecordImage& image);
};

}  // namespace corvkest
