#include "usage/ledger.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/socket_paths.hpp"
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

namespace {

using AtText = std::array<char, 27>;

// The `at` text of `t` into `out`, by hand: it is formatted for every row written, and printf
// took a tenth of a row's cost.
void write_at(AtText& out, chr::system_clock::time_point t) {
  const auto micros = chr::floor<chr::microseconds>(t);
  const chr::sys_days day = chr::floor<chr::days>(micros);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{micros - day};
  auto put = [&out](std::size_t at, std::uint64_t value, std::size_t digits) {
    for (std::size_t i = at + digits; i > at; value /= 10) out[--i] = char('0' + value % 10);
  };
  const int year = int(date.year());
  assert(year >= 0 && year <= 9999);
  put(0, std::uint64_t(year), 4);
  out[4] = '-';
  put(5, unsigned(date.month()), 2);
  out[7] = '-';
  put(8, unsigned(date.day()), 2);
  out[10] = 'T';
  put(11, std::uint64_t(time.hours().count()), 2);
  out[13] = ':';
  put(14, std::uint64_t(time.minutes().count()), 2);
  out[16] = ':';
  put(17, std::uint64_t(time.seconds().count()), 2);
  out[19] = '.';
  put(20, std::uint64_t(time.subseconds().count()), 6);
  out[26] = 'Z';
}

}  // namespace

std::string at_text(chr::system_clock::time_point t) {
  AtText text;
  write_at(text, t);
  return std::string(text.data(), text.size());
}

SqliteStore::SqliteStore(std::string path, Options options, int lock_fd)
    : path_(std::move(path)), options_(std::move(options)), lock_fd_(lock_fd) {
  assert(options_.batch_rows >= 1 && options_.max_queued >= options_.batch_rows);
}

Expected<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(std::string path,
                                                                      Options options) {
  auto fail = [&](const std::string& what) { return Unexpected{"ledger " + path + ": " + what}; };
  if (path.empty()) return Unexpected{std::string("ledger: the file's path is empty")};
  if (!sqlite3_threadsafe()) return fail("this SQLite library was built without thread support");
  // By default SQLite counts every allocation under a process-wide mutex, for statistics this
  // process never reads; it must be turned off before SQLite's first use (later it refuses).
  static const int uncounted [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  // Whoever can write to the directory can swap the file for one of their own.
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (ec) return fail("cannot create directory " + dir + ": " + os_error_text(ec.value()));
  // One made here is the user's alone: with the umask's mode (0775 under umask 002) the check
  // below would refuse it at the next start.
  if (made) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return fail("cannot set the mode of " + dir + ": " + os_error_text(ec.value()));
  if (!made)
    if (auto unsafe = unsafe_dir(dir, "directory")) return fail(*unsafe);

  // The lock is on a companion file: SQLite's own locks on the database are POSIX record locks,
  // which closing any other descriptor of that file in the process would drop.
  const std::string lock_path = path + "-lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("cannot open " + lock_path + ": " + os_error_text(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK)
      return fail("in use by another server (it holds the lock on " + lock_path + ")");
    return fail("cannot lock " + lock_path + ": " + os_error_text(err));
  }
  std::unique_ptr<SqliteStore> store(new SqliteStore(path, std::move(options), lock_fd));

  // Created here rather than by SQLite so that it is private from the start; SQLite gives its
  // -wal and -shm files the mode of the database file.
  const int file_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file_fd < 0) return fail(os_error_text(errno));
  ::close(file_fd);

  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(store->db_ ? sqlite3_errmsg(store->db_) : "out of memory");
  {
    std::lock_guard db(store->db_mutex_);
    if (auto failure = store->prepare()) return fail(*failure);
    if (auto failure = store->prune()) return fail(*failure);
  }
  store->writer_ = std::thread([s = store.get()] { s->run_writer(); });
  return store;
}

std::optional<std::string> SqliteStore::prepare() {
  auto error = [this] { return std::optional<std::string>(sqlite3_errmsg(db_)); };
  // A second process writing at the same moment (an operator's sqlite3 shell) is waited for.
  sqlite3_busy_timeout(db_, 5000);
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
      {&count_, "SELECT coalesce(sum(sent), 0) FROM calls WHERE service = ?1 AND at >= ?2"},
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
  assert(!row.service.empty() && !row.method.empty() && !row.outcome.empty());
  assert(row.sent >= 0 && row.sent <= 2);
  assert(row.micros >= 0);
  std::lock_guard lock(queue_mutex_);
  if (closed_) return;
  if (queue_.size() >= options_.max_queued) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(row));
  // The writer sleeps while nothing is queued, and while a batch gathers until it is full.
  if (queue_.size() == 1 || queue_.size() == options_.batch_rows) wake_.notify_one();
}

Expected<std::int64_t, std::string> SqliteStore::count_sent(std::string_view service,
                                                            chr::system_clock::time_point since) {
  std::lock_guard db(db_mutex_);
  if (!db_) return Unexpected{"ledger " + path_ + ": closed"};
  write_pending();
  const std::string from = at_text(since);
  sqlite3_bind_text(count_, 1, service.data(), static_cast<int>(service.size()), SQLITE_STATIC);
  sqlite3_bind_text(count_, 2, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
  std::optional<std::int64_t> sent;
  if (sqlite3_step(count_) == SQLITE_ROW) sent = sqlite3_column_int64(count_, 0);
  std::string failure = sent ? "" : sqlite3_errmsg(db_);
  sqlite3_reset(count_);
  if (!sent) return Unexpected{"ledger " + path_ + ": cannot count calls: " + failure};
  assert(*sent >= 0);
  return *sent;
}

void SqliteStore::flush() {
  std::lock_guard db(db_mutex_);
  if (db_) write_pending();
}

void SqliteStore::close() {
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard db(db_mutex_);
  if (db_) {
    if (insert_) write_pending();
    for (sqlite3_stmt* stmt : {begin_, commit_, rollback_, insert_, count_, delete_old_})
      sqlite3_finalize(stmt);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Released last: another server may take the file only once every row is in it.
  ::close(lock_fd_);
  lock_fd_ = -1;
}

void SqliteStore::run_writer() {
  using steady = chr::steady_clock;
  auto next_prune = steady::now() + options_.prune_every;
  std::unique_lock lock(queue_mutex_);
  while (!stopping_) {
    wake_.wait_until(lock, next_prune, [&] { return stopping_ || !queue_.empty(); });
    if (!stopping_ && !queue_.empty()) {
      // Rows that come within the delay share one transaction: one commit, one WAL append.
      const auto delay = retrying_ ? options_.retry_delay : options_.batch_delay;
      wake_.wait_for(lock, delay, [&] {
        return stopping_ || (!retrying_ && queue_.size() >= options_.batch_rows);
      });
    }
    if (stopping_) break;  // close() writes what is left
    lock.unlock();
    {
      std::lock_guard db(db_mutex_);
      write_pending();
      if (steady::now() >= next_prune) {
        if (auto failure = prune())
          log::write(log::Level::Error, log_target,
                     "ledger " + path_ + ": cannot remove old rows: " + *failure);
        next_prune = steady::now() + options_.prune_every;
      }
    }
    lock.lock();
  }
}

void SqliteStore::write_pending() {
  assert(batch_.empty());
  {
    std::lock_guard lock(queue_mutex_);
    batch_.swap(queue_);
    retrying_ = false;
  }
  if (batch_.empty()) return;
  auto failure = write_batch(batch_);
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
  std::lock_guard lock(queue_mutex_);
  // The rows go back ahead of those recorded meanwhile; past the cap the newest are let go.
  batch_.insert(batch_.end(), std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.end()));
  if (batch_.size() > options_.max_queued) {
    dropped_ += batch_.size() - options_.max_queued;
    batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(options_.max_queued), batch_.end());
  }
  queue_.swap(batch_);
  batch_.clear();
  retrying_ = true;
}

std::optional<std::string> SqliteStore::step_done(sqlite3_stmt* stmt) {
  std::optional<std::string> failure;
  if (sqlite3_step(stmt) != SQLITE_DONE) failure = sqlite3_errmsg(db_);
  sqlite3_reset(stmt);
  return failure;
}

std::optional<std::string> SqliteStore::write_batch(const std::vector<Row>& rows) {
  // A removed or replaced file still takes writes through the open descriptor, to be lost.
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
    return "the file was removed or replaced";
  if (auto failure = step_done(begin_)) return failure;
  // A failed statement may leave the transaction open; what it wrote must not stay.
  auto abandon = [this](std::string failure) {
    if (!sqlite3_get_autocommit(db_)) step_done(rollback_);
    return failure;
  };
  for (const Row& row : rows) {
    AtText at;
    write_at(at, row.at);
    sqlite3_bind_text(insert_, 1, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, row.service.data(), static_cast<int>(row.service.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, row.method.data(), static_cast<int>(row.method.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 4, row.outcome.data(), static_cast<int>(row.outcome.size()),
                      SQLITE_STATIC);
    if (row.provider_status)
      sqlite3_bind_int(insert_, 5, *row.provider_status);
    else
      sqlite3_bind_null(insert_, 5);
    sqlite3_bind_int(insert_, 6, row.sent);
    sqlite3_bind_int64(insert_, 7, row.micros);
    sqlite3_bind_int64(insert_, 8, row.caller_uid);
    if (auto failure = step_done(insert_)) return abandon(*failure);
  }
  if (auto failure = step_done(commit_)) return abandon(*failure);
  return std::nullopt;
}

std::optional<std::string> SqliteStore::prune() {
  const std::string cutoff = at_text(options_.clock() - chr::days{keep_days});
  sqlite3_bind_text(delete_old_, 1, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
  return step_done(delete_old_);
}

}  // namespace zelk::ledger
