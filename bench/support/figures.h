#pragma once

// What the benchmarks share: closed request loops measured into median, p99 and rate, a
// process's resident memory, and a stand-in for the device manager on the proxy's ZeroMQ link
// that answers every request at once.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "transport.pb.h"

namespace corvkest::bench {

using corv::proto::CorvKestMessage;
using Clock = std::chrono::steady_clock;

inline std::string ResponseTo(const CorvKestMessage& request) {
  CorvKestMessage message;
  message.mutable_header()->set_guid(request.header().guid());
  message.mutable_header()->set_user_context(request.header().user_context());
  message.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  return message.SerializeAsString();
}

struct Figures {
  double medianMicros = 0;
  double p99Micros = 0;
  double perSecond = 0;
  long failures = 0;  // unanswered, refused, duplicated or mismatched
};

// Runs `clients` closed loops of `perClient` round trips; each loop gets its index and returns
// the round-trip times it measured (a negative time is a failure).
inline Figures Measure(int clients, int perClient,
                       const std::function<std::vector<double>(int, int)>& loop) {
  std::vector<std::vector<double>> times(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { times[i] = loop(i, perClient); });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures figures;
  for (const auto& list : times) {
    for (double t : list) {
      if (t < 0) {
        ++figures.failures;
      } else {
        all.push_back(t);
      }
    }
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    figures.medianMicros = all[all.size() / 2];
    figures.p99Micros = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  figures.perSecond = static_cast<double>(all.size()) / seconds;
  return figures;
}

inline void Print(const char* what, int clients, const Figures& f) {
  std::printf("%-28s clients %2d  median %8.1f us  p99 %8.1f us  %9.0f msg/s  failures %ld\n", what,
              clients, f.medianMicros, f.p99Micros, f.perSecond, f.failures);
  std::fflush(stdout);
}

// The device manager's end: answers every request with a response carrying its GUID.
class EchoPeer {
 public:
  EchoPeer(int gluePort, int bindPort) {
    pub_.bind("tcp://127.0.0.1:" + std::to_string(gluePort));
    sub_.set(zmq::sockopt::subscribe, "");
    sub_.set(zmq::sockopt::rcvtimeo, 100);
    sub_.connect("tcp://127.0.0.1:" + std::to_string(bindPort));
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_) {
      zmq::message_t message;
      if (!sub_.recv(message)) continue;
      CorvKestMessage request;
      if (request.ParseFromArray(message.data(), static_cast<int>(message.size())) &&
          request.has_request()) {
        pub_.send(zmq::buffer(ResponseTo(request)), zmq::send_flags::none);
      }
    }
  }
  zmq::context_t context_{1};
  zmq::socket_t pub_{context_, zmq::socket_type::pub};
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace corvkest::bench
