#pragma once

#include <chrono>
#include <string>

namespace corvkest::download {

// What a file from the update server may cost. Every transfer ends within its time bound and
// never writes more than its size cap, whatever the server does: a transfer past any bound fails
// like a broken one.

// Version files, manifests and every ".sig" are text of a few hundred bytes.
constexpr long long kSmallFileMaxBytes = 1LL << 20;  // 1 MiB
// Their whole transfer, connection included: a request that waits for one is answered by then.
constexpr std::chrono::milliseconds kSmallFileMaxTime = std::chrono::seconds(30);
// Firmware packages and installers are some tens of MB.
constexpr long long kLargeFileMaxBytes = 512LL << 20;  // 512 MiB
constexpr std::chrono::milliseconds kLargeFileMaxTime = std::chrono::minutes(30);
// A transfer that moves fewer than 1 KiB a second for 30 seconds in a row has stalled; a slow
// but working link (a congested VPN) moves far more.
constexpr long kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallTime{30};
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(15);
constexpr long kMaxRedirects = 5;

enum class FileKind {
  kSmall,  // version files, manifests, ".sig" files
  kLarge,  // firmware packages, installers
};

// The bounds of one transfer. The defaults are those of a small file.
struct TransferLimits {
  long connectTimeoutMs = static_cast<long>(kConnectTimeout.count());
  long long maxBytes = kSmallFileMaxBytes;  // the file's size, announced or not
  long maxTimeMs = static_cast<long>(kSmallFileMaxTime.count());  // the whole transfer
  long lowSpeedBytes = kStallBytesPerSecond;  // abort when fewer bytes per second than this ...
  long lowSpeedSeconds = static_cast<long>(kStallTime.count());  // ... arrive this long in a row
  long maxRedirects = kMaxRedirects;
};

// The built-in bounds of a kind of file.
TransferLimits LimitsFor(FileKind kind);

// `limits` with its time bound cut to what is left until `deadline` (at least 1 ms, so that a
// transfer after the deadline fails at once), for a file fetched under the bound of another, such
// as a ".sig" after its file.
TransferLimits WithinDeadline(TransferLimits limits,
                              std::chrono::steady_clock::time_point deadline);

// libcurl's process-wide initialisation. Called once at process start, before any thread
// transfers; later calls do nothing.
void InitializeTransfers();

// One HTTP(S) GET of `url` into the file `path` (created or truncated, never through a symbolic
// link), within `limits`. Only http and https are spoken, also after a redirect; server errors
// (status 400 and above) fail the transfer. On failure the local file is deleted.
// Returns kOk, kInvalidUrl, kInvalidPath, kCurlInitFailed, kFileNotFound (404) or kDownloadFailed
// (also for a transfer past its limits).
int TransferToFile(const std::string& url, const std::string& path, const TransferLimits& limits);

}  // namespace corvkest::download
