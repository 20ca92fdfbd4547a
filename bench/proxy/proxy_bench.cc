// Round-trip figures of the proxy: client -> CorvKestProxy -> ZeroMQ echo peer -> CorvKestProxy
// -> client, with the default configuration (only the ports are chosen free), next to a bare
// WebSocket echo and a bare ZeroMQ PUB/SUB echo. Also checks that 20 clients x 1,000 requests
// are each answered exactly once and that the proxy's memory does not grow across runs.
//
//   proxy_bench [requests per client, default 1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include <zmq.hpp>

#include "proxy/child_process.h"
#include "proxy/net_helpers.h"
#include "support/children.h"
#include "support/figures.h"
#include "transport.pb.h"

namespace {

using namespace std::chrono_literals;
using corv::proto::CorvKestMessage;
using corvkest::bench::ChildGuard;
using corvkest::bench::Clock;
using corvkest::bench::EchoPeer;
using corvkest::bench::Figures;
using corvkest::bench::Measure;
using corvkest::bench::Print;
using corvkest::bench::ResidentKiB;
using corvkest::proxy::testing::ChildProcess;
using corvkest::proxy::testing::FreePort;
using corvkest::proxy::testing::WsClient;

std::string Request(const std::string& userContext) {
  CorvKestMessage message;
  message.mutable_header()->set_user_context(userContext);
  message.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  return message.SerializeAsString();
}

std::string Ack(const std::string& guid) {
  CorvKestMessage message;
  message.mutable_ack()->set_response_guid(guid);
  return message.SerializeAsString();
}

// Request, wait for its response, acknowledge it: one round trip through the proxy.
std::vector<double> ProxyLoop(int port, int index, int count) {
  std::vector<double> times;
  WsClient client;
  if (!client.Connect(port)) return std::vector<double>(count, -1);
  for (int j = 0; j < count; ++j) {
    const std::string context = "c" + std::to_string(index) + "-" + std::to_string(j);
    const auto start = Clock::now();
    client.Send(Request(context));
    const std::optional<std::string> answer = client.Receive(10s);
    CorvKestMessage response;
    if (!answer || !response.ParseFromString(*answer) || !response.has_response() ||
        response.header().user_context() != context) {
      times.push_back(-1);
      continue;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    client.Send(Ack(response.header().guid()));
  }
  // Anything more is a duplicate.
  while (client.Receive(300ms))
    times.push_back(-1);
  return times;
}

std::vector<double> EchoLoop(int port, int /*index*/, int count) {
  std::vector<double> times;
  WsClient client;
  if (!client.Connect(port)) return std::vector<double>(count, -1);
  const std::string payload = Request("bare");
  for (int j = 0; j < count; ++j) {
    const auto start = Clock::now();
    client.Send(payload);
    const std::optional<std::string> answer = client.Receive(10s);
    times.push_back(answer == payload
                        ? std::chrono::duration<double, std::micro>(Clock::now() - start).count()
                        : -1);
  }
  return times;
}

// A bare WebSocket echo server on one event-loop thread.
class WsEcho {
 public:
  using Server = websocketpp::server<websocketpp::config::asio>;
  explicit WsEcho(int port) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio();
    server_.set_reuse_addr(true);
    server_.set_message_handler([this](websocketpp::connection_hdl h, Server::message_ptr m) {
      server_.send(h, m->get_payload(), websocketpp::frame::opcode::binary);
    });
    server_.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                           static_cast<unsigned short>(port)));
    server_.start_accept();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~WsEcho() {
    server_.stop();
    thread_.join();
  }

 private:
  Server server_;
  std::thread thread_;
};

// A bare ZeroMQ PUB/SUB echo: clients publish "<id>|payload" to the echo's SUB and hear it back
// on their own topic from the echo's PUB.
std::vector<double> ZmqLoop(zmq::context_t& context, int inPort, int outPort, int index,
                            int count) {
  zmq::socket_t pub(context, zmq::socket_type::pub);
  zmq::socket_t sub(context, zmq::socket_type::sub);
  const std::string topic = std::to_string(index) + "|";
  sub.set(zmq::sockopt::subscribe, topic);
  sub.set(zmq::sockopt::rcvtimeo, 100);
  pub.connect("tcp://127.0.0.1:" + std::to_string(inPort));
  sub.connect("tcp://127.0.0.1:" + std::to_string(outPort));
  const std::string payload = topic + Request("bare");
  for (;;) {  // until both subscriptions have settled
    pub.send(zmq::buffer(payload), zmq::send_flags::none);
    zmq::message_t message;
    if (sub.recv(message)) break;
  }
  sub.set(zmq::sockopt::rcvtimeo, 10000);
  std::vector<double> times;
  for (int j = 0; j < count; ++j) {
    const auto start = Clock::now();
    pub.send(zmq::buffer(payload), zmq::send_flags::none);
    zmq::message_t message;
    for (;;) {  // skip late copies of the settling phase
      if (!sub.recv(message)) break;
      if (message.to_string() == payload) break;
    }
    times.push_back(message.to_string() == payload
                        ? std::chrono::duration<double, std::micro>(Clock::now() - start).count()
                        : -1);
  }
  return times;
}

// The temporary machine root goes with the benchmark, however main returns.
class Root {
 public:
  Root() {
    path_ = (std::filesystem::temp_directory_path() / "corvkest-bench-XXXXXX").string();
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~Root() { Remove(); }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }
  void Remove() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  ChildGuard guard;  // SIGTERM or SIGINT ends the proxy program and removes its root
  const int perClient = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  // The proxy program under a temporary machine root, default settings but for the ports.
  Root root;
  if (root.path().empty()) {
    std::cerr << "no temporary machine root: " << std::strerror(errno) << "\n";
    return 1;
  }
  guard.AddFolder(root.path());
  const int port = FreePort(), bindPort = FreePort(), gluePort = FreePort();
  const std::filesystem::path folder = root.path() + "/var/lib/corvkest/local/Corvalen/CorvKest";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "CorvKestServer.config")
      << "{\"port\": " << port << ", \"bindPort\": " << bindPort << ", \"gluePort\": " << gluePort
      << "}\n";
  std::filesystem::permissions(root.path() + "/var/lib/corvkest",
                               std::filesystem::perms::owner_all);
  int result = 0;
  pid_t proxyPid = 0;
  {
    // Its owner ends it within bounds, as every child of the benchmarks: SIGTERM, then SIGKILL
    // from its destructor when it has not ended.
    std::optional<ChildProcess> started;
    guard.Start([&] {
      started.emplace(CORVKEST_PROXY_PROGRAM, std::vector<std::string>{}, root.path(), "/dev/null",
                      root.path() + "/proxy.err");
      return started->pid();
    });
    ChildProcess& proxy = *started;
    proxyPid = proxy.pid();
    if (proxyPid <= 0) {
      std::cerr << "cannot start " << CORVKEST_PROXY_PROGRAM << "\n";
      return 1;
    }
    EchoPeer peer(gluePort, bindPort);
    // Warm up until the link settled both ways (lost early requests are sent again at 30 s,
    // so give each attempt a fresh request).
    bool ready = false;
    for (int i = 0; i < 200 && !ready && proxy.Wait(0ms) == ChildProcess::kStillRunning; ++i) {
      WsClient client;
      if (!client.Connect(port, {}, 200ms)) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      for (int j = 0; j < 50 && !ready; ++j) {
        client.Send(Request("warm-up"));
        std::optional<std::string> answer = client.Receive(100ms);
        CorvKestMessage response;
        if (answer && response.ParseFromString(*answer) && response.has_response()) {
          client.Send(Ack(response.header().guid()));
          ready = true;
        }
      }
      while (client.Receive(300ms)) {
      }
    }
    if (!ready) {
      const int status = proxy.Wait(0ms);
      std::ifstream err(root.path() + "/proxy.err");
      std::cerr << "the proxy did not relay"
                << (status == ChildProcess::kStillRunning
                        ? std::string()
                        : " (it ended with status " + std::to_string(status) + ")")
                << "\n"
                << err.rdbuf();
      result = 1;
    } else {
      auto proxyLoop = [port](int i, int n) { return ProxyLoop(port, i, n); };
      Print("proxy round trip", 1, Measure(1, perClient, proxyLoop));
      const long before = ResidentKiB(proxyPid);
      const Figures twenty = Measure(20, perClient, proxyLoop);
      Print("proxy round trip", 20, twenty);
      const long afterFirst = ResidentKiB(proxyPid);
      const Figures again = Measure(20, perClient, proxyLoop);
      Print("proxy round trip (again)", 20, again);
      const long afterSecond = ResidentKiB(proxyPid);
      std::printf(
          "proxy resident memory: %ld KiB before, %ld KiB after 20 x %d, %ld KiB after "
          "another 20 x %d\n",
          before, afterFirst, perClient, afterSecond, perClient);
      if (twenty.failures != 0 || again.failures != 0) result = 2;
    }
    proxy.Signal(SIGTERM);
    const int status = proxy.Wait(20s);
    if (ready) {
      if (status == ChildProcess::kStillRunning) {
        std::printf("proxy did not end within 20 s of SIGTERM (killed)\n");
      } else {
        std::printf("proxy exit status %d\n", status);
      }
    }
  }
  // Reaped by its owner (killed first when still running).
  guard.Remove(proxyPid);
  root.Remove();
  if (result == 1) return result;

  {
    const int echoPort = FreePort();
    WsEcho echo(echoPort);
    auto loop = [echoPort](int i, int n) { return EchoLoop(echoPort, i, n); };
    Print("bare WebSocket echo", 1, Measure(1, perClient, loop));
    Print("bare WebSocket echo", 20, Measure(20, perClient, loop));
  }
  {
    zmq::context_t context(1);
    const int inPort = FreePort(), outPort = FreePort();
    zmq::socket_t in(context, zmq::socket_type::sub);
    zmq::socket_t out(context, zmq::socket_type::pub);
    in.set(zmq::sockopt::subscribe, "");
    in.set(zmq::sockopt::rcvtimeo, 100);
    in.bind("tcp://127.0.0.1:" + std::to_string(inPort));
    out.bind("tcp://127.0.0.1:" + std::to_string(outPort));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
      while (!stop) {
        zmq::message_t message;
        if (in.recv(message)) out.send(message, zmq::send_flags::none);
      }
    });
    auto loop = [&](int i, int n) { return ZmqLoop(context, inPort, outPort, i, n); };
    Print("bare ZeroMQ PUB/SUB echo", 1, Measure(1, perClient, loop));
    Print("bare ZeroMQ PUB/SUB echo", 20, Measure(20, perClient, loop));
    stop = true;
    echo.join();
  }
  google::protobuf::ShutdownProtobufLibrary();
  return result;
}
