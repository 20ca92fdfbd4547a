/*
 * Routes spdlog output into per-capture line lists. The first LogCapture installs a trace-level
 * logger whose StoreSink formats each line and appends it to whichever capture store is current,
 * and each new capture makes its own store current. Lines logged while no capture is current are
 * dropped.
 */
#include "proxy/log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "proxy/logger.h"

namespace corvkest::proxy::testing {
namespace {

// One recording logger for the whole test process, installed by the first capture and never
// replaced (other threads may be logging); captures only switch where its lines go.
struct Current {
  std::mutex mutex;
  std::shared_ptr<LogCapture::Store> store;
};
Current& CurrentStore() {
  static Current current;
  return current;
}

class StoreSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    std::string line(level.data(), level.size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    // The store pointer is copied under the global lock and written under the store's own lock, so
    // a capture destroyed meanwhile still leaves a live store to append to.
    std::shared_ptr<LogCapture::Store> store;
    {
      std::lock_guard<std::mutex> lock(CurrentStore().mutex);
      store = CurrentStore().store;
    }
    if (!store) return;
    std::lock_guard<std::mutex> lock(store->mutex);
    store->lines.push_back(std::move(line));
  }
  void flush_() override {}
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<StoreSink>());
    logger->set_level(spdlog::level::trace);
    std::atomic_store(&GetLogger().logger, logger);
  });
  std::lock_guard<std::mutex> lock(CurrentStore().mutex);
  CurrentStore().store = store_;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(CurrentStore().mutex);
  // Only the current capture clears the pointer, so destroying an older capture leaves a newer one
  // recording.
  if (CurrentStore().store == store_) CurrentStore().store.reset();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->lines;
}

bool LogCapture::Has(const std::string& line) const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return std::find(store_->lines.begin(), store_->lines.end(), line) != store_->lines.end();
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(store_->mutex);
  store_->lines.clear();
}

}  // namespace corvkest::proxy::testing
