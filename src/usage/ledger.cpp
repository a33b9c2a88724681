// The SQLite store: its table, the writer thread's batches, the queue and its bounds, counting.
// The file's own rules are in ledger_file.cpp.
#include "usage/ledger.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <iterator>
#include <set>

#include "core/log.hpp"
#include "core/socket_paths.hpp"
#include "core/utc.hpp"
#include "core/utf8.hpp"

namespace zelk::ledger {

namespace chr = std::chrono;

namespace {

constexpr std::string_view log_target = "zelk_broker_server::ledger";

// The version of the table below, kept in the file's user_version.
constexpr int schema_version = 1;

// `sent` is what budgets add up; the index holds it, so a count reads the index alone.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS calls (
  at TEXT NOT NULL,
  service TEXT NOT NULL,
  method TEXT NOT NULL,
  outcome TEXT NOT NULL,
  provider_status INTEGER,
  sent INTEGER NOT NULL CHECK (sent BETWEEN 0 AND 2),
  micros INTEGER NOT NULL,
  caller_uid INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS calls_by_service ON calls (service, at, sent);
)";

}  // namespace

Expected<std::optional<std::string>, std::string> file_path(const char* zelk_ledger,
                                                            const char* home, bool any_budget) {
  if (zelk_ledger && *zelk_ledger) {
    std::string v(zelk_ledger);
    if (!valid_utf8(v)) return Unexpected{std::string("ZELK_LEDGER: expected a UTF-8 path")};
    if (v.back() == '/')
      return Unexpected{"ZELK_LEDGER: expected the path of a file, not of a directory; got \"" + v +
                        "\""};
    return std::optional<std::string>(std::move(v));
  }
  if (!any_budget) return std::optional<std::string>();
  std::string_view h = home && valid_utf8(home) ? home : "";
  return std::optional<std::string>(join_path(h, "zelk/var/ledger.sqlite3"));
}

std::string at_text(chr::system_clock::time_point t) {
  return utc::rfc3339(t, utc::Fraction::Micros, utc::Zone::Z);
}

SqliteStore::SqliteStore(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {
  assert(options_.batch_rows >= 1 && options_.max_queued >= options_.batch_rows);
}

Expected<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(std::string path,
                                                                      Options options) {
  if (path.empty()) return Unexpected{std::string("ledger: the file's path is empty")};
  auto fail = [&](const std::string& what) { return Unexpected{"ledger " + path + ": " + what}; };
  if (!sqlite3_threadsafe()) return fail("this SQLite library was built without thread support");
  // By default SQLite counts every allocation under a process-wide mutex, for statistics this
  // process never reads; it must be turned off before SQLite's first use (later it refuses).
  static const int uncounted [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  std::unique_ptr<SqliteStore> store(new SqliteStore(path, std::move(options)));
  {
    std::lock_guard db(store->db_mutex_);
    auto failure = store->attach();
    if (!failure) failure = store->prune();
    if (failure) {
      store->detach();
      return fail(*failure);
    }
  }
  store->writer_ = std::thread([s = store.get()] { s->run_writer(); });
  return store;
}

int SqliteStore::busy(void* self_ptr, int count) {
  auto* self = static_cast<SqliteStore*>(self_ptr);
  const auto now = chr::steady_clock::now();
  if (count == 0) self->busy_since_ = now;
  const std::int64_t stop_by = self->stop_by_.load();
  if (stop_by != 0 && now.time_since_epoch().count() >= stop_by) return 0;
  if (now - self->busy_since_ >= chr::seconds(5)) return 0;
  std::this_thread::sleep_for(chr::milliseconds(count < 10 ? 1 : 10));
  return 1;
}

std::optional<std::string> SqliteStore::prepare() {
  auto error = [this] { return std::optional<std::string>(sqlite3_errmsg(db_)); };
  // A second process writing at the same moment (an operator's sqlite3 shell) is waited for.
  sqlite3_busy_handler(db_, &SqliteStore::busy, this);
  sqlite3_stmt* stmt = nullptr;
  auto single_value = [&](const char* sql) -> std::optional<std::string> {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::string> value;
    if (sqlite3_step(stmt) == SQLITE_ROW)
      if (const unsigned char* text = sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(stmt);
    return value;
  };
  // Readers never block the writer in WAL mode, and a commit needs no sync of the main file;
  // NORMAL loses nothing when the process dies, only on a power cut.
  auto mode = single_value("PRAGMA journal_mode = WAL");
  if (!mode) return error();
  if (*mode != "wal") return "cannot use WAL mode (journal mode " + *mode + ")";
  if (sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return error();
  auto version = single_value("PRAGMA user_version");
  if (!version) return error();
  if (std::atoi(version->c_str()) > schema_version)
    return "written by a newer version of this server (schema version " + *version + ")";
  const std::string create =
      std::string(schema) + "PRAGMA user_version = " + std::to_string(schema_version) + ";";
  if (sqlite3_exec(db_, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return error();

  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&insert_,
       "INSERT INTO calls (at, service, method, outcome, provider_status, sent, micros, "
       "caller_uid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&update_,
       "UPDATE calls SET at = ?1, outcome = ?4, provider_status = ?5, sent = ?6, micros = ?7 "
       "WHERE rowid = ?9"},
      // Rows outside the period (a date to come, a text that is no date) and counts outside
      // 0-2 (written past the CHECK by hand) are not the server's own and count for nothing.
      {&count_,
       "SELECT coalesce(sum(sent), 0) FROM calls WHERE service = ?1 AND at >= ?2 AND at < ?3 "
       "AND sent IN (0, 1, 2)"},
      {&delete_old_, "DELETE FROM calls WHERE at < ?1"},
  };
  for (auto [slot, sql] : statements)
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK)
      return error();
  return std::nullopt;
}

SqliteStore::~SqliteStore() {
  close();
}

void SqliteStore::record(Row row) {
  enqueue(Entry{std::move(row)});
}

Ticket SqliteStore::ticket() {
  return next_ticket_.fetch_add(1, std::memory_order_relaxed);
}

void SqliteStore::keep(Ticket ticket, Row row, Written written) {
  assert(ticket != 0 && row.sent >= 1 && row.outcome == interrupted);
  enqueue(Entry{std::move(row), ticket, true, std::move(written)});
}

void SqliteStore::settle(Ticket ticket, Row row) {
  assert(ticket != 0);
  enqueue(Entry{std::move(row), ticket, false});
}

void SqliteStore::enqueue(Entry entry) {
  assert(!entry.row.service.empty() && !entry.row.method.empty() && !entry.row.outcome.empty());
  assert(entry.row.sent >= 0 && entry.row.sent <= 2);
  assert(entry.row.micros >= 0);
  Written tell_now;
  {
    std::lock_guard lock(queue_mutex_);
    // While writes fail, a call is not held up waiting for one: it goes on, counted in memory.
    if (entry.written && (closed_ || failing_now_.load())) tell_now = std::move(entry.written);
    if (!closed_ && admit(entry)) {
      const bool urgent = entry.written != nullptr;
      if (entry.row.sent == 0) ++unsent_;
      queue_.push_back(std::move(entry));
      // The writer sleeps while nothing is queued, and while a batch gathers until it is full
      // or a kept row waits.
      if (urgent) urgent_ = true;
      if (urgent || queue_.size() == 1 || queue_.size() == options_.batch_rows) wake_.notify_one();
    }
  }
  if (tell_now) tell_now();
}

bool SqliteStore::admit(const Entry& entry) {
  // Kept rows are bounded by the calls in flight and always have room.
  if (entry.kept || queue_.size() < options_.max_queued) return true;
  ++dropped_;
  // A sent call's row takes the place of the oldest unsent call's; an unsent one is let go.
  if (entry.row.sent == 0 || unsent_ == 0) return false;
  auto unsent =
      std::find_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.row.sent == 0; });
  assert(unsent != queue_.end());
  queue_.erase(unsent);
  --unsent_;
  return true;
}

Expected<std::int64_t, std::string> SqliteStore::count_sent(std::string_view service,
                                                            chr::system_clock::time_point from,
                                                            chr::system_clock::time_point to) {
  std::lock_guard db(db_mutex_);
  write_pending();
  if (!db_) return Unexpected{"ledger " + path_ + ": cannot count calls: the file is not open"};
  const std::string start = at_text(from);
  const std::string end = at_text(to);
  sqlite3_bind_text(count_, 1, service.data(), static_cast<int>(service.size()), SQLITE_STATIC);
  sqlite3_bind_text(count_, 2, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
  sqlite3_bind_text(count_, 3, end.data(), static_cast<int>(end.size()), SQLITE_STATIC);
  std::optional<std::int64_t> sent;
  if (sqlite3_step(count_) == SQLITE_ROW) sent = sqlite3_column_int64(count_, 0);
  std::string failure = sent ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(count_);
  if (!sent) return Unexpected{"ledger " + path_ + ": cannot count calls: " + failure};
  // The file is outside data: a sum SQLite could not have made of 0s, 1s and 2s is refused.
  if (*sent < 0) return Unexpected{"ledger " + path_ + ": cannot count calls: negative sum"};
  return *sent;
}

void SqliteStore::flush() {
  std::lock_guard db(db_mutex_);
  write_pending();
}

void SqliteStore::stop(chr::milliseconds longest) {
  stop_by_.store((chr::steady_clock::now() + longest).time_since_epoch().count());
  close();
}

void SqliteStore::close() {
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard db(db_mutex_);
  write_pending();
  std::size_t left;
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    // A sent call may wait twice, kept and settled, and one whose kept row is in the file is
    // recorded (as interrupted): calls are counted, not rows.
    std::set<Ticket> lost_tickets;
    left = std::exchange(dropped_, 0);
    for (const Entry& e : queue_) {
      if (e.ticket == 0)
        ++left;
      else if (!rowids_.contains(e.ticket))
        lost_tickets.insert(e.ticket);
    }
    left += lost_tickets.size();
    queue_.clear();
  }
  if (left > 0)
    log::write(log::Level::Error, log_target,
               "ledger " + path_ + ": " + std::to_string(left) +
                   (left == 1 ? " call was" : " calls were") +
                   " not recorded: the file could not be written before the server stopped");
  detach();
}

void SqliteStore::run_writer() {
  using steady = chr::steady_clock;
  auto next_prune = steady::now() + options_.prune_every;
  std::unique_lock lock(queue_mutex_);
  while (!stopping_) {
    wake_.wait_until(lock, next_prune, [&] { return stopping_ || !queue_.empty(); });
    if (!stopping_ && !queue_.empty() && !urgent_) {
      // Rows that come within the delay share one transaction: one commit, one WAL append.
      const auto delay = retrying_ ? options_.retry_delay : options_.batch_delay;
      wake_.wait_for(lock, delay, [&] {
        return stopping_ || urgent_ || (!retrying_ && queue_.size() >= options_.batch_rows);
      });
    }
    if (stopping_) break;  // close() writes what is left
    lock.unlock();
    {
      std::lock_guard db(db_mutex_);
      write_pending();
      if (steady::now() >= next_prune) {
        if (auto failure = db_ ? prune() : std::nullopt)
          log::write(log::Level::Error, log_target,
                     "ledger " + path_ + ": cannot remove old rows: " + *failure);
        next_prune = steady::now() + options_.prune_every;
      }
    }
    lock.lock();
  }
}

// Lets rows go until at most `cap` are left: unsent calls' first, then the newest; never a row
// of a call in flight. Returns how many went.
std::size_t SqliteStore::trim(std::vector<Entry>& entries, std::size_t cap) {
  if (entries.size() <= cap) return 0;
  std::size_t excess = entries.size() - cap;
  std::vector<bool> gone(entries.size(), false);
  for (bool unsent_only : {true, false})
    for (std::size_t i = entries.size(); i-- > 0 && excess > 0;)
      if (!gone[i] && !entries[i].kept && (!unsent_only || entries[i].row.sent == 0)) {
        gone[i] = true;
        --excess;
      }
  std::size_t at = 0, went = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (gone[i]) {
      ++went;
      continue;
    }
    if (at != i) entries[at] = std::move(entries[i]);
    ++at;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end());
  return went;
}

void SqliteStore::write_pending() {
  assert(batch_.empty());
  {
    std::lock_guard lock(queue_mutex_);
    batch_.swap(queue_);
    unsent_ = 0;
    urgent_ = false;
    retrying_ = false;
  }
  if (batch_.empty()) return;
  auto failure = write_batch(batch_);
  // Kept rows' calls are told either way: written, or going on counted in memory.
  for (Entry& e : batch_)
    if (e.written) std::exchange(e.written, nullptr)();
  if (!failure) {
    std::size_t dropped;
    {
      std::lock_guard lock(queue_mutex_);
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0)
      log::write(log::Level::Warn, log_target,
                 "ledger " + path_ + ": " + std::to_string(dropped) +
                     " calls were not recorded: more than " + std::to_string(options_.max_queued) +
                     " rows waited to be written");
    if (failing_) log::write(log::Level::Info, log_target, "ledger " + path_ + ": writing again");
    failing_ = false;
    failing_now_.store(false);
    batch_.clear();
    return;
  }
  // One line per episode: a full disk would otherwise write one a second.
  if (!failing_)
    log::write(log::Level::Error, log_target,
               "ledger " + path_ + ": cannot write: " + *failure +
                   "; calls go on, budgets count in memory, and unwritten rows are kept to be "
                   "tried again");
  failing_ = true;
  failing_now_.store(true);
  std::lock_guard lock(queue_mutex_);
  // The rows go back ahead of those recorded meanwhile, within the cap.
  batch_.insert(batch_.end(), std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.end()));
  dropped_ += trim(batch_, options_.max_queued);
  queue_.swap(batch_);
  batch_.clear();
  unsent_ = static_cast<std::size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.row.sent == 0; }));
  retrying_ = true;
}

std::optional<std::string> SqliteStore::step_done(sqlite3_stmt* stmt) {
  std::optional<std::string> failure;
  if (sqlite3_step(stmt) != SQLITE_DONE) failure = sqlite3_errmsg(db_);
  sqlite3_reset(stmt);
  return failure;
}

std::optional<std::string> SqliteStore::write_batch(const std::vector<Entry>& rows) {
  // A removed or replaced file still takes writes through the open descriptor, to be lost: the
  // ledger is made anew at the path.
  int moved = 0;
  if (db_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
      moved) {
    log::write(log::Level::Warn, log_target,
               "ledger " + path_ +
                   ": the file was removed or replaced; writing to a new ledger "
                   "at the same path");
    detach();
  }
  if (!db_) {
    if (auto failure = attach()) {
      detach();
      return "cannot open the file anew: " + *failure;
    }
  }
  if (auto failure = step_done(begin_)) return failure;
  std::vector<std::pair<Ticket, std::int64_t>> undo;
  // A failed statement may leave the transaction open; what it wrote must not stay, nor what
  // it taught about kept rows.
  auto abandon = [&](std::string failure) {
    if (!sqlite3_get_autocommit(db_)) step_done(rollback_);
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->second == 0)
        rowids_.erase(it->first);
      else
        rowids_[it->first] = it->second;
    }
    return failure;
  };
  for (const Entry& e : rows)
    if (auto failure = write_entry(e, undo)) return abandon(*failure);
  if (auto failure = step_done(commit_)) return abandon(*failure);
  return std::nullopt;
}

std::optional<std::string> SqliteStore::write_entry(
    const Entry& e, std::vector<std::pair<Ticket, std::int64_t>>& undo) {
  const Row& row = e.row;
  auto found = e.ticket ? rowids_.find(e.ticket) : rowids_.end();
  sqlite3_stmt* stmt = found != rowids_.end() ? update_ : insert_;
  const std::string at = at_text(row.at);
  sqlite3_bind_text(stmt, 1, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
  if (stmt == insert_) {
    sqlite3_bind_text(stmt, 2, row.service.data(), static_cast<int>(row.service.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, row.method.data(), static_cast<int>(row.method.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 8, row.caller_uid);
  } else {
    sqlite3_bind_int64(stmt, 9, found->second);
  }
  sqlite3_bind_text(stmt, 4, row.outcome.data(), static_cast<int>(row.outcome.size()),
                    SQLITE_STATIC);
  if (row.provider_status)
    sqlite3_bind_int(stmt, 5, *row.provider_status);
  else
    sqlite3_bind_null(stmt, 5);
  sqlite3_bind_int(stmt, 6, row.sent);
  sqlite3_bind_int64(stmt, 7, row.micros);
  if (auto failure = step_done(stmt)) return failure;
  if (stmt == update_) {
    const bool updated = sqlite3_changes(db_) == 1;
    if (!e.kept || !updated) {
      undo.emplace_back(e.ticket, found->second);
      rowids_.erase(found);
    }
    // A row removed meanwhile (by hand) is written anew.
    if (!updated) return write_entry(e, undo);
    return std::nullopt;
  }
  if (e.kept) {
    rowids_[e.ticket] = sqlite3_last_insert_rowid(db_);
    undo.emplace_back(e.ticket, 0);
  }
  return std::nullopt;
}

std::optional<std::string> SqliteStore::prune() {
  const std::string cutoff = at_text(options_.clock() - chr::days{keep_days});
  sqlite3_bind_text(delete_old_, 1, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
  return step_done(delete_old_);
}

}  // namespace zelk::ledger
