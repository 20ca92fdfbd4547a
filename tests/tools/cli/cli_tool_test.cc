// The command line of corvkest-cli as a person meets it, with no proxy anywhere: help, usage
// errors (checked before any connection, the time scale among them) and the missing proxy with
// its reason; and the names by which it finds a product in the device manager's list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/proxy_client.h"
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
          {{"help", "config"}, 0, {"get|set|clear PRODUCT", "table-hub", "mic-pod-hub", "speaker"}},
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
  // A time scale the services would not take is refused before anything is asked; help
  // still answers.
  for (const std::string scale : {"abc", "0", "-1", "nan", "20x"}) {
    SCOPED_TRACE(scale);
    testing::ExpectCommandCases(
        {CORVKEST_CLI_TOOL}, {"CORVKEST_TIME_SCALE=" + scale},
        {
            {{"--port", port, "progress"},
             2,
             {"corvkest-cli progress: CORVKEST_TIME_SCALE '" + scale +
              "' is not a positive number"}},
            {{"help", "progress"}, 0, {"(refused now;"}},
        });
  }
  testing::ExpectCommandCases({CORVKEST_CLI_TOOL}, {"CORVKEST_TIME_SCALE=2.5"},
                              {
                                  {{"--port", port, "progress"}, 1, {noProxy}},
                                  {{"help", "progress"}, 0, {"(now 2.5;"}},
                              });
}

TEST(CliToolTest, FindsAProductByUuidSerialOrTail) {
  const std::string room =
      R"(\\?\usb#vid_fc6b&pid_0a41#demo-room-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
  const std::string camera =
      R"(\\?\usb#vid_fc6b&pid_0b51#demo-cam-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
  // A second camera whose serial ends the first one's: its serial still names it alone.
  const std::string other =
      R"(\\?\usb#vid_fc6b&pid_0b52#cam-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
  const std::vector<std::string> products = {room, camera, other};
  const struct {
    std::string name;
    std::string found;  // empty: refused
    std::string error;
  } cases[] = {
      {camera, camera, ""},
      {"\\\\?\\USB#VID_FC6B&PID_0B51#DEMO-CAM-0001#{F18A0E88-C30C-11D0-8815-00A0C906BED8}", camera,
       ""},
      {"DEMO-ROOM-0001", room, ""},
      {"demo-cam-0001", camera, ""},
      {"CAM-0001", other, ""},
      {"room-0001", room, ""},
      {"pid_0b51#demo-cam-0001", camera, ""},
      {"0001", "", "'0001' names more than one product: CAM-0001, DEMO-CAM-0001, DEMO-ROOM-0001"},
      {"00a0c906bed8}", "", "names more than one product"},
      {"DEMO-CAM-0002", "",
       "no product 'DEMO-CAM-0002' (products: CAM-0001, DEMO-CAM-0001, DEMO-ROOM-0001)"},
      {"demo-cam", "", "no product 'demo-cam'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uuid;
    std::string error;
    EXPECT_EQ(cli::FindProduct(products, c.name, &uuid, &error), !c.found.empty());
    EXPECT_EQ(uuid, c.found);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string uuid;
  std::string error;
  EXPECT_FALSE(cli::FindProduct({}, "DEMO-CAM-0001", &uuid, &error));
  EXPECT_EQ(error, "no product 'DEMO-CAM-0001' (the device manager lists none)");
  EXPECT_EQ(cli::ProductLabel(room), "DEMO-ROOM-0001");
  EXPECT_EQ(cli::ProductLabel("{7}"), "{7}");
}

}  // namespace
}  // namespace corvkest
