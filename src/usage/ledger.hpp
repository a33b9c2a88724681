// The usage ledger: one row per /rpc call of a broker method, kept in a store that outlives the
// process, so that budgets survive restarts and an operator can see who spent what.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include <unordered_map>
#include <vector>

#include "core/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::ledger {

// The wall clock that rows are pruned by; tests give a fixed or stepped one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Rows older than this many days are removed, at open and once a day.
inline constexpr int keep_days = 400;

// One call's row. It has no room for a key, params, queries or answer text, by design.
struct Row {
  std::chrono::system_clock::time_point at;  // when the call was answered (or, while it is kept
                                             // open, when it was sent)
  std::string service;                       // "zelk_broker_exa"
  std::string method;                        // "exa.search"
  // "ok", "cancelled", the error code ("-32603"), or "interrupted" for a call whose answer the
  // ledger never saw: it was in flight when the process ended.
  std::string outcome;
  std::optional<int> provider_status;  // nullopt when no provider answered
  int sent = 0;                  // provider calls sent for it: 0, 1, or 2 when a 429 was waited out
  std::int64_t micros = 0;       // from the decoded request to the written answer
  std::uint32_t caller_uid = 0;  // from the connection's peer credentials
};

// The outcome a call's row holds while it is in flight.
inline constexpr std::string_view interrupted = "interrupted";

// A call whose row is written before its provider call is sent, and replaced once it ends.
using Ticket = std::uint64_t;
// Told once the kept row is in the ledger, or once writing it has failed (calls then go on,
// counted in memory). Runs on the store's own thread: it must only hand the news on.
using Written = std::function<void()>;

// Where calls are recorded. One store per process, used from every worker thread.
class Store {
 public:
  virtual ~Store() = default;
  // Queues the row of a call that sent nothing, or of one with no kept row; returns at once.
  virtual void record(Row row) = 0;
  // A new ticket, for a call about to be sent.
  virtual Ticket ticket() = 0;
  // The row of a call in flight, as it stands (outcome `interrupted`): written at once, with
  // other calls' rows that come meanwhile, and `written` told when it is in the ledger, so that
  // whatever ends the process afterwards finds the call counted. Kept again after a resend.
  virtual void keep(Ticket ticket, Row row, Written written) = 0;
  // The ended call's row, in place of its kept one; queued like record().
  virtual void settle(Ticket ticket, Row row) = 0;
  // Provider calls sent by `service` in [from, to), rows recorded so far included. Only rows
  // whose `sent` is 0, 1 or 2 count, whoever wrote them.
  virtual Expected<std::int64_t, std::string> count_sent(
      std::string_view service, std::chrono::system_clock::time_point from,
      std::chrono::system_clock::time_point to) = 0;
  // Writes every row recorded so far, then returns (whether or not the writing succeeded).
  virtual void flush() = 0;
  // Writes what is pending, waiting at most `longest` for a file someone else has locked, and
  // says in one error line how many calls it could not record; later rows are not kept.
  virtual void stop(std::chrono::milliseconds longest) = 0;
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
// batched transactions; a kept row is written at once, with whatever else is queued (one
// commit for the calls sent together). The file is the owner's alone: opened without following
// a symbolic link, refused when it has a second link or belongs to another user, mode 0600 for
// it and SQLite's -wal and -shm, and held by one store at a time through an exclusive lock on
// the file itself, so the sqlite3 shell can still read it. A write that fails is reported once
// per episode and its rows are kept (up to max_queued, rows of sent calls before those of
// unsent ones) to be written once writing works again; a file removed or replaced meanwhile is
// made anew at the path.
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
  Ticket ticket() override;
  void keep(Ticket ticket, Row row, Written written) override;
  void settle(Ticket ticket, Row row) override;
  Expected<std::int64_t, std::string> count_sent(std::string_view service,
                                                 std::chrono::system_clock::time_point from,
                                                 std::chrono::system_clock::time_point to) override;
  void flush() override;
  void stop(std::chrono::milliseconds longest) override;
  // Writes the pending rows, stops the writer and releases the file; rows recorded afterwards
  // are not kept. Called by the destructor; calling it again does nothing.
  void close();

  const std::string& path() const { return path_; }

 private:
  // A row waiting to be written: a finished call's (ticket 0), a kept one, or a settled one.
  struct Entry {
    Row row;
    Ticket ticket = 0;
    bool kept = false;  // the call is still in flight
    Written written{};  // told once the row is in the file, or writing it failed
  };

  SqliteStore(std::string path, Options options);
  // Opens the file (checked, locked, private) and the connection, and prepares the statements;
  // the failure's text otherwise. Needs db_mutex_. With detach(), in ledger_file.cpp.
  std::optional<std::string> attach();
  // Closes the connection and then the file, releasing its lock. Needs db_mutex_.
  void detach();
  // Sets the connection up and prepares the statements; the failure's text otherwise.
  std::optional<std::string> prepare();
  // The writer thread: waits for rows, gathers a batch, writes it; prunes once a day.
  void run_writer();
  // Lets rows go until at most `cap` are left: unsent calls' first, then the newest; never a
  // row of a call in flight. Returns how many went.
  static std::size_t trim(std::vector<Entry>& entries, std::size_t cap);
  // Queues an entry: past max_queued, an unsent call's row gives way to a sent call's.
  void enqueue(Entry entry);
  // Whether the queue has room for `entry`, made by letting an unsent call's row go when a sent
  // call's comes to a full queue. Needs queue_mutex_.
  bool admit(const Entry& entry);
  // Writes what is queued, reports a failure or a recovery. Needs db_mutex_.
  void write_pending();
  // One transaction of `rows`; the failure's text otherwise. Needs db_mutex_.
  std::optional<std::string> write_batch(const std::vector<Entry>& rows);
  // One entry's insert or update, inside write_batch's transaction. Needs db_mutex_.
  std::optional<std::string> write_entry(const Entry& entry,
                                         std::vector<std::pair<Ticket, std::int64_t>>& undo);
  // Removes rows older than keep_days. Needs db_mutex_.
  std::optional<std::string> prune();
  // Runs one prepared statement that yields no row; the failure's text otherwise.
  std::optional<std::string> step_done(sqlite3_stmt* stmt);
  // SQLite's busy handler: waits for another process's lock up to 5 s, and never past a stop's
  // deadline.
  static int busy(void* self, int count);

  const std::string path_;
  const Options options_;
  std::atomic<Ticket> next_ticket_{1};

  // The file, the connection and its statements; the writer, flush and count_sent take turns.
  std::mutex db_mutex_;
  int fd_ = -1;  // the file itself, holding the lock; closed only after the connection
  std::optional<std::pair<dev_t, ino_t>> file_;  // its device and inode while held
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* delete_old_ = nullptr;
  std::unordered_map<Ticket, std::int64_t> rowids_;  // kept calls' rows in the file
  std::chrono::steady_clock::time_point busy_since_{};
  std::vector<Entry> batch_;  // the rows being written, kept for its capacity
  bool failing_ = false;      // a write failed and none has succeeded since

  // Any thread: a stop's deadline (steady ticks; 0 when none), and whether writes fail now.
  std::atomic<std::int64_t> stop_by_{0};
  std::atomic<bool> failing_now_{false};

  // Rows recorded and not yet taken by a write. Taken after db_mutex_ when both are needed.
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  std::size_t unsent_ = 0;   // queued rows with sent == 0
  std::size_t dropped_ = 0;  // rows not kept since the last report, queue_ being full
  bool urgent_ = false;      // a kept row waits: write without gathering a batch
  bool retrying_ = false;    // the queue holds rows of a failed write: wait retry_delay
  bool stopping_ = false;
  bool closed_ = false;

  std::thread writer_;
};

}  // namespace zelk::ledger
