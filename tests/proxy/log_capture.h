#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvkest::proxy::testing {

// Installs a process logger that records "<level> <message>" lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some line equals "<level> <message>" exactly.
  bool Has(const std::string& line) const;
  void Clear();

  struct Store {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace corvkest::proxy::testing
