#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest::testing {

// A real HTTP server on 127.0.0.1 (tests/support/http_server.py in a child process) serving the
// files below its own root folder, on a free port. Paths can be made to answer a status code,
// redirect, or stall; every requested path is recorded.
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
