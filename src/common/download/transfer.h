#pragma once

#include <string>

namespace corvkest::download {

// Bounds of one transfer, so that a stalled or misbehaving server cannot hold the calling thread.
struct TransferLimits {
  long connectTimeoutMs = 15000;  // TCP (and TLS) connect
  long lowSpeedBytes = 1;         // abort when fewer bytes per second than this arrive ...
  long lowSpeedSeconds = 60;      // ... for this many seconds in a row
  long maxRedirects = 5;
};

// libcurl's process-wide initialisation. Called once at process start, before any thread
// transfers; later calls do nothing.
void InitializeTransfers();

// One HTTP(S) GET of `url` into the file `path` (created or truncated, never through a symbolic
// link). Only http and https are spoken, also after a redirect; server errors (status 400 and
// above) fail the transfer. On failure the local file is deleted.
// Returns kOk, kInvalidUrl, kInvalidPath, kCurlInitFailed, kFileNotFound (404) or kDownloadFailed.
int TransferToFile(const std::string& url, const std::string& path, const TransferLimits& limits);

}  // namespace corvkest::download
