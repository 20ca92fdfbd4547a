// libFuzzer target: version-file lines of any content parse without a fault, and no stored value
// keeps a blank, a separator or an underscore.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/version_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvkest;
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(static_cast<char>(data[i]));
    }
  }
  const image_version v = ParseVersionLines(lines);
  for (const std::string* field :
       {&v.table_hub, &v.display_hub, &v.display_hub_ble, &v.mic_pod, &v.splitter, &v.video,
        &v.video_ble, &v.eeprom, &v.audio, &v.audio_ble, &v.codec, &v.system_version,
        &v.release_date, &v.release_note_url}) {
    if (field->find_first_of(" :-_") != std::string::npos) std::abort();
  }
  return 0;
}
