#pragma once

#include <string>
#include <vector>

// The product family's version file: one "key: value" line per firmware part.
namespace corvkest {

// The versions one firmware package brings, as its family's version file lists them.
struct image_version {
  std::string table_hub;
  std::string display_hub;
  std::string display_hub_ble;
  std::string mic_pod;
  std::string splitter;
  std::string video;
  std::string video_ble;
  std::string eeprom;
  std::string audio;
  std::string audio_ble;
  std::string codec;
  std::string system_version;
  std::string release_date;
  std::string release_note_url;
};

// Parses version-file lines into a record (blanks removed, key and value split at ':' and '-',
// keys compared without regard to case, '_' in a value read as '.', later lines win).
image_version ParseVersionLines(const std::vector<std::string>& lines);

}  // namespace corvkest
