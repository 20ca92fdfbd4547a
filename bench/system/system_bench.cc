// End-to-end figures of the three services with a simulated room system and a camera:
// get-all-products and get-host-information through CorvKestProxy and CorvKestMiddleware from 1
// and 20 clients, side by side with the same proxy program in front of a ZeroMQ echo peer (the
// device manager's share shows as the ratio of the medians); the middleware's resident memory
// before and after 10,000 requests (update-progress queries, the cheapest kind, so that the
// figure is about the message path rather than the devices); and the duration of a room system's update against the
// fixed waits the device protocol imposes at the time scale.
//
// Before the services start, a device manager in this process queries the same daemon: it gives
// the device protocol's own fixed waits in one get-all-products (the device layer's sleeps, at
// the time scale) and the device layer's whole time; the 1-client get-all-products median is
// then split into those waits, the listener's pause after each message, and the rest.
//
// SIGTERM or SIGINT ends the child processes (and removes the temporary roots) before the
// benchmark ends.
//
//   system_bench [requests per client, default 20]
//
// Runs under a temporary machine root; the device manager's ZeroMQ ports (6110, 5835) must be
// free. CORVKEST_TIME_SCALE sets the devices' pace (default 40).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/proxy_client.h"
#include "common/time_scale.h"
#include "devices/corv_device_manager.h"
#include "devices/utilities.h"
#include "middleware/update_server.h"
#include "proxy/child_process.h"
#include "proxy/net_helpers.h"
#include "support/children.h"
#include "support/figures.h"

namespace {

using namespace std::chrono_literals;
using corvkest::bench::ChildGuard;
using corvkest::bench::Clock;
using corvkest::bench::EchoPeer;
using corvkest::bench::Figures;
using corvkest::bench::Measure;
using corvkest::bench::Print;
using corvkest::bench::ResidentKiB;
using corvkest::cli::ProxyClient;
using corvkest::proxy::testing::ChildProcess;
using corvkest::proxy::testing::FreePort;
using corvkest::proxy::testing::WsClient;
namespace pb = corv::proto;

// The device layer's fixed waits in a room system's update: the table hub's reboot wait
// (420 s) and the settling after the last part (10 s); the version polls come on top.
constexpr double kRoomProtocolWaitSeconds = 420 + 10;
// The device manager's listener pauses this long after every message it takes.
constexpr auto kListenPause = std::chrono::milliseconds(10);

// One get-all-products of the device layer alone: its whole time and the part of it spent in the
// device protocol's fixed waits (the time its sleeps took).
struct DeviceLayerQuery {
  double micros = 0;
  double waitMicros = 0;
};

thread_local std::chrono::microseconds* fixedWaits = nullptr;

// `count` get-all-products of a device manager in this process, on the daemon the process's
// host reaches; empty when it does not see `products` products within a minute.
std::vector<DeviceLayerQuery> QueryDeviceLayer(int count, int products) {
  corvkest::SetLogSink([](const std::string&, int) {});
  corvkest::SetSleeperForTesting([](std::chrono::milliseconds delay) {
    // The time the wait takes, as the device layer's own sleeper takes it.
    const auto start = Clock::now();
    std::this_thread::sleep_for(corvkest::ScaledDelay(delay));
    if (fixedWaits != nullptr) {
      *fixedWaits += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }
  });
  std::vector<DeviceLayerQuery> queries;
  {
    corvkest::CorvDeviceManager manager;
    manager.Start();
    std::vector<corvkest::device::SystemInfo> found;
    for (const auto end = Clock::now() + 60s;
         Clock::now() < end && static_cast<int>(found.size()) != products;) {
      std::this_thread::sleep_for(200ms);
      manager.GetAllSystemInfo(&found, nullptr);
    }
    for (int i = 0; i < count && static_cast<int>(found.size()) == products; ++i) {
      std::chrono::microseconds waits{0};
      fixedWaits = &waits;
      const auto start = Clock::now();
      manager.GetAllSystemInfo(&found, nullptr);
      const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      fixedWaits = nullptr;
      queries.push_back({micros, static_cast<double>(waits.count())});
    }
    manager.Stop();
  }
  corvkest::SetSleeperForTesting(nullptr);
  return queries;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

pb::CorvKestMessage AllProducts() {
  pb::CorvKestMessage request = corvkest::cli::NewRequest();
  request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return request;
}

pb::CorvKestMessage HostInformation() {
  pb::CorvKestMessage request = corvkest::cli::NewRequest();
  request.mutable_request()->mutable_configuration_request()->mutable_get_host_information_request();
  return request;
}

// One client's closed loop of `count` requests, each answered and acknowledged (a bare
// WebSocket client that sends without delay, as a client of the proxy would).
std::vector<double> Loop(int port, int index, pb::CorvKestMessage request, int count) {
  WsClient client;
  if (!client.Connect(port)) return std::vector<double>(count, -1);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const std::string context = "bench-" + std::to_string(index) + "-" + std::to_string(i);
    request.mutable_header()->set_user_context(context);
    const auto start = Clock::now();
    client.Send(request.SerializeAsString());
    pb::CorvKestMessage answer;
    bool answered = false;
    // Events and heartbeats reach every client: skip them.
    while (!answered) {
      const std::optional<std::string> bytes = client.Receive(10s);
      if (!bytes) break;
      answered = answer.ParseFromString(*bytes) && answer.has_response() &&
                 answer.header().user_context() == context;
    }
    times.push_back(answered
                        ? std::chrono::duration<double, std::micro>(Clock::now() - start).count()
                        : -1);
    if (!answered) continue;
    pb::CorvKestMessage ack;
    ack.mutable_ack()->set_response_guid(answer.header().guid());
    client.Send(ack.SerializeAsString());
  }
  return times;
}

// A proxy program under `root` with its WebSocket port and ZeroMQ ports.
void WriteProxyConfig(const std::string& root, int port, int bindPort, int gluePort) {
  const std::filesystem::path folder = root + "/var/lib/corvkest/local/Corvalen/CorvKest";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "CorvKestServer.config")
      << "{\"port\": " << port << ", \"bindPort\": " << bindPort << ", \"gluePort\": " << gluePort
      << "}\n";
}

std::string MakeRoot() {
  std::string root = (std::filesystem::temp_directory_path() / "corvkest-sysbench-XXXXXX").string();
  return ::mkdtemp(root.data()) ? root : "";
}

// Where the 1-client get-all-products median goes.
void PrintBreakdown(const Figures& products, const std::vector<DeviceLayerQuery>& deviceLayer) {
  std::vector<double> whole;
  std::vector<double> waits;
  for (const DeviceLayerQuery& q : deviceLayer) {
    whole.push_back(q.micros);
    waits.push_back(q.waitMicros);
  }
  // The pause as a sleep of its length takes on this machine, as the fixed waits are measured.
  std::vector<double> pauses;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(kListenPause);
    pauses.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double pause = Median(pauses);
  const double median = products.medianMicros;
  const double wait = Median(waits);
  const double elsewhere = median - wait - pause;
  const auto share = [median](double part) { return median > 0 ? 100 * part / median : 0; };
  std::printf("  get-all-products median %.2f ms: the device protocol's fixed waits %.2f ms "
              "(%.1f %%), the listener's pause %.2f ms (%.1f %%), elsewhere %.2f ms (%.1f %%)\n",
              median / 1000, wait / 1000, share(wait), pause / 1000, share(pause),
              elsewhere / 1000, share(elsewhere));
  std::printf("  the device layer alone (this process, same daemon): median %.2f ms, of which "
              "%.2f ms fixed waits and %.2f ms exchanges\n",
              Median(whole) / 1000, wait / 1000, (Median(whole) - wait) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CORVKEST_TIME_SCALE", "40", 0);  // the default pace; a value given stays
  double scale = 1;
  if (!corvkest::common::TimeScaleFromEnvironment(&scale)) {
    std::cerr << "system_bench: CORVKEST_TIME_SCALE '" << std::getenv("CORVKEST_TIME_SCALE")
              << "' is not a positive number\n";
    return 2;
  }
  ChildGuard guard;
  const int perClient = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string root = MakeRoot();
  const std::string echoRoot = MakeRoot();
  if (root.empty() || echoRoot.empty()) return 1;
  guard.AddFolder(root);
  guard.AddFolder(echoRoot);
  const int port = FreePort();
  WriteProxyConfig(root, port, 6110, 5835);
  const int echoPort = FreePort(), echoBind = FreePort(), echoGlue = FreePort();
  WriteProxyConfig(echoRoot, echoPort, echoBind, echoGlue);

  // A signed update server with both families, newer than the simulated devices; its address
  // and key go into the device manager's settings under the root.
  ::setenv("CORVKEST_ROOT", root.c_str(), 1);
  corvkest::middleware::testing::SignedUpdateServer server;
  if (!server.Start() || !server.PublishCameraFamily() || !server.PublishRoomFamily()) {
    std::cerr << "the update server did not start\n";
    return 1;
  }
  int result = 0;
  std::vector<pid_t> pids;
  // Each child is listed by the guard under the lock its watcher takes, so a signal that comes
  // just after a fork ends that child too.
  const auto launch = [&](std::optional<ChildProcess>& child, const std::string& program,
                         const std::vector<std::string>& arguments, const std::string& folder,
                         const std::string& name) {
    guard.Start([&] {
      child.emplace(program, arguments, folder, folder + "/" + name + ".out",
                    folder + "/" + name + ".err");
      return child->pid();
    });
    pids.push_back(child->pid());
  };
  {
    std::optional<ChildProcess> usbsim, proxy, middleware, echoProxy;
    launch(usbsim, CORVKEST_USBSIM_PROGRAM,
          {"serve", "--plug", "room:BENCH-ROOM", "--plug", "camera:BENCH-CAM"}, root, "usbsim");
    std::this_thread::sleep_for(500ms);
    const std::vector<DeviceLayerQuery> deviceLayer = QueryDeviceLayer(perClient, 2);
    launch(proxy, CORVKEST_PROXY_PROGRAM, {}, root, "proxy");
    launch(middleware, CORVKEST_MIDDLEWARE_PROGRAM, {}, root, "middleware");
    launch(echoProxy, CORVKEST_PROXY_PROGRAM, {}, echoRoot, "proxy");
    EchoPeer peer(echoGlue, echoBind);
    // Ready when the device manager lists both products and the echo answers.
    std::string roomUuid;
    ProxyClient watcher(port, "bench-events");
    std::string reason;
    bool ready = false;
    for (const auto end = Clock::now() + 60s; Clock::now() < end && !ready;) {
      std::this_thread::sleep_for(500ms);
      if (!watcher.Connected() && !watcher.Connect(2s, &reason)) continue;
      pb::CorvKestMessage answer;
      if (!watcher.Call(AllProducts(), 5s, &answer, &reason)) continue;
      const auto& products = answer.response().product_response().get_all_products_response();
      for (const pb::Product& p : products.products()) {
        if (p.model() == pb::Product::MARLO) roomUuid = p.uuid();
      }
      ready = products.products_size() == 2;
    }
    ProxyClient echoClient(echoPort, "bench-echo");
    pb::CorvKestMessage echoed;
    bool echoReady = false;
    for (int i = 0; i < 50 && !echoReady; ++i) {
      echoReady = (echoClient.Connected() || echoClient.Connect(2s, &reason)) &&
                  echoClient.Call(AllProducts(), 2s, &echoed, &reason);
      if (!echoReady) std::this_thread::sleep_for(100ms);
    }
    if (deviceLayer.empty()) {
      std::cerr << "the device layer of this process did not find both products: see " << root
                << "\n";
      result = 1;
    } else if (!ready || !echoReady) {
      std::cerr << "the services did not come up (device manager " << ready << ", echo "
                << echoReady << "): see " << root << "\n";
      result = 1;
    } else {
      std::printf("%d requests per client, time scale %g\n", perClient, scale);
      for (const int clients : {1, 20}) {
        const Figures products = Measure(clients, perClient, [&](int i, int n) {
          return Loop(port, i, AllProducts(), n);
        });
        const Figures host = Measure(clients, perClient, [&](int i, int n) {
          return Loop(port, i, HostInformation(), n);
        });
        const Figures echo = Measure(clients, perClient, [&](int i, int n) {
          return Loop(echoPort, i, AllProducts(), n);
        });
        Print("get-all-products", clients, products);
        Print("get-host-information", clients, host);
        Print("proxy + ZeroMQ echo peer", clients, echo);
        if (clients == 1) PrintBreakdown(products, deviceLayer);
        std::printf("  device manager's share (median / echo median): products %.1fx, host %.1fx\n",
                    products.medianMicros / echo.medianMicros, host.medianMicros / echo.medianMicros);
        if (products.failures + host.failures + echo.failures != 0) result = 2;
      }

      const long before = ResidentKiB(middleware->pid());
      pb::CorvKestMessage progress = corvkest::cli::NewRequest();
      progress.mutable_request()
          ->mutable_firmware_request()
          ->mutable_get_firmware_update_progress_request();
      const Figures many =
          Measure(20, 500, [&](int i, int n) { return Loop(port, i, progress, n); });
      const long after = ResidentKiB(middleware->pid());
      Print("get-firmware-update-progress", 20, many);
      std::printf("middleware resident memory: %ld KiB before, %ld KiB after these 10,000 "
                  "requests\n",
                  before, after);

      // The room system's update, ordered directly and timed by its events.
      while (watcher.NextEvent(0ms, &echoed)) {
      }
      pb::CorvKestMessage update = corvkest::cli::NewRequest();
      update.mutable_request()
          ->mutable_firmware_request()
          ->mutable_update_firmware_by_id_request()
          ->set_product_uuid(roomUuid);
      pb::CorvKestMessage answer;
      const auto start = Clock::now();
      if (!watcher.Call(update, 20s, &answer, &reason)) {
        std::printf("room system update: not ordered (%s)\n", reason.c_str());
      } else {
        bool done = false;
        for (const auto end = Clock::now() + 600s; Clock::now() < end && !done;) {
          pb::CorvKestMessage event;
          if (!watcher.NextEvent(500ms, &event)) continue;
          const std::string name = corvkest::cli::EventName(event);
          done = (name == "update-completed" || name == "update-error") &&
                 corvkest::cli::EventProduct(event) == roomUuid;
          if (done && name == "update-error") std::printf("room system update failed\n");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("room system update: %.1f s; the device protocol's fixed waits %.1f s at "
                    "time scale %g (%.0f s unscaled), ratio %.2f%s\n",
                    seconds, kRoomProtocolWaitSeconds / scale, scale, kRoomProtocolWaitSeconds,
                    seconds / (kRoomProtocolWaitSeconds / scale), done ? "" : " (did not end)");
      }
    }
    for (std::optional<ChildProcess>* process : {&echoProxy, &middleware, &proxy, &usbsim}) {
      (*process)->Signal(SIGTERM);
      (*process)->Wait(20s);
    }
  }
  // The children have been reaped (killed first when still running) by their owners.
  for (const pid_t pid : pids)
    guard.Remove(pid);
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(echoRoot);
  google::protobuf::ShutdownProtobufLibrary();
  return result;
}
