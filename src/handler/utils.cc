#include "handler/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/clock.h"

namespace corvkest::handler {

bool CompareNoCase(const std::string& a, const std::string& b, bool ignore_case) {
  if (!ignore_case) return a == b;
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool readable_file = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  close(fd);
  return readable_file;
}

double GetTimestampMs() {
  return common::HeaderTimestamp();
}

std::string FormatTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(common::Now());
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream text;
  text << std::put_time(&local, "%D %T");
  return text.str();
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0)) return;
  // Beyond some thirty years the clock arithmetic below would overflow.
  const auto whole = std::chrono::seconds(static_cast<long long>(std::min(seconds, 1e9)));
  if (whole.count() == 0) return;
  std::this_thread::sleep_until(std::chrono::system_clock::now() + whole);
}

void SleepRetryDelay() {
  std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(1500));
}

namespace {
bool ParseInt(const std::string& text, int base, int* out) {
  if (text.empty() || !out) return false;
  try {
    *out = std::stoi(text, nullptr, base);
    return true;
  } catch (const std::logic_error&) {  // invalid_argument and out_of_range
    return false;
  }
}
}  // namespace

bool ParseHexInt(const std::string& text, int* out) {
  return ParseInt(text, 16, out);
}

bool ParseDecInt(const std::string& text, int* out) {
  return ParseInt(text, 10, out);
}

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> tokens;
  if (text.empty() || delimiters.empty()) return tokens;
  size_t start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const size_t end = text.find_first_of(delimiters, start);
    tokens.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return tokens;
}

}  // namespace corvkest::handler
