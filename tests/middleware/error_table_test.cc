/*
 * Tests error lookup over two tables and the logger that prints the codes it finds. LookupError
 * searches the device table, then the core table. If neither holds the code, it fills the result
 * with the core table's 99999 entry and returns false. LookupDeviceError falls back to the device
 * table's own 999999 entry instead. The logger tests cover the line format, which levels are
 * dropped, brace handling, and a log file with a level threshold that stops writing after
 * Shutdown.
 */
#include "middleware/error_table.h"

#include <gtest/gtest.h>

#include "middleware/logger.h"
#include "test_support.h"

namespace corvkest::middleware {
namespace {

TEST(ErrorTableTest, LookupSearchesDeviceTableThenCoreTable) {
  struct Case {
    std::int32_t code;
    bool found;
    std::int32_t wantCode;
    std::int32_t wantGroup;
    const char* wantMessage;
  };
  // Every case expects a found entry to come back with its own code. A miss, such as 12345 or -1,
  // returns false but still fills info with 99999 "Unknown core error", so callers always get a
  // printable message.
  const Case cases[] = {
      {0, true, 0, 0, ""},
      {10006, true, 10006, 10000, "Device not found"},
      {10022, true, 10022, 20000, "Configuration Data limit reached."},
      {20008, true, 20008, 20000, "Request version file callback not set"},
      {30003, true, 30003, 30000, "Feature is not supported"},
      // Both tables hold 40000: the device table's entry wins.
      {40000, true, 40000, 30000, "Exception"},
      {40006, true, 40006, 40000, "Failed to bind publisher"},
      {50000, true, 50000, 50000, "Failed to serialize protomessage"},
      {60000, true, 60000, 60000, "Error reading or saving settings"},
      {70007, true, 70007, 70000, "File not found http error 404"},
      {90001, true, 90001, 90000, "Try to terminate while updating firmware"},
      {999999, true, 999999, 10000, "Unknown error"},
      {99999, true, 99999, 90000, "Unknown core error"},
      {12345, false, 99999, 90000, "Unknown core error"},
      {-1, false, 99999, 90000, "Unknown core error"},
  };
  for (const Case& c : cases) {
    // Labels a failing expectation with the code of the case being checked.
    SCOPED_TRACE(c.code);
    ErrorInfo info;
    EXPECT_EQ(LookupError(c.code, &info), c.found);
    EXPECT_EQ(info.code, c.wantCode);
    EXPECT_EQ(info.group, c.wantGroup);
    EXPECT_EQ(info.message, c.wantMessage);
    // No case sets a log URI, so every lookup must leave it empty.
    EXPECT_EQ(info.logUri, "");
  }
}

TEST(ErrorTableTest, TablesHoldEveryCodeUnderItsOwnKey) {
  // Pins the table sizes so an added or dropped entry is noticed. The loop checks that each map
  // key equals the code stored in its entry.
  EXPECT_EQ(CoreErrorTable().size(), 27u);
  EXPECT_EQ(DeviceErrorTable().size(), 60u);
  for (const ErrorTable* table : {&CoreErrorTable(), &DeviceErrorTable()}) {
    for (const auto& [code, info] : *table)
      EXPECT_EQ(code, info.code);
  }
}

TEST(ErrorTableTest, DeviceLookupFallsBackToItsOwnUnknownEntry) {
  ErrorInfo info;
  // 60000 exists only in the core table, so the device-only lookup misses it and reports 999999,
  // not the core fallback 99999.
  EXPECT_FALSE(LookupDeviceError(60000, &info));
  EXPECT_EQ(info.code, 999999);
  EXPECT_EQ(info.message, "Unknown error");
}

TEST(ErrorTableTest, FamilyNames) {
  const auto& names = ConferenceDeviceTypeNames();
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(names.at(0), "");
  EXPECT_EQ(names.at(2), "MarloCamera");
  EXPECT_EQ(names.at(10), "Q640e");
}

TEST(LoggerTest, FailureLineCarriesTheFoundCode) {
  testing::LogCapture log;
  Logger::GetInstance().LogError("Failed to process get all product request", 50000);
  // 12345 is in no table: the line carries 99999 and its message, and the stray number never
  // appears in the text.
  Logger::GetInstance().LogError("Lookup of a stray code", 12345);
  const std::string text = log.Text();
  EXPECT_NE(text.find("error - Failed to process get all product request. Error 50000 : Failed "
                      "to serialize protomessage\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Lookup of a stray code. Error 99999 : Unknown core error\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("12345"), std::string::npos);
}

TEST(LoggerTest, LevelsAndFormats) {
  testing::LogCapture log;
  Logger& logger = Logger::GetInstance();
  for (int level : {-1, 6, 7})
    logger.Log(level, "dropped line");
  // Log prints its text as given, while Info and Write replace indexed placeholders such as {0}
  // with their arguments.
  logger.Log(kLogWarning, "a line with {braces} kept as is");
  logger.Info("Service started. Version {0}", "0.0.75.0");
  logger.Debug("debug line");
  logger.Write(kLogError, "{0} - {1}", 11, "text");
  logger.Write(kLogError, "bad format {7}", 1);  // reported by the library, not thrown
  LogToLogger("from the device layer", kLogCritical);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("dropped line"), std::string::npos);
  EXPECT_NE(text.find("warning - a line with {braces} kept as is\n"), std::string::npos) << text;
  EXPECT_NE(text.find("info - Service started. Version 0.0.75.0\n"), std::string::npos);
  EXPECT_NE(text.find("debug - debug line\n"), std::string::npos);
  EXPECT_NE(text.find("error - 11 - text\n"), std::string::npos);
  EXPECT_NE(text.find("critical - from the device layer\n"), std::string::npos);
}

TEST(LoggerTest, LinesBelowTheLevelAreDroppedAndNothingIsWrittenAfterShutdown) {
  testing::TempDir dir;
  const auto file = dir.path() / "level.log";
  Logger& logger = Logger::GetInstance();
  // With warning as the threshold, the info line below is dropped and the error line is written.
  // The write after Shutdown must leave the file unchanged.
  ASSERT_TRUE(logger.Initialize(file.string(), "levels", kLogWarning));
  logger.Log(kLogInfo, "info line");
  logger.Log(kLogError, "error line");
  logger.Shutdown();
  logger.Log(kLogError, "after shutdown");
  const std::string text = testing::ReadFile(file);
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_NE(text.find("error line"), std::string::npos);
  EXPECT_EQ(text.find("after shutdown"), std::string::npos);
}

}  // namespace
}  // namespace corvkest::middleware
