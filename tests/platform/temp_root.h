#pragma once

// A fresh machine root for one test: a temporary folder that CORVKEST_ROOT points at while the
// test runs, removed afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvkest::platform::testing {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvkest-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const char* old = getenv("CORVKEST_ROOT");
    if (old) old_root_ = old;
    had_root_ = old != nullptr;
    setenv("CORVKEST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_root_) {
      setenv("CORVKEST_ROOT", old_root_.c_str(), 1);
    } else {
      unsetenv("CORVKEST_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // The entries of the event log, oldest first.
  std::vector<nlohmann::json> EventLog() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(Path("var/log/corvkest/eventlog.jsonl"));
    for (std::string line; std::getline(in, line);)
      entries.push_back(nlohmann::json::parse(line));
    return entries;
  }

  std::string root_;

 private:
  std::string old_root_;
  bool had_root_ = false;
};

}  // namespace corvkest::platform::testing
