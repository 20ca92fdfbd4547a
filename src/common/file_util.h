#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvkest::common {

// The whole file, read without newline translation. False when out is missing or the file does
// not open (an empty file gives true and no bytes).
bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* out);

// Appends the lines of a text file without their line ends: a line feed and, for files written
// with CR LF line ends, the carriage return before it. False when out is missing or the path is
// empty; true (nothing appended) when the file does not open.
bool ReadLines(const std::string& path, std::vector<std::string>* out);

// True exactly when path names a regular file that opens for reading.
bool FileExists(const std::string& path);

// `first` + "/" + `second`; `first` alone when `second` is empty (no trailing separator).
std::string JoinPath(const std::string& first, const std::string& second);

}  // namespace corvkest::common
