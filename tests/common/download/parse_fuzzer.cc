// libFuzzer target: the ".sig" text parser and the archive entry-name checks must accept any
// input without a fault, and an accepted entry name never leaves its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/download/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvkest::download;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::uint8_t> bytes;
  if (SigHexToBytes(text, &bytes) && bytes.size() != (size + 1) / 2) std::abort();
  if (StrictHexToBytes(text, &bytes) && bytes.empty()) std::abort();

  if (IsSafeEntryName(text)) {
    if (text[0] == '/' || text[0] == '\\') std::abort();
    for (const std::string& part : SplitEntryName(text)) {
      if (part == ".." || part == "." || part.empty()) std::abort();
      if (part.find('/') != std::string::npos || part.find('\\') != std::string::npos) std::abort();
    }
  }
  const std::string stripped = StripExtension(text);
  if (stripped.size() > text.size() || text.compare(0, stripped.size(), stripped) != 0)
    std::abort();
  return 0;
}
