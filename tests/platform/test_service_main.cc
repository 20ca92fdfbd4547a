// A tiny service for the tests of the service framework. Its behaviour comes from the settings
// store key "Software\CorvKestTest" under the machine root:
//   flavor              0 device manager service, 1 updater, 2 proxy (log lines and results)
//   time_scale          the installer's sleeps last 1/n of their time (and its clock runs n times)
//   start_throw         OnStart throws this number
//   start_throw_other   OnStart throws text
//   start_delay_ms      OnStart takes this long
//   crash_after_start   dies 50 ms after the start
//   accept_pause        accepts pause and continue
//   stop_self_after_ms  stops itself then
//   linger_ms           the process ends this long after the service has stopped
// Its log lines are appended to <root>/test-service.log as "<level> <line>". A command-line action
// prints its result and exits with ExitStatusFor(result).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "platform/service_base.h"
#include "platform/settings_store.h"

namespace {

using namespace corvkest::platform;

constexpr char kName[] = "CorvKestTestService";

SettingsKey& Settings() {
  static SettingsKey key;
  return key;
}

bool Has(const char* name) {
  std::uint32_t ignored;
  return Settings().ReadDword(name, &ignored);
}

std::uint32_t Number(const char* name) {
  std::uint32_t value = 0;
  Settings().ReadDword(name, &value);
  return value;
}

void Log(int level, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = std::fopen(PathUnderRoot("test-service.log").c_str(), "a")) {
    std::fprintf(f, "%d %s\n", level, line.c_str());
    std::fclose(f);
  }
}

class TestService : public CServiceBase {
 public:
  TestService() : CServiceBase(kName, true, true, Has("accept_pause")) {}

 protected:
  void OnStart(std::uint32_t, char**) override {
    Log(2, "OnStart");
    WriteEventLogEntry("in OnStart", EVENTLOG_INFORMATION_TYPE);
    std::this_thread::sleep_for(std::chrono::milliseconds(Number("start_delay_ms")));
    if (Has("start_throw")) throw Number("start_throw");
    if (Has("start_throw_other")) throw std::runtime_error("no start");
    if (Has("crash_after_start")) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        raise(SIGKILL);
      }).detach();
    }
    if (Has("stop_self_after_ms")) {
      const auto delay = std::chrono::milliseconds(Number("stop_self_after_ms"));
      self_stop_ = std::async(std::launch::async, [delay] {
        std::this_thread::sleep_for(delay);
        ServiceInstaller installer(kName);
        Log(2, "self-stop result " + std::to_string(installer.Stop()));
      });
    }
  }
  void OnStop() override { Log(2, "OnStop"); }
  void OnPause() override { Log(2, "OnPause"); }
  void OnContinue() override { Log(2, "OnContinue"); }

 private:
  std::future<void> self_stop_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings().OpenExisting("Software\\CorvKestTest");
  ConfigureServiceFramework(static_cast<ServiceFlavor>(Number("flavor")), Log);
  if (const std::uint32_t scale = Number("time_scale")) {
    SetServiceTimingForTesting(
        {[scale](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms / scale); },
         [scale] {
           return static_cast<std::uint32_t>(
               scale * std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
         }});
  }

  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const std::string verb = argv[1] + 1;
    int result = 0;
    try {
      ServiceInstaller installer(kName);
      if (strcasecmp(verb.c_str(), "install") == 0) {
        result = installer.Install();
      } else if (strcasecmp(verb.c_str(), "remove") == 0) {
        result = installer.Remove();
      } else if (strcasecmp(verb.c_str(), "stop") == 0) {
        result = installer.Stop();
      } else if (strcasecmp(verb.c_str(), "start") == 0) {
        result = installer.Start();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    std::printf("%d\n", result);
    return ExitStatusFor(static_cast<std::uint32_t>(result));
  }

  TestService service;
  CServiceBase::s_service = &service;
  std::uint32_t error = 0;
  if (!CServiceBase::RunDispatcher(&error)) {
    char line[80];
    std::snprintf(line, sizeof line, "Service failed to run with error 0x%08x", error);
    Log(4, line);
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(Number("linger_ms")));
  return 0;
}
