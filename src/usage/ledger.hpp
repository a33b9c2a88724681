// The usage ledger: one row per answered /rpc call of a broker method, kept in a store that
// outlives the process, so that budgets survive restarts and an operator can see who spent what.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::ledger {

// The wall clock that rows are pruned by; tests give a fixed or stepped one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Rows older than this many days are removed, at open and once a day.
inline constexpr int keep_days = 400;

// One answered call. It has no room for a key, params, queries or answer text, by design.
struct Row {
  std::chrono::system_clock::time_point at;  // when the call was answered
  std::string service;                       // "zelk_broker_exa"
  std::string method;                        // "exa.search"
  std::string outcome;                       // "ok", "cancelled" or the error code ("-32603")
  std::optional<int> provider_status;        // nullopt when no provider answered
  int sent = 0;                  // provider calls sent for it: 0, 1, or 2 when a 429 was waited out
  std::int64_t micros = 0;       // from the decoded request to the written answer
  std::uint32_t caller_uid = 0;  // from the connection's peer credentials
};

// Where calls are recorded. One store per process, used from every worker thread.
class Store {
 public:
  virtual ~Store() = default;
  // Queues one row; returns at once, whatever the store's medium is doing.
  virtual void record(Row row) = 0;
  // Provider calls sent by `service` at or after `since`, rows recorded so far included.
  virtual Expected<std::int64_t, std::string> count_sent(
      std::string_view service, std::chrono::system_clock::time_point since) = 0;
  // Writes every row recorded so far, then returns (whether or not the writing succeeded).
  virtual void flush() = 0;
};

// The ledger's file from the raw values of ZELK_LEDGER and HOME: ZELK_LEDGER when set and not
// empty; else, when any budget is set, HOME joined with "zelk/var/ledger.sqlite3" (relative
// when HOME is unusable); else nullopt, no ledger. A ZELK_LEDGER that is not UTF-8 or names a
// directory ("…/") is an error naming the variable.
Expected<std::optional<std::string>, std::string> file_path(const char* zelk_ledger,
                                                            const char* home, bool any_budget);

// RFC 3339 UTC with microseconds, the `at` column's text: "2026-12-17T16:20:33.120000Z", for
// years 0 to 9999.
std::string at_text(std::chrono::system_clock::time_point t);

// How the SQLite store writes; tests shorten the delays.
struct Options {
  Clock clock = std::chrono::system_clock::now;
  // A batch is written this long after its first row came, or once it holds batch_rows rows.
  std::chrono::milliseconds batch_delay{100};
  std::size_t batch_rows = 1000;
  // After a failed write, the rows are tried again this much later.
  std::chrono::milliseconds retry_delay{1000};
  std::chrono::milliseconds prune_every{std::chrono::hours(24)};
  // Rows held in memory at most while writes fail or lag; past it new rows are not recorded.
  std::size_t max_queued = 100'000;
};

// The ledger in an SQLite 3 file (WAL mode, table `calls`), written by a thread of its own in
// batched transactions. The file is held by one store at a time, through an exclusive lock on
// the companion file "<file>-lock" that SQLite itself never touches, so the sqlite3 shell can
// read the ledger while a server holds it. A write that fails is reported once per episode and
// its rows are kept (up to max_queued) to be written once writing works again.
class SqliteStore final : public Store {
 public:
  // Opens or creates the ledger at `path`: its directory is created (mode 0700) or checked like
  // a socket directory, the file created mode 0600, rows older than keep_days removed. Fails
  // with a message naming the file, e.g. when another server holds it.
  static Expected<std::unique_ptr<SqliteStore>, std::string> open(std::string path,
                                                                  Options options = {});
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void record(Row row) override;
  Expected<std::int64_t, std::string> count_sent(
      std::string_view service, std::chrono::system_clock::time_point since) override;
  void flush() override;
  // Writes the pending rows, stops the writer and releases the file; rows recorded afterwards
  // are not kept. Called by the destructor; calling it again does nothing.
  void close();

  const std::string& path() const { return path_; }

 private:
  SqliteStore(std::string path, Options options, int lock_fd);
  // Sets the connection up and prepares the statements; the failure's text otherwise.
  std::optional<std::string> prepare();
  // The writer thread: waits for rows, gathers a batch, writes it; prunes once a day.
  void run_writer();
  // Writes what is queued, reports a failure or a recovery. Needs db_mutex_.
  void write_pending();
  // One transaction of `rows`; the failure's text otherwise. Needs db_mutex_.
  std::optional<std::string> write_batch(const std::vector<Row>& rows);
  // Removes rows older than keep_days. Needs db_mutex_.
  std::optional<std::string> prune();
  // Runs one prepared statement that yields no row; the failure's text otherwise.
  std::optional<std::string> step_done(sqlite3_stmt* stmt);

  const std::string path_;
  const Options options_;
  int lock_fd_;

  // The connection and its statements; the writer, flush and count_sent take turns on it.
  std::mutex db_mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* delete_old_ = nullptr;
  std::vector<Row> batch_;  // the rows being written, kept for its capacity
  bool failing_ = false;    // a write failed and none has succeeded since

  // Rows recorded and not yet taken by a write. Taken after db_mutex_ when both are needed.
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::vector<Row> queue_;
  std::size_t dropped_ = 0;  // rows not kept since the last report, queue_ being full
  bool retrying_ = false;    // the queue holds rows of a failed write: wait retry_delay
  bool stopping_ = false;
  bool closed_ = false;

  std::thread writer_;
};

}  // namespace zelk::ledger
