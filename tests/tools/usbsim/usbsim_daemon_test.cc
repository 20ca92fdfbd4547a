// The corvkest-usbsim daemon under load and out of descriptors: it closes what its clients are
// done with, does not spin when it cannot accept, serves again once descriptors free up, and
// ends promptly on SIGTERM whatever it is doing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/usbsim_client.h"
#include "support/processes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CpuSeconds;
using testing::OpenDescriptors;
using testing::Program;

// A fresh client (and so fresh connections) for every handle opened and closed, on a few
// threads at once, until stopped; every call must be answered.
class Churn {
 public:
  Churn(const std::string& socket, const std::string& path) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, socket, path] {
        while (!stop_) {
          usb::UsbSimClient client(socket);
          std::unique_ptr<usb::HidHandle> handle;
          std::uint16_t vid = 0, pid = 0;
          const bool answered = client.OpenHid(path, &handle) == 0 &&
                                handle->GetAttributes(&vid, &pid) == 0 && vid != 0;
          ++(answered ? answered_ : failed_);
        }
      });
    }
  }
  ~Churn() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  long answered() const { return answered_; }
  long failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> answered_{0};
  std::atomic<long> failed_{0};
  std::vector<std::thread> threads_;
};

// The daemon with a room system, serving on a socket under a fresh folder.
class UsbSimDaemon {
 public:
  // Waits until it serves and finds a HID collection of the room system's display hub.
  ::testing::AssertionResult Ready() {
    if (!program_.WaitForOutput("serving on", 10s)) {
      return ::testing::AssertionFailure() << "not serving: " << program_.Finish().err;
    }
    usb::UsbSimClient client(socket_);
    std::vector<usb::InterfaceEntry> entries;
    client.ListInterfaces(usb::kHidClass, &entries);
    for (const auto& e : entries) {
      if (e.path.find("pid_0d21") != std::string::npos) hub_ = e.path;
    }
    if (hub_.empty()) return ::testing::AssertionFailure() << "no display hub listed";
    return ::testing::AssertionSuccess();
  }
  pid_t pid() const { return program_.pid(); }
  // Waits until its standard error holds the text.
  bool Says(const std::string& text) { return program_.WaitForError(text, 10s); }
  const std::string& socket() const { return socket_; }
  const std::string& hub() const { return hub_; }

  // Leaves the daemon this many descriptors above those it has open now.
  void LimitDescriptors(int spare) {
    const int open = OpenDescriptors(pid());
    ASSERT_GT(open, 0);
    const rlimit limit{static_cast<rlim_t>(open + spare), static_cast<rlim_t>(open + spare)};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  }
  // Connections that the daemon accepts (or keeps in its backlog) and that send nothing.
  std::vector<int> Idle(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = usb::wire::ConnectUnix(socket_, 200ms);
      if (fd >= 0) fds.push_back(fd);
    }
    return fds;
  }
  // Sends SIGTERM; how many milliseconds the daemon took to end, and what it said.
  long long Terminate(testing::ProgramResult* result) {
    const auto start = Clock::now();
    program_.Signal(SIGTERM);
    *result = program_.Finish(10s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

 private:
  testing::TempDir root_;
  const std::string socket_ = root_.Sub("usbsim.sock");
  Program program_{{CORVKEST_USBSIM_TOOL, "--socket", socket_, "serve", "--plug", "room:RS01"}};
  std::string hub_;
};

// SIGTERM ends the daemon within 2 s; the bound (ms) leaves room for a loaded machine.
constexpr long long kStopBoundMs = 4000;

TEST(UsbSimDaemonLoad, HandlesOpenedAndClosedAsFastAsPossibleLeaveNoDescriptorBehind) {
  UsbSimDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  const int before = OpenDescriptors(daemon.pid());
  int most = before;
  {
    Churn churn(daemon.socket(), daemon.hub());
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      most = std::max(most, OpenDescriptors(daemon.pid()));
    }
    churn.Stop();
    EXPECT_GT(churn.answered(), 1000);
    EXPECT_EQ(churn.failed(), 0);
  }
  // Four clients hold at most two connections each at a time.
  EXPECT_LT(most, before + 24) << "before " << before;
  // Back to what it had (or fewer: the first client's connections may not have closed then).
  for (int i = 0; i < 50 && OpenDescriptors(daemon.pid()) > before; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(OpenDescriptors(daemon.pid()), before);
}

TEST(UsbSimDaemonLoad, OutOfDescriptorsItWaitsInsteadOfSpinningAndServesAgainAfterwards) {
#ifdef CORVKEST_TYPE_CHECKS_NEED_DESCRIPTORS
  // The undefined-behaviour checker opens a pipe to probe memory in its dynamic type check: a
  // connection thread that starts with no descriptor left looks to it like a call on a bad
  // object, and the daemon dies of the report.
  GTEST_SKIP() << "the undefined-behaviour checker cannot run out of descriptors";
#endif
  UsbSimDaemon daemon;
  ASSERT_TRUE(daemon.Ready());
  daemon.LimitDescriptors(4);
  std::vector<int> idle = daemon.Idle(40);
  ASSERT_TRUE(daemon.Says("cannot accept a connection (Too many open files"));
  const double cpu = CpuSeconds(daemon.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(daemon.pid()) - cpu, 0.5);
  for (int fd : idle)
    ::close(fd);
  usb::UsbSimClient client(daemon.socket());
  bool reachable = false;
  for (const auto end = Clock::now() + 10s; Clock::now() < end && !reachable;) {
    reachable = client.Reachable();
    if (!reachable) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reachable);
  testing::ProgramResult result;
  daemon.Terminate(&result);
}

TEST(UsbSimDaemonLoad, SigtermEndsItPromptlyInEveryState) {
  struct Case {
    const char* state;
    // Brings the daemon into the state; what it gives is released once the daemon has ended.
    std::function<std::shared_ptr<void>(UsbSimDaemon&)> enter;
  };
  // A client with the display hub's collection open.
  struct Open {
    explicit Open(UsbSimDaemon& d) : client(d.socket()) {
      EXPECT_EQ(client.OpenHid(d.hub(), &handle), 0u);
    }
    usb::UsbSimClient client;
    std::unique_ptr<usb::HidHandle> handle;
  };
  struct Reading : Open {
    explicit Reading(UsbSimDaemon& d) : Open(d) {
      reader = std::thread([this] {
        usb::Bytes report;
        if (handle) handle->ReadInputReport(&report, 60s);
      });
      std::this_thread::sleep_for(300ms);
    }
    ~Reading() { reader.join(); }
    std::thread reader;
  };
  struct Starved {
    explicit Starved(UsbSimDaemon& d) {
      d.LimitDescriptors(4);
      idle = d.Idle(40);
      std::this_thread::sleep_for(300ms);
    }
    ~Starved() {
      for (int fd : idle)
        ::close(fd);
    }
    std::vector<int> idle;
  };
  const std::vector<Case> cases = {
      {"serving an open handle", [](UsbSimDaemon& d) { return std::make_shared<Open>(d); }},
      {"under churn",
       [](UsbSimDaemon& d) {
         auto churn = std::make_shared<Churn>(d.socket(), d.hub());
         std::this_thread::sleep_for(500ms);
         return churn;
       }},
      {"out of descriptors", [](UsbSimDaemon& d) { return std::make_shared<Starved>(d); }},
      {"in a long device wait", [](UsbSimDaemon& d) { return std::make_shared<Reading>(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
#ifdef CORVKEST_TYPE_CHECKS_NEED_DESCRIPTORS
    // The undefined-behaviour checker opens a pipe to probe memory in its dynamic type check:
    // out of descriptors, the accept thread's end looks like a call on a bad object to it.
    if (std::string(c.state) == "out of descriptors") continue;
#endif
    UsbSimDaemon daemon;
    ASSERT_TRUE(daemon.Ready());
    const std::shared_ptr<void> state = c.enter(daemon);
    testing::ProgramResult result;
    EXPECT_LT(daemon.Terminate(&result), kStopBoundMs);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

}  // namespace
}  // namespace corvkest
