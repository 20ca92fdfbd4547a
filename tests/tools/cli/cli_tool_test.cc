// The command line of corvkest-cli as a person meets it: with no proxy anywhere, help, usage
// errors (checked before any connection, the time scale among them) and the missing proxy with
// its reason; the names by which it finds a product in the device manager's list; and, through
// the proxy program, the watch that ends at one product's event.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/proxy_client.h"
#include "proxy/child_process.h"
#include "proxy/net_helpers.h"
#include "proxy/service_peer.h"
#include "support/command_cases.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvkest {
namespace {

using namespace std::chrono_literals;
namespace pb = corv::proto;

// Products are named by device paths like this one; the label the tool shows for a product is the
// serial field between the second and third '#', upper-cased, as the ProductLabel check at the end
// of the file confirms ("DEMO-ROOM-0001").
const std::string kRoom =
    R"(\\?\usb#vid_fc6b&pid_0a41#demo-room-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
// Shares the room's part after its last '#', so a name taken from that tail matches every product
// listed with it.
const std::string kCamera =
    R"(\\?\usb#vid_fc6b&pid_0b51#demo-cam-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";
// A second camera whose serial ends the first one's: its serial still names it alone.
const std::string kOtherCamera =
    R"(\\?\usb#vid_fc6b&pid_0b52#cam-0001#{f18a0e88-c30c-11d0-8815-00a0c906bed8})";

TEST(CliToolTest, CommandLineWithoutAProxy) {
  // Nothing is started on this port, so each case that gets past the argument checks fails to
  // connect and exits with status 1.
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
  for (const std::string scale : {"abc", "0", "-1", "nan", "inf", "1e999", "20x"}) {
    // Puts the failing scale into any failure message from this iteration.
    SCOPED_TRACE(scale);
    // "progress" is refused with status 2 even though no proxy listens, so the scale is checked
    // before any connection is tried.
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
  // A scale the check accepts lets the same command reach the connection and fail there with
  // status 1; help reports the scale's current value.
  testing::ExpectCommandCases({CORVKEST_CLI_TOOL}, {"CORVKEST_TIME_SCALE=2.5"},
                              {
                                  {{"--port", port, "progress"}, 1, {noProxy}},
                                  {{"help", "progress"}, 0, {"(now 2.5;"}},
                              });
}

// The device manager's end of the proxy's link, on a thread of its own: it answers every
// products request with two cameras, the serial of one the end of the other's uuid, and once it
// has answered corvkest-cli, the update of each camera completes: the other camera's first.
class TwoCameras {
 public:
  // The thread starts serving at once; stop_ is declared before thread_, so it is constructed
  // before Serve can read it.
  TwoCameras(int gluePort, int bindPort)
      : thread_([this, gluePort, bindPort] { Serve(gluePort, bindPort); }) {}
  // Serve checks stop_ after each receive of at most 50 ms, so join returns within about one
  // receive plus any answer in progress.
  ~TwoCameras() {
    stop_ = true;
    thread_.join();
  }
  TwoCameras(const TwoCameras&) = delete;
  TwoCameras& operator=(const TwoCameras&) = delete;

 private:
  // A serialized completion event for uuid; the watch prints its version, as in "update-completed
  // CAM-0001 2.10.0".
  static std::string Completed(const std::string& uuid) {
    pb::CorvKestMessage event;
    auto* done =
        event.mutable_event()->mutable_firmware_event()->mutable_firmware_update_completed_event();
    done->set_product_uuid(uuid);
    done->set_new_firmware_package_version("2.10.0");
    return event.SerializeAsString();
  }

  void Serve(int gluePort, int bindPort) {
    proxy::testing::ServicePeer link(gluePort, bindPort);
    while (!stop_) {
      // The short timeout keeps the loop checking stop_ while nothing arrives.
      const std::optional<std::string> bytes = link.Receive(50ms);
      pb::CorvKestMessage request;
      // Timeouts, unparsable bytes and requests other than product requests get no answer.
      if (!bytes || !request.ParseFromString(*bytes) || !request.request().has_product_request()) {
        continue;
      }
      pb::CorvKestMessage answer;
      *answer.mutable_header() = request.header();
      auto* list = answer.mutable_response()
                       ->mutable_product_response()
                       ->mutable_get_all_products_response();
      for (const std::string& uuid : {kCamera, kOtherCamera}) {
        pb::Product* product = list->add_products();
        product->set_uuid(uuid);
        product->set_model(pb::Product::MARLO_CAMERA);
      }
      link.Publish(answer.SerializeAsString());
      // rfind from position 0 tests for a prefix: only requests whose user context begins with
      // "corvkest-cli" are followed by the two events, so the settling client below gets the list
      // alone.
      if (request.header().user_context().rfind("corvkest-cli", 0) == 0) {
        // kCamera's event is published first; this order fixes the expected watch output below.
        link.Publish(Completed(kCamera));
        link.Publish(Completed(kOtherCamera));
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `watch --until EVENT:PRODUCT` finds its product among those listed as every verb does, before
// it watches, and ends only at that product's event.
TEST(CliToolTest, WatchUntilNamesItsProductAsEveryVerbDoes) {
  testing::TempDir root;
  const int port = proxy::testing::FreePort();
  const int bindPort = proxy::testing::FreePort();
  const int gluePort = proxy::testing::FreePort();
  // The proxy program is given root's path, and its config file is written beneath it with the
  // port the tool connects to and the two ports TwoCameras serves on.
  const std::filesystem::path config = root.Sub("var/lib/corvkest/local/Corvalen/CorvKest");
  std::filesystem::create_directories(config);
  std::ofstream(config / "CorvKestServer.config")
      << "{\"port\": " << port << ", \"bindPort\": " << bindPort << ", \"gluePort\": " << gluePort
      << "}";
  proxy::testing::ChildProcess proxyProgram(CORVKEST_PROXY_PROGRAM, {}, root.path().string(),
                                            root.Sub("proxy.out"), root.Sub("proxy.err"));
  // Started after the proxy; either may come up first, which is why the loop below retries.
  TwoCameras manager(gluePort, bindPort);
  // Until the link has settled both ways, requests and answers may be lost: ask until answered.
  cli::ProxyClient client(port, "settling");
  bool settled = false;
  // Each try reconnects if needed and waits 500 ms for an answer, pausing 50 ms between tries, for
  // at most 60 s in all.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !settled && std::chrono::steady_clock::now() < end;) {
    std::string reason;
    pb::CorvKestMessage request = cli::NewRequest();
    request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
    pb::CorvKestMessage answer;
    settled = (client.Connected() || client.Connect(1s, &reason)) &&
              client.Call(request, 500ms, &answer, &reason) && answer.has_response();
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  // On failure the proxy's error output shows why the link never settled.
  ASSERT_TRUE(settled) << testing::ReadFile(root.Sub("proxy.err"));

  // Worked cases: "CAM-0001" names kOtherCamera alone, so the watch prints kCamera's earlier event
  // too and ends at the second; "demo-cam-0001" ends at the first event; "0001" fits both cameras;
  // the room is not in this manager's list.
  const struct {
    std::string name;
    int status;
    std::string out;  // the whole output for status 0, else words of the error
  } cases[] = {
      {"CAM-0001", 0, "update-completed DEMO-CAM-0001 2.10.0\nupdate-completed CAM-0001 2.10.0\n"},
      {kOtherCamera, 0,
       "update-completed DEMO-CAM-0001 2.10.0\nupdate-completed CAM-0001 2.10.0\n"},
      {"demo-cam-0001", 0, "update-completed DEMO-CAM-0001 2.10.0\n"},
      {"0001", 2, "'0001' names more than one product: CAM-0001, DEMO-CAM-0001"},
      {"DEMO-ROOM-0001", 2, "no product 'DEMO-ROOM-0001' (products: CAM-0001, DEMO-CAM-0001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 90 s limit exceeds the tool's own 60 s timeout, so a hanging watch shows up as the
    // tool's failure first.
    const testing::ProgramResult r =
        testing::RunProgram({CORVKEST_CLI_TOOL, "--port", std::to_string(port), "--timeout", "60",
                             "watch", "--until", "update-completed:" + c.name},
                            {}, 90s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // A name that is refused prints nothing on standard output; the error names the cause and is
      // followed by usage text.
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.out), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("usage: corvkest-cli"), std::string::npos) << r.err;
    }
  }
}

// Matching ignores case and accepts a whole uuid, a serial label or a unique tail of the uuid; an
// exact serial wins over a longer serial it ends ("CAM-0001" against "DEMO-CAM-0001"), and
// ambiguous or unknown names list the labels sorted, not in input order.
TEST(CliToolTest, FindsAProductByUuidSerialOrTail) {
  const std::vector<std::string> products = {kRoom, kCamera, kOtherCamera};
  const struct {
    std::string name;
    std::string found;  // empty: refused
    std::string error;
  } cases[] = {
      {kCamera, kCamera, ""},
      {"\\\\?\\USB#VID_FC6B&PID_0B51#DEMO-CAM-0001#{F18A0E88-C30C-11D0-8815-00A0C906BED8}", kCamera,
       ""},
      {"DEMO-ROOM-0001", kRoom, ""},
      {"demo-cam-0001", kCamera, ""},
      {"CAM-0001", kOtherCamera, ""},
      {"room-0001", kRoom, ""},
      {"pid_0b51#demo-cam-0001", kCamera, ""},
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
    // Returns true exactly when a product is found, leaving uuid empty otherwise; for found cases
    // c.error is empty and find("") is 0, so any error text passes.
    EXPECT_EQ(cli::FindProduct(products, c.name, &uuid, &error), !c.found.empty());
    EXPECT_EQ(uuid, c.found);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string uuid;
  std::string error;
  // An empty list gets its own message instead of an empty products list.
  EXPECT_FALSE(cli::FindProduct({}, "DEMO-CAM-0001", &uuid, &error));
  EXPECT_EQ(error, "no product 'DEMO-CAM-0001' (the device manager lists none)");
  EXPECT_EQ(cli::ProductLabel(kRoom), "DEMO-ROOM-0001");
  // A uuid without the '#' fields keeps itself as its label.
  EXPECT_EQ(cli::ProductLabel("{7}"), "{7}");
}

}  // namespace
}  // namespace corvkest
