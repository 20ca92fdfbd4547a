#include "devices/image_provider.h"

#include <utility>

#include "devices/device_tree.h"
#include "devices/utilities.h"

namespace corvkest {
namespace {

// Pieces of a line split at every ':' and '-'; runs of separators count as one and no empty
// piece is produced at either end.
std::vector<std::string> SplitAtSeparators(const std::string& line) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : line) {
    if (c == ':' || c == '-') {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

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

image_version ParseVersionLines(const std::vector<std::string>& lines) {
  struct Key {
    const char* name;
    std::string image_version::*field;
    bool shortVersion;
  };
  static const Key kKeys[] = {
      {"Zandor_TableHub", &image_version::table_hub, false},
      {"Zandor_TVHub", &image_version::display_hub, false},
      {"Zandor_Audio", &image_version::display_hub_ble, false},
      {"Zandor_MicPod", &image_version::mic_pod, false},
      {"Zandor_Splitter", &image_version::splitter, false},
      {"Zandor_VideoBuild", &image_version::video, false},
      {"video", &image_version::video, false},
      {"Zandor_BLE", &image_version::video_ble, true},
      {"videoble", &image_version::video_ble, true},
      {"eeprom", &image_version::eeprom, false},
      {"audio", &image_version::audio, false},
      {"audioble", &image_version::audio_ble, false},
      {"codec", &image_version::codec, false},
      {"Zandor_System_Version", &image_version::system_version, false},
      {"system_version", &image_version::system_version, false},
      {"Zandor_Release_Date", &image_version::release_date, false},
      {"release_date", &image_version::release_date, false},
      {"release_note_url", &image_version::release_note_url, false},
  };
  image_version record;
  for (const std::string& raw : lines) {
    const std::vector<std::string> pieces = SplitAtSeparators(RemoveSpaces(raw));
    if (pieces.size() < 2) continue;
    std::string value = pieces[1];
    for (char& c : value) {
      if (c == '_') c = '.';
    }
    for (const Key& key : kKeys) {
      if (!StringEquals(pieces[0], key.name, /*ignoreCase=*/true)) continue;
      record.*key.field = key.shortVersion ? ShortVersion(value) : value;
      break;
    }
  }
  return record;
}

bool ImageProvider::GetImage(DeviceType type, std::vector<std::uint8_t>* out) const {
  if (out == nullptr || packageFolder_.empty()) return false;
  const std::string name = ImageFileName(type);
  if (name.empty()) return false;
  std::string path;
  if (!FindFileInFolder(packageFolder_, name, &path)) return false;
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
