#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace corvkest::handler {

// One stored firmware-update request: a row of the table UpdateRequests.
struct UpdateRequest {
  int id = -1;               // row id; -1 until stored
  std::string request_id;    // plain GUID text naming the request (the messages' user context)
  std::string date_entered;  // when it was stored
  std::string date_sent;     // when its update request was sent; empty until then
  int product_model = 0;
  int update_firmware = 0;
  std::string product_uuid;  // product the update request went to; empty until then
  int completed = 0;         // 0 pending, 1 sent
  int result = 0;            // 0, or the outcome code
};

// Thrown by the SqliteHelper constructor when the database cannot be opened or its
// schema cannot be reconciled.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message)
      : std::runtime_error("Code:" + std::to_string(code) + " Message:" + message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The update-request store over one SQLite file.
//
// Every operation opens a connection of its own and closes it again. Operations of one
// store are serialised by a lock, and each connection waits for locks held by other
// connections (a busy time-out) instead of failing at once, so that overlapping writes
// from the updater's threads are never lost. An empty path gives a private temporary
// database that lives as long as the store. Failures of an operation are logged as
// "[SqliteHelper::<operation>] - Code:{0} Message:{1}" and reported as false.
class SqliteHelper {
 public:
  // Opens (creating when missing) the file and reconciles the table: a table whose
  // columns differ from the record's is dropped and created again, empty.
  // Throws SqliteError when the file cannot be opened or reconciled.
  explicit SqliteHelper(const std::string& path);
  ~SqliteHelper();
  SqliteHelper(const SqliteHelper&) = delete;
  SqliteHelper& operator=(const SqliteHelper&) = delete;

  // Inserts a row with the record's eight fields other than `id` (SQLite assigns it).
  bool InsertItem(const UpdateRequest& item);

  // Pending rows (completed = 0), in row-id order. On success `items` is replaced by the
  // rows found; on failure it is left as it was. Returns whether `items` is non-empty.
  bool GetIncompleteRequestItems(std::vector<UpdateRequest>* items);
  bool GetIncompleteRequestItemsByProductModel(int product_model,
                                               std::vector<UpdateRequest>* items);
  bool GetIncompleteRequestItemsByRequestId(const std::string& request_id,
                                            std::vector<UpdateRequest>* items);

  // Updates of every row with the request id; true when the statement ran.
  bool SetUpdateRequestItem(const std::string& request_id, const std::string& date_sent,
                            const std::string& product_uuid, int completed, int result);
  bool UpdateRequestItemResult(const std::string& request_id, int result);
  bool SetUpdateRequestItemModelByRequestId(const std::string& request_id, int product_model);

  // How long a connection waits for another connection's lock before failing.
  static constexpr int kBusyTimeoutMs = 10000;

 private:
  class Connection;
  class Operation;

  bool Select(const char* origin, const std::string& where_sql,
              const std::vector<std::string>& text_args, const std::vector<int>& int_args,
              std::vector<UpdateRequest>* items);

  const std::string path_;
  std::mutex mutex_;
  // Held open for the store's whole life only for the temporary database of an empty path.
  sqlite3* persistent_ = nullptr;
};

// The core service's handle on the store: owns the SqliteHelper and adds four queries.
class UpdateRequestRepository {
 public:
  explicit UpdateRequestRepository(std::unique_ptr<SqliteHelper> helper);

  // The first pending row (lowest id); false, with `out` untouched, when there is none.
  bool GetFirstIncompleteRequest(UpdateRequest* out);
  // The first pending row with that request id; false, `out` untouched, when none.
  bool GetIncompleteRequestByRequestId(const std::string& request_id, UpdateRequest* out);
  bool HasIncompleteRequestForProductModel(int product_model);
  bool HasIncompleteRequests();

  SqliteHelper& helper() { return *helper_; }

 private:
  std::unique_ptr<SqliteHelper> helper_;
};

}  // namespace corvkest::handler
