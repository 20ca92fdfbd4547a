#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/records.h"
#include "devices/version_file.h"

// Access to an unpacked firmware package and the product family's version file during an
// update.
namespace corvkest {

// The image file name of a device type inside an unpacked package; empty when the type has
// no image.
std::string ImageFileName(DeviceType type);

class ImageProvider {
 public:
  virtual ~ImageProvider() = default;

  // The whole image file of a device type from the package folder; false when there is no
  // folder, no image for that type, no such file, or it cannot be read. `out` is untouched on
  // failure.
  bool GetImage(DeviceType type, std::vector<std::uint8_t>* out) const;
  // False only when no version-file path is set; a missing or unreadable file reads as an
  // all-empty record.
  bool ReadVersionFile(image_version* out) const;

  const std::string& packageFolder() const { return packageFolder_; }
  void SetPackageFolder(const std::string& folder) { packageFolder_ = folder; }
  const std::string& versionFilePath() const { return versionFilePath_; }
  void SetVersionFilePath(const std::string& path) { versionFilePath_ = path; }

 private:
  std::string packageFolder_;
  std::string versionFilePath_;
};

}  // namespace corvkest
