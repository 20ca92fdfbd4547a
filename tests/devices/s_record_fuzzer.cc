// libFuzzer target: the S-record reader must take any input without a fault; what it accepts
// holds only whole records, and every data byte it returns can be looked up at its address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devices/result_codes.h"
#include "devices/s_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvkest;
  const std::vector<std::uint8_t> text(data, data + size);
  SRecordImage image;
  const std::int32_t code = ReadSRecords(text, &image);
  if (code != result::kOk && code != result::kCouldNotParseS19 &&
      code != result::kFailedToReadImageData) {
    std::abort();
  }
  if (code != result::kOk) return 0;
  for (const SRecordBlock& block : image.blocks) {
    for (const SRecordData& record : block.records) {
      if (record.data.size() > 252) std::abort();
      for (std::size_t i = 0; i < record.data.size(); ++i) {
        std::uint8_t value = 0;
        if (ReadImageByte(image, record.address + i, &value) != result::kOk) std::abort();
      }
    }
  }
  return 0;
}
