#include "handler/sqlite_helper.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <utility>

#include "handler/logger.h"

namespace corvkest::handler {
namespace {

constexpr const char* kTable = "UpdateRequests";

// kNone marks a declared type that no rule recognises; no ColumnSpec uses it, so such a column
// always fails the check.
enum class TypeClass { kNone, kInteger, kText, kReal, kBlob };

struct ColumnSpec {
  const char* name;
  TypeClass type;
  bool primary_key;
};

// The record's columns, in table order; every one is NOT NULL without a default.
constexpr std::array<ColumnSpec, 9> kColumns{{
    {"id", TypeClass::kInteger, true},
    {"request_id", TypeClass::kText, false},
    {"date_entered", TypeClass::kText, false},
    {"date_sent", TypeClass::kText, false},
    {"product_model", TypeClass::kInteger, false},
    {"update_firmware", TypeClass::kInteger, false},
    {"product_uuid", TypeClass::kText, false},
    {"completed", TypeClass::kInteger, false},
    {"result", TypeClass::kInteger, false},
}};

// Used only when the check fails. Its columns and flags are exactly those in kColumns, so a
// freshly created table passes the check on the next start.
constexpr const char* kCreateTable =
    "CREATE TABLE \"UpdateRequests\" ("
    "\"id\" INTEGER PRIMARY KEY NOT NULL, "
    "\"request_id\" TEXT NOT NULL, "
    "\"date_entered\" TEXT NOT NULL, "
    "\"date_sent\" TEXT NOT NULL, "
    "\"product_model\" INTEGER NOT NULL, "
    "\"update_firmware\" INTEGER NOT NULL, "
    "\"product_uuid\" TEXT NOT NULL, "
    "\"completed\" INTEGER NOT NULL, "
    "\"result\" INTEGER NOT NULL)";

// ReadRow reads columns by position, so this order must match ReadRow's indices 0 to 8. The
// trailing space lets a WHERE clause be appended directly.
constexpr const char* kSelectColumns =
    "SELECT \"id\", \"request_id\", \"date_entered\", \"date_sent\", \"product_model\", "
    "\"update_firmware\", \"product_uuid\", \"completed\", \"result\" FROM \"UpdateRequests\" ";

// A declared column type in upper case without surrounding blanks.
std::string NormalizeType(std::string declared) {
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Trims spaces and tabs at the ends only: " varchar(36)\t" becomes "VARCHAR(36)". A type made
  // only of blanks becomes "", which no class matches.
  const auto first = declared.find_first_not_of(" \t");
  const auto last = declared.find_last_not_of(" \t");
  return first == std::string::npos ? "" : declared.substr(first, last - first + 1);
}

// Whether `type` is `name` followed by a parenthesised list of `count` decimal numbers,
// blanks allowed around each part: VARCHAR(36), DECIMAL(10, 5).
bool IsSizedType(const std::string& type, const std::string& name, int count) {
  // Trace for VARCHAR(36) with count 1: the prefix matches and at is 7; '(' moves it to 8, the
  // digits to 10 and ')' to 11, which is the end, so the result is true. Only spaces are skipped
  // here, and trailing text such as VARCHAR(36)X fails the final end check.
  if (type.compare(0, name.size(), name) != 0) return false;
  size_t at = name.size();
  auto skip_blanks = [&] {
    while (at < type.size() && type[at] == ' ')
      ++at;
  };
  auto expect = [&](char c) {
    skip_blanks();
    if (at >= type.size() || type[at] != c) return false;
    ++at;
    return true;
  };
  if (!expect('(')) return false;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !expect(',')) return false;
    skip_blanks();
    const size_t digits = at;
    while (at < type.size() && std::isdigit(static_cast<unsigned char>(type[at])))
      ++at;
    if (at == digits) return false;
  }
  return expect(')') && at == type.size();
}

// The storage class a declared column type (normalised) names, by the type names the
// schema check recognises; any other declared type names no class and never matches.
TypeClass ClassOfDeclaredType(const std::string& type) {
  static const std::set<std::string> kInteger{
      "INT",    "INTEGER",          "TINYINT", "SMALLINT", "MEDIUMINT",
      "BIGINT", "UNSIGNED BIG INT", "INT2",    "INT8"};
  static const std::set<std::string> kReal{"REAL",    "DOUBLE",  "DOUBLE PRECISION",
                                           "FLOAT",   "NUMERIC", "DECIMAL",
                                           "BOOLEAN", "DATE",    "DATETIME"};
  // Integer names are tried first, then text names, sized character types with one number, BLOB,
  // and finally real names. DECIMAL matches bare or with two numbers; NUMERIC(10,2) and
  // DECIMAL(10) match nothing and give kNone.
  if (kInteger.count(type)) return TypeClass::kInteger;
  if (type == "TEXT" || type == "CLOB") return TypeClass::kText;
  for (const char* sized :
       {"CHARACTER", "VARCHAR", "VARYING CHARACTER", "NCHAR", "NATIVE CHARACTER", "NVARCHAR"}) {
    if (IsSizedType(type, sized, 1)) return TypeClass::kText;
  }
  if (type == "BLOB") return TypeClass::kBlob;
  if (kReal.count(type) || IsSizedType(type, "DECIMAL", 2)) return TypeClass::kReal;
  return TypeClass::kNone;
}

std::string ErrorText(sqlite3* db) {
  // sqlite3_open_v2 can leave the handle null, and an empty message is replaced as well, so a
  // recorded failure always has some text.
  const char* text = db ? sqlite3_errmsg(db) : nullptr;
  return text && *text ? text : "Unknown exception";
}

struct DbFailure {
  // SQLITE_OK means no failure has been recorded; Connection::ok checks exactly that.
  int code = SQLITE_OK;
  std::string message;
};

using Binder = std::function<int(sqlite3_stmt*)>;
using RowReader = std::function<void(sqlite3_stmt*)>;

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // Copies sqlite3_column_bytes bytes instead of stopping at the first NUL; a NULL column gives an
  // empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

// Indices follow kSelectColumns; a NULL integer column reads as 0.
UpdateRequest ReadRow(sqlite3_stmt* stmt) {
  UpdateRequest row;
  row.id = sqlite3_column_int(stmt, 0);
  row.request_id = ColumnText(stmt, 1);
  row.date_entered = ColumnText(stmt, 2);
  row.date_sent = ColumnText(stmt, 3);
  row.product_model = sqlite3_column_int(stmt, 4);
  row.update_firmware = sqlite3_column_int(stmt, 5);
  row.product_uuid = ColumnText(stmt, 6);
  row.completed = sqlite3_column_int(stmt, 7);
  row.result = sqlite3_column_int(stmt, 8);
  return row;
}

int BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the caller's string need not
  // outlive the statement.
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

}  // namespace

// One connection to the file for the length of one operation (or the store's own
// connection for the temporary database of an empty path).
class SqliteHelper::Connection {
 public:
  // A non-null persistent handle is borrowed and never closed here; otherwise a fresh handle is
  // opened and owned. An open failure is recorded rather than thrown, so every later Run or Exec
  // returns false at once.
  Connection(const std::string& path, sqlite3* persistent) : db_(persistent), owned_(!persistent) {
    if (!owned_) return;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      failure_ = {rc, ErrorText(db_)};
      return;
    }
    // Makes a locked file wait up to kBusyTimeoutMs instead of failing with SQLITE_BUSY at once;
    // only owned connections get this setting.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~Connection() {
    // Called even after a failed open, because SQLite can hand back a handle then; closing a null
    // handle does nothing.
    if (owned_) sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return failure_.code == SQLITE_OK; }
  const DbFailure& failure() const { return failure_; }

  // Prepares, binds and steps one statement to its end, handing every row to `reader`.
  bool Run(const char* sql, const Binder& bind, const RowReader& reader) {
    // Trace: a query with two rows steps ROW, ROW, DONE, calls reader twice and returns true. A
    // prepare or bind error skips the loop and is recorded, and any step result other than ROW or
    // DONE ends the loop and is recorded too. An empty bind or reader is simply not called.
    if (!ok()) return false;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK && bind) rc = bind(stmt);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW && reader) reader(stmt);
    }
    if (rc != SQLITE_DONE) failure_ = {rc, ErrorText(db_)};
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE;
  }

  // Runs fixed SQL text (no values) with sqlite3_exec.
  bool Exec(const char* sql) {
    // sqlite3_exec runs every statement in the text in turn, which lets the schema rebuild pass
    // its whole transaction as one string.
    if (!ok()) return false;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) failure_ = {rc, ErrorText(db_)};
    return rc == SQLITE_OK;
  }

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool owned_;
  DbFailure failure_;
};

// An empty path selects SQLite's private temporary database. If opening it fails, the half-made
// handle is closed and the constructor throws before any Connection exists.
SqliteHelper::SqliteHelper(const std::string& path) : path_(path) {
  if (path_.empty()) {
    // SQLite gives an empty file name a private temporary database that disappears when
    // its connection closes: keep that one connection for the store's life.
    const int rc =
        sqlite3_open_v2("", &persistent_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = ErrorText(persistent_);
      sqlite3_close_v2(persistent_);
      throw SqliteError(rc, message);
    }
  }

  Connection connection(path_, persistent_);
  struct FileColumn {
    std::string name, type;
    bool not_null, has_default, primary_key;
  };
  std::vector<FileColumn> columns;
  // table_info returns one row per column, with name, declared type, notnull, default and pk at
  // positions 1 to 5. A missing table gives no rows, so columns stays empty and the count check
  // below fails.
  connection.Run("PRAGMA table_info(\"UpdateRequests\")", nullptr, [&](sqlite3_stmt* stmt) {
    columns.push_back({ColumnText(stmt, 1), ColumnText(stmt, 2), sqlite3_column_int(stmt, 3) != 0,
                       sqlite3_column_type(stmt, 4) != SQLITE_NULL,
                       sqlite3_column_int(stmt, 5) != 0});
  });

  // Example: a file whose completed column is declared BOOLEAN maps to kReal instead of kInteger,
  // so matches turns false and the table is recreated. Columns are looked up by name, so their
  // order in the file does not matter.
  bool matches = columns.size() == kColumns.size();
  for (const ColumnSpec& spec : kColumns) {
    if (!matches) break;
    const auto found = std::find_if(columns.begin(), columns.end(),
                                    [&](const FileColumn& c) { return c.name == spec.name; });
    const std::string type = NormalizeType(found == columns.end() ? "" : found->type);
    matches = found != columns.end() && ClassOfDeclaredType(type) == spec.type && found->not_null &&
              !found->has_default && found->primary_key == spec.primary_key;
    // Only a key declared exactly INTEGER is the row id that SQLite assigns on insertion;
    // with any other integer name every insertion would fail on the NOT NULL key.
    if (matches && spec.primary_key) matches = type == "INTEGER";
  }

  if (connection.ok() && !matches) {
    const std::string sql = std::string("BEGIN IMMEDIATE; DROP TABLE IF EXISTS \"") + kTable +
                            "\"; " + kCreateTable + "; COMMIT;";
    if (!connection.Exec(sql.c_str())) {
      // A failed statement leaves the transaction open, and ROLLBACK closes it. Its own result is
      // ignored because the recorded failure already decides the throw below.
      sqlite3_exec(connection.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (!connection.ok()) {
    const DbFailure failure = connection.failure();
    // A constructor that throws never runs the destructor, so the persistent handle is closed
    // here. The local Connection does not own it, so it is not closed a second time.
    if (persistent_) {
      sqlite3_close_v2(persistent_);
      persistent_ = nullptr;
    }
    throw SqliteError(failure.code, failure.message);
  }
}

SqliteHelper::~SqliteHelper() {
  if (persistent_) sqlite3_close_v2(persistent_);
}

namespace {
void LogFailure(const char* origin, const DbFailure& failure) {
  Log()->error("[SqliteHelper::{0}] - Code:{1} Message:{2}", origin, failure.code, failure.message);
}
}  // namespace

bool SqliteHelper::InsertItem(const UpdateRequest& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection(path_, persistent_);
  const bool ran = connection.Run(
      "INSERT INTO \"UpdateRequests\" (\"request_id\", \"date_entered\", \"date_sent\", "
      "\"product_model\", \"update_firmware\", \"product_uuid\", \"completed\", \"result\") "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      [&](sqlite3_stmt* stmt) {
        int rc = BindText(stmt, 1, item.request_id);
        if (rc == SQLITE_OK) rc = BindText(stmt, 2, item.date_entered);
        if (rc == SQLITE_OK) rc = BindText(stmt, 3, item.date_sent);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 4, item.product_model);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 5, item.update_firmware);
        if (rc == SQLITE_OK) rc = BindText(stmt, 6, item.product_uuid);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 7, item.completed);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 8, item.result);
        return rc;
      },
      nullptr);
  if (!ran) {
    LogFailure("InsertItem", connection.failure());
    return false;
  }
  // The id column is left out of the insert so that SQLite assigns the row id. On a fresh owned
  // connection, sqlite3_last_insert_rowid stays 0 unless this insert added a row.
  return sqlite3_last_insert_rowid(connection.db()) > 0;
}

// where_sql is appended to kSelectColumns. Text arguments are bound first, from position 1, then
// integer ones, so text placeholders must come before integer ones in where_sql. Rows go into a
// local vector and move into items only when the query ran to its end. The result is whether any
// row came back, so a query with no matches returns false even when it succeeds.
bool SqliteHelper::Select(const char* origin, const std::string& where_sql,
                          const std::vector<std::string>& text_args,
                          const std::vector<int>& int_args, std::vector<UpdateRequest>* items) {
  if (!items) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection(path_, persistent_);
  std::vector<UpdateRequest> rows;
  const std::string sql = kSelectColumns + where_sql;
  const bool ran = connection.Run(
      sql.c_str(),
      [&](sqlite3_stmt* stmt) {
        int rc = SQLITE_OK;
        int index = 1;
        for (const std::string& text : text_args) {
          if (rc == SQLITE_OK) rc = BindText(stmt, index++, text);
        }
        for (int value : int_args) {
          if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, index++, value);
        }
        return rc;
      },
      [&](sqlite3_stmt* stmt) { rows.push_back(ReadRow(stmt)); });
  if (!ran) {
    LogFailure(origin, connection.failure());
    return !items->empty();
  }
  *items = std::move(rows);
  return !items->empty();
}

bool SqliteHelper::GetIncompleteRequestItems(std::vector<UpdateRequest>* items) {
  // Lowest id first, so the repository's first row is the one with the smallest id.
  return Select("GetIncompleteRequestItems", "WHERE \"completed\" = 0 ORDER BY \"id\"", {}, {},
                items);
}

bool SqliteHelper::GetIncompleteRequestItemsByProductModel(int product_model,
                                                           std::vector<UpdateRequest>* items) {
  return Select("GetIncompleteRequestItemsByProductModel",
                "WHERE \"completed\" = 0 AND \"product_model\" = ? ORDER BY \"id\"", {},
                {product_model}, items);
}

bool SqliteHelper::GetIncompleteRequestItemsByRequestId(const std::string& request_id,
                                                        std::vector<UpdateRequest>* items) {
  return Select("GetIncompleteRequestItemsByRequestId",
                "WHERE \"completed\" = 0 AND \"request_id\" = ? ORDER BY \"id\"", {request_id}, {},
                items);
}

// Updates every row with this request_id, completed or not; true means the statement ran, even
// when no row matched.
bool SqliteHelper::SetUpdateRequestItem(const std::string& request_id, const std::string& date_sent,
                                        const std::string& product_uuid, int completed,
                                        int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection(path_, persistent_);
  const bool ran = connection.Run(
      "UPDATE \"UpdateRequests\" SET \"completed\" = ?, \"date_sent\" = ?, \"product_uuid\" = ?, "
      "\"result\" = ? WHERE \"request_id\" = ?",
      [&](sqlite3_stmt* stmt) {
        int rc = sqlite3_bind_int(stmt, 1, completed);
        if (rc == SQLITE_OK) rc = BindText(stmt, 2, date_sent);
        if (rc == SQLITE_OK) rc = BindText(stmt, 3, product_uuid);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(stmt, 4, result);
        if (rc == SQLITE_OK) rc = BindText(stmt, 5, request_id);
        return rc;
      },
      nullptr);
  if (!ran) LogFailure("SetUpdateRequestItem", connection.failure());
  return ran;
}

// Like SetUpdateRequestItem, this touches every row with the request_id and reports success even
// when none matched.
bool SqliteHelper::UpdateRequestItemResult(const std::string& request_id, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection(path_, persistent_);
  const bool ran = connection.Run(
      "UPDATE \"UpdateRequests\" SET \"result\" = ? WHERE \"request_id\" = ?",
      [&](sqlite3_stmt* stmt) {
        int rc = sqlite3_bind_int(stmt, 1, result);
        if (rc == SQLITE_OK) rc = BindText(stmt, 2, request_id);
        return rc;
      },
      nullptr);
  if (!ran) LogFailure("UpdateRequestItemResult", connection.failure());
  return ran;
}

bool SqliteHelper::SetUpdateRequestItemModelByRequestId(const std::string& request_id,
                                                        int product_model) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection connection(path_, persistent_);
  const bool ran = connection.Run(
      "UPDATE \"UpdateRequests\" SET \"product_model\" = ? WHERE \"request_id\" = ?",
      [&](sqlite3_stmt* stmt) {
        int rc = sqlite3_bind_int(stmt, 1, product_model);
        if (rc == SQLITE_OK) rc = BindText(stmt, 2, request_id);
        return rc;
      },
      nullptr);
  if (!ran) LogFailure("SetUpdateRequestItemModelByRequestId", connection.failure());
  return ran;
}

// Takes ownership of the helper, which every query goes through.
UpdateRequestRepository::UpdateRequestRepository(std::unique_ptr<SqliteHelper> helper)
    : helper_(std::move(helper)) {}

bool UpdateRequestRepository::GetFirstIncompleteRequest(UpdateRequest* out) {
  std::vector<UpdateRequest> items;
  // The helper returns true only when there is at least one row, so front() always has an element:
  // the row with the smallest id.
  if (!out || !helper_->GetIncompleteRequestItems(&items)) return false;
  *out = items.front();
  return true;
}

bool UpdateRequestRepository::GetIncompleteRequestByRequestId(const std::string& request_id,
                                                              UpdateRequest* out) {
  std::vector<UpdateRequest> items;
  // When several incomplete rows share the request_id, the one with the smallest id is returned.
  if (!out || !helper_->GetIncompleteRequestItemsByRequestId(request_id, &items)) return false;
  *out = items.front();
  return true;
}

bool UpdateRequestRepository::HasIncompleteRequestForProductModel(int product_model) {
  std::vector<UpdateRequest> items;
  // Rows are fetched only to learn whether any exist; the list is then discarded.
  return helper_->GetIncompleteRequestItemsByProductModel(product_model, &items);
}

bool UpdateRequestRepository::HasIncompleteRequests() {
  std::vector<UpdateRequest> items;
  return helper_->GetIncompleteRequestItems(&items);
}

}  // namespace corvkest::handler
