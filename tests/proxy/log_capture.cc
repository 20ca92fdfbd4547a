#include "proxy/log_capture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "proxy/logger.h"

namespace corvkest::proxy::testing {
namespace {

class StoreSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StoreSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    std::string line(level.data(), level.size());
    line += ' ';
    line.append(msg.payload.data(), msg.payload.size());
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->lines.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<StoreSink>(store_));
  logger->set_level(spdlog::level::trace);
  GetLogger().logger = logger;
}

LogCapture::~LogCapture() {
  GetLogger().logger.reset();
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
