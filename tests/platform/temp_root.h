#pragma once

// A fresh machine root for one test: a temporary folder that CORVKEST_ROOT points at while the
// test runs, removed afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvkest::platform::testing {

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_root_ = std::make_unique<corvkest::testing::ScopedMachineRoot>();
    root_ = machine_root_->path().string();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { machine_root_.reset(); }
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
  std::unique_ptr<corvkest::testing::ScopedMachineRoot> machine_root_;
};

}  // namespace corvkest::platform::testing
