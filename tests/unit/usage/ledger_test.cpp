// Budgets and the usage ledger: limits as configured, UTC periods, the shared counter, and the
// SQLite store as the sqlite3 shell reads it.
#include "usage/ledger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/server.hpp"
#include "support/shell.hpp"
#include "usage/budget.hpp"

namespace zelk {
namespace {

namespace chr = std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Time = chr::system_clock::time_point;

// A UTC time from its calendar fields.
Time utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return chr::sys_days{chr::year{y} / mo / d} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s} +
         chr::microseconds{us};
}

// A wall clock the test sets; read from the store's writer thread too.
struct SetClock {
  std::shared_ptr<std::atomic<Time>> now = std::make_shared<std::atomic<Time>>();
  explicit SetClock(Time t) { now->store(t); }
  void set(Time t) { now->store(t); }
  std::function<Time()> fn() const {
    return [now = now] { return now->load(); };
  }
};

// ---- Budgets ----

TEST(BudgetLimit, ParsesTheVariable) {
  using budget::Limit;
  using budget::Period;
  struct Case {
    const char* value;
    std::optional<Limit> want;  // nullopt with `unset` false: an error naming the variable
    bool unset = false;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, true},
      {"", std::nullopt, true},
      {"1/day", Limit{1, Period::Day}},
      {"1000/month", Limit{1000, Period::Month}},
      // Written as the pacing variables are: no leading zero.
      {"007/day", std::nullopt},
      {"01/day", std::nullopt},
      {"00/day", std::nullopt},
      {"010/month", std::nullopt},
      {"01000000000/month", std::nullopt},
      {"1000000000/month", Limit{1'000'000'000, Period::Month}},
      {"1000000001/month", std::nullopt},
      {"99999999999999999999999/day", std::nullopt},
      {"0/day", std::nullopt},
      {"00/month", std::nullopt},
      {"5/week", std::nullopt},
      {"5/Day", std::nullopt},
      {"5/MONTH", std::nullopt},
      {" 5/day", std::nullopt},
      {"5/day ", std::nullopt},
      {"5 /day", std::nullopt},
      {"-1/day", std::nullopt},
      {"+1/day", std::nullopt},
      {"1.5/day", std::nullopt},
      {"1e3/day", std::nullopt},
      {"5", std::nullopt},
      {"5/", std::nullopt},
      {"/day", std::nullopt},
      {"5//day", std::nullopt},
      {"5/day/month", std::nullopt},
      {"day", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = c.value ? std::string("\"") + c.value + "\"" : "(unset)";
    auto got = budget::parse_limit("EXA_BUDGET", c.value);
    if (c.unset || c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error(),
                std::string("EXA_BUDGET: expected N/day or N/month with N a whole number from 1 to "
                            "1000000000 without leading zeros; got \"") +
                    c.value + "\"")
          << label;
    }
  }
}

TEST(BudgetPeriod, UtcCalendarDaysAndMonths) {
  using budget::Period;
  struct Case {
    Time now;
    Period period;
    const char* start;
    const char* renews;
  };
  const Case cases[] = {
      {utc(2026, 12, 17, 16, 20, 33), Period::Day, "2026-12-17T00:00:00Z", "2026-12-18T00:00:00Z"},
      {utc(2026, 12, 17, 16, 20, 33), Period::Month, "2026-12-01T00:00:00Z",
       "2027-01-01T00:00:00Z"},
      // The last microsecond of a year, and the first of the next.
      {utc(2026, 12, 31, 23, 59, 59, 999999), Period::Day, "2026-12-31T00:00:00Z",
       "2027-01-01T00:00:00Z"},
      {utc(2026, 12, 31, 23, 59, 59, 999999), Period::Month, "2026-12-01T00:00:00Z",
       "2027-01-01T00:00:00Z"},
      {utc(2027, 1, 1), Period::Day, "2027-01-01T00:00:00Z", "2027-01-02T00:00:00Z"},
      {utc(2027, 1, 1), Period::Month, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"},
      // The last second of a 30-day month.
      {utc(2026, 11, 30, 23, 59, 59), Period::Month, "2026-11-01T00:00:00Z",
       "2026-12-01T00:00:00Z"},
      {utc(2026, 11, 30, 23, 59, 59), Period::Day, "2026-11-30T00:00:00Z", "2026-12-01T00:00:00Z"},
      // February of a leap year, and of a common one.
      {utc(2028, 2, 28, 12), Period::Day, "2028-02-28T00:00:00Z", "2028-02-29T00:00:00Z"},
      {utc(2028, 2, 29, 23, 59, 59), Period::Day, "2028-02-29T00:00:00Z", "2028-03-01T00:00:00Z"},
      {utc(2028, 2, 29, 23, 59, 59), Period::Month, "2028-02-01T00:00:00Z", "2028-03-01T00:00:00Z"},
      {utc(2027, 2, 28, 23, 59, 59), Period::Day, "2027-02-28T00:00:00Z", "2027-03-01T00:00:00Z"},
      {utc(2027, 2, 28, 23, 59, 59), Period::Month, "2027-02-01T00:00:00Z", "2027-03-01T00:00:00Z"},
      {utc(2100, 2, 28, 1), Period::Day, "2100-02-28T00:00:00Z", "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string label = ledger::at_text(c.now) + " " + std::string(period_name(c.period));
    auto w = budget::window_at(c.period, c.now);
    EXPECT_EQ(budget::utc_text(w.start), c.start) << label;
    EXPECT_EQ(budget::utc_text(w.renews), c.renews) << label;
  }
}

TEST(BudgetCounter, CountsToTheLimitThenRefusesNamingTheVariableAndTheRenewal) {
  SetClock clock(utc(2026, 12, 17, 16, 20, 33));
  budget::Counter day("EXA_BUDGET", {3, budget::Period::Day}, clock.fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(day.reached()) << i;
    EXPECT_TRUE(day.try_spend()) << i;
  }
  EXPECT_TRUE(day.reached());
  EXPECT_FALSE(day.try_spend());
  EXPECT_EQ(day.state().used, 3) << "a refused call counts nothing";
  EXPECT_EQ(day.refusal(),
            "Budget reached: EXA_BUDGET allows 3 calls per day; it renews at 2026-12-18T00:00:00Z");

  // Counted from the ledger at start: already used up.
  budget::Counter month("EXA_BUDGET", {1000, budget::Period::Month}, clock.fn(),
                        budget::Spent{chr::sys_days{chr::year{2026} / 12 / 1}, 1000});
  EXPECT_TRUE(month.reached());
  EXPECT_FALSE(month.try_spend());
  EXPECT_EQ(month.refusal(),
            "Budget reached: EXA_BUDGET allows 1000 calls per month; it renews at "
            "2027-01-01T00:00:00Z");
  auto state = month.state();
  EXPECT_EQ(state.limit, (budget::Limit{1000, budget::Period::Month}));
  EXPECT_EQ(budget::utc_text(state.renews), "2027-01-01T00:00:00Z");
  EXPECT_EQ(state.used, 1000);

  budget::Counter one("SERPER_BUDGET", {1, budget::Period::Day}, clock.fn());
  EXPECT_TRUE(one.try_spend());
  EXPECT_EQ(one.refusal(),
            "Budget reached: SERPER_BUDGET allows 1 call per day; it renews at "
            "2026-12-18T00:00:00Z");
}

// Spent through the budget's interface as a call spends it, at once or by waiting: one count, and
// the waiting way completes on the caller's loop, never inside the call that asked.
TEST(BudgetCounter, SpendingAtOnceOrByWaitingCountsAlike) {
  SetClock clock(utc(2026, 12, 17, 16, 20, 33));
  budget::Counter counter("EXA_BUDGET", {3, budget::Period::Day}, clock.fn());
  budget::Budget& spending = counter;
  EXPECT_EQ(spending.spend_now(), std::optional<bool>(true));
  boost::asio::io_context loop(1);
  std::vector<bool> answers;
  for (int i = 0; i < 3; ++i)
    spending.async_spend(
        boost::asio::bind_executor(loop, [&answers](bool spent) { answers.push_back(spent); }));
  EXPECT_TRUE(answers.empty());
  loop.run();
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(spending.reached());
  EXPECT_EQ(spending.spend_now(), std::optional<bool>(false));
  EXPECT_EQ(spending.state().used, 3) << "a refused call counts nothing";
}

TEST(BudgetCounter, RenewsWhenTheClockReachesTheNextPeriodAndNeverWhenItGoesBack) {
  struct Case {
    budget::Period period;
    Time last;   // the last microsecond of a period
    Time first;  // the first of the next
    const char* renews_after;
  };
  const Case cases[] = {
      {budget::Period::Day, utc(2026, 12, 31, 23, 59, 59, 999999), utc(2027, 1, 1),
       "2027-01-02T00:00:00Z"},
      {budget::Period::Month, utc(2026, 12, 31, 23, 59, 59, 999999), utc(2027, 1, 1),
       "2027-02-01T00:00:00Z"},
      {budget::Period::Month, utc(2028, 2, 29, 23, 59, 59, 999999), utc(2028, 3, 1),
       "2028-04-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string label = ledger::at_text(c.last);
    SetClock clock(c.last);
    budget::Counter counter("EXA_BUDGET", {2, c.period}, clock.fn());
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_FALSE(counter.try_spend()) << label;

    clock.set(c.first);
    EXPECT_FALSE(counter.reached()) << label;
    EXPECT_EQ(counter.state().used, 0) << label;
    EXPECT_EQ(budget::utc_text(counter.state().renews), c.renews_after) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_FALSE(counter.try_spend()) << label;

    // A clock stepped back into the old period keeps the new period's count.
    clock.set(c.last);
    EXPECT_TRUE(counter.reached()) << label;
    EXPECT_EQ(counter.state().used, 2) << label;
  }
}

TEST(BudgetCounter, StartsFromTheLedgerCountOfTheCurrentPeriodOnly) {
  SetClock clock(utc(2026, 12, 17, 0, 0, 0));
  const chr::sys_seconds today = chr::sys_days{chr::year{2026} / 12 / 17};
  const chr::sys_seconds yesterday = today - chr::days{1};
  budget::Counter fresh("EXA_BUDGET", {5, budget::Period::Day}, clock.fn(),
                        budget::Spent{today, 4});
  EXPECT_EQ(fresh.state().used, 4);
  EXPECT_TRUE(fresh.try_spend());
  EXPECT_FALSE(fresh.try_spend());

  // Counted just before midnight, built just after: the count belongs to the day before.
  budget::Counter stale("EXA_BUDGET", {5, budget::Period::Day}, clock.fn(),
                        budget::Spent{yesterday, 5});
  EXPECT_EQ(stale.state().used, 0);
  EXPECT_FALSE(stale.reached());
}

TEST(BudgetCounter, ThreadsNeverSpendPastTheLimit) {
  SetClock clock(utc(2026, 12, 17, 12));
  budget::Counter counter("EXA_BUDGET", {2500, budget::Period::Month}, clock.fn());
  std::atomic<int> spent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (counter.try_spend()) spent.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(spent.load(), 2500);
  EXPECT_EQ(counter.state().used, 2500);
}

// ---- The ledger ----

TEST(LedgerPath, FromTheEnvironment) {
  struct Case {
    const char* zelk_ledger;
    const char* home;
    bool any_budget;
    std::optional<std::string> want;  // nullopt with `none` false: an error naming ZELK_LEDGER
    bool none = false;
  };
  const Case cases[] = {
      {nullptr, "/home/ann", false, std::nullopt, true},
      {"", "/home/ann", false, std::nullopt, true},
      {nullptr, "/home/ann", true, "/home/ann/zelk/var/ledger.sqlite3"},
      {"", "/home/ann/", true, "/home/ann/zelk/var/ledger.sqlite3"},
      {nullptr, nullptr, true, "zelk/var/ledger.sqlite3"},
      {nullptr, "\xff", true, "zelk/var/ledger.sqlite3"},
      {"/srv/zelk/usage.db", "/home/ann", false, "/srv/zelk/usage.db"},
      {"/srv/zelk/usage.db", "/home/ann", true, "/srv/zelk/usage.db"},
      {"usage.db", nullptr, false, "usage.db"},
      {"/srv/zelk/", "/home/ann", true, std::nullopt},
      {"/srv/\xff.db", "/home/ann", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.zelk_ledger ? c.zelk_ledger : "(unset)") + " " +
                              (c.home ? c.home : "(unset)") + (c.any_budget ? " budget" : "");
    auto got = ledger::file_path(c.zelk_ledger, c.home, c.any_budget);
    if (c.none || c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_THAT(got.error(), StartsWith("ZELK_LEDGER: ")) << label;
    }
  }
}

TEST(LedgerAt, Rfc3339UtcWithMicroseconds) {
  EXPECT_EQ(ledger::at_text(utc(2026, 12, 17, 16, 20, 33, 120000)), "2026-12-17T16:20:33.120000Z");
  EXPECT_EQ(ledger::at_text(utc(2027, 1, 1)), "2027-01-01T00:00:00.000000Z");
  // Below a microsecond is cut, never rounded into the next second.
  EXPECT_EQ(ledger::at_text(utc(2026, 12, 31, 23, 59, 59, 999999) + chr::nanoseconds{999}),
            "2026-12-31T23:59:59.999999Z");
}

int shell_count(const std::string& file) {
  return std::atoi(test::sqlite(file, "SELECT count(*) FROM calls").c_str());
}

// Waits until the shell sees `rows` rows (the writer writes on its own schedule).
bool wait_for_rows(const std::string& file, int rows) {
  for (int i = 0; i < 3000; ++i) {
    if (shell_count(file) == rows) return true;
    std::this_thread::sleep_for(chr::milliseconds(10));
  }
  return false;
}

// Standard output (where the log goes) read through a pipe for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    // Non-blocking, so that a flood of lines could never stall the writer thread.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutCapture() { finish(); }
  // Stops capturing; everything written meanwhile.
  const std::string& finish() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// The ledger's error lines among captured log text.
std::vector<std::string> error_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("ERROR") != std::string::npos &&
        line.find("zelk_broker_server::ledger") != std::string::npos)
      out.push_back(line);
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ledger::Row row(Time at, std::string service, std::string method, std::string outcome,
                std::optional<int> status, int sent, std::int64_t micros, std::uint32_t uid) {
  return {at, std::move(service), std::move(method), std::move(outcome), status, sent, micros, uid};
}

// A disk that takes no more bytes, until end() or the object goes: every write past the first
// byte of a file fails.
class FullDisk {
 public:
  FullDisk() {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full{1, saved_.rlim_max};
    on_ = ::setrlimit(RLIMIT_FSIZE, &full) == 0;
  }
  ~FullDisk() { end(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool on() const { return on_; }
  void end() {
    if (!on_) return;
    on_ = false;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
  bool on_ = false;
};

class LedgerTest : public ::testing::Test {
 protected:
  // Opens the ledger file of the test with the test's clock, failing the test otherwise.
  std::unique_ptr<ledger::SqliteStore> open(ledger::Options options = {}) {
    if (!options.clock) options.clock = clock_.fn();
    auto store = ledger::SqliteStore::open(file_, std::move(options));
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? std::move(*store) : nullptr;
  }
  ledger::Options options() const {
    ledger::Options o;
    o.clock = clock_.fn();
    return o;
  }
  // A store for writes that fail: it holds at most `max_queued` rows, writes two at a time, and
  // tries again only when flushed.
  std::unique_ptr<ledger::SqliteStore> open_holding(std::size_t max_queued) {
    auto o = options();
    o.max_queued = max_queued;
    o.batch_rows = 2;
    o.retry_delay = chr::hours(1);
    return open(std::move(o));
  }

  test::TempDir dir_;
  const std::string file_ = dir_.path() + "/var/ledger.sqlite3";
  SetClock clock_{utc(2026, 12, 17, 16, 20, 33, 120000)};
};

TEST_F(LedgerTest, RowsReadBackWithTheShell) {
  auto store = open();
  ASSERT_TRUE(store);
  const Time t = utc(2026, 12, 17, 16, 20, 33, 120000);
  store->record(row(t, "zelk_broker_exa", "exa.search", "ok", 200, 1, 412345, 1000));
  store->record(row(t + chr::microseconds(1), "zelk_broker_exa", "exa.search", "-32602",
                    std::nullopt, 0, 90, 1000));
  store->record(row(t + chr::seconds(1), "zelk_broker_serpapi", "serpapi.search_news", "-32603",
                    500, 1, 1500000, 0));
  store->record(row(t + chr::seconds(2), "zelk_broker_scrapfly", "scrapfly.scrape", "cancelled",
                    std::nullopt, 1, 3000000, 4242));
  store->record(
      row(t + chr::seconds(3), "zelk_broker_serper", "serper.search", "ok", 200, 2, 2100000, 1000));
  store->flush();
  EXPECT_EQ(
      test::sqlite(file_,
                   "SELECT at, service, method, outcome, quote(provider_status), sent, micros, "
                   "caller_uid FROM calls ORDER BY rowid"),
      "2026-12-17T16:20:33.120000Z|zelk_broker_exa|exa.search|ok|200|1|412345|1000\n"
      "2026-12-17T16:20:33.120001Z|zelk_broker_exa|exa.search|-32602|NULL|0|90|1000\n"
      "2026-12-17T16:20:34.120000Z|zelk_broker_serpapi|serpapi.search_news|-32603|500|1|"
      "1500000|0\n"
      "2026-12-17T16:20:35.120000Z|zelk_broker_scrapfly|scrapfly.scrape|cancelled|NULL|1|"
      "3000000|4242\n"
      "2026-12-17T16:20:36.120000Z|zelk_broker_serper|serper.search|ok|200|2|2100000|1000\n");
  // The columns are all there is: a row has no room for a key, params or answer text.
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(name, ',') FROM pragma_table_info('calls')"),
            "at,service,method,outcome,provider_status,sent,micros,caller_uid\n");
  // Counting a service's sent calls since a time reads the index alone.
  EXPECT_THAT(
      test::sqlite(file_,
                   "EXPLAIN QUERY PLAN SELECT coalesce(sum(sent), 0) FROM calls WHERE service = "
                   "'zelk_broker_exa' AND at >= '2026-12-01T00:00:00.000000Z'"),
      HasSubstr("USING COVERING INDEX calls_by_service"));
  EXPECT_EQ(test::sqlite(file_, "PRAGMA journal_mode"), "wal\n");
}

TEST_F(LedgerTest, RowsAreWrittenInBatchesAndEveryRowByFlush) {
  {
    // Neither the delay nor the batch size comes due: only flush writes.
    auto o = options();
    o.batch_delay = chr::hours(1);
    o.batch_rows = 5;
    auto store = open(o);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i)
      store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    EXPECT_EQ(shell_count(file_), 0);
    store->flush();
    EXPECT_EQ(shell_count(file_), 3);
    // A full batch is written without waiting for the delay.
    for (int i = 0; i < 5; ++i)
      store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    EXPECT_TRUE(wait_for_rows(file_, 8));
    // Closing writes what is pending.
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->close();
    EXPECT_EQ(shell_count(file_), 9);
  }
  // With the usual delay a lone row is written shortly after, with no flush.
  auto store = open();
  ASSERT_TRUE(store);
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  EXPECT_TRUE(wait_for_rows(file_, 10));
}

TEST_F(LedgerTest, ReopenCountsTheCurrentPeriodsSentCallsOnly) {
  const Time now = utc(2026, 12, 17, 16, 20, 33);
  clock_.set(now);
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->record(row(now - chr::hours(16), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->record(row(now, "zelk_broker_exa", "exa.search", "-32603", 429, 2, 1, 0));
    store->record(row(now, "zelk_broker_exa", "exa.search", "-32602", std::nullopt, 0, 1, 0));
    store->record(row(now, "zelk_broker_serper", "serper.search", "ok", 200, 1, 1, 0));
  }
  // Rows of earlier days and months, as an earlier run would have left them.
  test::sqlite(file_,
               "INSERT INTO calls VALUES "
               "('2026-12-16T23:59:59.999999Z','zelk_broker_exa','exa.search','ok',200,1,1,0),"
               "('2026-12-01T00:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,2,1,0),"
               "('2026-11-30T23:59:59.999999Z','zelk_broker_exa','exa.search','ok',200,1,1,0)");

  auto store = open();
  ASSERT_TRUE(store);
  const auto day = budget::window_at(budget::Period::Day, now);
  const auto month = budget::window_at(budget::Period::Month, now);
  auto count = [&](const char* service, const budget::Window& period) {
    auto n = store->count_sent(service, period.start, period.renews);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n ? *n : -1;
  };
  EXPECT_EQ(count("zelk_broker_exa", day), 3);
  EXPECT_EQ(count("zelk_broker_exa", month), 6);
  EXPECT_EQ(count("zelk_broker_serper", day), 1);
  EXPECT_EQ(count("zelk_broker_scrapfly", month), 0);
  // A row recorded and not yet written counts too.
  store->record(row(now, "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  EXPECT_EQ(count("zelk_broker_exa", day), 4);

  // A restart does not renew a budget: EXA_BUDGET=4/day is used up.
  budget::Counter counter("EXA_BUDGET", {4, budget::Period::Day}, clock_.fn(),
                          budget::Spent{day.start, count("zelk_broker_exa", day)});
  EXPECT_TRUE(counter.reached());
}

TEST_F(LedgerTest, ASecondOpenIsRefusedNamingTheFileWhileTheShellStillReads) {
  auto first = open();
  ASSERT_TRUE(first);
  first->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  first->flush();

  auto second = ledger::SqliteStore::open(file_, options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "ledger " + file_ + ": in use by another server (it holds the file's lock)");

  EXPECT_EQ(shell_count(file_), 1);
  first->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  first->flush();
  EXPECT_EQ(shell_count(file_), 2);

  // Released once closed.
  first->close();
  auto third = open();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third->count_sent("zelk_broker_exa", utc(2026, 12, 1), utc(2027, 1, 1)), 2);
}

// The file removed, or replaced by another, while the store runs: one warn line, and the rows go
// on into a new ledger at the path, schema and all.
TEST_F(LedgerTest, ARemovedOrReplacedFileIsOneWarnLineAndANewLedgerAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> change;
  };
  const Case cases[] = {
      {"removed",
       [](const std::string& file) {
         for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file + suffix).c_str());
       }},
      {"replaced by an empty file",
       [](const std::string& file) {
         const std::string other = file + ".new";
         std::ofstream{other};
         ::chmod(other.c_str(), 0644);
         ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.path() + "/ledger.sqlite3";
    auto opened = ledger::SqliteStore::open(file, options());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto& store = *opened;
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->flush();
    ASSERT_EQ(shell_count(file), 1);

    zelk::log::init("warn", "1");
    StdoutCapture log;
    c.change(file);
    for (int i = 0; i < 3; ++i) {
      store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
      store->flush();
    }
    store->close();
    const std::string text = log.finish();
    zelk::log::init(nullptr, nullptr);
    EXPECT_THAT(error_lines(text), ::testing::IsEmpty()) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_THAT(text, HasSubstr("WARN"));
    EXPECT_THAT(text, HasSubstr("ledger " + file +
                                ": the file was removed or replaced; writing to a new ledger at "
                                "the same path"));
    EXPECT_EQ(shell_count(file), 3);
    EXPECT_EQ(test::sqlite(file, "PRAGMA user_version"), "1\n");
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST_F(LedgerTest, RowsOfFailedWritesAreKeptUntilTheDiskTakesThemAgain) {
  auto store = open_holding(6);
  ASSERT_TRUE(store);
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 0, 0));
  store->flush();
  ASSERT_EQ(shell_count(file_), 1);

  // A disk that takes no more bytes: every write past the first byte of a file fails.
  StdoutCapture log;
  FullDisk full;
  ASSERT_TRUE(full.on());
  for (int i = 1; i <= 8; ++i) {
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, i, 0));
    if (i % 3 == 0) store->flush();
  }
  store->flush();
  full.end();
  store->flush();
  const std::string text = log.finish();

  auto errors = error_lines(text);
  ASSERT_EQ(errors.size(), 1u) << text;
  EXPECT_THAT(errors[0], HasSubstr("ledger " + file_ + ": cannot write: "));
  // The oldest six of the eight were held, in order; the two past the cap were let go.
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "0,1,2,3,4,5,6\n");
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 9, 0));
  store->flush();
  EXPECT_EQ(shell_count(file_), 8);
}

// A sent call's row is kept before the send, told once it is in the file (not at the next
// batch), and replaced in place by the ended call's row.
TEST_F(LedgerTest, AKeptRowIsInTheFileWhenToldAndTheEndedCallTakesItsPlace) {
  auto o = options();
  o.batch_delay = chr::hours(1);  // nothing but a kept row (or flush) writes
  auto store = open(o);
  ASSERT_TRUE(store);
  const Time t = utc(2026, 12, 17, 16, 20, 33);
  auto keep = [&](ledger::Ticket ticket, ledger::Row r) {
    std::promise<void> told;
    store->keep(ticket, std::move(r), [&told] { told.set_value(); });
    return told.get_future().wait_for(chr::seconds(30)) == std::future_status::ready;
  };
  auto rows = [&] {
    return test::sqlite(file_,
                        "SELECT at, outcome, quote(provider_status), sent, micros, "
                        "caller_uid FROM calls ORDER BY rowid");
  };
  const ledger::Ticket first = store->ticket();
  const ledger::Ticket second = store->ticket();
  EXPECT_NE(first, second);
  // An unsent call's row waits for its batch; the kept one goes at once and takes it along.
  store->record(row(t, "zelk_broker_exa", "exa.search", "-32602", std::nullopt, 0, 5, 7));
  ASSERT_TRUE(keep(
      first, row(t, "zelk_broker_exa", "exa.search", "interrupted", std::nullopt, 1, 0, 1000)));
  EXPECT_EQ(rows(),
            "2026-12-17T16:20:33.000000Z|-32602|NULL|0|5|7\n"
            "2026-12-17T16:20:33.000000Z|interrupted|NULL|1|0|1000\n");
  // A resend after a 429 keeps the same row with its count as it stands.
  ASSERT_TRUE(keep(first, row(t + chr::seconds(1), "zelk_broker_exa", "exa.search", "interrupted",
                              429, 2, 0, 1000)));
  EXPECT_EQ(rows(),
            "2026-12-17T16:20:33.000000Z|-32602|NULL|0|5|7\n"
            "2026-12-17T16:20:34.000000Z|interrupted|429|2|0|1000\n");
  store->settle(
      first, row(t + chr::seconds(2), "zelk_broker_exa", "exa.search", "ok", 200, 2, 2000, 1000));
  // A call whose kept row never reached the file (kept and ended within one batch, or removed by
  // hand meanwhile) still ends up as one row.
  store->keep(second, row(t, "zelk_broker_exa", "exa.search", "interrupted", std::nullopt, 1, 0, 9),
              nullptr);
  store->settle(second, row(t + chr::seconds(3), "zelk_broker_exa", "exa.search", "cancelled",
                            std::nullopt, 1, 300, 9));
  store->flush();
  EXPECT_EQ(rows(),
            "2026-12-17T16:20:33.000000Z|-32602|NULL|0|5|7\n"
            "2026-12-17T16:20:35.000000Z|ok|200|2|2000|1000\n"
            "2026-12-17T16:20:36.000000Z|cancelled|NULL|1|300|9\n");
  const ledger::Ticket third = store->ticket();
  ASSERT_TRUE(keep(third, row(t, "zelk_broker_exa", "exa.search", "interrupted", 429, 1, 0, 9)));
  test::sqlite(file_, "DELETE FROM calls WHERE outcome = 'interrupted'");
  store->settle(third, row(t, "zelk_broker_exa", "exa.search", "-32603", 429, 1, 1, 9));
  store->flush();
  EXPECT_EQ(test::sqlite(file_, "SELECT outcome, sent FROM calls WHERE rowid > 3"), "-32603|1\n");
  auto n = store->count_sent("zelk_broker_exa", utc(2026, 12, 17), utc(2026, 12, 18));
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 4);
}

// Calls sent together from many threads are all told, each once, with their rows in the file.
TEST_F(LedgerTest, KeptRowsFromManyThreadsAreEachWrittenAndToldOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int threads = 8, per_thread = 50;
  std::atomic<int> told{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < threads; ++i)
    callers.emplace_back([&, i] {
      for (int j = 0; j < per_thread; ++j) {
        std::promise<void> written;
        const auto ticket = store->ticket();
        store->keep(ticket,
                    row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "interrupted",
                        std::nullopt, 1, 0, std::uint32_t(i)),
                    [&] {
                      told.fetch_add(1);
                      written.set_value();
                    });
        written.get_future().wait();
        store->settle(ticket, row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1,
                                  j, std::uint32_t(i)));
      }
    });
  for (auto& t : callers) t.join();
  store->flush();
  EXPECT_EQ(told.load(), threads * per_thread);
  EXPECT_EQ(test::sqlite(file_, "SELECT outcome, count(*) FROM calls GROUP BY outcome"),
            "ok|400\n");
}

// Whatever ends the process once a kept row is told, the next open counts the call.
TEST_F(LedgerTest, AProcessKilledAfterAKeptRowIsToldLeavesTheCallCounted) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = ledger::SqliteStore::open(file_, options());
    if (!store) ::_exit(3);
    std::promise<void> told;
    (*store)->keep((*store)->ticket(),
                   row(utc(2026, 12, 17, 9), "zelk_broker_exa", "exa.search", "interrupted",
                       std::nullopt, 1, 0, 1000),
                   [&] { told.set_value(); });
    told.get_future().wait();
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto store = open();
  ASSERT_TRUE(store);
  auto n = store->count_sent("zelk_broker_exa", utc(2026, 12, 17), utc(2026, 12, 18));
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(test::sqlite(file_, "SELECT outcome, sent FROM calls"), "interrupted|1\n");
}

// A stop while another process holds the file's write lock waits no longer than it is told,
// and says in one error line how many rows it could not write.
TEST_F(LedgerTest, AStopWaitsAtMostItsLimitForALockedFileAndSaysWhatWasLost) {
  auto store = open();
  ASSERT_TRUE(store);
  store->flush();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  StdoutCapture log;
  for (int i = 0; i < 3; ++i)
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, i, 0));
  const auto started = chr::steady_clock::now();
  store->stop(chr::milliseconds(200));
  const auto took = chr::steady_clock::now() - started;
  const std::string text = log.finish();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Without the limit a locked file is waited for 5 s per try.
  EXPECT_LT(took, chr::seconds(4));
  auto errors = error_lines(text);
  ASSERT_FALSE(errors.empty()) << text;
  EXPECT_THAT(errors.back(),
              HasSubstr("ledger " + file_ +
                        ": 3 calls were not recorded: the file could not be written before the "
                        "server stopped"));
  EXPECT_EQ(shell_count(file_), 0);
}

// While writes fail, the rows kept are those of calls that were sent: refusals that cost
// nothing never push one out.
TEST_F(LedgerTest, WhileWritesFailSentCallsRowsAreKeptBeforeUnsentOnes) {
  auto store = open_holding(4);
  ASSERT_TRUE(store);
  store->flush();

  StdoutCapture log;
  FullDisk full;
  ASSERT_TRUE(full.on());
  auto add = [&](int micros, int sent) {
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", sent ? "ok" : "-32603",
                      std::nullopt, sent, micros, 0));
  };
  add(1, 1);
  add(2, 0);
  store->flush();  // fails: both kept
  add(3, 0);
  add(4, 1);
  for (int i = 5; i <= 10; ++i) add(i, 0);
  store->flush();
  add(11, 2);
  add(12, 1);
  store->flush();
  full.end();
  store->flush();
  log.finish();
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "1,4,11,12\n");
}

// Rows the server never wrote (edited by hand past the CHECK, dated in the future, not dates at
// all) bend no count.
TEST_F(LedgerTest, CountsTakeOnlyTheServersOwnRowsOfThePeriod) {
  {
    auto store = open();
    ASSERT_TRUE(store);
  }
  test::sqlite(file_,
               "PRAGMA ignore_check_constraints = 1;"
               "INSERT INTO calls VALUES "
               "('2026-12-17T01:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,1,1,0),"
               "('2026-12-17T02:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,2,1,0),"
               "('2026-12-17T03:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,-1000000,"
               "1,0),"
               "('2026-12-17T04:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,7,1,0),"
               "('2026-12-17T05:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,'abc',1,0),"
               "('2099-12-17T05:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,1,1,0),"
               "('zzz','zelk_broker_exa','exa.search','ok',200,1,1,0),"
               "('2026-12-18T00:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,1,1,0)");
  auto store = open();
  ASSERT_TRUE(store);
  struct Case {
    Time from, to;
    std::int64_t sent;
  };
  const Case cases[] = {
      {utc(2026, 12, 17), utc(2026, 12, 18), 3},
      {utc(2026, 12, 1), utc(2027, 1, 1), 4},
      {utc(2026, 12, 18), utc(2026, 12, 19), 1},
  };
  for (const Case& c : cases) {
    auto n = store->count_sent("zelk_broker_exa", c.from, c.to);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, c.sent) << ledger::at_text(c.from);
  }
}

// The file is the server user's own, under one name, held by one store: anything else is
// refused at open, naming the file and why, and leaves nothing behind.
TEST_F(LedgerTest, OnlyAFileOfTheUsersOwnWithOneNameIsOpened) {
  {
    auto store = open();
    ASSERT_TRUE(store);
  }
  const std::string dir = dir_.path() + "/var";
  const std::string symlink = dir + "/by-symlink.sqlite3";
  const std::string hardlink = dir + "/by-hardlink.sqlite3";
  ASSERT_EQ(::symlink(file_.c_str(), symlink.c_str()), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {symlink, "is a symbolic link; the ledger must be the file itself"},
      {"/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = ledger::SqliteStore::open(c.path, options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "ledger " + c.path + ": " + c.why);
    EXPECT_FALSE(std::filesystem::exists(c.path + "-lock"));
  }
  ASSERT_EQ(::link(file_.c_str(), hardlink.c_str()), 0);
  for (const std::string& path : {file_, hardlink}) {
    auto refused = ledger::SqliteStore::open(path, options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "ledger " + path + ": has 2 links; the ledger must have exactly one name");
  }
  ASSERT_EQ(::unlink(hardlink.c_str()), 0);

  // Held once: a second store, through the same name or another, is refused.
  auto first = open();
  ASSERT_TRUE(first);
  auto second = ledger::SqliteStore::open(file_, options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "ledger " + file_ + ": in use by another server (it holds the file's lock)");
  first->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  first->close();
  EXPECT_EQ(shell_count(file_), 1);

  // A file another user made first (only root can make one to test with).
  if (::geteuid() == 0) {
    const std::string foreign = dir + "/foreign.sqlite3";
    std::ofstream{foreign};
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    auto refused = ledger::SqliteStore::open(foreign, options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "ledger " + foreign + ": owned by uid 4242, not by this server's user (uid 0)");
  }
}

// A ledger and its companions left readable by others are made the owner's alone, whatever the
// umask.
TEST_F(LedgerTest, AnExistingLedgerAndItsCompanionsAreMadePrivate) {
  {
    auto store = open();
    ASSERT_TRUE(store);
  }
  const mode_t umask_before = ::umask(0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ofstream{file_ + suffix, std::ios::app};
    ASSERT_EQ(::chmod((file_ + suffix).c_str(), 0644), 0);
  }
  ::unlink((file_ + "-shm").c_str());  // made anew by SQLite, from the file's mode
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->flush();
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(file_ + suffix), 0600u) << suffix;
  }
  ::umask(umask_before);
}

TEST_F(LedgerTest, RowsOlderThan400DaysAreRemovedAtOpenAndDaily) {
  const Time now = utc(2026, 12, 17, 12);
  clock_.set(now);
  {
    auto first = open();  // creates the file
    ASSERT_TRUE(first);
  }
  const std::string old = ledger::at_text(now - chr::days(400) - chr::seconds(1));
  const std::string kept = ledger::at_text(now - chr::days(399));
  test::sqlite(file_,
               "INSERT INTO calls VALUES ('" + old +
                   "','zelk_broker_exa','exa.search','ok',200,1,1,0), ('" + kept +
                   "','zelk_broker_exa','exa.search','ok',200,1,2,0), "
                   "('2026-12-17T11:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,1,3,0)");

  auto o = options();
  o.prune_every = chr::milliseconds(20);
  auto store = open(o);
  ASSERT_TRUE(store);
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "2,3\n");

  // Two days on, the day's prune removes what has grown older than 400 days.
  clock_.set(now + chr::days(2));
  EXPECT_TRUE(wait_for_rows(file_, 1));
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "3\n");
}

TEST_F(LedgerTest, TheFileIsPrivateAndItsDirectoryChecked) {
  // Directories are made as needed; the file and SQLite's companions are the user's alone.
  {
    auto store = open();
    ASSERT_TRUE(store);
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->flush();
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_ + "-wal"), 0600u);
  }
  // The lock is on the file itself: there is no companion file for it.
  EXPECT_FALSE(std::filesystem::exists(file_ + "-lock"));
  const std::string var = dir_.path() + "/var";
  EXPECT_EQ(mode_of(var), 0700u);

  // A directory others may write to is refused, unless its sticky bit is set.
  ASSERT_EQ(::chmod(var.c_str(), 0777), 0);
  auto refused = ledger::SqliteStore::open(file_, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ledger " + file_ + ": directory " + var +
                                 " can be written by other users (mode 0777)");
  ASSERT_EQ(::chmod(var.c_str(), 01777), 0);
  EXPECT_TRUE(open());
  ASSERT_EQ(::chmod(var.c_str(), 0755), 0);

  // A directory of another user is refused (only root can make one to test with).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(var.c_str(), 4242, 4242), 0);
    auto foreign = ledger::SqliteStore::open(file_, options());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_THAT(foreign.error(),
                HasSubstr("ledger " + file_ + ": directory " + var + " is owned by uid 4242"));
    ASSERT_EQ(::chown(var.c_str(), 0, 0), 0);
  }

  // A file that is not a database is named in the failure.
  const std::string junk = var + "/junk.sqlite3";
  std::ofstream(junk) << std::string(4096, 'x');
  auto bad = ledger::SqliteStore::open(junk, options());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "ledger " + junk + ": file is not a database");
}

}  // namespace
}  // namespace zelk
