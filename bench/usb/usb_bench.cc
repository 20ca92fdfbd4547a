// The cost of the device tree functions over the simulated bus, in-process and through the
// usbsim daemon's socket, on a bus of four room systems and four standalone cameras; the cost of
// one node query (answered from the client's copy of the tree while the bus does not change), of
// one handle call (a round trip over the socket) and of a handle's open and close. Enumerating a
// room system through the daemon has to stay well within one plug-and-play batch delay (2.5 s).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "devices/device_tree.h"
#include "platform/usb/usbsim_client.h"
#include "sim/fixtures.h"
#include "testing/usb_hosts.h"

namespace {

using corvkest::device::DeviceInfo;
namespace usb = corvkest::platform::usb;
namespace sim = corvkest::sim;

void PlugProducts(sim::SimBus& bus) {
  for (int i = 0; i < 4; ++i) {
    bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS0" + std::to_string(i)));
    bus.Plug(bus.RootHub(), sim::StandaloneCameraSpec("CAM" + std::to_string(i)));
  }
}

// The host of the benchmark: state.range(0) 0 is the bus in-process, 1 the daemon client.
struct Setup {
  explicit Setup(bool remote) {
    if (remote) {
      daemon = std::make_unique<corvkest::testing::RemoteHost>();
      PlugProducts(*daemon->bus);
      usb::SetHost(daemon->host);
    } else {
      local = std::make_unique<corvkest::testing::InProcessHost>();
      PlugProducts(*local->bus);
      usb::SetHost(local->host);
    }
  }
  ~Setup() { usb::SetHost(nullptr); }
  std::unique_ptr<corvkest::testing::InProcessHost> local;
  std::unique_ptr<corvkest::testing::RemoteHost> daemon;
};

const char* Label(const benchmark::State& state) {
  return state.range(0) == 0 ? "in-process" : "daemon";
}

void BM_EnumerateDevices(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<DeviceInfo> devices;
    corvkest::EnumerateDevices(&devices, true);
    found = devices.size();
  }
  state.counters["interfaces"] = static_cast<double>(found);
  state.SetLabel(Label(state));
}
BENCHMARK(BM_EnumerateDevices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the arrival of a room system's key device costs in tree work: the partner check, the
// children walk and the companion search.
void BM_GroupRoomSystem(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  std::vector<DeviceInfo> all;
  corvkest::EnumerateDevices(&all, true);
  DeviceInfo key;
  for (const DeviceInfo& d : all) {
    if (d.path.find("pid_0a41#rs02#") != std::string::npos) key = d;
  }
  DeviceInfo notified;  // as a notification gives it: path only
  notified.path = notified.id = key.path;
  notified.vid = key.vid;
  notified.pid = key.pid;
  std::size_t children = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvkest::HasPartnerAncestor(notified));
    std::vector<DeviceInfo> found;
    corvkest::GetChildrenWithRetry(notified, &found);
    corvkest::AddCompanionChildren(&found);
    children = found.size();
  }
  state.counters["children"] = static_cast<double>(children);
  state.SetLabel(Label(state));
}
BENCHMARK(BM_GroupRoomSystem)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OneCall(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  usb::DevNode node = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(host->NodeStatus(node));
  state.SetLabel(Label(state));
}
BENCHMARK(BM_OneCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The display hub's version collection of the first room system, answering as a loopback.
std::string HubCollection(Setup& setup, usb::Host& host) {
  std::vector<usb::InterfaceEntry> entries;
  host.ListInterfaces(usb::kHidClass, &entries);
  for (const auto& e : entries) {
    if (e.path.find("pid_0d21&mi_03&col01#") == std::string::npos) continue;
    sim::SimBus& bus = setup.daemon ? *setup.daemon->bus : *setup.local->bus;
    bus.AttachEndpoint(e.path, std::make_shared<corvkest::testing::LoopbackEndpoint>());
    return e.path;
  }
  return {};
}

void BM_HandleCall(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  std::unique_ptr<usb::HidHandle> handle;
  if (host->OpenHid(HubCollection(setup, *host), &handle) != 0) {
    state.SkipWithError("the hub's collection does not open");
    return;
  }
  std::string text;
  for (auto _ : state)
    benchmark::DoNotOptimize(handle->GetProductString(&text));
  state.SetLabel(Label(state));
}
BENCHMARK(BM_HandleCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenAndClose(benchmark::State& state) {
  Setup setup(state.range(0) != 0);
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  const std::string path = HubCollection(setup, *host);
  for (auto _ : state) {
    std::unique_ptr<usb::HidHandle> handle;
    benchmark::DoNotOptimize(host->OpenHid(path, &handle));
  }
  state.SetLabel(Label(state));
}
BENCHMARK(BM_OpenAndClose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
