// corvkest-usbsim: the simulated USB host daemon and the commands that control and watch it.
// `corvkest-usbsim help` lists the commands; each verb is one entry of the table in main (name,
// usage line, help, options, argument counts, handler). A handler checks its arguments with the
// shared strict parsers (shared/command_line.h, ParseSerial, ParseProduct) and returns a usage
// error before it touches the daemon; then Connect gives the client or says why there is none,
// and a refusal of the daemon comes back with its reason (sim::BusControl).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.h"
#include "devices/device_tree.h"
#include "devices/pnp_provider.h"
#include "common/hex.h"
#include "devices/utilities.h"
#include "platform/folders.h"
#include "platform/usb/host.h"
#include "platform/usb/usbsim_client.h"
#include "shared/command_line.h"
#include "sim/bus_control.h"
#include "sim/display_hub_model.h"
#include "sim/room_part.h"
#include "sim/sim_bus.h"
#include "sim/usbsim_server.h"

namespace {

namespace usb = corvkest::platform::usb;
namespace sim = corvkest::sim;
using corvkest::tools::kExitFailed;
using corvkest::tools::kExitOk;
using corvkest::tools::Verb;
using corvkest::tools::VerbCall;

// The longest watch, in seconds: one day. A SECONDS above it is a usage error.
constexpr long long kMaxWatchSeconds = 86400;

std::string SocketOf(const VerbCall& call) {
  // --socket when given, else the default socket path.
  return call.Value("--socket", usb::UsbSimSocketPath());
}

// The device layer logs through one sink; its lines reach standard error only with -v.
void RouteDeviceLog(const VerbCall& call) {
  const bool verbose = call.Has("--verbose");
  // verbose is captured by value, so the sink keeps this call's setting; without -v every line is
  // dropped.
  corvkest::SetLogSink([verbose](const std::string& text, int) {
    if (verbose) std::fprintf(stderr, "%s\n", text.c_str());
  });
}

// SIGINT and SIGTERM (and SIGUSR1, which the process sends itself to wake the wait) are
// blocked in the calling thread and in every thread started afterwards; Wait takes them.
class Signals {
 public:
  // The mask is set on the calling thread, and threads created later inherit it. That is why Serve
  // and Watch build a Signals before the server, client or provider start their threads. Without
  // the block, SIGINT would end the process by its default action instead of reaching sigwait.
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // The signal that came, or 0 when the limit (seconds > 0) passed first.
  int Wait(long long seconds) {
    // A limit of 0 or less waits with no timeout, as Serve does, and as Watch does without
    // SECONDS.
    if (seconds <= 0) {
      int signal = 0;
      sigwait(&set_, &signal);
      return signal;
    }
    const timespec limit{static_cast<time_t>(seconds), 0};
    // sigtimedwait gives -1 when the limit passes, which maps to 0.
    const int signal = sigtimedwait(&set_, nullptr, &limit);
    return signal > 0 ? signal : 0;
  }
  // Wait returns SIGUSR1 for this signal; Serve's loop ignores it and Watch reads it as the daemon
  // gone.
  static void Wake() { ::kill(::getpid(), SIGUSR1); }

 private:
  sigset_t set_;
};

std::string NoDaemon(const std::string& socket, const std::string& why) {
  return "no corvkest-usbsim daemon answers on " + socket + " (" + why +
         "); start one with 'corvkest-usbsim serve', or choose another with CORVKEST_ROOT or "
         "--socket";
}

// A client of the daemon at the call's socket, installed as the process's host; null after
// printing why when no daemon answers there.
std::shared_ptr<usb::UsbSimClient> Connect(const VerbCall& call, int* status) {
  const std::string socket = SocketOf(call);
  errno = 0;
  // The raw probe comes first so that a missing or refusing socket is reported with the system's
  // reason. errno is cleared beforehand so that a failure that sets no errno is reported as a path
  // too long.
  const int probe = usb::wire::ConnectUnix(socket);
  if (probe < 0) {
    *status = call.Failure(NoDaemon(socket, errno != 0 ? std::strerror(errno) : "path too long"));
    return nullptr;
  }
  ::close(probe);
  // The client is built, and asked whether the daemon answers, only once the socket has accepted a
  // connection.
  auto client = std::make_shared<usb::UsbSimClient>(socket);
  if (!client->Reachable()) {
    *status = call.Failure(NoDaemon(socket, "it does not answer"));
    return nullptr;
  }
  // Logging and the process-wide host are set only for a daemon that answered, so the device
  // layer's later calls (in Devices and Watch) go through this client.
  RouteDeviceLog(call);
  usb::SetHost(client);
  return client;
}

bool ParseSerial(const std::string& text, std::string* error) {
  // Validity is BusControl's rule; the message only restates it for the user.
  if (sim::BusControl::ValidSerial(text)) return true;
  *error = "serial '" + text + "' may hold only letters, digits, '-' and '_'";
  return false;
}

// A product as plug takes it, and as serve --plug takes it in one word.
constexpr char kProductWords[] = "KIND SERIAL [MODEL]";
constexpr char kProductWord[] = "KIND:SERIAL[:MODEL]";

struct Product {
  std::string kind;
  std::string serial;
  // The default model when none is given; ParseProduct replaces it only with a camera's third
  // word.
  int model = sim::BusControl::kMinCameraModel;
};

// form: the syntax the words were given in, kProductWords or kProductWord.
bool ParseProduct(const std::vector<std::string>& words, const std::string& form,
                  Product* product, std::string* error) {
  namespace cli = corvkest::tools;
  // A product is two or three words, KIND SERIAL [MODEL]; form only shapes the message.
  if (words.size() < 2 || words.size() > 3) {
    *error = "a product is " + form + " (KIND: " +
             corvkest::common::JoinStrings(sim::BusControl::ProductKinds(), ", ") +
             "; MODEL for a camera only)";
    return false;
  }
  // The kind is checked before the serial, so when both are wrong only the kind's error is shown.
  if (!cli::ParseChoice("product kind", words[0], sim::BusControl::ProductKinds(), error) ||
      !ParseSerial(words[1], error)) {
    return false;
  }
  product->kind = words[0];
  product->serial = words[1];
  if (words.size() == 3) {
    // A MODEL given for anything but a camera is refused, not ignored.
    if (product->kind != "camera") {
      *error = "only a camera takes a MODEL";
      return false;
    }
    long long model = 0;
    if (!cli::ParseNumber("MODEL", words[2], sim::BusControl::kMinCameraModel,
                          sim::BusControl::kMaxCameraModel, &model, error)) {
      return false;
    }
    product->model = static_cast<int>(model);
  }
  return true;
}

// The folders above a file that are missing now, deepest first: serve makes them for its socket
// and removes them again when it ends, those that are still empty.
class FoldersMade {
 public:
  explicit FoldersMade(const std::string& file) {
    std::error_code error;
    // Walks upward from the file's folder, recording each missing folder until it meets one that
    // exists, the filesystem root or an error. For /a/b/c/sock where only /a exists, missing_
    // holds /a/b/c and then /a/b.
    for (std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
         !error && folder != folder.root_path() && !std::filesystem::exists(folder, error);
         folder = folder.parent_path()) {
      missing_.push_back(folder);
    }
  }
  ~FoldersMade() {
    // rmdir fails on a folder that is not empty, so a folder that now holds other files stays.
    // Deepest first removes /a/b/c before /a/b, so the parent can be empty by its turn.
    for (const std::filesystem::path& folder : missing_)
      ::rmdir(folder.c_str());
  }
  FoldersMade(const FoldersMade&) = delete;
  FoldersMade& operator=(const FoldersMade&) = delete;

 private:
  std::vector<std::filesystem::path> missing_;
};

int Serve(const VerbCall& call) {
  std::vector<Product> products;
  // --plug is repeatable. Each value is split at every ':', so "camera:ABC:2" gives camera, ABC
  // and 2, and a trailing colon gives an empty MODEL word that ParseNumber refuses.
  for (const std::string& text : call.Values("--plug")) {
    Product product;
    std::string error;
    std::vector<std::string> words;
    for (std::size_t start = 0;;) {
      const std::size_t colon = text.find(':', start);
      words.push_back(text.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (!ParseProduct(words, kProductWord, &product, &error)) {
      return call.UsageError("--plug " + text + ": " + error);
    }
    products.push_back(product);
  }
  const std::string socket = SocketOf(call);
  // It is built before RunFolder and the server can create any folders, so it records them as
  // missing. Declared before the server, it is destroyed after it, so the folders are removed
  // last.
  const FoldersMade folders(socket);
  // RunFolder is prepared only for the default socket path; an empty result is a failure with its
  // reason in error.
  if (socket == usb::UsbSimSocketPath()) {
    std::string error;
    if (corvkest::platform::RunFolder(&error).empty()) return call.Failure(error);
  }
  // Built before SimBus and the server, so their threads inherit the blocked signals.
  Signals signals;
  sim::SimBus bus;
  sim::UsbSimServer server(bus, socket);
  for (const Product& p : products) {
    std::string reason;
    // Products are plugged before Start, so they are on the bus from the first connection. Plug
    // gives node 0 on a refusal and fills reason.
    if (server.Control().Plug(p.kind, p.serial, p.model, &reason) == 0) {
      return call.Failure("cannot plug " + p.kind + " " + p.serial + ": " + reason);
    }
  }
  std::string reason;
  if (!server.Start(&reason)) return call.Failure("cannot serve on " + socket + ": " + reason);
  std::printf("serving on %s\n", socket.c_str());
  std::fflush(stdout);
  // SIGUSR1 does not end the daemon; only SIGINT or SIGTERM leaves the loop and stops the server.
  while (signals.Wait(0) == SIGUSR1) {
  }
  server.Stop();
  return kExitOk;
}

int Plug(const VerbCall& call) {
  Product p;
  std::string error;
  // Argument errors are reported before Connect, so a bad command never touches the daemon.
  if (!ParseProduct(call.Args(), kProductWords, &p, &error)) return call.UsageError(error);
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  // Node 0 means the daemon refused, with its reason in error.
  const usb::DevNode node = client->PlugProduct(p.kind, p.serial, p.model, &error);
  if (node == 0) return call.Failure("cannot plug " + p.kind + " " + p.serial + ": " + error);
  std::printf("plugged %s %s (node %llu)\n", p.kind.c_str(), p.serial.c_str(),
              static_cast<unsigned long long>(node));
  return kExitOk;
}

int Unplug(const VerbCall& call) {
  // args[0] exists because the table gives unplug exactly one argument.
  const std::string& serial = call.Args()[0];
  std::string error;
  if (!ParseSerial(serial, &error)) return call.UsageError(error);
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  if (!client->UnplugProduct(serial, &error)) return call.Failure(error);
  std::printf("unplugged %s\n", serial.c_str());
  return kExitOk;
}

int List(const VerbCall& call) {
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  std::vector<usb::wire::UsbSimNode> nodes;
  // A false from ListNodes is reported as the daemon having left.
  if (!client->ListNodes(&nodes)) return call.Failure("the daemon on " + SocketOf(call) + " left");
  for (const auto& n : nodes) {
    // Each node and its interface lines are indented two spaces per level of depth; only an
    // interface's path is printed, not its class.
    std::printf("%*s[%llu] %s \"%s\"\n", static_cast<int>(2 * n.depth), "",
                static_cast<unsigned long long>(n.node), n.instanceId.c_str(),
                n.friendlyName.c_str());
    for (const auto& [path, cls] : n.interfaces)
      std::printf("%*s  %s\n", static_cast<int>(2 * n.depth), "", path.c_str());
  }
  return kExitOk;
}

int Devices(const VerbCall& call) {
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  std::vector<corvkest::device::DeviceInfo> devices;
  // The list comes through the device layer, which Connect pointed at this client with SetHost, so
  // it shows what the layer sees rather than the raw bus.
  if (!corvkest::EnumerateDevices(&devices, true)) {
    return call.Failure("the device layer could not list the devices (see -v)");
  }
  for (const auto& d : devices)
    std::printf("%04x:%04x %s %s\n", d.vid, d.pid, d.instanceId.c_str(), d.path.c_str());
  return kExitOk;
}

int Watch(const VerbCall& call) {
  long long seconds = 0;
  std::string error;
  // Without SECONDS, seconds stays 0 and the wait has no limit. ParseNumber's minimum of 1 keeps
  // an explicit 0 from meaning the same.
  if (!call.Args().empty() && !corvkest::tools::ParseNumber("SECONDS", call.Args()[0], 1,
                                                            kMaxWatchSeconds, &seconds, &error)) {
    return call.UsageError(error);
  }
  Signals signals;  // before the threads the client and the provider start
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  // Once the stream is down, the removals the client reports are the daemon's leaving, not
  // devices': they are not printed.
  std::mutex mutex;
  // lost and the printing share one mutex, so no line is printed once the stream-lost handler has
  // run.
  bool lost = false;
  // The flag is set under the lock before the wake, so the main thread sees it once Wait returns
  // SIGUSR1.
  client->SetStreamLostHandler([&] {
    std::lock_guard<std::mutex> lock(mutex);
    lost = true;
    Signals::Wake();
  });
  corvkest::PlatformPnpProvider provider;
  // Arrivals and removals both go through print, which takes the same lock, so lines from
  // different threads do not interleave.
  const auto print = [&](const char* what, const corvkest::device::DeviceInfo& d) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lost) return;
    std::printf("%s %s vid=%04x pid=%04x\n", what, d.path.c_str(), d.vid, d.pid);
    std::fflush(stdout);
  };
  provider.SetCallbacks([&](const corvkest::device::DeviceInfo& d) { print("arrival", d); },
                        [&](const corvkest::device::DeviceInfo& d) { print("removal", d); });
  try {
    // Start may throw; its message becomes the failure.
    provider.Start();
  } catch (const std::exception& e) {
    return call.Failure(std::string("cannot subscribe: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The stream may already be lost during Start; that is reported as no daemon instead of
    // waiting.
    if (lost) status = call.Failure(NoDaemon(SocketOf(call), "the subscription failed"));
  }
  if (status == kExitOk) {
    std::printf("watching %s\n", SocketOf(call).c_str());
    std::fflush(stdout);
    // Here Wake is called only from the stream-lost handler, so SIGUSR1 means the daemon left. A
    // timeout (0), SIGINT or SIGTERM ends with status 0.
    if (signals.Wait(seconds) == SIGUSR1) {
      status = call.Failure("the daemon on " + SocketOf(call) + " went away");
    }
  }
  // The teardown stops the provider first, then clears the handler that refers to this function's
  // locals, then clears the process host.
  provider.Stop();
  client->SetStreamLostHandler(nullptr);
  usb::SetHost(nullptr);
  return status;
}

// The highest N for the handshake fault, the range the help text gives.
constexpr long long kMaxBadHandshakes = 999;

// The faults of a room system's model, switched by serial: KIND SERIAL [N|ID] on|off.
const std::vector<std::string>& ModelFaultNames() {
  // The faults of the room-system model. Fault accepts them after the bus faults and sends every
  // name that BusControl::FaultNamed does not know to ModelFault.
  static const std::vector<std::string> names = {"collection", "productstring", "input", "stale",
                                                 "silent", "handshake", "noreply", "stayaway"};
  return names;
}

// A version as every view of our tools shows it: its numbers without leading zeros, as the
// device layer reads them ("3.4.000", the table hub's padded build, is 3.4.0). Other text stays.
std::string ShortVersion(const std::string& version) {
  // Only text made of digits and dots is shortened; empty text, or text with any other character,
  // is returned as is.
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos) {
    return version;
  }
  std::string shown;
  for (std::size_t start = 0;;) {
    const std::size_t dot = version.find('.', start);
    // With dot at npos, substr takes the rest of the string as the last number.
    std::string number = version.substr(start, dot == std::string::npos ? dot : dot - start);
    const std::size_t digit = number.find_first_not_of('0');
    // Leading zeros are dropped, a number of all zeros becomes "0", and an empty number stays
    // empty. "3.04.000" gives 3.4.0 and "1..2" stays 1..2.
    shown += number.empty() ? number : digit == std::string::npos ? "0" : number.substr(digit);
    if (dot == std::string::npos) return shown;
    shown += '.';
    start = dot + 1;
  }
}

// One command to the product model of a serial (every model's when the serial is empty); its
// answer on standard output. `versions`: the answer's lines end with a version, shown short.
int ModelCommand(const VerbCall& call, const std::string& serial, const std::string& command,
                 bool versions = false) {
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  std::string reply;
  // On failure, reply carries the reason.
  if (!client->ModelControl(serial, command, &reply)) return call.Failure(reply);
  if (versions) {
    std::string shown;
    for (const std::string& line : corvkest::common::SplitString(reply, "\n")) {
      // Only the last space-separated word of a line is taken as its version, so "tablehub
      // 3.4.000" prints as "tablehub 3.4.0"; a line without a space is kept whole.
      const std::size_t blank = line.rfind(' ');
      shown += blank == std::string::npos
                   ? line + "\n"
                   : line.substr(0, blank + 1) + ShortVersion(line.substr(blank + 1)) + "\n";
    }
    reply = shown;
  }
  // A newline is added only when the reply lacks one, so an empty reply prints one blank line.
  std::printf("%s%s", reply.c_str(), !reply.empty() && reply.back() == '\n' ? "" : "\n");
  return kExitOk;
}

int ModelFault(const VerbCall& call) {
  namespace cli = corvkest::tools;
  const std::vector<std::string>& args = call.Args();
  const std::string& kind = args[0];
  // collection, input and handshake take a value before on|off, so they need four words (KIND
  // SERIAL VALUE on|off); the other kinds need three.
  const bool takesValue = kind == "collection" || kind == "input" || kind == "handshake";
  if (args.size() != (takesValue ? 4u : 3u)) {
    return call.UsageError("expected " + kind + " SERIAL " +
                           (kind == "input" ? "ID " : takesValue ? "N " : "") + "on|off");
  }
  std::string error;
  bool on = false;
  if (!ParseSerial(args[1], &error) || !cli::ParseOnOff("switch", args.back(), &on, &error)) {
    return call.UsageError(error);
  }
  std::string command = "fault " + kind;
  if (kind == "collection") {
    long long collection = 0;
    if (!cli::ParseNumber("collection", args[2], 1, 5, &collection, &error)) {
      return call.UsageError(error);
    }
    // The collection number is passed on as typed, once checked to be 1 to 5.
    command += " " + args[2];
  } else if (kind == "input") {
    std::uint8_t id = 0;
    if (!corvkest::common::ParseHexByte(args[2], &id)) {
      return call.UsageError("report ID '" + args[2] + "' is not a byte in hex (e.g. 0x3e)");
    }
    // The report ID is passed on as typed, as in "0x3e", once ParseHexByte has read it as a byte.
    command += " " + args[2];
  } else if (kind == "handshake") {
    // The table hub's count of bad init replies; off sets it to 0.
    long long count = 0;
    if (!cli::ParseNumber("N", args[2], 1, kMaxBadHandshakes, &count, &error)) {
      return call.UsageError(error);
    }
    // The switch word itself is not sent: on sends N and off sends 0, as in "fault handshake 3" or
    // "fault handshake 0".
    return ModelCommand(call, args[1], command + " " + (on ? args[2] : "0"));
  }
  // The other kinds send their value, if any, and the on|off word, as in "fault collection 2 on"
  // or "fault stale off".
  return ModelCommand(call, args[1], command + " " + args.back());
}

const std::vector<std::string>& CameraFaults() {
  static const std::vector<std::string> kinds = {"control", "finish", "busy", "away"};
  return kinds;
}

const std::vector<std::string>& CameraUnits() {
  static const std::vector<std::string> units = {"info", "eeprom", "firmware", "control"};
  return units;
}

// fault camera SERIAL finish|busy|away on|off, fault camera SERIAL control UNIT SELECTOR on|off.
int CameraFault(const VerbCall& call) {
  namespace cli = corvkest::tools;
  const std::vector<std::string>& args = call.Args();
  std::string error;
  bool on = false;
  long long selector = 0;
  // The checks short-circuit in order: the length test before any index, the fault name before its
  // word count (six words for control, four for the others), then the switch, and for control the
  // unit and the selector. A failing count leaves error empty, which picks the general message
  // below.
  if (args.size() < 4 || !ParseSerial(args[1], &error) ||
      !cli::ParseChoice("camera fault", args[2], CameraFaults(), &error) ||
      args.size() != (args[2] == "control" ? 6u : 4u) ||
      !cli::ParseOnOff("switch", args.back(), &on, &error) ||
      (args[2] == "control" &&
       (!cli::ParseChoice("unit", args[3], CameraUnits(), &error) ||
        !cli::ParseNumber("SELECTOR", args[4], 0, 255, &selector, &error)))) {
    return call.UsageError(error.empty() ? "expected camera SERIAL finish|busy|away on|off, or "
                                           "camera SERIAL control UNIT SELECTOR on|off"
                                         : error);
  }
  std::string command = "fault camera";
  // The words from the fault name on are forwarded unchanged, as in "fault camera control eeprom 3
  // on" or "fault camera busy off".
  for (std::size_t i = 2; i < args.size(); ++i)
    command += " " + args[i];
  return ModelCommand(call, args[1], command);
}

int Fault(const VerbCall& call) {
  namespace cli = corvkest::tools;
  const std::vector<std::string>& args = call.Args();
  // camera comes first because its word counts differ from those of every other kind.
  if (!args.empty() && args[0] == "camera") return CameraFault(call);
  // A single word must be clear, and two words are never valid.
  if (args.size() == 1) {
    if (args[0] != "clear") return call.UsageError("expected KIND TARGET on|off, or clear");
  } else if (args.size() < 3) {
    return call.UsageError("expected KIND TARGET on|off, or clear");
  }
  std::vector<std::string> kinds = sim::BusControl::FaultNames();
  // The model fault names are joined to the bus's, so ParseChoice accepts either and lists both in
  // its error.
  kinds.insert(kinds.end(), ModelFaultNames().begin(), ModelFaultNames().end());
  sim::Fault fault = sim::Fault::List;
  bool on = false;
  std::string error;
  if (args.size() >= 3 && !cli::ParseChoice("fault kind", args[0], kinds, &error)) {
    return call.UsageError(error);
  }
  // A valid kind that FaultNamed does not know as a bus fault is a model fault, and ModelFault
  // checks its own word count.
  if (args.size() >= 3 && !sim::BusControl::FaultNamed(args[0], &fault)) return ModelFault(call);
  // A bus fault takes exactly KIND TARGET on|off.
  if (args.size() > 3) return call.UsageError("expected KIND TARGET on|off, or clear");
  if (args.size() == 3 && !cli::ParseOnOff("switch", args[2], &on, &error)) {
    return call.UsageError(error);
  }
  int status = kExitOk;
  const auto client = Connect(call, &status);
  if (!client) return status;
  // The single-word case reaches this point only as clear.
  if (args.size() == 1) {
    if (!client->ClearFaults()) return call.Failure("the daemon on " + SocketOf(call) + " left");
    std::printf("every fault cleared: the bus's, the room systems' and the cameras'\n");
    return kExitOk;
  }
  // Only the three-word bus path reaches this line, so FaultNamed has set fault; its enum value is
  // passed as one byte.
  if (!client->SetFault(static_cast<std::uint8_t>(fault), args[1], on, &error)) {
    return call.Failure(error);
  }
  std::printf("fault %s %s %s\n", args[0].c_str(), args[1].c_str(), on ? "on" : "off");
  return kExitOk;
}

int State(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  long long state = 0;
  if (!ParseSerial(args[0], &error) ||
      !corvkest::tools::ParseNumber("STATE", args[1], 0, 2, &state, &error)) {
    return call.UsageError(error);
  }
  return ModelCommand(call, args[0], "state " + args[1]);
}

int Peripheral(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  std::uint8_t code = 0;
  if (!ParseSerial(args[0], &error) ||
      !corvkest::tools::ParseChoice("action", args[1], {"add", "remove"}, &error)) {
    return call.UsageError(error);
  }
  // After the hex parse, IsPeripheralCode limits the code to the peripherals a display hub
  // reports.
  if (!corvkest::common::ParseHexByte(args[2], &code) || !sim::IsPeripheralCode(code)) {
    return call.UsageError("CODE '" + args[2] +
                           "' is not a peripheral code (0x10 table hub, 0x21-0x27 mic pods, "
                           "0x31-0x37 splitters)");
  }
  return ModelCommand(call, args[0], "peripheral " + args[1] + " " + args[2]);
}

int Speaker(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  bool on = false;
  if (!ParseSerial(args[0], &error) ||
      !corvkest::tools::ParseChoice("speaker", args[1], {"left", "right"}, &error) ||
      !corvkest::tools::ParseOnOff("switch", args[2], &on, &error)) {
    return call.UsageError(error);
  }
  return ModelCommand(call, args[0], "speaker " + args[1] + " " + args[2]);
}

int Part(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  std::vector<std::string> parts;
  // The valid part names are RoomPartName of each id from 0 to kRoomPartCount - 1.
  for (std::size_t i = 0; i < sim::kRoomPartCount; ++i)
    parts.push_back(sim::RoomPartName(static_cast<sim::RoomPartId>(i)));
  if (!ParseSerial(args[0], &error) ||
      !corvkest::tools::ParseChoice("part", args[1], parts, &error) ||
      !corvkest::tools::ParseChoice("action", args[2], {"plug", "unplug"}, &error)) {
    return call.UsageError(error);
  }
  return ModelCommand(call, args[0], "part " + args[1] + " " + args[2]);
}

// The names "version" takes: the parts "versions" lists.
bool ParseVersionName(const std::string& name, std::string* error) {
  static const std::vector<std::string> names = {"tablehub", "displayhub", "displayhub-ble",
                                                 "package",  "camera",     "camera-ble",
                                                 "camera-eeprom"};
  const std::string peripheral = "peripheral-";
  std::uint8_t code = 0;
  // A name with the peripheral- prefix is judged by its code alone; 0x10 is refused because the
  // table hub has its own name.
  if (name.compare(0, peripheral.size(), peripheral) == 0) {
    if (corvkest::common::ParseHexByte(name.substr(peripheral.size()), &code) &&
        sim::IsPeripheralCode(code) && code != 0x10) {
      return true;
    }
    *error = "'" + name +
             "' is not peripheral-CODE with a mic pod or splitter code (0x21-0x27, 0x31-0x37; "
             "the table hub's follows 'tablehub')";
    return false;
  }
  if (corvkest::tools::ParseChoice("part", name, names, error)) return true;
  *error += " or peripheral-CODE";
  return false;
}

int Version(const VerbCall& call) {
  const std::vector<std::string>& args = call.Args();
  std::string error;
  if (!ParseSerial(args[0], &error) || !ParseVersionName(args[1], &error)) {
    return call.UsageError(error);
  }
  const std::string& version = args[2];
  // At most 20 characters of digits and dots, with no dot at either end and none doubled: "1.2.3"
  // passes, while "1..2" and ".5" do not.
  if (version.empty() || version.size() > 20 ||
      version.find_first_not_of("0123456789.") != std::string::npos || version.front() == '.' ||
      version.back() == '.' || version.find("..") != std::string::npos) {
    return call.UsageError("VERSION '" + version + "' is not numbers joined by dots");
  }
  // true shortens the version shown in the echoed reply.
  return ModelCommand(call, args[0], "version " + args[1] + " " + version, true);
}

int Versions(const VerbCall& call) {
  std::string error;
  if (!call.Args().empty() && !ParseSerial(call.Args()[0], &error)) return call.UsageError(error);
  // An empty serial asks every product's model.
  return ModelCommand(call, call.Args().empty() ? "" : call.Args()[0], "versions", true);
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = corvkest::tools;
  // The product kinds, the bus faults and the range of camera models come from BusControl, so the
  // help text matches what the parsers accept.
  const std::string kinds = corvkest::common::JoinStrings(sim::BusControl::ProductKinds(), ", ");
  const std::string faults = corvkest::common::JoinStrings(sim::BusControl::FaultNames(), ", ");
  const std::string models = std::to_string(sim::BusControl::kMinCameraModel) + " to " +
                             std::to_string(sim::BusControl::kMaxCameraModel);
  const std::string serial =
      "SERIAL: letters, digits, '-' and '_' (it becomes part of instance ids).";

  cli::CommandLine tool(
      "corvkest-usbsim",
      "The simulated USB host: 'serve' runs the daemon with its bus of the maker's products; the\n"
      "other commands plug, unplug, list and watch them, switch faults, and drive the room\n"
      "systems' device models (state, peripheral, speaker, part, versions).",
      {{"--socket", "", "PATH",
        "the daemon's socket; by default run/corvkest/usbsim.sock\nunder CORVKEST_ROOT, "
        "now " +
            usb::UsbSimSocketPath()},
       {"--verbose", "-v", "", "print the device layer's log lines on standard error"}},
      "exit status: 0 done, 1 failed (the reason is printed), 2 usage error");

  // Each Verb is given positionally: name, synopsis, summary, details, options, minArgs, maxArgs
  // and handler. The true in the --plug option makes it repeatable.
  tool.Add({"serve",
            "[--plug " + std::string(kProductWord) + "]...",
            "run the daemon in the foreground until Ctrl-C or SIGTERM",
            "Runs the daemon in the foreground until Ctrl-C or SIGTERM: one simulated bus served "
            "on the\nsocket (created owner-only), with the products of each --plug plugged from "
            "the start.\n\nKIND: " +
                kinds + "; MODEL (camera only): " + models + ", default 1.\n" + serial,
            {{"--plug", "", kProductWord, "plug a product from the start", true}},
            0,
            0,
            Serve});
  tool.Add({"plug",
            kProductWords,
            "plug a product into the running daemon's bus",
            "Plugs a product into the root hub of the running daemon's bus.\n\nKIND: " + kinds +
                "; MODEL (camera only): " + models + ", default 1.\n" + serial +
                "\nA serial already plugged is refused.",
            {},
            2,
            3,
            Plug});
  tool.Add({"unplug",
            "SERIAL",
            "unplug the product with that serial",
            "Unplugs the product with that serial and everything below it.",
            {},
            1,
            1,
            Unplug});
  tool.Add({"list",
            "",
            "every node of the bus with its interfaces",
            "Prints every node of the bus, indented below its parent, with its instance id, "
            "name and\ninterface paths (the targets of 'fault').",
            {},
            0,
            0,
            List});
  tool.Add({"devices",
            "",
            "the maker's devices as the device layer lists them",
            "Lists the maker's devices through the device layer: vid:pid, instance id and path.",
            {},
            0,
            0,
            Devices});
  tool.Add({"watch",
            "[SECONDS]",
            "print arrivals and removals as the device layer sees them",
            "Prints each arrival and removal of the maker's devices as the device layer sees "
            "them, for\nSECONDS (1 to " +
                std::to_string(kMaxWatchSeconds) +
                ") or until Ctrl-C; both end with status 0. When the daemon\ngoes away, watch "
                "says so and ends with status 1.",
            {}, 0, 1, Watch});
  // fault takes one to six words; the exact count depends on the kind and is checked in Fault,
  // ModelFault and CameraFault.
  tool.Add({"fault",
            "KIND TARGET on|off | MODELKIND SERIAL [N|ID] on|off | camera SERIAL CAMERA-FAULT "
            "on|off | clear",
            "switch a fault of the bus, a room system or a camera on or off",
            "Switches a fault of the bus on or off for one target, a fault of a room system's "
            "model or of\na camera on or off, or clears every fault.\n\n"
            "KIND: " +
                faults +
                ".\nTARGET: an interface class GUID for list; an interface path for detail and "
                "open;\na device instance id for status, parent and unlisted (see 'list'). "
                "Switching a\nfault on needs a target on the bus now.\n\n"
                "MODELKIND, for the room system SERIAL's display hub:\n"
                "  collection SERIAL N   HID collection N (1 to 5, as its instance id numbers "
                "it) cannot\n                        be opened\n"
                "  productstring SERIAL  the product string cannot be read\n"
                "  input SERIAL ID       input report ID (hex, e.g. 0x3e) fails with a Windows "
                "error (31)\n"
                "  stale SERIAL          replies no longer change\n"
                "  silent SERIAL         the hub stops answering: reports time out, no state "
                "report\n                        reaches a reader\n"
                "MODELKIND, for the room system SERIAL's table hub:\n"
                "  handshake SERIAL N    the next N init replies (1 to " +
                std::to_string(kMaxBadHandshakes) +
                ") carry a wrong answer\n"
                "  noreply SERIAL        the hub answers nothing: every read times out\n"
                "  stayaway SERIAL       after its next reboot (a firmware update) the hub "
                "stays off\n                        the bus; off brings it back\n"
                "CAMERA-FAULT, for the camera of SERIAL (a standalone camera or a room system):\n"
                "  finish                the transfer ends with a failed status (0x82)\n"
                "  busy                  the status stays busy after a transfer\n"
                "  away                  after its next reset the camera stays off the bus; off "
                "brings\n                        it back\n"
                "  control UNIT SELECTOR every request of that control fails (UNIT: info, "
                "eeprom,\n                        firmware, control; SELECTOR: 0 to 255)",
            {}, 1, 6, Fault});
  tool.Add({"state", "SERIAL 0|1|2", "send a hub-state report from a room system's display hub",
            "Sends a state report (71 00 STATE) from the display hub of room system SERIAL to "
            "the\ntimed read of its version collection.",
            {}, 2, 2, State});
  tool.Add({"peripheral", "SERIAL add|remove CODE",
            "add or remove a peripheral that a room system's display hub reports",
            "Adds a peripheral to, or removes one from, the information report of room system "
            "SERIAL's\ndisplay hub. CODE in hex: 0x10 the table hub, 0x21-0x27 mic pods, "
            "0x31-0x37 splitters.",
            {}, 3, 3, Peripheral});
  tool.Add({"speaker", "SERIAL left|right on|off", "attach or detach a room system's speaker",
            "Sets whether room system SERIAL's display hub reports its left or right speaker.",
            {}, 3, 3, Speaker});
  tool.Add({"part", "SERIAL displayhub|tablehub|camera plug|unplug",
            "unplug or plug back one part of a room system",
            "Unplugs one part of room system SERIAL (its node and everything below it) or plugs "
            "it\nback. The part keeps its state; a part left unplugged stays out when the whole "
            "product\nis plugged again.",
            {}, 3, 3, Part});
  tool.Add({"versions",
            "[SERIAL]",
            "every version a product reports",
            "Prints every version product SERIAL reports, one NAME VERSION a line: for a room "
            "system the\npackage, the display hub and its Bluetooth part, each peripheral by its "
            "code, the table hub\nand the camera's parts; for a standalone camera its parts "
            "(camera, camera-ble,\ncamera-eeprom). Without SERIAL, every product's, each line "
            "led by its serial.\nA version shows as its numbers without leading zeros, as the "
            "device manager reports it\n(the table hub keeps its build as three digits: 3.4.000 "
            "shows as 3.4.0).",
            {},
            0,
            1,
            Versions});
  tool.Add({"version", "SERIAL PART VERSION", "set one version a product reports",
            "Sets the version one part of product SERIAL reports, as if it ran that "
            "firmware.\nPART: tablehub, displayhub, displayhub-ble, package, peripheral-CODE "
            "(a mic pod or\nsplitter, as 'versions' names it), camera, camera-ble, "
            "camera-eeprom (a standalone\ncamera has only the last three). VERSION: numbers "
            "joined by dots, as the part reports them\n(major.minor.build, with a one-digit "
            "major and minor for the hubs; A.B.C for camera,\nA.B for camera-ble and "
            "camera-eeprom).",
            {}, 3, 3, Version});
  // Run checks this after parsing and before the handler of any verb, serve included.
  tool.Require(cli::TimeScaleValid);
  return tool.Run(argc, argv);
}
