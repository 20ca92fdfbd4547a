#pragma once

#include <chrono>
#include <thread>

namespace corvkest::handler::testing {

// Polls `done` until it holds or a generous bound passes; the bound only keeps a broken
// build from hanging and is never what a test measures.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvkest::handler::testing
