/*
 * Reads the firmware images and the version file for an update. A device type maps to a fixed
 * image file name, that name is looked up in the package folder, and the whole file is read. The
 * version file is read as lines and parsed into one record.
 */
#include "devices/image_provider.h"

#include <utility>

#include "devices/device_tree.h"
#include "devices/utilities.h"

namespace corvkest {
std::string ImageFileName(DeviceType type) {
  switch (type) {
    case DeviceType::Video: return "VIDEO.bin";
    case DeviceType::Eeprom: return "EEPROM.bin";
    case DeviceType::VideoBle: return "VIDEOBLE.bin";
    case DeviceType::Audio: return "AUDIO.bin";
    case DeviceType::AudioCodec: return "CODEC.bin";
    case DeviceType::AudioBle: return "AUDIOBLE.bin";
    case DeviceType::TableHub: return "TABLEHUB.bin";
    default: return {};
  }
}

bool ImageProvider::GetImage(DeviceType type, std::vector<std::uint8_t>* out) const {
  if (out == nullptr || packageFolder_.empty()) return false;
  const std::string name = ImageFileName(type);
  if (name.empty()) return false;
  std::string path;
  if (!FindFileInFolder(packageFolder_, name, &path)) return false;
  // The bytes go into a local vector first, so `out` is only replaced after the read succeeded.
  std::vector<std::uint8_t> bytes;
  if (!ReadBinaryFile(path, &bytes)) return false;
  *out = std::move(bytes);
  return true;
}

bool ImageProvider::ReadVersionFile(image_version* out) const {
  if (out == nullptr || versionFilePath_.empty()) return false;
  std::vector<std::string> lines;
  ReadLines(versionFilePath_, &lines);  // a file that cannot be read gives no lines
  *out = ParseVersionLines(lines);
  return true;
}

}  // namespace corvkest
