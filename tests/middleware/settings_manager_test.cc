#include "middleware/settings_manager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "middleware/error_table.h"
#include "middleware/registry.h"
#include "platform/settings_store.h"
#include "test_support.h"

namespace corvkest::middleware {
namespace {

using namespace std::chrono_literals;

std::string ComputerName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Every test gets a machine root of its own, so the settings store starts empty.
class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path KeyFolder() const {
    return root_.path() / "var/lib/corvkest/registry/HKLM/Software/Corvalen/CorvKestMiddleware";
  }
  // Writes a value the way an administrator would.
  void StoreValue(const std::string& name, const std::string& typedContent) {
    testing::WriteFile(KeyFolder() / name, typedContent);
  }

  testing::ScopedMachineRoot root_;
  SettingsManager settings_;
};

TEST_F(SettingsTest, FreshStoreGivesEmptySettingsAndTheComputerName) {
  SettingsMap values{{"stale", "x"}};
  EXPECT_EQ(settings_.GetSettings(&values), 0);
  EXPECT_EQ(values, (SettingsMap{{"Analytics", ""}, {"Eula", ""}, {"Name", ComputerName()}}));
  std::string text = "unchanged";
  EXPECT_EQ(ReadAnalyticsSetting(&text), kErrSettings);
  EXPECT_EQ(text, "unchanged");
}

TEST_F(SettingsTest, RoundTripKeepsTextsWhole) {
  // A room name with non-ASCII characters, longer than any fixed buffer would allow.
  std::string name = "Salle de r\xc3\xa9union \xe2\x98\x95 ";
  while (name.size() < 400)
    name += "\xc3\xa9";
  const SettingsMap written{{"analytics", "true"}, {"EULA", "1"}, {"Name", name}, {"Other", "x"}};
  EXPECT_EQ(settings_.SetSettings(written), 0);
  SettingsMap read;
  EXPECT_EQ(settings_.GetSettings(&read), 0);
  EXPECT_EQ(read, (SettingsMap{{"Analytics", "true"}, {"Eula", "1"}, {"Name", name}}));
  EXPECT_FALSE(std::filesystem::exists(KeyFolder() / "Other"));

  // An empty room name is written, and reads as the computer name again.
  EXPECT_EQ(settings_.SetSettings({{"Name", ""}, {"Analytics", ""}}), 0);
  EXPECT_EQ(settings_.GetSettings(&read), 0);
  EXPECT_EQ(read["Name"], ComputerName());
  EXPECT_EQ(read["Analytics"], "");
  EXPECT_EQ(settings_.SetSettings({{"Unknown", "x"}}), 0);
}

TEST_F(SettingsTest, UnwritableStoreReportsTheFailure) {
  testing::WriteFile(KeyFolder(), "a file where the key's folder belongs");
  EXPECT_EQ(settings_.SetSettings({{"Analytics", "1"}, {"Eula", "1"}, {"Name", "Room"}}),
            kErrSettings);
  EXPECT_EQ(WriteEulaSetting("1"), kErrSettings);
  SettingsMap read;
  EXPECT_EQ(settings_.GetSettings(&read), 0);
  EXPECT_EQ(read, (SettingsMap{{"Analytics", ""}, {"Eula", ""}, {"Name", ComputerName()}}));
  EXPECT_EQ(ReadLogLevel(), 2u);
  EXPECT_EQ(ReadServerUrl("server"), "");
}

TEST_F(SettingsTest, AdministratorValues) {
  EXPECT_EQ(ReadLogLevel(), 2u);  // creates the key
  EXPECT_TRUE(std::filesystem::is_directory(KeyFolder()));
  StoreValue("log_level", "dword:4\n");
  StoreValue("server", "sz:https://updates.example.test/base\n");
  EXPECT_EQ(ReadLogLevel(), 4u);
  EXPECT_EQ(ReadServerUrl("server"), "https://updates.example.test/base");
  EXPECT_EQ(ReadServerUrl("missing"), "");
  EXPECT_EQ(ReadServerUrl(""), "");

  // The logger takes its level from the stored value.
  testing::TempDir logs;
  const auto file = logs.path() / "core.log";
  ASSERT_TRUE(Logger::GetInstance().Initialize(file.string(), "stored_level"));
  Logger::GetInstance().Log(kLogWarning, "warning line");
  Logger::GetInstance().Log(kLogError, "error line");
  Logger::GetInstance().Shutdown();
  const std::string text = testing::ReadFile(file);
  EXPECT_EQ(text.find("warning line"), std::string::npos);
  EXPECT_NE(text.find("error line"), std::string::npos);
}

TEST(HeartBeatTest, BeatsAtOnceThenEveryIntervalAndStopsPromptly) {
  testing::LogCapture log;
  SettingsManager settings;
  settings.StopHeartBeat();  // before any start: both lines, returns at once
  EXPECT_TRUE(log.Contains("debug - SettingsManager::StopHeartBeat - Will join heartbeat thread"));
  EXPECT_TRUE(log.Contains("debug - SettingsManager::StopHeartBeat - heartbeat thread joined"));

  std::mutex mutex;
  std::condition_variable cv;
  int beats = 0;
  settings.SetHeartBeatCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++beats;
    cv.notify_all();
  });
  auto waitForBeats = [&](int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return beats >= n; });
  };

  // A long interval: the first beat comes at once, and stopping must not wait the interval out
  // (the test would run into its time-out if it did).
  settings.StartHeartBeat(std::chrono::hours(1));
  EXPECT_TRUE(waitForBeats(1));
  settings.StopHeartBeat();
  EXPECT_EQ(beats, 1);

  // Restartable, and it repeats after each interval.
  settings.StartHeartBeat(1ms);
  EXPECT_TRUE(waitForBeats(4));
  settings.StopHeartBeat();
  settings.StopHeartBeat();
}

}  // namespace
}  // namespace corvkest::middleware
