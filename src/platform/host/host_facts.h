#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvkest::platform::host {

// One connected display output.
struct Display {
  std::string name;  // connector name, e.g. "HDMI-A-1"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the host tells about itself. A source that is missing or unreadable leaves its field
// empty; the texts are as the sources hold them (not checked for UTF-8).
struct HostFacts {
  std::string hostName;       // proc/sys/kernel/hostname (gethostname on the real root)
  std::string manufacturer;   // sys/class/dmi/id/sys_vendor
  std::string model;          // sys/class/dmi/id/product_name
  std::string family;         // sys/class/dmi/id/product_family
  std::string osName;         // PRETTY_NAME (else NAME) of etc/os-release or usr/lib/os-release
  std::string osVersion;      // VERSION_ID of the same file
  std::string kernelRelease;  // proc/sys/kernel/osrelease (uname on the real root)
  std::string architecture;   // proc/sys/kernel/arch (uname on the real root)
  std::string processorName;  // the first "model name" of proc/cpuinfo
  std::optional<std::uint64_t> memoryBytes;  // MemTotal of proc/meminfo
  std::vector<Display> displays;             // connected outputs of sys/class/drm, by name
};

// Reads the facts with every source path taken relative to root ("/" for the machine itself;
// tests pass a folder holding a fixture tree).
HostFacts ReadHostFacts(const std::filesystem::path& root = "/");

}  // namespace corvkest::platform::host
