// The service framework over real processes: the tiny test service is installed, started, stopped
// and controlled under a temporary machine root.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/service_base.h"
#include "platform/settings_store.h"
#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kName[] = "CorvKestTestService";
constexpr std::uint32_t kTimeScale = 20;

class ServiceManagerTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    service_path_ = fs::canonical(TEST_SERVICE_PATH).string();
    ASSERT_TRUE(settings_.CreateOrOpen("Software\\CorvKestTest"));
    Set("time_scale", kTimeScale);
    Use(ServiceFlavor::kMiddleware);
    UseTiming(true);
  }

  void TearDown() override {
    // Leave no service process behind.
    ServiceStatus status;
    if (QueryServiceStatus(kName, &status) == ERROR_SUCCESS && status.process_id > 0) {
      kill(status.process_id, SIGKILL);
    }
    SetServiceTimingForTesting({});
    ConfigureServiceFramework(ServiceFlavor::kMiddleware, nullptr);
    TempRootTest::TearDown();
  }

  // The installer's sleeps last 1/kTimeScale of their time (and its clock runs kTimeScale times
  // as fast). When `patient`, a sleep that waits for the service goes on until the service's
  // state moves, for at most the full time: a loaded machine then gives the installer the answer
  // an unscaled wait would see.
  static void UseTiming(bool patient) {
    SetServiceTimingForTesting({[patient](milliseconds ms) {
                                  const std::uint32_t before = patient ? CurrentState() : 0;
                                  const auto deadline = std::chrono::steady_clock::now() + ms;
                                  std::this_thread::sleep_for(ms / kTimeScale);
                                  while (before != 0 && CurrentState() == before &&
                                         std::chrono::steady_clock::now() < deadline) {
                                    std::this_thread::sleep_for(milliseconds(5));
                                  }
                                },
                                [] {
                                  return static_cast<std::uint32_t>(
                                      kTimeScale *
                                      std::chrono::duration_cast<milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
                                }});
  }

  // The flavour of this test process's installer and of the test service.
  void Use(ServiceFlavor flavor) {
    Set("flavor", static_cast<std::uint32_t>(flavor));
    ConfigureServiceFramework(flavor, [this](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + line);
    });
  }
  void Set(const char* name, std::uint32_t value) {
    ASSERT_TRUE(settings_.WriteDword(name, value));
  }

  // Runs the test service with `args` and returns its exit status; `out` gets its standard output.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunAt(service_path_, args, out);
  }
  // The same, for the test service at `program`.
  static int RunAt(const std::string& program, const std::vector<std::string>& args,
                   std::string* out = nullptr) {
    std::string command = program;
    for (const std::string& arg : args)
      command += " " + arg;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
      text += buffer;
    const int status = pclose(pipe);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the test service at `program` by hand, in the foreground; its process id.
  static pid_t RunByHand(const std::string& program) {
    const pid_t child = fork();
    if (child == 0) {
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return child;
  }
  // Waits (bounded) for the child to end; its exit status, or -1.
  static int ExitOf(pid_t child) {
    int status = 0;
    if (!Eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The status file as the service last wrote it.
  std::string StatusFile() const {
    return corvkest::testing::ReadFile(Path("run/corvkest/CorvKestTestService.status"));
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  std::string ServiceLog() const {
    std::ifstream in(Path("test-service.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool LoggedHere(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // Polls (up to 10 s) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }
  // The test service's state; 0 when it cannot be read.
  static std::uint32_t CurrentState() {
    ServiceStatus status;
    return QueryServiceStatus(kName, &status) == ERROR_SUCCESS ? status.current_state : 0;
  }
  static bool StateIs(std::uint32_t state) { return CurrentState() == state; }
  // A start may return before the service got where it goes: wait (bounded) for the state.
  static bool Reaches(std::uint32_t state) {
    return Eventually([state] { return StateIs(state); });
  }

  void InstallAndStart() {
    ASSERT_EQ(Run({"-install"}), 0);
    ASSERT_EQ(ServiceInstaller(kName).Start(), 0);
    ASSERT_TRUE(Reaches(SERVICE_RUNNING));
  }

  std::string service_path_;
  SettingsKey settings_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceManagerTest, InstallRemoveAndMissingServices) {
  std::string out;
  EXPECT_EQ(Run({"-install"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(Run({"/INSTALL"}, &out), 1073 & 0xFF);
  EXPECT_EQ(out, "1073\n");
  EXPECT_NE(ServiceLog().find("4 ServiceInstaller - Failed to install CorvKestTestService with "
                              "error 0x00000431\n"),
            std::string::npos);
  ServiceConfig config;
  ASSERT_EQ(OpenService(kName, &config), ERROR_SUCCESS);
  EXPECT_EQ(config.display_name, "CorvKestTestService Service");
  EXPECT_EQ(config.executable, service_path_);

  ServiceInstaller missing("CorvKestMissing");
  EXPECT_EQ(missing.Start(), 1060);
  EXPECT_EQ(missing.Stop(), 1060);
  EXPECT_EQ(missing.Remove(), 1060);
  EXPECT_TRUE(LoggedHere("4 ServiceInstaller::Stop - OpenService failed with error 0x00000424"));

  EXPECT_EQ(Run({"-restart"}, &out), 0);
  EXPECT_EQ(Run({"-remove"}, &out), 0);
  EXPECT_EQ(Run({"-remove"}, &out), 1060 & 0xFF);
  EXPECT_EQ(out, "1060\n");
  EXPECT_EQ(OpenService(kName), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, StartRunsRestartsAndStops) {
  Set("linger_ms", 1000);  // each copy ends a while after it has reported stopped
  InstallAndStart();
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, &status), ERROR_SUCCESS);
  const pid_t first = status.process_id;
  EXPECT_EQ(ProcessExecutablePath(first), service_path_);
  EXPECT_EQ(status.controls_accepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_TRUE(fs::exists(Path("run/corvkest/CorvKestTestService.status")));
  EXPECT_TRUE(LoggedHere("1 ServiceInstaller - Service started successfully."));

  // Starting a running service stops it first, waits for the old process to end, then starts a
  // new one.
  EXPECT_EQ(ServiceInstaller(kName).Start(), 0);
  EXPECT_TRUE(LoggedHere("1 ServiceInstaller - Stopping CorvKestTestService."));
  EXPECT_TRUE(ProcessExecutablePath(first).empty()) << "the old copy still runs";
  ASSERT_TRUE(Reaches(SERVICE_RUNNING));
  ASSERT_EQ(QueryServiceStatus(kName, &status), ERROR_SUCCESS);
  EXPECT_NE(status.process_id, first);

  EXPECT_EQ(Run({"-stop"}), 0);
  EXPECT_TRUE(Reaches(SERVICE_STOPPED));
  EXPECT_NE(ServiceLog().find("2 ServiceInstaller::Stop - CorvKestTestService is stopped."),
            std::string::npos);
  EXPECT_NE(ServiceLog().find("2 OnStop"), std::string::npos);
}

// Stopping a stopped service: the device manager service and the updater report success, the
// proxy the refusal.
TEST_F(ServiceManagerTest, StopOfAStoppedServicePerProgram) {
  ASSERT_EQ(Run({"-install"}), 0);
  const std::pair<ServiceFlavor, int> cases[] = {
      {ServiceFlavor::kMiddleware, 0}, {ServiceFlavor::kHandler, 0}, {ServiceFlavor::kProxy, 1062}};
  for (const auto& [flavor, expected] : cases) {
    Use(flavor);
    EXPECT_EQ(ServiceInstaller(kName).Stop(), expected);
  }
  EXPECT_TRUE(LoggedHere("4 <ServiceInstaller> Unable to stop service with error code = 1062"));
  EXPECT_TRUE(LoggedHere("2 [ServiceInstaller::Stop] - CorvKestTestService is stopped."));
}

TEST_F(ServiceManagerTest, FailedStarts) {
  ASSERT_EQ(Run({"-install"}), 0);
  const struct {
    const char* setting;
    std::uint32_t exit_code;
    const char* entry;
    int middleware_result;
    int proxy_result;
  } cases[] = {
      {"start_throw", 1234, "Service Start failed w/err 0x000004d2", 0, 1234},
      {"start_throw_other", 0, "Service failed to start.", 0, 32001},
  };
  for (const auto& c : cases) {
    Set(c.setting, 1234);
    for (const ServiceFlavor flavor : {ServiceFlavor::kMiddleware, ServiceFlavor::kProxy}) {
      Use(flavor);
      const int result = ServiceInstaller(kName).Start();
      EXPECT_EQ(result, flavor == ServiceFlavor::kProxy ? c.proxy_result : c.middleware_result)
          << c.setting;
      ASSERT_TRUE(Reaches(SERVICE_STOPPED)) << c.setting;
      ServiceStatus status;
      ASSERT_EQ(QueryServiceStatus(kName, &status), ERROR_SUCCESS);
      EXPECT_EQ(status.win32_exit_code, c.exit_code) << c.setting;
    }
    const auto entries = EventLog();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["strings"], nlohmann::json::array({kName, c.entry}));
    ASSERT_TRUE(settings_.DeleteValue(c.setting));
  }
  EXPECT_TRUE(LoggedHere("1 ServiceInstaller -   Current State: 1"));
  EXPECT_TRUE(LoggedHere("2 ServiceInstaller -   Exit Code: 1234"));
  EXPECT_TRUE(
      LoggedHere("4 <ServiceInstaller> Service not started with state = 1 and error code = 1234."));
}

// A service that stays start-pending without moving its check point is given up after its wait
// hint (0): the device manager service returns 0, the proxy 32001.
TEST_F(ServiceManagerTest, SlowStartIsGivenUp) {
  UseTiming(false);  // the installer's one short wait ends before the service's slow start
  ASSERT_EQ(Run({"-install"}), 0);
  Set("start_delay_ms", 1500);
  EXPECT_EQ(ServiceInstaller(kName).Start(), 0);
  EXPECT_TRUE(LoggedHere("1 ServiceInstaller - Service not started."));
  EXPECT_TRUE(LoggedHere("1 ServiceInstaller -   Current State: 2"));
  ASSERT_TRUE(Reaches(SERVICE_RUNNING));
  ASSERT_EQ(ControlService(kName, SERVICE_CONTROL_STOP), ERROR_SUCCESS);
  ASSERT_TRUE(Reaches(SERVICE_STOPPED));
  Use(ServiceFlavor::kProxy);
  EXPECT_EQ(ServiceInstaller(kName).Start(), 32001);
}

TEST_F(ServiceManagerTest, CrashedServiceReadsStopped) {
  Set("crash_after_start", 1);
  ASSERT_EQ(Run({"-install"}), 0);
  // It dies 50 ms after starting: on a loaded machine that can be before the start's own
  // wait sees it running, so the start's result says nothing here.
  ServiceInstaller(kName).Start();
  ASSERT_TRUE(Reaches(SERVICE_STOPPED));
  ServiceStatus status;
  ASSERT_EQ(QueryServiceStatus(kName, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.win32_exit_code, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.process_id, 0);
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);

  // It starts again over the stale status.
  ASSERT_TRUE(settings_.DeleteValue("crash_after_start"));
  EXPECT_EQ(ServiceInstaller(kName).Start(), 0);
  EXPECT_TRUE(Reaches(SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, PauseContinueAndShutdownControls) {
  InstallAndStart();
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_PAUSE), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_INTERROGATE), ERROR_SUCCESS);
  EXPECT_EQ(ControlService(kName, 9), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run({"-stop"}), 0);

  Set("accept_pause", 1);
  ASSERT_EQ(ServiceInstaller(kName).Start(), 0);
  ASSERT_TRUE(Reaches(SERVICE_RUNNING));
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_PAUSE), ERROR_SUCCESS);
  EXPECT_TRUE(Reaches(SERVICE_PAUSED));
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_CONTINUE), ERROR_SUCCESS);
  EXPECT_TRUE(Reaches(SERVICE_RUNNING));

  // Shutdown reports stopped without the stop work.
  EXPECT_EQ(ControlService(kName, SERVICE_CONTROL_SHUTDOWN), ERROR_SUCCESS);
  EXPECT_TRUE(Reaches(SERVICE_STOPPED));
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("2 ServiceBase::ServiceCtrlHandler - Control 2\n2 OnPause\n"),
            std::string::npos);
  EXPECT_NE(log.find("2 ServiceBase::ServiceCtrlHandler - Control 3\n2 OnContinue\n"),
            std::string::npos);
  EXPECT_EQ(log.find("2 OnStop"), log.rfind("2 OnStop")) << "only the first run stopped";
}

// A service stops itself from one of its threads, started by the manager or run directly.
TEST_F(ServiceManagerTest, ServiceStopsItself) {
  Set("stop_self_after_ms", 100);
  InstallAndStart();
  EXPECT_TRUE(Reaches(SERVICE_STOPPED));
  EXPECT_TRUE(
      Eventually([&] { return ServiceLog().find("self-stop result 0") != std::string::npos; }));
  ASSERT_EQ(Run({"-remove"}), 0);

  fs::remove(Path("test-service.log"));
  const pid_t child = RunByHand(service_path_);
  ASSERT_GE(child, 0);
  EXPECT_EQ(ExitOf(child), 0);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("self-stop result 0"), std::string::npos) << log;
  EXPECT_NE(log.find("2 ServiceBase::Stop - Set state SERVICE_STOPPED"), std::string::npos);
}

// One copy of a service per machine root, however the second is started. The first runs by hand;
// the installed service is the same program at another path, which the status does not count as
// the first. Each second copy ends with one line and touches nothing; once the first has ended,
// the installed copy starts.
TEST_F(ServiceManagerTest, SecondCopyIsRefusedWhileTheFirstRuns) {
  corvkest::testing::TempDir elsewhere;
  const std::string copy = elsewhere.Sub("corvkest_test_service");
  ASSERT_TRUE(corvkest::testing::CopyProgram(service_path_, copy));
  const pid_t first = RunByHand(service_path_);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Eventually([&] { return StatusFile().rfind("state=4\n", 0) == 0; }));
  const std::string status = StatusFile();
  ASSERT_EQ(RunAt(copy, {"-install"}), 0);

  const std::string refused = "4 CorvKestTestService is already running under the machine root " +
                              root_ + ": this copy does not start.\n";
  const struct {
    std::string program;
    std::vector<std::string> args;
    int exit_status;
  } cases[] = {
      {copy, {}, 2},
      {service_path_, {}, 2},
      {copy, {"-start"}, ExitStatusFor(ERROR_SERVICE_ALREADY_RUNNING)},
  };
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    EXPECT_EQ(RunAt(c.program, c.args), c.exit_status);
    EXPECT_EQ(Count(ServiceLog(), refused), ++refusals);
    EXPECT_EQ(StatusFile(), status);
  }
  const std::string log = ServiceLog();
  EXPECT_EQ(Count(log, "2 OnStart\n"), 1u) << log;
  EXPECT_EQ(Count(log, "2 OnStop\n"), 0u) << log;

  kill(first, SIGTERM);
  EXPECT_EQ(ExitOf(first), 0);
  EXPECT_EQ(RunAt(copy, {"-start"}), 0);
  ASSERT_TRUE(Eventually([&] { return StatusFile().rfind("state=4\n", 0) == 0; }));
  ServiceStatus now;
  ASSERT_EQ(QueryServiceStatus(kName, &now), ERROR_SUCCESS);
  EXPECT_EQ(now.current_state, SERVICE_RUNNING);
  EXPECT_EQ(ProcessExecutablePath(now.process_id), fs::canonical(copy).string());
  EXPECT_EQ(RunAt(copy, {"-stop"}), 0);
}

TEST_F(ServiceManagerTest, UnrunnableExecutable) {
  std::ofstream(Path("not-a-program")) << "text";
  const std::pair<std::string, std::uint32_t> cases[] = {
      {Path("missing"), ERROR_FILE_NOT_FOUND}, {Path("not-a-program"), ERROR_ACCESS_DENIED}};
  for (const auto& [path, code] : cases) {
    ASSERT_EQ(ConnectServiceManager(), ERROR_SUCCESS);
    ServiceConfig config;
    config.name = "CorvKestBroken";
    config.display_name = "CorvKestBroken Service";
    config.executable = path;
    ASSERT_EQ(CreateService(config), ERROR_SUCCESS);
    EXPECT_EQ(StartService("CorvKestBroken"), code) << path;
    ServiceStatus status;
    ASSERT_EQ(QueryServiceStatus("CorvKestBroken", &status), ERROR_SUCCESS);
    EXPECT_EQ(status.current_state, SERVICE_STOPPED);
    EXPECT_EQ(status.win32_exit_code, code);
    EXPECT_EQ(DeleteService("CorvKestBroken"), ERROR_SUCCESS);
  }
  ServiceConfig config;
  config.name = "CorvKestBroken";
  config.executable = "bin/x";
  EXPECT_EQ(CreateService(config), ERROR_INVALID_PARAMETER);
  config.name = "../etc";
  config.executable = "/bin/true";
  EXPECT_EQ(CreateService(config), ERROR_INVALID_NAME);
}

TEST_F(ServiceManagerTest, DamagedFilesGiveCodes) {
  ASSERT_EQ(Run({"-install"}), 0);
  std::ofstream(Path("run/corvkest/CorvKestTestService.status")) << "state=banana\n";
  ServiceStatus status;
  EXPECT_EQ(QueryServiceStatus(kName, &status), ERROR_FILE_CORRUPT);
  EXPECT_EQ(ServiceInstaller(kName).Start(), 0) << "a fresh start replaces the damaged status";
  ASSERT_TRUE(Reaches(SERVICE_RUNNING));
  ASSERT_EQ(QueryServiceStatus(kName, &status), ERROR_SUCCESS);
  std::ofstream(Path("etc/corvkest/services/CorvKestTestService")) << "garbage";
  EXPECT_EQ(OpenService(kName), ERROR_FILE_CORRUPT);
  EXPECT_EQ(ServiceInstaller(kName).Stop(), static_cast<int>(ERROR_FILE_CORRUPT));
  kill(status.process_id, SIGKILL);
}

}  // namespace
}  // namespace corvkest::platform
