/*
 * Tests SqliteHelper's UpdateRequests table and UpdateRequestRepository on top of it. The cases
 * cover table creation, reconciling a table that was already in the file, and the insert, query
 * and update operations. They also cover errors at open and after corruption, the empty-path
 * database, and writers that run at the same time. Results are checked both through the class and
 * through separate connections: the sqlite3 API and the sqlite3 command-line tool. That way the
 * file is judged as another program sees it.
 */
#include "handler/sqlite_helper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/log_capture.h"
#include "support/temp_dir.h"

namespace corvkest::handler {
namespace {

using testing::LogCapture;
using corvkest::testing::TempDir;

UpdateRequest Pending(const std::string& request_id, int model) {
  UpdateRequest r;
  r.request_id = request_id;
  r.date_entered = "12/14/26 01:02:03";
  r.product_model = model;
  r.update_firmware = 1;
  return r;
}

// Runs SQL on the file with a connection of the test's own.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // The ASSERTs in this void helper end only Exec, not the calling test.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  // The connection is closed before the result is checked, so a failed statement does not leave it
  // open.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
}

// Output of the sqlite3 command-line tool for one statement.
std::string SqliteCli(const std::string& path, const std::string& sql) {
  // 2>&1 puts the tool's error text into the compared output, so a failed query shows up as a
  // mismatch.
  const std::string command = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buffer{};
  // fgets keeps each newline, so the expected strings end with "\n".
  while (pipe && fgets(buffer.data(), buffer.size(), pipe.get()))
    out += buffer.data();
  return out;
}

class SqliteHelperTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // dir_ is declared first, so it already exists when path_ is built from it.
  std::string path_ = dir_.Sub("kest.db");
};

TEST_F(SqliteHelperTest, NewFileGetsTheTableAndReopeningKeepsRows) {
  {
    SqliteHelper store(path_);
    std::vector<UpdateRequest> items;
    // An empty table makes the query return false with the list empty.
    EXPECT_FALSE(store.GetIncompleteRequestItems(&items));
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(store.InsertItem(Pending("a", 20)));
  }
  // The file as another program sees it.
  EXPECT_EQ(SqliteCli(path_, "SELECT sql FROM sqlite_master WHERE name = 'UpdateRequests'"),
            "CREATE TABLE \"UpdateRequests\" (\"id\" INTEGER PRIMARY KEY NOT NULL, \"request_id\" "
            "TEXT NOT NULL, \"date_entered\" TEXT NOT NULL, \"date_sent\" TEXT NOT NULL, "
            "\"product_model\" INTEGER NOT NULL, \"update_firmware\" INTEGER NOT NULL, "
            "\"product_uuid\" TEXT NOT NULL, \"completed\" INTEGER NOT NULL, \"result\" INTEGER "
            "NOT NULL)\n");
  // id 1 is assigned by the database; the two empty fields are date_sent and product_uuid.
  EXPECT_EQ(SqliteCli(path_, "SELECT * FROM UpdateRequests"), "1|a|12/14/26 01:02:03||20|1||0|0\n");

  SqliteHelper reopened(path_);
  std::vector<UpdateRequest> items;
  ASSERT_TRUE(reopened.GetIncompleteRequestItems(&items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[0].request_id, "a");
  EXPECT_EQ(items[0].date_entered, "12/14/26 01:02:03");
  EXPECT_EQ(items[0].product_model, 20);
  EXPECT_EQ(items[0].update_firmware, 1);
}

TEST_F(SqliteHelperTest, ReconcilesAForeignTableByDroppingWhatDiffers) {
  // The table is kept, with its rows, only when every column matches in name, type class, NOT
  // NULL, absence of a default and the position of the primary key. Otherwise it is dropped and
  // recreated empty. Type names of the same class count as equal: names containing INT are
  // integers, and CHAR, CLOB and VARCHAR are text.
  const std::string key = "id INTEGER PRIMARY KEY NOT NULL, ";
  const std::string middle =
      "request_id TEXT NOT NULL, date_entered TEXT NOT NULL, date_sent TEXT NOT NULL, "
      "product_model INTEGER NOT NULL, update_firmware INTEGER NOT NULL, "
      "product_uuid TEXT NOT NULL, completed INTEGER NOT NULL";
  const std::string values = "7, 'r', 'd', '', 20, 1, '', 0";
  struct Case {
    const char* name;
    std::string columns;  // the table as an older or foreign program left it
    std::string row;      // one row for it
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same", key + middle + ", result INTEGER NOT NULL", values + ", 0", true},
      {"INT, VARCHAR(36) and other names of the same classes",
       key + "request_id VARCHAR(36) NOT NULL, date_entered character(20) NOT NULL, "
             "date_sent CLOB NOT NULL, product_model INT NOT NULL, update_firmware BIGINT NOT "
             "NULL, product_uuid NVARCHAR(64) NOT NULL, completed int8 NOT NULL, result "
             "SMALLINT NOT NULL",
       values + ", 0", true},
      {"extra column", key + middle + ", result INTEGER NOT NULL, extra TEXT NOT NULL",
       values + ", 0, 'x'", false},
      {"missing column", key + middle, values, false},
      {"retyped column", key + middle + ", result REAL NOT NULL", values + ", 0", false},
      {"type naming no class", key + middle + ", result STRING NOT NULL", values + ", 0", false},
      {"NOT NULL dropped", key + middle + ", result INTEGER", values + ", 0", false},
      {"default added", key + middle + ", result INTEGER NOT NULL DEFAULT 0", values + ", 0",
       false},
      {"primary key moved",
       "id INTEGER NOT NULL, request_id TEXT PRIMARY KEY NOT NULL, date_entered TEXT NOT NULL, "
       "date_sent TEXT NOT NULL, product_model INTEGER NOT NULL, update_firmware INTEGER NOT "
       "NULL, product_uuid TEXT NOT NULL, completed INTEGER NOT NULL, result INTEGER NOT NULL",
       values + ", 0", false},
      // INT PRIMARY KEY is no row id: every insertion without an id would fail.
      {"key that is not the row id",
       "id INT PRIMARY KEY NOT NULL, " + middle + ", result INTEGER NOT NULL", values + ", 0",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a file holding only the table written by Exec.
    std::remove(path_.c_str());
    Exec(path_, "CREATE TABLE UpdateRequests (" + c.columns +
                    "); INSERT INTO UpdateRequests "
                    "VALUES (" +
                    c.row + ")");

    SqliteHelper store(path_);
    std::vector<UpdateRequest> items;
    // The planted row is incomplete, so a row that survives is returned and the call gives true.
    EXPECT_EQ(store.GetIncompleteRequestItems(&items), c.kept);
    // Whatever happened, the table is usable afterwards.
    EXPECT_TRUE(store.InsertItem(Pending("new", 21)));
    EXPECT_TRUE(store.GetIncompleteRequestItemsByProductModel(21, &items));
    // 2 means the old row and the new one, and 1 means only the new one after a drop.
    EXPECT_EQ(SqliteCli(path_, "SELECT count(*) FROM UpdateRequests"), c.kept ? "2\n" : "1\n");
  }
}

TEST_F(SqliteHelperTest, OperationsAndQueries) {
  SqliteHelper store(path_);
  UpdateRequest first = Pending("it's-1", 21);
  // The caller's id is not stored: the two inserts get ids 1 and 2.
  first.id = -1;
  ASSERT_TRUE(store.InsertItem(first));
  ASSERT_TRUE(store.InsertItem(first));  // the same record twice: two rows
  ASSERT_TRUE(store.InsertItem(Pending("second", 20)));
  UpdateRequest done = Pending("done", 20);
  done.completed = 1;
  done.result = 5;
  ASSERT_TRUE(store.InsertItem(done));

  std::vector<UpdateRequest> items;
  // Rows come back in id order, and the completed "done" row is left out.
  ASSERT_TRUE(store.GetIncompleteRequestItems(&items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[1].id, 2);
  EXPECT_EQ(items[1].request_id, "it's-1");
  EXPECT_EQ(items[2].request_id, "second");

  ASSERT_TRUE(store.GetIncompleteRequestItemsByRequestId("it's-1", &items));
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(store.GetIncompleteRequestItemsByRequestId("done", &items));  // completed
  EXPECT_TRUE(items.empty());
  // The whole string is compared as plain text, so it matches no row.
  EXPECT_FALSE(store.GetIncompleteRequestItemsByRequestId("it's-1' OR '1'='1", &items));
  ASSERT_TRUE(store.GetIncompleteRequestItemsByProductModel(20, &items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].request_id, "second");

  // Marking sent removes the rows from every selection; the values are kept verbatim.
  ASSERT_TRUE(store.SetUpdateRequestItem("it's-1", "12/14/26 02:00:00", "uuid-'x'", 1, 0));
  EXPECT_FALSE(store.GetIncompleteRequestItemsByProductModel(21, &items));
  EXPECT_EQ(SqliteCli(path_,
                      "SELECT id, date_sent, product_uuid, completed FROM UpdateRequests "
                      "WHERE id <= 2"),
            "1|12/14/26 02:00:00|uuid-'x'|1\n2|12/14/26 02:00:00|uuid-'x'|1\n");

  // Updates of completed rows still apply; an unknown request id changes nothing.
  EXPECT_TRUE(store.UpdateRequestItemResult("it's-1", 40));
  // An unknown request id still returns true, because an update that touches no row is not an
  // error.
  EXPECT_TRUE(store.UpdateRequestItemResult("nobody", 41));
  EXPECT_TRUE(store.SetUpdateRequestItemModelByRequestId("second", 21));
  // Rows 1 and 2 got result 40, and row 3 ("second") had its model changed from 20 to 21. Row 4
  // keeps its own values.
  EXPECT_EQ(SqliteCli(path_, "SELECT id, product_model, result FROM UpdateRequests"),
            "1|21|40\n2|21|40\n3|21|0\n4|20|5\n");
}

TEST_F(SqliteHelperTest, RepositoryQueries) {
  // The repository owns the helper; helper() gives direct access to it for inserts.
  UpdateRequestRepository repo(std::make_unique<SqliteHelper>(path_));
  UpdateRequest out = Pending("untouched", 99);
  EXPECT_FALSE(repo.GetFirstIncompleteRequest(&out));
  EXPECT_FALSE(repo.GetIncompleteRequestByRequestId("b", &out));
  // Failed lookups leave the output record untouched.
  EXPECT_EQ(out.request_id, "untouched");
  EXPECT_FALSE(repo.HasIncompleteRequests());

  ASSERT_TRUE(repo.helper().InsertItem(Pending("a", 20)));
  ASSERT_TRUE(repo.helper().InsertItem(Pending("b", 21)));
  EXPECT_TRUE(repo.HasIncompleteRequests());
  EXPECT_TRUE(repo.HasIncompleteRequestForProductModel(21));
  EXPECT_FALSE(repo.HasIncompleteRequestForProductModel(22));
  ASSERT_TRUE(repo.GetFirstIncompleteRequest(&out));
  // The first incomplete request is the one with the lowest id.
  EXPECT_EQ(out.request_id, "a");
  ASSERT_TRUE(repo.GetIncompleteRequestByRequestId("b", &out));
  EXPECT_EQ(out.id, 2);
  EXPECT_EQ(out.product_model, 21);
}

TEST_F(SqliteHelperTest, GarbageFileIsRefusedAtOpen) {
  std::ofstream(path_) << std::string(4096, 'x');
  try {
    SqliteHelper store(path_);
    FAIL() << "opened a file that is not a database";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
    // what() combines the error code and the SQLite message as "Code:<n> Message:<text>".
    EXPECT_STREQ(e.what(), "Code:26 Message:file is not a database");
  }
}

TEST_F(SqliteHelperTest, FileCorruptedAfterOpenIsLoggedPerOperation) {
  LogCapture log;
  SqliteHelper store(path_);
  ASSERT_TRUE(store.InsertItem(Pending("a", 20)));
  // The file is overwritten while the store's connection stays open, so every later operation
  // fails on its own.
  std::ofstream(path_, std::ios::trunc) << std::string(4096, 'x');

  EXPECT_FALSE(store.InsertItem(Pending("b", 20)));
  std::vector<UpdateRequest> items{Pending("caller's", 1)};
  // This query returns true despite the error and leaves the caller's list as it was.
  EXPECT_TRUE(store.GetIncompleteRequestItems(&items));  // the caller's list stays, not empty
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].request_id, "caller's");
  items.clear();
  EXPECT_FALSE(store.GetIncompleteRequestItemsByProductModel(20, &items));
  EXPECT_FALSE(store.GetIncompleteRequestItemsByRequestId("a", &items));
  EXPECT_FALSE(store.SetUpdateRequestItem("a", "", "", 1, 0));
  EXPECT_FALSE(store.UpdateRequestItemResult("a", 1));
  EXPECT_FALSE(store.SetUpdateRequestItemModelByRequestId("a", 20));

  for (const char* op :
       {"InsertItem", "GetIncompleteRequestItems", "GetIncompleteRequestItemsByProductModel",
        "GetIncompleteRequestItemsByRequestId", "SetUpdateRequestItem", "UpdateRequestItemResult",
        "SetUpdateRequestItemModelByRequestId"}) {
    // Each operation logs exactly one error line, prefixed with its own name.
    EXPECT_EQ(log.Count(spdlog::level::err, std::string("[SqliteHelper::") + op +
                                                "] - Code:26 Message:file is not a database"),
              1)
        << op;
  }
}

TEST_F(SqliteHelperTest, EmptyPathIsAPrivateTemporaryDatabase) {
  {
    // An empty file name opens a private temporary database for each connection, deleted when it
    // closes.
    SqliteHelper store("");
    ASSERT_TRUE(store.InsertItem(Pending("a", 20)));
    ASSERT_TRUE(store.SetUpdateRequestItemModelByRequestId("a", 21));
    std::vector<UpdateRequest> items;
    ASSERT_TRUE(store.GetIncompleteRequestItemsByProductModel(21, &items));
    SqliteHelper other("");
    // other is a separate empty database, so it sees none of store's rows.
    EXPECT_FALSE(other.GetIncompleteRequestItems(&items));
  }
  SqliteHelper later("");
  std::vector<UpdateRequest> items;
  EXPECT_FALSE(later.GetIncompleteRequestItems(&items));
}

TEST_F(SqliteHelperTest, ConcurrentWritersLoseNothing) {
  SqliteHelper store(path_);
  // Another connection holds the write lock for a while: operations wait instead of failing.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so the threads' writes must wait until COMMIT.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  LogCapture log;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store.InsertItem(Pending(id, t)));
        EXPECT_TRUE(store.UpdateRequestItemResult(id, i + 1));
      }
    });
  }
  // The sleep gives the threads time to block on the lock before it is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  for (auto& thread : threads)
    thread.join();

  // No line at all: waiting for the lock logs neither an error nor anything else.
  EXPECT_EQ(log.Lines().size(), 0u);
  // 3 threads × 20 rows give 60 rows with distinct ids; each thread's results are 1 to 20, summing
  // to 210, so the total is 3 × 210 = 630.
  EXPECT_EQ(SqliteCli(path_,
                      "SELECT count(*), count(DISTINCT request_id), sum(result) FROM "
                      "UpdateRequests"),
            "60|60|630\n");
}

}  // namespace
}  // namespace corvkest::handler
