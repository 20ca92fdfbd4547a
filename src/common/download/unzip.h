#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/download/transfer.h"

namespace corvkest::download {

// What unpacking a package may write, so that a small archive cannot fill the disk.
// All the entries together: four times the largest package.
constexpr std::uint64_t kMaxUnpackedBytes = 4 * static_cast<std::uint64_t>(kLargeFileMaxBytes);
// One entry may expand at most this many times its compressed size: firmware images are far less
// redundant, while a bomb of zeros expands about a thousand times ...
constexpr std::uint64_t kMaxEntryRatio = 100;
// ... unless it stays this small, where a ratio proves nothing.
constexpr std::uint64_t kRatioFreeEntryBytes = 1 << 20;

struct UnpackLimits {
  std::uint64_t maxTotalBytes = kMaxUnpackedBytes;
  std::uint64_t maxEntryRatio = kMaxEntryRatio;
  std::uint64_t ratioFreeEntryBytes = kRatioFreeEntryBytes;
};

// Receives the lines a download step logs: level (0 trace ... 5 critical) and text.
using LogSink = std::function<void(int level, const std::string& text)>;
constexpr int kLogError = 4;

// What an unpacked package's folder name adds to its archive's name without extension.
inline constexpr char kUnzippedSuffix[] = "-unzipped";

// Unpacks the zip archive `archive` into a new folder named by the archive's path without its
// extension followed by "-unzipped", and gives that folder. Entries whose names would leave the
// folder (absolute, drive prefix, "..") and symbolic-link entries are skipped; missing parent
// folders are created inside the target; no output is opened through a link. A bad entry is
// logged and skipped; a partly written output is removed. An archive that unpacks past `limits`
// (by the sizes it declares or by what it really gives) is refused, and the folder deleted with
// whatever was unpacked into it.
// Returns kOk, kInvalidZipPath (empty path) or kUnzipFailed (archive unreadable, folder not made,
// archive past the limits).
int UnzipPackage(const std::string& archive, std::string* folder, const LogSink& log,
                 const UnpackLimits& limits = UnpackLimits());

}  // namespace corvkest::download
