/*
 * Runs the built CorvKestMiddleware as a child process under the fixture's fresh machine root and
 * checks what it leaves behind: exit codes, the log file, standard output, the event log, the
 * service status and leftover files. Service actions (install, start, stop, remove) run to their
 * end through `Run`. Foreground runs are started with `Launch` and ended by SIGTERM or by a kill
 * order sent from a `ProxyPeer` playing the proxy. Some tests first start the simulated USB host
 * daemon, so the service finds products and can be asked to update one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "middleware/middleware_program.h"
#include "middleware/update_server.h"
#include "platform/process.h"
#include "platform/service_base.h"
#include "platform/service_manager.h"

namespace corvkest::middleware {
namespace {

using ::testing::HasSubstr;

// The cases run in order against the one machine root, and each depends on the state the previous
// one left: install, a second install, restart, stop while not running, remove, then stop once
// nothing is installed.
TEST_F(MiddlewareProgram, CommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string line;  // a line of the log file
  };
  // The exit status keeps only the low byte of the code the log prints in hex. The second install
  // logs 0x0431 = 1073 and exits 1073 & 0xFF = 49. The stop after removal fails in OpenService
  // with 0x424 = 1060 and exits 1060 & 0xFF = 36.
  const std::vector<Case> cases = {
      {{"-INSTALL", "ignored"}, 0, "ServiceInstaller - CorvKestMiddleware is installed."},
      {{"/Install"}, 1073 & 0xFF, "Returning with 0x0431"},
      {{"-restart"}, 0, "Returning with 0x0000"},
      {{"-stop"}, 0, "ServiceInstaller::Stop - CorvKestMiddleware is stopped."},  // not running
      {{"/REMOVE"}, 0, "ServiceInstaller - CorvKestMiddleware is removed."},
      {{"-stop"}, 1060 & 0xFF, "ServiceInstaller::Stop - OpenService failed with error 0x00000424"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its action word, since the same action ("-stop") appears twice
    // with different results.
    SCOPED_TRACE(c.arguments[0]);
    EXPECT_EQ(Run(c.arguments), c.code);
    EXPECT_THAT(Log(), HasSubstr(c.line));
    // An action run never prints a "Parameters:" text to standard output.
    EXPECT_THAT(ReadFile(Out()), ::testing::Not(HasSubstr("Parameters:")));
  }
  // After the final remove, the service manager itself no longer knows the service, not only the
  // log.
  EXPECT_EQ(platform::OpenService("CorvKestMiddleware"), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(MiddlewareProgram, UnusableServiceManagerEndsWithOneAndNoAction) {
  // A plain file where the machine root's etc folder belongs makes the service manager unusable.
  // The action then ends with 1 before any action is carried out, so no "Returning with" line is
  // logged.
  corvkest::testing::WriteFile(Root() + "/etc", "not a folder");
  EXPECT_EQ(Run({"-install"}), 1);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Returning with")));
}

TEST_F(MiddlewareProgram, WithoutAnActionRunsInTheForegroundUntilStopped) {
  // "install" without "-" or "/" is no action: usage, then the service.
  auto service = Launch({"install"});
  // Waits until the running state is reported before signalling, so the stop takes the service's
  // normal stop path.
  ASSERT_TRUE(AwaitLog("Set state SERVICE_RUNNING"));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);

  // rfind with position 0 only matches at the start, so this checks that standard output begins
  // with the usage text.
  EXPECT_EQ(ReadFile(Out()).rfind(platform::kServiceUsage, 0), 0u);
  const std::string log = Log();
  for (const char* line :
       {"info - Service started. Version 0.0.75.0", "debug - CorvKestMiddleware - OnStart",
        "debug - CorvKestMiddleware - OnStop",
        "debug - CorvKestMiddleware - Will call coreservice Stop method", "info - Service stopped.",
        "debug - CorvKestMiddleware - Destructing"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // The log must end with the return line: nothing is logged after the program reports its exit
  // code.
  const std::string last = "info - Returning with 0x0000\n";
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
  // The event log holds one JSON record per line; each expected fragment pairs the source name
  // with the message.
  const std::string events = ReadFile(Root() + "/var/log/corvkest/eventlog.jsonl");
  EXPECT_THAT(events, HasSubstr("\"CorvKestMiddleware\",\"CorvKestCoreService in OnStart\""));
  EXPECT_THAT(events, HasSubstr("\"CorvKestMiddleware\",\"CorvKestCoreService in OnStop\""));
}

// One device manager per machine root. While one runs, a second copy of the program from another
// path, by hand or installed and started, ends at once with one line and touches nothing: the
// leftover downloads of the first stay, and so does its status. Once the first has ended the copy
// starts and clears them, and -start on it restarts it after the old process has ended.
TEST_F(MiddlewareProgram, SecondCopyLeavesTheFirstAlone) {
  namespace fs = std::filesystem;
  // The copy lives outside the machine root, so it is a second program at another path sharing the
  // same machine root.
  corvkest::testing::TempDir elsewhere;
  const std::string copy = elsewhere.Sub("CorvKestMiddleware");
  ASSERT_TRUE(corvkest::testing::CopyProgram(kProgram, copy));
  // An empty action gives no arguments at all, which runs the copy in the foreground like the
  // first instance.
  const auto runCopy = [&](const std::string& action) {
    const std::vector<std::string> arguments =
        action.empty() ? std::vector<std::string>{} : std::vector<std::string>{action};
    return ChildProcess(copy, arguments, Root(), Out(), Root() + "/stderr").Wait(60s);
  };
  // Yields the process id of the installed service while the service manager reports it running,
  // and 0 otherwise, including when the query fails.
  const auto running = [] {
    platform::ServiceStatus status;
    return platform::QueryServiceStatus("CorvKestMiddleware", &status) == 0 &&
                   status.current_state == platform::SERVICE_RUNNING
               ? status.process_id
               : 0;
  };
  // Polls for up to 30 s and returns the running process id, or 0 if the service never reached the
  // running state.
  const auto awaitRunning = [&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (running() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return running();
  };
  // An installed copy the test started must not outlive it.
  struct StopInstalled {
    // The destructor runs on every way out of the test, including a failed ASSERT, and kills
    // whatever installed process is not stopped.
    ~StopInstalled() {
      platform::ServiceStatus status;
      if (platform::QueryServiceStatus("CorvKestMiddleware", &status) == 0 &&
          status.current_state != platform::SERVICE_STOPPED) {
        ::kill(status.process_id, SIGKILL);
      }
    }
  } stopInstalled;

  // The first instance runs in the foreground with no action and holds the machine root from then
  // on.
  auto first = Launch({});
  const std::string statusPath = Root() + "/run/corvkest/CorvKestMiddleware.status";
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Waits up to 20 s for the status file to begin with "state=4". The exact text is kept so the
  // refused copies can be shown to leave it byte for byte unchanged.
  while (ReadFile(statusPath).rfind("state=4\n", 0) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  const std::string status = ReadFile(statusPath);
  ASSERT_EQ(status.rfind("state=4\n", 0), 0u) << status;
  const std::string downloads = Root() + "/var/lib/corvkest/tmp/CorvKest/";
  // Plants leftover download files that a starting instance would clear, so a copy that got
  // further than refusing would show up here.
  corvkest::testing::WriteFile(downloads + "FirmwareDownload-4242", "package");
  corvkest::testing::WriteFile(downloads + "FirmwareDownload-4242-unzipped/image.bin", "image");
  // Installing the copy is not refused while the first runs; only starting it is.
  ASSERT_EQ(runCopy("-install"), 0);

  const std::string refused =
      "error - CorvKestMiddleware is already running under the machine root " + Root() +
      ": this copy does not start.\n";
  // Counts every occurrence in the current log. Searching again from at + 1 also counts
  // overlapping matches.
  const auto count = [this](const std::string& text) {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  };
  std::size_t refusals = 0;
  // Both the foreground run and -start must end at once with the already-running exit status. Each
  // adds exactly one refusal line and touches neither the planted files nor the status.
  for (const std::string action : {"", "-start"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(runCopy(action), platform::ExitStatusFor(platform::ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_EQ(count(refused), ++refusals);
    EXPECT_TRUE(fs::exists(downloads + "FirmwareDownload-4242"));
    EXPECT_TRUE(fs::exists(downloads + "FirmwareDownload-4242-unzipped/image.bin"));
    EXPECT_EQ(ReadFile(statusPath), status);
  }
  // Only the first instance ever logged a start.
  EXPECT_EQ(count("info - Service started."), 1u) << "a second copy went on to start";
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20s), 0);
  // The first instance's own stop does not clear the leftover downloads.
  EXPECT_TRUE(fs::exists(downloads + "FirmwareDownload-4242-unzipped/image.bin"));

  // With the first instance gone, -start brings up the installed copy, and its start removes both
  // the package file and the unzipped folder.
  ASSERT_EQ(runCopy("-start"), 0);
  const pid_t started = awaitRunning();
  ASSERT_GT(started, 0);
  EXPECT_FALSE(fs::exists(downloads + "FirmwareDownload-4242"));
  EXPECT_FALSE(fs::exists(downloads + "FirmwareDownload-4242-unzipped"));

  // A -start while the copy runs is a restart. Once it returns, the old process id no longer has
  // an executable path, so the old process ended before -start returned, and a new process id is
  // running.
  ASSERT_EQ(runCopy("-start"), 0);
  EXPECT_TRUE(platform::ProcessExecutablePath(started).empty()) << "the old copy still runs";
  const pid_t restarted = awaitRunning();
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, started);
  EXPECT_EQ(runCopy("-stop"), 0);
  // None of these later runs may have been refused.
  EXPECT_EQ(count(refused), refusals);
}

// The installed, started service is stopped by a kill order from the proxy's end, not by the
// service manager.
TEST_F(MiddlewareProgram, InstalledServiceStopsOnAKillOrder) {
  ProxyPeer peer;
  ASSERT_EQ(Run({"-install"}), 0);
  ASSERT_EQ(Run({"-start"}), 0);
  platform::ServiceStatus status;
  ASSERT_EQ(platform::QueryServiceStatus("CorvKestMiddleware", &status), 0u);
  ASSERT_EQ(status.current_state, platform::SERVICE_RUNNING);
  const pid_t pid = status.process_id;
  // The service must answer before the kill order is sent; otherwise the order could arrive before
  // its subscriber has joined the peer.
  ExpectAnswering(peer);

  peer.Send(testing::KillOrder());
  // No answer to the kill (a late answer to an earlier connection attempt aside).
  EXPECT_FALSE(peer.WaitFor(
                       [](const CorvKestMessage& m) {
                         // Responses whose guid starts with "connect-" come from ExpectAnswering's
                         // attempts and are ignored; any other response would be an answer to the
                         // kill.
                         return m.has_response() && m.header().guid().rfind("connect-", 0) != 0;
                       },
                       1s)
                   .has_value());
  // kill with signal 0 only probes whether the process still exists; the loop waits up to 20 s for
  // it to be gone.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
  ASSERT_EQ(platform::QueryServiceStatus("CorvKestMiddleware", &status), 0u);
  EXPECT_EQ(status.current_state, platform::SERVICE_STOPPED);
  // The service manager records a stopped state with exit code 0, so the kill order counts as a
  // clean stop.
  EXPECT_EQ(status.win32_exit_code, 0u);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("info - [OnTerminateRequest] - Will try to stop service."));
  EXPECT_THAT(log, HasSubstr("debug - Processed ProcessTerminateRequest"));
  EXPECT_THAT(log, HasSubstr("info - Service stopped.\n"));
  EXPECT_THAT(log, ::testing::EndsWith("info - Returning with 0x0000\n"));
  EXPECT_EQ(Run({"-remove"}), 0);
}

// Two kill orders arrive back to back while the first stop is under way; the program must still
// end with 0 within 30 s.
TEST_F(MiddlewareProgram, SecondKillWhileStoppingDoesNotHang) {
  ProxyPeer peer;
  ASSERT_EQ(Run({"-install"}), 0);
  auto service = Launch({});
  ExpectAnswering(peer);
  // A stop control is refused until the start has been reported.
  ASSERT_TRUE(AwaitLog("Set state SERVICE_RUNNING"));
  peer.Send(testing::KillOrder());
  peer.Send(testing::KillOrder());
  EXPECT_EQ(service->Wait(30s), 0);
  EXPECT_THAT(Log(), ::testing::EndsWith("info - Returning with 0x0000\n"));
}

TEST_F(MiddlewareProgram, AnswersWithTheRoomSystemOfTheSimulatedHost) {
  // The daemon is up, with its socket in place, before the service starts, so the service sees the
  // room system with serial R1.
  auto usb = ServeUsb({"room:R1"});
  ProxyPeer peer;
  auto service = Launch({});
  const auto products = AwaitProducts(peer, {"R1"});
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].model(), corv::proto::Product::MARLO);
  // A room system is reported with more than one device, not as a single entry.
  EXPECT_GT(products[0].devices_size(), 1);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
  usb->Signal(SIGTERM);
  EXPECT_EQ(usb->Wait(10s), 0);
}

// On a machine without the maker's devices the Linux host finds nothing: the service answers
// with no products and stops cleanly.
TEST_F(MiddlewareProgram, OnTheLinuxDevicesWithoutProductsAnswersNoneAndStops) {
  // The child inherits the environment when launched, so the variable only needs to be set until
  // Launch returns and is then removed.
  ASSERT_EQ(::setenv("CORVKEST_USB", "linux", 1), 0);
  ProxyPeer peer;
  auto service = Launch({});
  ::unsetenv("CORVKEST_USB");
  ExpectAnswering(peer);
  peer.Send(testing::MakeRequest("all", "ctx", [](corv::proto::Request* r) {
    r->mutable_product_request()->mutable_get_all_products_request();
  }));
  // The answer must list no products, which still counts as a successful answer rather than a
  // missing one.
  const auto answer = peer.ResponseTo("all", 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->response().product_response().get_all_products_response().products_size(), 0);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("USB devices through the Linux devices"));
  EXPECT_THAT(log, ::testing::EndsWith("info - Returning with 0x0000\n"));
}

TEST_F(MiddlewareProgram, SigtermDuringAnUpdateEndsTheProgramWithZero) {
  // The signed update server publishes the camera firmware the service will find when asked to
  // update the CAM1 camera.
  testing::SignedUpdateServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.PublishCameraFamily());
  auto usb = ServeUsb({"camera:CAM1"});
  ProxyPeer peer;
  auto service = Launch({});
  const auto products = AwaitProducts(peer, {"CAM1"});
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].model(), corv::proto::Product::MARLO_CAMERA);

  peer.Send(testing::MakeRequest("update", "ctx", [&](corv::proto::Request* r) {
    r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(
        products[0].uuid());
  }));
  // The first progress event shows the update is running; SIGTERM is sent only after it, so the
  // stop interrupts an update in progress.
  ASSERT_TRUE(peer.WaitFor(
                      [](const CorvKestMessage& m) {
                        return m.event().firmware_event().has_firmware_update_progress_event();
                      },
                      30s)
                  .has_value());
  service->Signal(SIGTERM);
  // The program still ends with 0 and logs a normal stop, even though the update did not finish.
  EXPECT_EQ(service->Wait(60s), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("debug - Firmware update started: "));
  EXPECT_THAT(log, HasSubstr("info - Service stopped.\n"));
  EXPECT_THAT(log, ::testing::EndsWith("info - Returning with 0x0000\n"));
  usb->Signal(SIGTERM);
  EXPECT_EQ(usb->Wait(10s), 0);
}

}  // namespace
}  // namespace corvkest::middleware
