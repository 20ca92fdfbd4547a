#include "common/download/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/download/codes.h"

namespace corvkest::download {
namespace {

std::size_t WriteBlock(char* data, std::size_t size, std::size_t count, void* file) {
  // A short write makes libcurl abort the transfer.
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

}  // namespace

void InitializeTransfers() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int TransferToFile(const std::string& url, const std::string& path, const TransferLimits& limits) {
  if (url.empty()) return kInvalidUrl;
  if (path.empty()) return kInvalidPath;
  InitializeTransfers();

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return kCurlInitFailed;

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    curl_easy_cleanup(curl);
    return kDownloadFailed;
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBlock);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A file that cannot be flushed is as incomplete as a broken transfer.
  const bool closed = std::fclose(file) == 0;
  curl_easy_cleanup(curl);

  if (result != CURLE_OK || !closed) {
    ::unlink(path.c_str());
    return status == 404 ? kFileNotFound : kDownloadFailed;
  }
  return kOk;
}

}  // namespace corvkest::download
