/*
 * Makes random version 4 GUIDs and writes them as text. NewGuid fills the 16 bytes from getrandom,
 * falls back to std::random_device when that fails, then sets the version and variant bits. Both
 * text forms go through one formatter that differs only in digit case and braces.
 */
#include "common/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace corvkest::common {
namespace {

// Fills the bytes from the kernel's random pool; false when it cannot be read.
bool KernelRandom(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string Text(const Guid& guid, const char* digits, bool braced) {
  std::string text;
  // 38 is the braced length, the longest form.
  text.reserve(38);
  if (braced) text += '{';
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[guid.bytes[i] >> 4];
    text += digits[guid.bytes[i] & 0x0F];
  }
  if (braced) text += '}';
  return text;
}

}  // namespace

Guid NewGuid() {
  Guid guid;
  if (!KernelRandom(guid.bytes.data(), guid.bytes.size())) {
    thread_local std::random_device device;
    for (std::size_t i = 0; i < guid.bytes.size(); i += 4) {
      // Each word fills four bytes, lowest byte first.
      const unsigned int word = device();
      for (std::size_t k = 0; k < 4; ++k)
        guid.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  // Set after either source, so the fallback bytes also carry these bits.
  guid.bytes[6] = static_cast<std::uint8_t>((guid.bytes[6] & 0x0F) | 0x40);  // version 4
  guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return guid;
}

std::string BracedGuidText(const Guid& guid) {
  return Text(guid, "0123456789ABCDEF", true);
}

std::string PlainGuidText(const Guid& guid) {
  return Text(guid, "0123456789abcdef", false);
}

}  // namespace corvkest::common
