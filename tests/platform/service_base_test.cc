/*
 * Tests CServiceBase's state handling without a service manager: ScriptedService lets each test
 * make a handler throw, and the fixture routes the framework's log lines into lines_ as "level
 * text". Start, Stop, Pause, Continue and Shutdown are called directly and checked through
 * status(), the captured lines and the event log. Each flavour formats its lines differently, and
 * ExitStatusFor turns a result code into a process exit status.
 */
#include "platform/service_base.h"

#include <functional>
#include <mutex>
#include <vector>

#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

// A service whose handlers throw what the test asks for.
class ScriptedService : public CServiceBase {
 public:
  ScriptedService() : CServiceBase("CorvKestScripted", true, true, true) {}
  std::function<void()> on_start, on_stop, on_pause, on_continue, on_shutdown;
  using CServiceBase::SetServiceStatus;

 protected:
  void OnStart(std::uint32_t, char**) override { Run(on_start); }
  void OnStop() override { Run(on_stop); }
  void OnPause() override { Run(on_pause); }
  void OnContinue() override { Run(on_continue); }
  void OnShutdown() override { Run(on_shutdown); }

 private:
  // An unset handler does nothing, so each test sets only the one it needs.
  static void Run(const std::function<void()>& f) {
    if (f) f();
  }
};

class ServiceBaseTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    Configure(ServiceFlavor::kMiddleware);
  }
  void TearDown() override {
    // Passing nullptr removes the sink so no later call reaches this fixture's lambda after the
    // fixture is gone.
    ConfigureServiceFramework(ServiceFlavor::kMiddleware, nullptr);
    TempRootTest::TearDown();
  }
  void Configure(ServiceFlavor flavor) {
    ConfigureServiceFramework(flavor, [this](int level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// 0x4D2 is 1234: a thrown uint32 is taken as an error code, logged in decimal and written to the
// event log as 0x000004d2, while any other exception gives the generic messages.
const std::function<void()> kThrowCode = [] { throw std::uint32_t{0x4D2}; };
const std::function<void()> kThrowOther = [] { throw std::runtime_error("boom"); };

TEST_F(ServiceBaseTest, StartAndStopTransitions) {
  ScriptedService service;
  EXPECT_EQ(service.status().current_state, SERVICE_START_PENDING);
  EXPECT_EQ(service.status().controls_accepted, 7u);
  service.Start(0, nullptr);
  EXPECT_EQ(service.status().current_state, SERVICE_RUNNING);
  // After a completed start the check point reads 0.
  EXPECT_EQ(service.status().check_point, 0u);
  service.Stop();
  EXPECT_EQ(service.status().current_state, SERVICE_STOPPED);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"2 ServiceBase::Start - Set state SERVICE_START_PENDING",
                                      "2 ServiceBase::Start - Set state SERVICE_RUNNING",
                                      "2 ServiceBase::Stop - Set state SERVICE_STOP_PENDING",
                                      "2 ServiceBase::Stop - Set state SERVICE_STOPPED"}));
  // Successful transitions write nothing to the event log.
  EXPECT_TRUE(EventLog().empty());

  // The controls accepted follow the constructor's flags; the check point counts pending reports.
  CServiceBase plain("CorvKestPlain", true, true, false);
  // With the third flag false the bit of value 2 drops out of 7, leaving 5.
  EXPECT_EQ(plain.status().controls_accepted, 5u);
  ScriptedService counted;
  counted.SetServiceStatus(SERVICE_START_PENDING);
  // Each pending report raises check_point by one, and the first is already above 0.
  const std::uint32_t first = counted.status().check_point;
  counted.SetServiceStatus(SERVICE_START_PENDING);
  EXPECT_EQ(counted.status().check_point, first + 1);
  EXPECT_GT(first, 0u);
}

// What a throwing handler leaves: the state, the exit code, the log line and the event-log entry.
TEST_F(ServiceBaseTest, ThrowingHandlers) {
  struct Case {
    const char* what;
    std::function<void(ScriptedService&)> arrange;  // sets a handler, brings the service there
    std::function<void(ScriptedService&)> act;
    std::uint32_t state;
    std::uint32_t exit_code;
    const char* line;
    const char* entry;
  };
  // Only a failed start changes state: it ends STOPPED and keeps a thrown code as win32_exit_code,
  // while a failed stop, pause, continue or shutdown leaves the state where arrange put it and the
  // exit code 0.
  const Case cases[] = {
      {"start, code", [](ScriptedService& s) { s.on_start = kThrowCode; },
       [](ScriptedService& s) { s.Start(0, nullptr); }, SERVICE_STOPPED, 0x4D2,
       "4 ServiceBase::Start - Failed to start the service - 1234.",
       "Service Start failed w/err 0x000004d2"},
      {"start, other", [](ScriptedService& s) { s.on_start = kThrowOther; },
       [](ScriptedService& s) { s.Start(0, nullptr); }, SERVICE_STOPPED, 0,
       "4 ServiceBase::Start - Failed to start the service.", "Service failed to start."},
      {"stop, code",
       [](ScriptedService& s) {
         s.on_stop = kThrowCode;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Stop(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Stop - Failed to stop the service 1234.",
       "Service Stop failed w/err 0x000004d2"},
      {"stop, other",
       [](ScriptedService& s) {
         s.on_stop = kThrowOther;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Stop(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Stop - Failed to stop the service.", "Service failed to stop."},
      {"pause, code",
       [](ScriptedService& s) {
         s.on_pause = kThrowCode;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Pause(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Pause - Failed to pause the service 1234.",
       "Service Pause failed w/err 0x000004d2"},
      {"pause, other",
       [](ScriptedService& s) {
         s.on_pause = kThrowOther;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Pause(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Pause - Failed to pause the service.", "Service failed to pause."},
      {"continue, code",
       [](ScriptedService& s) {
         s.on_continue = kThrowCode;
         s.Start(0, nullptr);
         s.Pause();
       },
       [](ScriptedService& s) { s.Continue(); }, SERVICE_PAUSED, 0,
       "4 ServiceBase::Continue - Failed to continue the service 1234.",
       "Service Continue failed w/err 0x000004d2"},
      {"continue, other",
       [](ScriptedService& s) {
         s.on_continue = kThrowOther;
         s.Start(0, nullptr);
         s.Pause();
       },
       [](ScriptedService& s) { s.Continue(); }, SERVICE_PAUSED, 0,
       "4 ServiceBase::Continue - Failed to continue the service.", "Service failed to resume."},
      {"shutdown, code",
       [](ScriptedService& s) {
         s.on_shutdown = kThrowCode;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Shutdown(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Shutdown - Failed to shutdown the service 1234.",
       "Service Shutdown failed w/err 0x000004d2"},
      {"shutdown, other",
       [](ScriptedService& s) {
         s.on_shutdown = kThrowOther;
         s.Start(0, nullptr);
       },
       [](ScriptedService& s) { s.Shutdown(); }, SERVICE_RUNNING, 0,
       "4 ServiceBase::Shutdown - Failed to shutdown the service.", "Service failed to shut down."},
  };
  for (const Case& c : cases) {
    // The event log is deleted so each case sees exactly its own entry.
    std::filesystem::remove_all(Path("var/log"));
    ScriptedService service;
    c.arrange(service);
    // Cleared after arrange so the arrangement's own start lines do not count; the last line must
    // be the failure, at level 4.
    lines_.clear();
    c.act(service);
    EXPECT_EQ(service.status().current_state, c.state) << c.what;
    EXPECT_EQ(service.status().win32_exit_code, c.exit_code) << c.what;
    const auto lines = Lines();
    EXPECT_FALSE(lines.empty()) << c.what;
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), c.line) << c.what;
    }
    const auto entries = EventLog();
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0]["source"], "CorvKestScripted");
    EXPECT_EQ(entries[0]["type"], "error");
    // The source and the first string are the service's name; the second string differs between a
    // thrown code and any other exception.
    EXPECT_EQ(entries[0]["strings"], nlohmann::json::array({"CorvKestScripted", c.entry}))
        << c.what;
  }
}

TEST_F(ServiceBaseTest, ShutdownSkipsTheStopWorkAndPauseContinueLogNothing) {
  ScriptedService service;
  bool stopped = false;
  service.on_stop = [&] { stopped = true; };
  service.Start(0, nullptr);
  service.Pause();
  EXPECT_EQ(service.status().current_state, SERVICE_PAUSED);
  service.Continue();
  EXPECT_EQ(service.status().current_state, SERVICE_RUNNING);
  service.Shutdown();
  EXPECT_EQ(service.status().current_state, SERVICE_STOPPED);
  EXPECT_FALSE(stopped);
  // Pause, continue and shutdown succeed without log lines, so only Start's two lines remain.
  EXPECT_EQ(Lines().size(), 2u) << "only the two start lines";
}

TEST_F(ServiceBaseTest, LinesPerProgram) {
  const struct {
    ServiceFlavor flavor;
    std::vector<std::string> lines;
  } cases[] = {
      {ServiceFlavor::kMiddleware,
       {"2 ServiceBase::Start - Set state SERVICE_START_PENDING",
        "4 ServiceBase::Start - Failed to start the service - 5.",
        "2 ServiceBase::ServiceCtrlHandler - Control 4"}},
      {ServiceFlavor::kHandler,
       {"2 [ServiceBase::Start] - Set state SERVICE_START_PENDING",
        "4 [ServiceBase::Start] - Failed to start the service - 5.",
        "1 [ServiceBase::ServiceCtrlHandler] - Control 4"}},
      {ServiceFlavor::kProxy, {}},
  };
  for (const auto& c : cases) {
    // Each flavour is configured in turn; the proxy flavour's sink receives nothing at all.
    Configure(c.flavor);
    lines_.clear();
    ScriptedService service;
    service.on_start = [] { throw std::uint32_t{5}; };
    service.Start(0, nullptr);
    // ServiceCtrlHandler is static and acts on s_service, so the local service is set there for
    // the one call and cleared right after, so no pointer to it outlives the iteration.
    CServiceBase::s_service = &service;
    CServiceBase::ServiceCtrlHandler(SERVICE_CONTROL_INTERROGATE);
    CServiceBase::s_service = nullptr;
    // Middleware writes plain prefixes and logs the control at level 2; handler wraps the method
    // name in brackets and logs the control at level 1.
    EXPECT_EQ(Lines(), c.lines);
    // A start that throws ends STOPPED whatever the flavour, even when nothing is logged.
    EXPECT_EQ(service.status().current_state, SERVICE_STOPPED);
  }
}

TEST(ExitStatusTest, LowByteOrOne) {
  // The exit status is the result's low byte, or 1 when that byte is 0 but the result is not: 1060
  // = 4*256 + 36 gives 36, 256 and 1280 have low byte 0 and give 1, and 32001 = 125*256 + 1 gives
  // 1.
  const std::pair<std::uint32_t, int> cases[] = {{0, 0},     {1, 1},   {1060, 36}, {1062, 38},
                                                 {1073, 49}, {256, 1}, {1280, 1},  {32001, 1}};
  for (const auto& [result, status] : cases)
    EXPECT_EQ(ExitStatusFor(result), status) << result;
}

}  // namespace
}  // namespace corvkest::platform
