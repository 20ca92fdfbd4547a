#pragma once

#include <functional>
#include <string>

namespace corvkest::download {

// Receives the lines a download step logs: level (0 trace ... 5 critical) and text.
using LogSink = std::function<void(int level, const std::string& text)>;
constexpr int kLogError = 4;

// Unpacks the zip archive `archive` into a new folder named by the archive's path without its
// extension followed by "-unzipped", and gives that folder. Entries whose names would leave the
// folder (absolute, drive prefix, "..") and symbolic-link entries are skipped; missing parent
// folders are created inside the target; no output is opened through a link. A bad entry is
// logged and skipped; a partly written output is removed.
// Returns kOk, kInvalidZipPath (empty path) or kUnzipFailed (archive unreadable, folder not made).
int UnzipPackage(const std::string& archive, std::string* folder, const LogSink& log);

}  // namespace corvkest::download
