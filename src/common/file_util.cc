/*
 * Small file helpers: reading a whole file as bytes or as lines, checking that a path is a
 * readable regular file, and joining two path pieces with "/".
 */
#include "common/file_util.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace corvkest::common {

bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* out) {
  if (out == nullptr) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The stream-buffer iterators copy every byte, white space included, until the end of the file.
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ReadLines(const std::string& path, std::vector<std::string>* out) {
  if (out == nullptr || path.empty()) return false;
  std::ifstream in(path);
  std::string line;
  // Stops at end of file or on the first read error. A file that does not open adds no lines.
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out->push_back(line);
  }
  return true;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  // The stat check rules out folders and other non-regular files, which an ifstream may still
  // open.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::string JoinPath(const std::string& first, const std::string& second) {
  return second.empty() ? first : first + "/" + second;
}

}  // namespace corvkest::common
