/*
 * Runs the Python HTTP script as a child process and learns its port from the first line the child
 * prints on a pipe. Behaviour is steered through files in a state folder: every rule added
 * rewrites `rules.json` in full, and the requested paths are read back from `requests.log`.
 * `Start` must succeed before `BaseUrl` holds a real port. `Stop`, which the destructor also
 * calls, ends the child and can be called again without effect.
 */
#include "support/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvkest::testing {

LoopbackHttpServer::LoopbackHttpServer() : root_(dir_.Sub("root")), state_(dir_.Sub("state")) {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(state_);
}

LoopbackHttpServer::~LoopbackHttpServer() {
  Stop();
}

bool LoopbackHttpServer::Start() {
  int out[2];
  // `O_CLOEXEC` closes both pipe ends at exec; only the `dup2` copy on standard output, which has
  // no such flag, reaches the script.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  // In the child, the parent-death signal kills the server if the test process dies without
  // calling `Stop`.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {
        "python3", CORVKEST_HTTP_SERVER_SCRIPT, "--root", root_.c_str(), "--state", state_.c_str(),
        nullptr};
    ::execvp("python3", const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;

  // Read "PORT <n>\n" with a bound.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls in 100 ms steps so the 10 s deadline is rechecked even when the child prints nothing.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    // End of file or a read error means the child exited or closed its output, so waiting longer
    // is pointless.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  // For example, "PORT 8123\n" passes this check and `stoi` of "8123\n" gives 8123; anything else
  // kills the child.
  if (line.rfind("PORT ", 0) != 0 || line.find('\n') == std::string::npos) {
    Stop();
    return false;
  }
  port_ = std::stoi(line.substr(5));
  return port_ > 0;
}

void LoopbackHttpServer::Stop() {
  // Makes a second call, or a call after a failed `Start`, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string LoopbackHttpServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::AnswerStatus(const std::string& path, int status) {
  AddRule(path, "{\"status\": " + std::to_string(status) + "}");
}

void LoopbackHttpServer::Redirect(const std::string& path, const std::string& location) {
  AddRule(path, "{\"redirect\": \"" + location + "\"}");
}

void LoopbackHttpServer::Stall(const std::string& path, StallKind kind) {
  AddRule(path, std::string("{\"stall\": \"") +
                    (kind == StallKind::kBeforeHeaders ? "headers" : "body") + "\"}");
}

void LoopbackHttpServer::Serve(const std::string& path, const Body& body) {
  // For example, length 1000 with `kNoLength` and a stall after 200 gives {"body": {"length":
  // 1000, "announce": null, "stall_after": 200}}; `kTrueLength` leaves out "announce".
  std::string spec = "{\"length\": " + std::to_string(body.length);
  if (body.announced == kNoLength) {
    spec += ", \"announce\": null";
  } else if (body.announced != kTrueLength) {
    spec += ", \"announce\": " + std::to_string(body.announced);
  }
  if (body.stallAfter >= 0) spec += ", \"stall_after\": " + std::to_string(body.stallAfter);
  if (body.bytesPerSecond > 0) spec += ", \"rate\": " + std::to_string(body.bytesPerSecond);
  AddRule(path, "{\"body\": " + spec + "}}");
}

void LoopbackHttpServer::AddRule(const std::string& path, const std::string& ruleJson) {
  // All earlier rules are kept and written again, so each call yields one JSON object holding
  // every rule added so far.
  rules_.push_back("\"" + path + "\": " + ruleJson);
  std::string text = "{";
  for (std::size_t i = 0; i < rules_.size(); ++i)
    text += (i ? ", " : "") + rules_[i];
  text += "}";
  // Written whole and renamed, so the server never reads half a file.
  const std::string temp = state_ + "/rules.json.tmp";
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, state_ + "/rules.json");
}

std::vector<std::string> LoopbackHttpServer::Requests() const {
  std::vector<std::string> paths;
  // A missing log, because nothing has been requested yet, gives an empty list.
  std::ifstream in(state_ + "/requests.log");
  for (std::string line; std::getline(in, line);)
    paths.push_back(line);
  return paths;
}

}  // namespace corvkest::testing
