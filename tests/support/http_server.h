#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest::testing {

// A real HTTP server on 127.0.0.1 (tests/support/http_server.py in a child process) serving the
// files below its own root folder, on a free port. Paths can be made to answer a status code,
// redirect, stall, or send a generated body; every requested path is recorded.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Starts the server; false when it did not report its port within a few seconds.
  bool Start();
  void Stop();

  // Folder whose files are served: <root>/a/b is answered for "/a/b".
  const std::string& root() const { return root_; }
  std::string BaseUrl() const;

  void AnswerStatus(const std::string& path, int status);
  void Redirect(const std::string& path, const std::string& location);
  enum class StallKind { kBeforeHeaders, kInBody };
  void Stall(const std::string& path, StallKind kind);

  // A generated body, stored nowhere, so that any length can be served: byte k is
  // PatternByte(k).
  static constexpr long long kTrueLength = -2;  // announce the length sent
  static constexpr long long kNoLength = -1;    // announce none: the close ends the body
  struct Body {
    long long length = 0;               // bytes sent
    long long announced = kTrueLength;  // the Content-Length sent, or one of the two above
    long long stallAfter = -1;          // send nothing after this many bytes (-1: never)
    long long bytesPerSecond = 0;       // 0: as fast as the link takes them
  };
  void Serve(const std::string& path, const Body& body);
  static std::uint8_t PatternByte(long long offset) {
    return static_cast<std::uint8_t>(offset % 251);
  }

  // The paths requested so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void AddRule(const std::string& path, const std::string& ruleJson);

  TempDir dir_;
  std::string root_;
  std::string state_;
  std::vector<std::string> rules_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace corvkest::testing
