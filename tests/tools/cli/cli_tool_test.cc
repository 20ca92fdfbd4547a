// The command line of corvkest-cli as a person meets it, with no proxy anywhere: help, usage
// errors (checked before any connection) and the missing proxy with its reason.

#include <gtest/gtest.h>

#include <string>

#include "proxy/net_helpers.h"
#include "support/command_cases.h"

namespace corvkest {
namespace {

TEST(CliToolTest, CommandLineWithoutAProxy) {
  const std::string port = std::to_string(proxy::testing::FreePort());
  const std::string noProxy = "no proxy answers on 127.0.0.1:" + port;
  testing::ExpectCommandCases(
      {CORVKEST_CLI_TOOL}, {},
      {
          {{"--help"}, 0, {"usage: corvkest-cli", "products", "watch", "default 9506"}},
          {{"help", "config"}, 0, {"get|set|clear ID", "table-hub", "mic-pod-hub", "speaker"}},
          {{"watch", "--help"}, 0, {"update-completed", "product-added", "status 0"}},
          {{"kill", "-h"}, 0, {"--yes", "confirmation"}},
          {{}, 2, {"no command given"}},
          {{"toast"}, 2, {"unknown command 'toast'"}},
          {{"products", "extra"}, 2, {"unexpected argument 'extra'"}},
          {{"product"}, 2, {"missing arguments"}},
          {{"--port", "0", "products"}, 2, {"PORT '0'"}},
          {{"--port", "65536", "host"}, 2, {"PORT '65536'"}},
          {{"--port", "9x", "host"}, 2, {"PORT '9x'"}},
          {{"--timeout", "0", "progress"}, 2, {"SECONDS '0'"}},
          {{"config", "show", "P1"}, 2, {"unknown action 'show' (valid: get, set, clear)"}},
          {{"config", "get"}, 2, {"missing arguments"}},
          {{"config", "get", "P1", "camera=1"}, 2, {"takes only a product ID"}},
          {{"config", "set", "P1"}, 2, {"at least one KIND=COUNT"}},
          {{"config", "set", "P1", "toaster=1"}, 2, {"unknown device kind 'toaster'"}},
          {{"config", "set", "P1", "camera"}, 2, {"'camera' is not KIND=COUNT"}},
          {{"config", "set", "P1", "camera=256"}, 2, {"COUNT '256'"}},
          {{"settings", "put"}, 2, {"unknown action 'put'"}},
          {{"settings", "get", "name"}, 2, {"settings get takes nothing more"}},
          {{"settings", "set"}, 2, {"at least one KEY=VALUE"}},
          {{"settings", "set", "colour=red"}, 2, {"unknown setting 'colour'"}},
          {{"watch", "--until", "nope"}, 2, {"unknown event 'nope'", "update-completed"}},
          {{"watch", "--until", "update-completed:"}, 2, {"PRODUCT after ':' is empty"}},
          {{"--port", port, "products"}, 1, {noProxy, "--port"}},
          {{"--port", port, "config", "set", "P1", "camera=1"}, 1, {noProxy}},
          {{"--port", port, "--json", "watch"}, 1, {noProxy}},
          {{"--port", port, "kill", "--yes"}, 1, {noProxy}},
      });
}

}  // namespace
}  // namespace corvkest
