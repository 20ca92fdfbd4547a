#pragma once

namespace corvkest::download {

// Result codes of a download, shared by every program that fetches files from the update server.
enum Code : int {
  kOk = 0,
  kInvalidUrl = 70000,        // empty URL
  kInvalidPath = 70001,       // empty local or server path
  kCurlInitFailed = 70002,    // no libcurl handle
  kDownloadFailed = 70003,    // the transfer failed (or the local file could not be written)
  kInvalidZipPath = 70004,    // empty archive path
  kUnzipFailed = 70005,       // the archive or its target folder could not be opened or made
  kSignatureInvalid = 70006,  // no key verified the signature
  kFileNotFound = 70007,      // the server answered 404
};

}  // namespace corvkest::download
