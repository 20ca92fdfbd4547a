// corvkest-usbsim: the simulated USB host.
//
//   corvkest-usbsim serve [--plug room:SERIAL | --plug camera:SERIAL[:MODEL]]...
//       runs the daemon in the foreground until SIGTERM or SIGINT: one simulated bus served on
//       the socket, optionally with products plugged from the start
//   corvkest-usbsim plug room SERIAL | plug camera SERIAL [MODEL]
//   corvkest-usbsim unplug SERIAL
//   corvkest-usbsim list                   every node of the bus with its interfaces
//   corvkest-usbsim devices                the maker's interfaces as the device layer lists them
//   corvkest-usbsim watch [SECONDS]        prints arrivals and removals (default: until SIGINT)
//   corvkest-usbsim fault KIND TARGET on|off   KIND: list detail status parent unlisted open
//   corvkest-usbsim fault clear
//
// Every command takes --socket PATH; the default is usbsim.sock in the run folder
// (run/corvkest under CORVKEST_ROOT), which serve creates owner-only.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_tree.h"
#include "devices/pnp_provider.h"
#include "platform/folders.h"
#include "platform/usb/host.h"
#include "platform/usb/usbsim_client.h"
#include "sim/fixtures.h"
#include "sim/sim_bus.h"
#include "sim/usbsim_server.h"

namespace {

namespace usb = corvkest::platform::usb;
namespace sim = corvkest::sim;

int Usage() {
  std::fprintf(stderr,
               "usage: corvkest-usbsim [--socket PATH] COMMAND\n"
               "  serve [--plug room:SERIAL | --plug camera:SERIAL[:MODEL]]...\n"
               "  plug room SERIAL | plug camera SERIAL [MODEL]\n"
               "  unplug SERIAL\n"
               "  list | devices | watch [SECONDS]\n"
               "  fault list|detail|status|parent|unlisted|open TARGET on|off | fault clear\n");
  return 2;
}

// Blocks SIGINT and SIGTERM in every thread started afterwards; Wait returns when one comes or
// (with a positive limit) when the limit has passed.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void Wait(int seconds) {
    if (seconds <= 0) {
      int signal = 0;
      sigwait(&set_, &signal);
      return;
    }
    timespec limit{seconds, 0};
    sigtimedwait(&set_, nullptr, &limit);
  }

 private:
  sigset_t set_;
};

int Serve(const std::string& socket, const std::vector<std::string>& plugs) {
  Signals signals;
  sim::SimBus bus;
  sim::UsbSimServer server(bus, socket);
  for (const std::string& plug : plugs) {
    const std::size_t colon = plug.find(':');
    const std::size_t second = plug.find(':', colon + 1);
    const std::string kind = plug.substr(0, colon);
    const std::string serial =
        colon == std::string::npos ? "" : plug.substr(colon + 1, second - colon - 1);
    const int model = second == std::string::npos ? 1 : std::atoi(plug.c_str() + second + 1);
    if (server.PlugProduct(kind, serial, model) == 0) {
      std::fprintf(stderr, "cannot plug %s\n", plug.c_str());
      return 1;
    }
  }
  if (socket == usb::UsbSimSocketPath()) {
    std::string error;
    if (corvkest::platform::RunFolder(&error).empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  if (!server.Start()) {
    std::fprintf(stderr, "cannot serve on %s\n", socket.c_str());
    return 1;
  }
  std::printf("serving on %s\n", socket.c_str());
  std::fflush(stdout);
  signals.Wait(0);
  server.Stop();
  return 0;
}

sim::Fault FaultNamed(const std::string& name, bool* ok) {
  static const std::pair<const char*, sim::Fault> kFaults[] = {
      {"list", sim::Fault::List},         {"detail", sim::Fault::Detail},
      {"status", sim::Fault::Status},     {"parent", sim::Fault::Parent},
      {"unlisted", sim::Fault::Unlisted}, {"open", sim::Fault::Open}};
  for (const auto& [text, fault] : kFaults) {
    if (name == text) {
      *ok = true;
      return fault;
    }
  }
  *ok = false;
  return sim::Fault::List;
}

int Watch(int seconds) {
  Signals signals;
  std::mutex mutex;
  corvkest::PlatformPnpProvider provider;
  const auto print = [&mutex](const char* what, const corvkest::device::DeviceInfo& d) {
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("%s %s vid=%04x pid=%04x\n", what, d.path.c_str(), d.vid, d.pid);
    std::fflush(stdout);
  };
  provider.SetCallbacks([&](const corvkest::device::DeviceInfo& d) { print("arrival", d); },
                        [&](const corvkest::device::DeviceInfo& d) { print("removal", d); });
  try {
    provider.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  signals.Wait(seconds);
  provider.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket = usb::UsbSimSocketPath();
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];

  if (command == "serve") {
    std::vector<std::string> plugs;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--plug" || i + 1 >= args.size()) return Usage();
      plugs.push_back(args[++i]);
    }
    return Serve(socket, plugs);
  }

  auto client = std::make_shared<usb::UsbSimClient>(socket);
  usb::SetHost(client);
  if (command == "watch") return Watch(args.size() > 1 ? std::atoi(args[1].c_str()) : 0);
  if (!client->Reachable()) {
    std::fprintf(stderr, "no corvkest-usbsim daemon on %s\n", socket.c_str());
    return 1;
  }
  if (command == "plug" && (args.size() == 3 || args.size() == 4)) {
    const int model = args.size() == 4 ? std::atoi(args[3].c_str()) : 1;
    const usb::DevNode node = client->PlugProduct(args[1], args[2], model);
    if (node == 0) {
      std::fprintf(stderr, "cannot plug %s %s\n", args[1].c_str(), args[2].c_str());
      return 1;
    }
    std::printf("plugged %s %s (node %llu)\n", args[1].c_str(), args[2].c_str(),
                static_cast<unsigned long long>(node));
    return 0;
  }
  if (command == "unplug" && args.size() == 2) {
    if (!client->UnplugProduct(args[1])) {
      std::fprintf(stderr, "no product %s\n", args[1].c_str());
      return 1;
    }
    std::printf("unplugged %s\n", args[1].c_str());
    return 0;
  }
  if (command == "list" && args.size() == 1) {
    std::vector<usb::wire::UsbSimNode> nodes;
    if (!client->ListNodes(&nodes)) return 1;
    for (const auto& n : nodes) {
      std::printf("%*s[%llu] %s \"%s\"\n", static_cast<int>(2 * n.depth), "",
                  static_cast<unsigned long long>(n.node), n.instanceId.c_str(),
                  n.friendlyName.c_str());
      for (const auto& [path, cls] : n.interfaces) {
        std::printf("%*s  %s\n", static_cast<int>(2 * n.depth), "", path.c_str());
      }
    }
    return 0;
  }
  if (command == "devices" && args.size() == 1) {
    std::vector<corvkest::device::DeviceInfo> devices;
    corvkest::EnumerateDevices(&devices, true);
    for (const auto& d : devices) {
      std::printf("%04x:%04x %s %s\n", d.vid, d.pid, d.instanceId.c_str(), d.path.c_str());
    }
    return 0;
  }
  if (command == "fault" && args.size() == 2 && args[1] == "clear") {
    return client->ClearFaults() ? 0 : 1;
  }
  if (command == "fault" && args.size() == 4 && (args[3] == "on" || args[3] == "off")) {
    bool ok = false;
    const sim::Fault fault = FaultNamed(args[1], &ok);
    if (!ok) return Usage();
    return client->SetFault(static_cast<std::uint8_t>(fault), args[2], args[3] == "on") ? 0 : 1;
  }
  return Usage();
}
