// Black-box tests of the CorvKestProxy program: the built binary runs under a temporary machine
// root, with free ports and small time-outs in its configuration file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "proxy/child_process.h"
#include "proxy/envelopes.h"
#include "proxy/net_helpers.h"
#include "proxy/service_peer.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace corvkest::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing::envelopes;
using corvkest::testing::CpuSeconds;
using corvkest::testing::ReadFile;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::ServicePeer;
using testing::WsClient;

constexpr char kProgram[] = CORVKEST_PROXY_PROGRAM;

const char kUsage[] =
    " \n"
    "Installs, starts, stops, or removes the Corvalen Kest Proxy service.\n"
    "\n"
    "CorvKestProxy.exe [/ | -][install | start | stop | remove | help | ?]\n"
    "\n"
    "    install    Installs and registers the proxy service.\n"
    "    start      Starts the proxy service provided that it has been installed.\n"
    "    stop       Stops the proxy service if it is currently running.\n"
    "    remove     Removes and unregisters the proxy service.\n"
    "    help | ?   Shows the usage guide.\n\n";

class ProxyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    ::setenv("CORVKEST_ROOT", root_.c_str(), 1);  // for the service manager queries below
  }
  void TearDown() override {
    // A service the test started detached must not outlive it.
    platform::ServiceStatus status;
    if (platform::QueryServiceStatus("CorvKestProxy", &status) == 0 && status.process_id > 0 &&
        status.current_state != platform::SERVICE_STOPPED) {
      ::kill(status.process_id, SIGKILL);
    }
  }

  std::string ConfigPath() const {
    return root_ + "/var/lib/corvkest/local/Corvalen/CorvKest/CorvKestServer.config";
  }
  std::string LogPath() const {
    return root_ + "/var/lib/corvkest/tmp/CorvKest/CorvKestServer.log";
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  Result Run(const std::vector<std::string>& arguments, const std::string& program = kProgram) {
    ChildProcess child(program, arguments, root_, root_ + "/out.txt", root_ + "/err.txt");
    const int code = child.Wait(30s);
    return {code, ReadFile(root_ + "/out.txt"), ReadFile(root_ + "/err.txt")};
  }
  std::unique_ptr<ChildProcess> Launch() {
    return std::make_unique<ChildProcess>(kProgram, std::vector<std::string>{}, root_,
                                          root_ + "/service-out.txt", root_ + "/service-err.txt");
  }
  // Writes a configuration with free ports and small time-outs.
  void Configure() {
    port_ = testing::FreePort();
    bindPort_ = testing::FreePort();
    gluePort_ = testing::FreePort();
    std::filesystem::create_directories(std::filesystem::path(ConfigPath()).parent_path());
    corvkest::testing::WriteFile(ConfigPath(),
                                 "{\"port\": " + std::to_string(port_) +
                                     ", \"bindPort\": " + std::to_string(bindPort_) +
                                     ", \"gluePort\": " + std::to_string(gluePort_) +
                                     ", \"messageTimeoutMillis\": 300, \"logLevel\": 1}");
  }
  std::unique_ptr<WsClient> ConnectClient() {
    auto client = std::make_unique<WsClient>();
    for (int i = 0; i < 200; ++i) {
      if (client->Connect(port_, {}, 1s)) return client;
      client = std::make_unique<WsClient>();
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the proxy never listened on " << port_;
    return client;
  }
  // A request relayed both ways through the running program. The program sends a request again
  // until it is answered: a copy of an earlier relay's request may still reach the peer, so each
  // relay's request carries a context of its own.
  void ExpectRelay(ServicePeer& peer, WsClient& client) {
    const std::string context = "relay " + std::to_string(++relays_);
    ASSERT_TRUE(client.Send(Request(context)));
    std::optional<CorvKestMessage> seen;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         !seen && std::chrono::steady_clock::now() < end;) {
      const std::optional<std::string> bytes = peer.Receive(500ms);  // retries cover a settling link
      if (bytes && Parse(*bytes).header().user_context() == context) seen = Parse(*bytes);
    }
    ASSERT_TRUE(seen) << "the peer never saw the request of " << context;
    const std::string guid = seen->header().guid();
    EXPECT_TRUE(std::regex_match(guid, kGuidForm));
    const std::string response = Response(guid);
    std::optional<std::string> answer;
    for (int i = 0; i < 100 && !answer; ++i) {
      peer.Publish(response);  // lost until the program's subscription has settled
      answer = client.Receive(100ms);
    }
    ASSERT_TRUE(answer) << "the client never got the answer to " << context;
    EXPECT_EQ(*answer, response);
    ASSERT_TRUE(client.Send(Ack(guid)));
  }
  // Nothing listens on the port any more (connections in TIME_WAIT do not count).
  bool PortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
  }

  corvkest::testing::TempDir dir_;
  std::string root_;
  int port_ = 0, bindPort_ = 0, gluePort_ = 0;
  int relays_ = 0;
};

struct CommandCase {
  std::vector<std::string> arguments;
  int code;
  std::string out;  // a text the standard output must hold ("" : anything)
  std::string err;  // the whole standard error
};

TEST_F(ProxyProgram, CommandLine) {
  const std::string syntax = "The syntax of the command is incorrect.\n";
  const std::vector<CommandCase> cases = {
      {{"-HELP"}, 0, kUsage, ""},
      {{"/help"}, 0, kUsage, ""},
      {{"/?"}, 0, kUsage, ""},
      {{"install"}, 1, "", syntax},
      {{""}, 1, "", syntax},
      {{"/bogus", "ignored"},
       1,
       "",
       "[Main::HandleService] Invalid service installer option = bogus\n"},
      {{"/stop"}, 1060 & 0xFF, "OpenService failed with error code = 1060", ""},
      {{"/Install"}, 0, "<ServiceInstaller> CorvKestProxy is installed.", ""},
      {{"/install"}, 1073 & 0xFF, "CreateService failed with error code = 1073", ""},
      {{"-stop"}, 1062 & 0xFF, "Unable to stop service with error code = 1062", ""},
      {{"/REMOVE"}, 0, "<ServiceInstaller> CorvKestProxy is removed.", ""},
  };
  for (const CommandCase& c : cases) {
    const Result result = Run(c.arguments);
    const std::string name = c.arguments[0];
    EXPECT_EQ(result.code, c.code) << name;
    EXPECT_THAT(result.out, HasSubstr(c.out)) << name;
    EXPECT_EQ(result.err, c.err) << name;
    // Every action logs the banner first.
    EXPECT_THAT(result.out, HasSubstr(" info - ===== Corvalen Kest Server v.0.1.0.47 =====\n"))
        << name;
  }
  // Folders, an empty configuration file and the log file exist after any action.
  EXPECT_EQ(ReadFile(ConfigPath()), "{\n}\n");
  EXPECT_THAT(ReadFile(LogPath()), HasSubstr("===== Corvalen Kest Server v.0.1.0.47 ====="));
}

TEST_F(ProxyProgram, RunsRelaysAndObeysAKill) {
  Configure();
  auto service = Launch();
  ServicePeer peer(gluePort_, bindPort_);
  auto client = ConnectClient();
  auto other = ConnectClient();
  ExpectRelay(peer, *client);

  // The two defaults were added to the file and written back.
  EXPECT_THAT(ReadFile(ConfigPath()),
              ::testing::EndsWith("\t\"logLevel\": 1,\n\t\"logProtoMessages\": false\n}\n"));

  // A second copy, the same program at another path, cannot host the service while this one
  // runs: it ends before it reads the configuration or opens a port.
  corvkest::testing::TempDir elsewhere;
  const std::string copy = elsewhere.Sub("CorvKestProxy");
  ASSERT_TRUE(corvkest::testing::CopyProgram(kProgram, copy));
  const Result second = Run({}, copy);
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.out, HasSubstr(" error - CorvKestProxy is already running under the machine "
                                    "root " +
                                    root_ + ": this copy does not start.\n"));
  EXPECT_THAT(second.out, ::testing::Not(HasSubstr("[ProxyServer::Start]")));

  // Pause stops everything; continue starts it again from the configuration read at start.
  service->Signal(SIGUSR1);
  EXPECT_EQ(client->WaitClosed(10s), 1000);
  EXPECT_EQ(other->WaitClosed(10s), 1000);
  corvkest::testing::WriteFile(ConfigPath(), "{\"port\": 1}");
  service->Signal(SIGUSR2);
  client = ConnectClient();
  other = ConnectClient();
  ExpectRelay(peer, *client);

  const std::string kill = Member(CorvKestMessage::kKill);
  ASSERT_TRUE(client->Send(kill));
  ASSERT_TRUE(client->Send(kill));  // while the first is carried out
  std::optional<std::string> forwarded;
  while ((forwarded = peer.Receive(5s)) && *forwarded != kill) {
  }
  EXPECT_EQ(forwarded, kill);
  EXPECT_EQ(client->WaitClosed(10s), 1000);
  EXPECT_EQ(other->WaitClosed(10s), 1000);
  EXPECT_EQ(service->Wait(20s), 0);
  for (int port : {port_, bindPort_})
    EXPECT_TRUE(PortFree(port)) << port;

  const std::string log = ReadFile(LogPath());
  EXPECT_THAT(log,
              HasSubstr(" debug - [ProxyServer::HandleWebSocketMessage] Sending KILL signal."));
  // The order is carried out once. The second one is ignored when it is read before the stop
  // closes its connection; on a loaded machine the stop may come first and it is never read.
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<ServiceInstaller> Stopping CorvKestProxy."), 1u);
  if (count("[Scribe::ProcessIncomingMessage] Processing KILL message") == 2) {
    EXPECT_THAT(log, HasSubstr("[ProxyWinService::OnKillMessage] A kill order is already being "
                               "carried out. Ignoring this one."));
  }
  EXPECT_THAT(log, HasSubstr(" info - [ProxyServer::Stop] Stopping the proxy server."));
  const std::string events = ReadFile(root_ + "/var/log/corvkest/eventlog.jsonl");
  EXPECT_THAT(events, HasSubstr("Starting the Corvalen Tavora proxy server service."));
  EXPECT_THAT(events, HasSubstr("Stopping the Corvalen Tavora proxy server service."));
}

TEST_F(ProxyProgram, InstalledServiceStartsRelaysAndStops) {
  Configure();
  ASSERT_EQ(Run({"/install"}).code, 0);
  const Result started = Run({"/start"});
  ASSERT_EQ(started.code, 0) << started.out;
  EXPECT_THAT(started.out, HasSubstr("<ServiceInstaller> Service started successfully."));
  {
    ServicePeer peer(gluePort_, bindPort_);
    auto client = ConnectClient();
    ExpectRelay(peer, *client);
    const Result stopped = Run({"/stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_THAT(stopped.out, HasSubstr("<ServiceInstaller> CorvKestProxy is stopped."));
    EXPECT_EQ(client->WaitClosed(), 1000);
  }
  EXPECT_EQ(Run({"/remove"}).code, 0);
}

TEST_F(ProxyProgram, StartFailsWhenThePortIsInUse) {
  Configure();
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  auto service = Launch();
  EXPECT_EQ(service->Wait(20s), 1);
  ::close(squatter);
  const std::string log = ReadFile(LogPath());
  const std::string port = std::to_string(port_);
  EXPECT_THAT(log,
              HasSubstr(" error - [MicroWebSocketServer::OnErrorHandler] Error received "
                        "from the server on port " +
                        port + ".The port may be in use or may be a restricted port on your OS."));
  EXPECT_THAT(log,
              HasSubstr(" error - [ProxyServer::OnWebSocketErrorHandler] Unknown error "
                        "occurred. Error code = 1202, Error message = The specified port (" +
                        port + ") may be in use or is restricted by the OS., Connection ID = "));
  EXPECT_THAT(log, HasSubstr(" error - [ProxyServer::Start] Unable to start WebSocket server with "
                             "code = 1201"));
  EXPECT_THAT(ReadFile(root_ + "/var/log/corvkest/eventlog.jsonl"),
              HasSubstr("Service failed to start."));
  EXPECT_TRUE(PortFree(bindPort_));
}

// A TCP connection to 127.0.0.1:port that sent a WebSocket upgrade request and reads nothing.
int OpenIdleWebSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Out of descriptors, the proxy waits between accepts instead of spinning on the listening
// socket, and serves new clients once descriptors are free again.
TEST_F(ProxyProgram, OutOfDescriptorsCostsNoCpuAndRecovers) {
#ifdef CORVKEST_TYPE_CHECKS_NEED_DESCRIPTORS
  // Its dynamic type check opens a pipe to probe memory: out of descriptors it reports every
  // virtual call as one on a bad object and ends the program.
  GTEST_SKIP() << "the undefined-behaviour checker cannot run out of descriptors";
#endif
  Configure();
  auto service = Launch();
  ServicePeer peer(gluePort_, bindPort_);
  ExpectRelay(peer, *ConnectClient());  // up and linked, so it opens nothing more of its own

  // Room for a few more descriptors only, then more connections than that.
  const pid_t pid = service->pid();
  const auto open = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"), {});
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(open + 4);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(OpenIdleWebSocket(port_));
    ASSERT_GE(idle.back(), 0);
  }
  const auto failed = [&] {
    return ReadFile(LogPath()).find(
               "[MicroWebSocketServer::OnAccept] Unable to accept a "
               "connection (Too many open files") != std::string::npos;
  };
  for (int i = 0; i < 500 && !failed(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(failed()) << ReadFile(LogPath()) << ReadFile(root_ + "/service-err.txt");

  // A spinning accept loop would use a whole core; waiting between accepts uses next to none.
  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(pid) - before, 0.5);

  for (int fd : idle)
    ::close(fd);
  ExpectRelay(peer, *ConnectClient());
}

}  // namespace
}  // namespace corvkest::proxy
