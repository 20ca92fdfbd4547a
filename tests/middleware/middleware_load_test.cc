// The device manager program under sustained requests and with a simulated USB host daemon that
// stops answering: it answers every request, keeps its descriptors (and the daemon's) flat,
// stops within its bound, and reads the devices again once the daemon answers again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "middleware/middleware_program.h"

namespace corvkest::middleware {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(MiddlewareProgram, TwentyRequestersInAClosedLoopAreAllAnsweredWithFlatDescriptors) {
  // At the benchmark's pace: the more requests, the more handles opened and closed.
  ASSERT_EQ(::setenv("CORVKEST_TIME_SCALE", "40", 1), 0);
  auto usb = ServeUsb({"room:R1", "camera:C1"});
  ProxyPeer peer;
  auto service = Launch({});
  ASSERT_EQ(AwaitProducts(peer, {"R1", "C1"}).size(), 2u);

  // Each requester sends its next request once its last one is answered.
  constexpr int kRequesters = 20;
  std::map<std::string, int> answers;  // per request sent, how many answers came
  std::map<std::string, int> requesterOf;
  int sent = 0;
  const auto send = [&](int requester) {
    const std::string guid = "load-" + std::to_string(sent++);
    answers[guid] = 0;
    requesterOf[guid] = requester;
    peer.Send(AllProductsRequest(guid));
  };
  for (int i = 0; i < kRequesters; ++i)
    send(i);
  const auto take = [&](std::chrono::milliseconds wait, bool more) {
    const auto message = peer.Receive(wait);
    if (!message || !message->has_response()) return;
    const auto it = answers.find(message->header().guid());
    if (it == answers.end()) return;
    if (++it->second == 1 && more) send(requesterOf[it->first]);
  };
  // The descriptors once the pools and handles have settled, and the most seen afterwards.
  const auto start = Clock::now();
  int usbSettled = -1;
  int serviceSettled = -1;
  int usbMost = 0;
  int serviceMost = 0;
  for (auto sample = start + 10s; Clock::now() < start + 60s;) {
    take(1s, true);
    if (Clock::now() < sample) continue;
    sample += 1s;
    const int usbNow = OpenDescriptors(usb->pid());
    const int serviceNow = OpenDescriptors(service->pid());
    if (usbSettled < 0) usbSettled = usbNow, serviceSettled = serviceNow;
    usbMost = std::max(usbMost, usbNow);
    serviceMost = std::max(serviceMost, serviceNow);
  }
  // The last requests' answers.
  for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
    bool open = false;
    for (const auto& [guid, count] : answers)
      open = open || count == 0;
    if (!open) break;
    take(1s, false);
  }
  std::this_thread::sleep_for(500ms);
  while (peer.Receive(100ms)) {
  }
  int unanswered = 0;
  int repeated = 0;
  for (const auto& [guid, count] : answers) {
    unanswered += count == 0;
    repeated += count > 1;
  }
  EXPECT_GT(sent, 500);
  EXPECT_EQ(unanswered, 0) << "of " << sent;
  EXPECT_EQ(repeated, 0) << "of " << sent;
  EXPECT_LE(usbMost, usbSettled + 10) << "settled at " << usbSettled;
  EXPECT_LE(serviceMost, serviceSettled + 10) << "settled at " << serviceSettled;

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
  usb->Signal(SIGTERM);
  EXPECT_EQ(usb->Wait(10s), 0);
}

TEST_F(MiddlewareProgram, DaemonThatStopsAnsweringDoesNotStopTheAnswersNorTheStop) {
  auto usb = ServeUsb({"room:R1", "camera:C1"});
  ProxyPeer peer;
  auto service = Launch({});
  ASSERT_EQ(AwaitProducts(peer, {"R1", "C1"}).size(), 2u);

  usb->Signal(SIGSTOP);
  for (int i = 0; i < 3; ++i) {
    const std::string guid = "stuck-" + std::to_string(i);
    const auto start = Clock::now();
    peer.Send(AllProductsRequest(guid));
    EXPECT_TRUE(peer.ResponseTo(guid, 30s).has_value()) << guid;
    // Every device call ends within its bound: an answer takes a few of them at most.
    EXPECT_LT(SecondsSince(start), 15) << guid;
  }
  // Stopped with a request under way, the program ends within 15 s.
  peer.Send(AllProductsRequest("under-way"));
  std::this_thread::sleep_for(200ms);
  const auto stopping = Clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
  EXPECT_LT(SecondsSince(stopping), 15);
  EXPECT_THAT(Log(), ::testing::EndsWith("info - Returning with 0x0000\n"));

  usb->Signal(SIGCONT);
  usb->Signal(SIGTERM);
  EXPECT_EQ(usb->Wait(10s), 0);
}

// A daemon frozen for a while: once it answers again, the room system's state monitor sees the
// next state report, without a replug of the display hub.
TEST_F(MiddlewareProgram, StateReportsAreSeenAgainAfterTheDaemonWasFrozen) {
  auto usb = ServeUsb({"room:R1"});
  ProxyPeer peer;
  auto service = Launch({});
  ASSERT_EQ(AwaitProducts(peer, {"R1"}).size(), 1u);

  usb->Signal(SIGSTOP);  // during the monitor's timed read
  std::this_thread::sleep_for(3s);
  usb->Signal(SIGCONT);
  // The report comes once the read the daemon was frozen in has surely ended on its side: that
  // read's answer goes to a connection the service has dropped, and would take the report along.
  std::this_thread::sleep_for(3s);
  ChildProcess state(kUsbSim, {"state", "R1", "1"}, Root(), Root() + "/state.out",
                     Root() + "/state.err");
  ASSERT_EQ(state.Wait(10s), 0);
  const auto changed = peer.WaitFor(
      [](const CorvKestMessage& m) {
        return m.event().product_event().product_state_changed_event().connection_state() ==
               corv::proto::KEST_CONNECTION_STATE_ENUMERATING;
      },
      30s);
  EXPECT_TRUE(changed.has_value());

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
  usb->Signal(SIGTERM);
  EXPECT_EQ(usb->Wait(10s), 0);
}

}  // namespace
}  // namespace corvkest::middleware
