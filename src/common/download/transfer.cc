/*
 * Downloads one URL into a local file with libcurl under size, time, speed and redirect bounds.
 * LimitsFor and WithinDeadline pick the bounds. TransferToFile opens the file, sets the bounds on
 * a curl handle and streams the body through WriteBlock, which writes to the file via a Sink and
 * stops at the size cap. On any failure after the transfer the file is removed.
 */
#include "common/download/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/download/codes.h"

namespace corvkest::download {
namespace {

// The file being written and what it may still take.
struct Sink {
  std::FILE* file;
  long long written;
  long long maxBytes;
};

std::size_t WriteBlock(char* data, std::size_t size, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  const std::size_t bytes = size * count;
  // A short write makes libcurl abort the transfer: so does a body past the size cap, whether
  // or not the server announced its length.
  if (static_cast<long long>(bytes) > sink->maxBytes - sink->written) return 0;
  const std::size_t done = std::fwrite(data, 1, bytes, sink->file);
  sink->written += static_cast<long long>(done);
  return done;
}

}  // namespace

TransferLimits LimitsFor(FileKind kind) {
  TransferLimits limits;
  if (kind == FileKind::kLarge) {
    limits.maxBytes = kLargeFileMaxBytes;
    limits.maxTimeMs = static_cast<long>(kLargeFileMaxTime.count());
  }
  return limits;
}

TransferLimits WithinDeadline(TransferLimits limits,
                              std::chrono::steady_clock::time_point deadline) {
  // The time left may be negative or beyond the kind's bound, so it is clamped: e.g. 45 s left
  // with a 30 s bound gives 30000 ms, and 2 s past the deadline gives 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  limits.maxTimeMs =
      static_cast<long>(std::max<long long>(1, std::min<long long>(left, limits.maxTimeMs)));
  return limits;
}

void InitializeTransfers() {
  static std::once_flag once;
  // call_once keeps curl_global_init to a single run even when several threads reach it at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int TransferToFile(const std::string& url, const std::string& path, const TransferLimits& limits) {
  if (url.empty()) return kInvalidUrl;
  if (path.empty()) return kInvalidPath;
  InitializeTransfers();

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return kCurlInitFailed;

  // Mode 0600 applies only when the file is created; O_NOFOLLOW makes the open fail on a symbolic
  // link, which is reported as kDownloadFailed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Once fdopen succeeds, the FILE owns fd, so from here on only fclose closes it.
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    curl_easy_cleanup(curl);
    return kDownloadFailed;
  }
  Sink sink{file, 0, limits.maxBytes};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBlock);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits.maxTimeMs);
  // A length announced past the cap ends the transfer before its body.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // The status is read even on failure, so a 404 stopped by CURLOPT_FAILONERROR is reported as
  // kFileNotFound rather than kDownloadFailed.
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
