/*
 * Tests the JSON-lines event log: each ReportEvent call appends one object to the file at
 * EventLogPath under the temporary machine root, and EventLog parses the entries back. A frozen
 * wall clock makes the time field exact, and a symlinked log folder checks that a write that
 * cannot be made is dropped quietly.
 */
#include "platform/event_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "platform/temp_root.h"

namespace corvkest::platform {
namespace {

using EventLogTest = testing::TempRootTest;

TEST_F(EventLogTest, AppendsJsonLines) {
  // The clock is fixed in milliseconds so the written time keeps its .123 fraction; it is reset to
  // nullptr before the reads so later code gets the real clock again.
  common::SetWallClockForTesting([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1765724645123));
  });
  ReportEvent("CorvKestProxy", EVENTLOG_INFORMATION_TYPE, {"CorvKestProxy", "Starting \"x\"\n"});
  ReportEvent("CorvKestProxy", EVENTLOG_ERROR_TYPE, {"bad \xFF utf-8"});
  ReportEvent("CorvKestProxy", 0x40, {});
  common::SetWallClockForTesting(nullptr);

  const auto entries = EventLog();
  ASSERT_EQ(entries.size(), 3u);
  std::ifstream in(EventLogPath());
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first,
            R"({"time":"2025-12-14T15:04:05.123Z","source":"CorvKestProxy","type":"information",)"
            R"("strings":["CorvKestProxy","Starting \"x\"\n"]})");
  EXPECT_EQ(entries[1]["type"], "error");
  // The invalid byte is replaced rather than copied, so the line stays valid JSON.
  EXPECT_EQ(entries[1]["strings"][0], "bad \xEF\xBF\xBD utf-8");
  // A type with no name is written as its decimal number: 0x40 becomes "64".
  EXPECT_EQ(entries[2]["type"], "64");
  EXPECT_EQ(EventLogPath(), Path("var/log/corvkest/eventlog.jsonl"));
  struct stat st {};
  ASSERT_EQ(stat(EventLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogTest, UnwritableLogIsSilent) {
  std::filesystem::create_directories(Path("var/log"));
  // The log folder is a symlink to /tmp: the report must not follow it into /tmp and must not fail
  // the caller.
  std::filesystem::create_directory_symlink("/tmp", Path("var/log/corvkest"));
  ReportEvent("CorvKestProxy", EVENTLOG_ERROR_TYPE, {"lost"});
  EXPECT_FALSE(std::filesystem::exists("/tmp/eventlog.jsonl"));
}

}  // namespace
}  // namespace corvkest::platform
