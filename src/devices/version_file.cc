/*
 * Turns version-file lines into an image_version. Each line loses its spaces and is split at ':'
 * and '-'. Its first piece is then looked up in a fixed key table whose entries name the field to
 * fill.
 */
#include "devices/version_file.h"

#include "devices/utilities.h"

namespace corvkest {

image_version ParseVersionLines(const std::vector<std::string>& lines) {
  struct Key {
    const char* name;
    std::string image_version::*field;
    bool shortVersion;
  };
  // Several keys feed the same field. Only the two BLE video keys pass their value through
  // ShortVersion.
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
    // Runs of separators count as one; no empty piece at either end.
    const std::vector<std::string> pieces = SplitString(RemoveSpaces(raw), ":-");
    if (pieces.size() < 2) continue;
    // Only the second piece is kept: "Zandor_BLE: 1_4_27" gives "1.4.27", which ShortVersion turns
    // into "1.27".
    std::string value = pieces[1];
    for (char& c : value) {
      if (c == '_') c = '.';
    }
    for (const Key& key : kKeys) {
      if (!StringEquals(pieces[0], key.name, /*ignoreCase=*/true)) continue;
      record.*key.field = key.shortVersion ? ShortVersion(value) : value;
      // A line fills at most one field, and a later line with the same key overwrites it.
      break;
    }
  }
  return record;
}

}  // namespace corvkest
