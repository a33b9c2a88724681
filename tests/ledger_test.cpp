// Budgets and the usage ledger: limits as configured, UTC periods, the shared counter, and the
// SQLite store as the sqlite3 shell reads it.
#include "usage/ledger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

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
  // The sum carries microsecond precision and converts implicitly to the clock's time point.
  // Fields left out are zero, so utc(2027, 1, 1) is midnight, the first instant of the day.
  return chr::sys_days{chr::year{y} / mo / d} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s} +
         chr::microseconds{us};
}

// A wall clock the test sets; read from the store's writer thread too.
struct SetClock {
  // Shared rather than owned outright: copies of this struct and the functions made by fn() point
  // at one atomic, so a set() in the test reaches a store that is already open. It is atomic
  // because the writer thread may load while the test stores.
  std::shared_ptr<std::atomic<Time>> now = std::make_shared<std::atomic<Time>>();
  explicit SetClock(Time t) { now->store(t); }
  void set(Time t) { now->store(t); }
  std::function<Time()> fn() const {
    // Captures a copy of the pointer, not `this`, so the function stays valid even if it outlives
    // the SetClock it came from.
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
    // Tells two empty results apart: no budget configured is a success holding nullopt, while a
    // malformed value is an error. Both rows leave `want` empty.
    bool unset = false;
  };
  // The numeric edges are 1 and 1000000000, both accepted, with 0 and 1000000001 just outside. The
  // long run of nines does not fit in 64 bits, so it must come back as an error and not as a
  // wrapped number.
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
    // The first row's value is null, which std::string cannot be built from, hence the separate
    // label.
    const std::string label = c.value ? std::string("\"") + c.value + "\"" : "(unset)";
    auto got = budget::parse_limit("EXA_BUDGET", c.value);
    // Both kinds of success share this branch: for an unset variable *got is an empty optional and
    // equals the empty `want`.
    if (c.unset || c.want) {
      // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
      // asked of a result that holds a value.
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      // The message quotes the value exactly as given, blanks included. c.value cannot be null
      // here, because the null row is marked `unset` and took the other branch.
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
  // A period is expected to run from `start`, which belongs to it, up to `renews`, which belongs
  // to the next one: at 2027-01-01T00:00:00 the day starts at that very instant and renews on 2
  // January.
  struct Case {
    Time now;
    Period period;
    const char* start;
    const char* renews;
  };
  // The rows pick dates where adding a fixed number of days would go wrong: December rolls the
  // year over, 28 February 2028 is followed by the 29th, and 2100 is divisible by 4 but is no leap
  // year, so its 28 February is followed by 1 March.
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
  // The clock stands still for the whole test, so no count can be renewed halfway through.
  SetClock clock(utc(2026, 12, 17, 16, 20, 33));
  budget::Counter day("EXA_BUDGET", {3, budget::Period::Day}, clock.fn());
  // reached() is asked before every spend and must not use anything up itself: three questions and
  // three spends together still fit a limit of 3.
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
  // The ledger's count is taken over because its start, 1 December, is the start of the month the
  // clock is in. With 1000 of 1000 used, the first try is already refused.
  EXPECT_TRUE(month.reached());
  EXPECT_FALSE(month.try_spend());
  EXPECT_EQ(month.refusal(),
            "Budget reached: EXA_BUDGET allows 1000 calls per month; it renews at "
            "2027-01-01T00:00:00Z");
  auto state = month.state();
  EXPECT_EQ(state.limit, (budget::Limit{1000, budget::Period::Month}));
  EXPECT_EQ(budget::utc_text(state.renews), "2027-01-01T00:00:00Z");
  EXPECT_EQ(state.used, 1000);

  // A limit of 1 checks the singular "1 call". The text is also available right after the last
  // allowed spend, before any try has been refused.
  budget::Counter one("SERPER_BUDGET", {1, budget::Period::Day}, clock.fn());
  EXPECT_TRUE(one.try_spend());
  EXPECT_EQ(one.refusal(),
            "Budget reached: SERPER_BUDGET allows 1 call per day; it renews at "
            "2026-12-18T00:00:00Z");
}

TEST(BudgetCounter, RenewsWhenTheClockReachesTheNextPeriodAndNeverWhenItGoesBack) {
  // `last` and `first` are one microsecond apart, the smallest step the ledger's time text can
  // show, so a renewal that comes early or late by that much is caught.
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
    // Uses up the limit of 2 in the old period, so that the zero expected after the clock moves
    // can only come from a renewal.
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_FALSE(counter.try_spend()) << label;

    clock.set(c.first);
    // No spend happens between the clock's move and this question, so reached() has to notice the
    // new period by itself and not wait for try_spend() to do it.
    EXPECT_FALSE(counter.reached()) << label;
    EXPECT_EQ(counter.state().used, 0) << label;
    EXPECT_EQ(budget::utc_text(counter.state().renews), c.renews_after) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_TRUE(counter.try_spend()) << label;
    EXPECT_FALSE(counter.try_spend()) << label;

    // A clock stepped back into the old period keeps the new period's count.
    clock.set(c.last);
    // The count here is the two spends of the new period. A counter that renewed on any change of
    // period, and not just on a later one, would show 0 and let two more calls through.
    EXPECT_TRUE(counter.reached()) << label;
    EXPECT_EQ(counter.state().used, 2) << label;
  }
}

TEST(BudgetCounter, StartsFromTheLedgerCountOfTheCurrentPeriodOnly) {
  // Exactly midnight, so the current day's window starts at the clock's own time and equals
  // `today`.
  SetClock clock(utc(2026, 12, 17, 0, 0, 0));
  const chr::sys_seconds today = chr::sys_days{chr::year{2026} / 12 / 17};
  const chr::sys_seconds yesterday = today - chr::days{1};
  budget::Counter fresh("EXA_BUDGET", {5, budget::Period::Day}, clock.fn(),
                        budget::Spent{today, 4});
  // Four of five are used at the start, which leaves one call: the next try passes and the one
  // after it is refused.
  EXPECT_EQ(fresh.state().used, 4);
  EXPECT_TRUE(fresh.try_spend());
  EXPECT_FALSE(fresh.try_spend());

  // Counted just before midnight, built just after: the count belongs to the day before.
  budget::Counter stale("EXA_BUDGET", {5, budget::Period::Day}, clock.fn(),
                        budget::Spent{yesterday, 5});
  // The count's start is yesterday's and does not match the current window, so its 5 calls are
  // dropped. Taken over as they are, they would have exhausted today's limit before the first
  // call.
  EXPECT_EQ(stale.state().used, 0);
  EXPECT_FALSE(stale.reached());
}

// Checking the limit and counting the call must be one step. If two threads could both see 2499
// and then both count, 2501 calls would pass.
TEST(BudgetCounter, ThreadsNeverSpendPastTheLimit) {
  SetClock clock(utc(2026, 12, 17, 12));
  // Four threads make 4000 tries against a limit of 2500, so 1500 must be refused, and the threads
  // are still competing when the limit is reached. The fixed clock rules out a renewal in between.
  budget::Counter counter("EXA_BUDGET", {2500, budget::Period::Month}, clock.fn());
  std::atomic<int> spent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (counter.try_spend()) spent.fetch_add(1);
    });
  // The join comes before the counts are read, so no thread is still spending when the two totals
  // are compared.
  for (auto& t : threads) t.join();
  // Exact equality checks both directions: more would mean the limit was overrun, fewer that a
  // call was refused while budget was left.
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
    // As in the budget table, this separates a success without a path, meaning no ledger is kept,
    // from a refused value.
    bool none = false;
  };
  // An explicit path wins whether or not a budget is set; a budget alone falls back to the home
  // directory, and without a usable HOME to a relative path. The byte \xff cannot occur in UTF-8:
  // in HOME it leads to that fallback, in ZELK_LEDGER it is an error, and so is a path ending in a
  // slash.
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
  // The fraction has six digits even when it is zero. With a fixed width, comparing two such texts
  // as strings gives the same order as comparing the times, which queries such as at >=
  // '2026-12-01T00:00:00.000000Z' depend on.
  EXPECT_EQ(ledger::at_text(utc(2026, 12, 17, 16, 20, 33, 120000)), "2026-12-17T16:20:33.120000Z");
  EXPECT_EQ(ledger::at_text(utc(2027, 1, 1)), "2027-01-01T00:00:00.000000Z");
  // Below a microsecond is cut, never rounded into the next second.
  EXPECT_EQ(ledger::at_text(utc(2026, 12, 31, 23, 59, 59, 999999) + chr::nanoseconds{999}),
            "2026-12-31T23:59:59.999999Z");
}

int shell_count(const std::string& file) {
  // The shell ends its output with a newline, at which atoi stops reading.
  return std::atoi(test::sqlite(file, "SELECT count(*) FROM calls").c_str());
}

// Waits until the shell sees `rows` rows (the writer writes on its own schedule).
bool wait_for_rows(const std::string& file, int rows) {
  // 3000 tries with 10 ms between them give the writer at least 30 s before the wait is given up.
  for (int i = 0; i < 3000; ++i) {
    // Tests for equality and not for "at least", so the same helper can wait for a count to fall,
    // as the pruning test does from 2 rows to 1.
    if (shell_count(file) == rows) return true;
    std::this_thread::sleep_for(chr::milliseconds(10));
  }
  return false;
}

// Standard output (where the log goes) read through a pipe for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still in the stdio buffer belongs to the time before the capture; flushed now, it goes
    // to the real output and not into the pipe.
    std::fflush(stdout);
    // Non-blocking, so that a flood of lines could never stall the writer thread.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    // Keeps the real standard output so that finish() can put it back. A value of zero or more
    // also marks the capture as running.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  // Puts standard output back even when a failed ASSERT leaves the test before its own call of
  // finish().
  ~StdoutCapture() { finish(); }
  // Stops capturing; everything written meanwhile.
  const std::string& finish() {
    // A second call, such as the destructor's after an explicit finish(), returns the text already
    // collected. Without this the descriptors would be closed twice, by which time their numbers
    // could belong to other files.
    if (saved_ < 0) return text_;
    // Has to come before the descriptor is switched back: lines still buffered would otherwise
    // reach the real output and be absent from the captured text.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    char buf[4096];
    // The test's own write ends are closed by now, so read returns 0 once the pipe is drained.
    // Should another process still hold one, the non-blocking read returns -1 and the loop ends as
    // well.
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
  // Both the level and the ledger's name must stand on the same line, so errors logged by other
  // parts and the ledger's lines of other levels are not counted.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("ERROR") != std::string::npos &&
        line.find("zelk_broker_server::ledger") != std::string::npos)
      out.push_back(line);
  return out;
}

// A file that cannot be examined yields 0, which matches none of the modes the tests expect, so a
// missing companion file fails its check.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type but keeps the set-id and sticky bits with the permissions, so a
  // result of 0600 also shows that none of those bits is set.
  return st.st_mode & 07777;
}

// An empty `status` stands for a call without a provider status and is stored as NULL. `sent` is a
// number and not a flag: 2 adds two calls to the service's count.
ledger::Row row(Time at, std::string service, std::string method, std::string outcome,
                std::optional<int> status, int sent, std::int64_t micros, std::uint32_t uid) {
  return {at, std::move(service), std::move(method), std::move(outcome), status, sent, micros, uid};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory, no
// ledger file in it, and the clock at the same time.
class LedgerTest : public ::testing::Test {
 protected:
  // Opens the ledger file of the test with the test's clock, failing the test otherwise.
  std::unique_ptr<ledger::SqliteStore> open(ledger::Options options = {}) {
    if (!options.clock) options.clock = clock_.fn();
    auto store = ledger::SqliteStore::open(file_, std::move(options));
    // EXPECT and not ASSERT, because a fatal assertion may only be used in a function returning
    // void. The caller gets a null pointer instead and stops the test with its own
    // ASSERT_TRUE(store).
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? std::move(*store) : nullptr;
  }
  // For tests that change a setting or call SqliteStore::open directly. Those expecting a refusal
  // must do the latter, since open() above counts a refusal as a test failure.
  ledger::Options options() const {
    ledger::Options o;
    o.clock = clock_.fn();
    return o;
  }

  // Must stay declared before file_, whose initializer calls dir_.path(): members are initialized
  // in the order they are declared.
  test::TempDir dir_;
  const std::string file_ = dir_.path() + "/var/ledger.sqlite3";
  SetClock clock_{utc(2026, 12, 17, 16, 20, 33, 120000)};
};

TEST_F(LedgerTest, RowsReadBackWithTheShell) {
  auto store = open();
  ASSERT_TRUE(store);
  const Time t = utc(2026, 12, 17, 16, 20, 33, 120000);
  store->record(row(t, "zelk_broker_exa", "exa.search", "ok", 200, 1, 412345, 1000));
  // One microsecond after the first row, so the rows read back as .120000 and .120001 and show
  // that the last digit is kept.
  store->record(row(t + chr::microseconds(1), "zelk_broker_exa", "exa.search", "-32602",
                    std::nullopt, 0, 90, 1000));
  store->record(row(t + chr::seconds(1), "zelk_broker_serpapi", "serpapi.search_news", "-32603",
                    500, 1, 1500000, 0));
  store->record(row(t + chr::seconds(2), "zelk_broker_scrapfly", "scrapfly.scrape", "cancelled",
                    std::nullopt, 1, 3000000, 4242));
  store->record(
      row(t + chr::seconds(3), "zelk_broker_serper", "serper.search", "ok", 200, 2, 2100000, 1000));
  // The shell is a separate process and sees only committed rows; flush() must not return before
  // they are written.
  store->flush();
  // quote() makes a NULL visible as the word NULL, which the shell would otherwise print as
  // nothing. Ordering by rowid shows that rows are stored in the order they were recorded.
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
  // WAL mode is kept in the database file itself, so the shell's own connection reports it. It is
  // also where the -wal and -shm files in the later tests come from.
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
    // Three rows are below the batch size of 5 and the delay is an hour, so nothing may have
    // reached the file yet.
    EXPECT_EQ(shell_count(file_), 0);
    store->flush();
    EXPECT_EQ(shell_count(file_), 3);
    // A full batch is written without waiting for the delay.
    for (int i = 0; i < 5; ++i)
      store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    // 3 flushed rows and a batch of 5 make 8. The writer thread commits the batch in its own time,
    // hence the wait.
    EXPECT_TRUE(wait_for_rows(file_, 8));
    // Closing writes what is pending.
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    // The count is read straight afterwards without waiting, so close() must have finished writing
    // by the time it returns: 8 + 1 = 9.
    store->close();
    EXPECT_EQ(shell_count(file_), 9);
  }
  // With the usual delay a lone row is written shortly after, with no flush.
  auto store = open();
  ASSERT_TRUE(store);
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  // The nine earlier rows are still in the reopened file, so the lone new one makes ten.
  EXPECT_TRUE(wait_for_rows(file_, 10));
}

TEST_F(LedgerTest, ReopenCountsTheCurrentPeriodsSentCallsOnly) {
  const Time now = utc(2026, 12, 17, 16, 20, 33);
  clock_.set(now);
  {
    auto store = open();
    ASSERT_TRUE(store);
    // Sixteen hours before 16:20:33 is 00:20:33 on the same day, so this row still counts towards
    // the day.
    store->record(row(now - chr::hours(16), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    // Failed with 429 but sent twice: the budget counts what went to the provider, not what
    // succeeded, so this row adds 2.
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
  // A failed count turns into -1, which none of the expected values equals, so the comparison
  // fails too and error results are not dereferenced.
  auto count = [&](const char* service, chr::sys_seconds since) {
    auto n = store->count_sent(service, since);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n ? *n : -1;
  };
  // 1 from early morning, 2 from the row sent twice and 0 from the call that was not sent. The row
  // from the last microsecond of 16 December stays out.
  EXPECT_EQ(count("zelk_broker_exa", day.start), 3);
  // The day's 3, plus 1 from 16 December and 2 from the first instant of the month, which belongs
  // to it. The row of 30 November is left out.
  EXPECT_EQ(count("zelk_broker_exa", month.start), 6);
  EXPECT_EQ(count("zelk_broker_serper", day.start), 1);
  // A service without rows counts as 0 and is not an error.
  EXPECT_EQ(count("zelk_broker_scrapfly", month.start), 0);
  // A row recorded and not yet written counts too.
  store->record(row(now, "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  EXPECT_EQ(count("zelk_broker_exa", day.start), 4);

  // A restart does not renew a budget: EXA_BUDGET=4/day is used up.
  budget::Counter counter("EXA_BUDGET", {4, budget::Period::Day}, clock_.fn(),
                          budget::Spent{day.start, count("zelk_broker_exa", day.start)});
  // The count was taken from day.start, which is the counter's current window, so its 4 sent calls
  // use up the limit of 4.
  EXPECT_TRUE(counter.reached());
}

TEST_F(LedgerTest, ASecondOpenIsRefusedNamingTheFileWhileTheShellStillReads) {
  auto first = open();
  ASSERT_TRUE(first);
  first->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  first->flush();

  // Both opens come from the same process, so the lock must hold there too; one that belongs to
  // the process as a whole would let the second open in.
  auto second = ledger::SqliteStore::open(file_, options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(
      second.error(),
      "ledger " + file_ + ": in use by another server (it holds the lock on " + file_ + "-lock)");

  // The lock is on the separate -lock file and not on the database, so the shell can read while
  // the server holds it.
  EXPECT_EQ(shell_count(file_), 1);
  first->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  first->flush();
  EXPECT_EQ(shell_count(file_), 2);

  // Released once closed.
  first->close();
  auto third = open();
  ASSERT_TRUE(third);
  // One row from before the refused open and one from after it: the refusal neither lost rows nor
  // stopped the first store from writing.
  EXPECT_EQ(*third->count_sent("zelk_broker_exa", utc(2026, 12, 1)), 2);
}

TEST_F(LedgerTest, ARemovedFileIsOneErrorLineAndRecordingGoesOn) {
  auto store = open();
  ASSERT_TRUE(store);
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
  store->flush();
  ASSERT_EQ(shell_count(file_), 1);

  StdoutCapture log;
  // On a POSIX system an unlinked file stays writable through descriptors already open, so writing
  // alone would not reveal the loss. The store has to notice that the path no longer leads to its
  // file.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((file_ + suffix).c_str());
  // Every round flushes, so the failure is met repeatedly, yet a single line may be logged. The
  // flushes must also return although nothing can be written.
  for (int i = 0; i < 3; ++i) {
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 1, 0));
    store->flush();
  }
  const std::string text = log.finish();
  auto errors = error_lines(text);
  ASSERT_EQ(errors.size(), 1u) << text;
  EXPECT_THAT(errors[0], HasSubstr("ledger " + file_ +
                                   ": cannot write: the file was removed or replaced; calls go on, "
                                   "budgets count in memory"));
}

TEST_F(LedgerTest, RowsOfFailedWritesAreKeptUntilTheDiskTakesThemAgain) {
  auto o = options();
  // Room for six waiting rows while eight are recorded below, so the cap is reached with two to
  // spare.
  o.max_queued = 6;
  o.batch_rows = 2;
  o.retry_delay = chr::hours(1);  // only flush tries again
  auto store = open(o);
  ASSERT_TRUE(store);
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 0, 0));
  store->flush();
  ASSERT_EQ(shell_count(file_), 1);

  // A disk that takes no more bytes: every write past the first byte of a file fails.
  StdoutCapture log;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit returns an error that the store can handle.
  auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Lowers the soft limit and keeps the hard one, because an unprivileged process could not raise
  // the hard limit again afterwards. The captured log goes to a pipe, which this limit does not
  // affect.
  rlimit full{1, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  // `micros` carries the row's number, so the final query shows which rows survived. The flushes
  // after rows 3 and 6, and the one after the loop, run while writes fail and must not discard
  // what is queued.
  for (int i = 1; i <= 8; ++i) {
    store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, i, 0));
    if (i % 3 == 0) store->flush();
  }
  store->flush();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  // With the limit back in place, this flush writes the held rows at once instead of waiting out
  // the retry delay of an hour.
  store->flush();
  const std::string text = log.finish();

  auto errors = error_lines(text);
  ASSERT_EQ(errors.size(), 1u) << text;
  EXPECT_THAT(errors[0], HasSubstr("ledger " + file_ + ": cannot write: "));
  // The oldest six of the eight were held, in order; the two past the cap were let go.
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "0,1,2,3,4,5,6\n");
  // Checks that the store is back to normal: the first row, six held ones and this one make 8.
  store->record(row(utc(2026, 12, 17), "zelk_broker_exa", "exa.search", "ok", 200, 1, 9, 0));
  store->flush();
  EXPECT_EQ(shell_count(file_), 8);
}

TEST_F(LedgerTest, RowsOlderThan400DaysAreRemovedAtOpenAndDaily) {
  const Time now = utc(2026, 12, 17, 12);
  clock_.set(now);
  {
    auto first = open();  // creates the file
    ASSERT_TRUE(first);
  }
  // One second past the 400 days, so it is due at open. The other row, at 399 days, is still
  // within them.
  const std::string old = ledger::at_text(now - chr::days(400) - chr::seconds(1));
  const std::string kept = ledger::at_text(now - chr::days(399));
  test::sqlite(file_,
               "INSERT INTO calls VALUES ('" + old +
                   "','zelk_broker_exa','exa.search','ok',200,1,1,0), ('" + kept +
                   "','zelk_broker_exa','exa.search','ok',200,1,2,0), "
                   "('2026-12-17T11:00:00.000000Z','zelk_broker_exa','exa.search','ok',200,1,3,0)");

  auto o = options();
  // The interval runs in real time, while the age of a row is judged by the test's clock. Pruning
  // every 20 ms lets the test skip days without waiting for them.
  o.prune_every = chr::milliseconds(20);
  auto store = open(o);
  ASSERT_TRUE(store);
  // Read without waiting, so the prune at open must be finished before open() returns.
  EXPECT_EQ(test::sqlite(file_, "SELECT group_concat(micros, ',') FROM calls"), "2,3\n");

  // Two days on, the day's prune removes what has grown older than 400 days.
  clock_.set(now + chr::days(2));
  // The row that was 399 days old is now 401 days old and goes; the one from an hour before `now`
  // stays.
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
    // Modes are read while the store is open, because SQLite normally deletes the -wal file when
    // the last connection closes.
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_ + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file_ + "-lock"), 0600u);
  }
  const std::string var = dir_.path() + "/var";
  EXPECT_EQ(mode_of(var), 0700u);

  // A directory others may write to is refused, unless its sticky bit is set.
  ASSERT_EQ(::chmod(var.c_str(), 0777), 0);
  auto refused = ledger::SqliteStore::open(file_, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ledger " + file_ + ": directory " + var +
                                 " can be written by other users (mode 0777)");
  ASSERT_EQ(::chmod(var.c_str(), 01777), 0);
  // The store returned here is a temporary and is closed at the end of the statement, which frees
  // the lock for the opens that follow.
  EXPECT_TRUE(open());
  ASSERT_EQ(::chmod(var.c_str(), 0755), 0);

  // A directory of another user is refused (only root can make one to test with).
  if (::geteuid() == 0) {
    // The mode is 0755 at this point, which others cannot write to, so the refusal can come only
    // from the owner.
    ASSERT_EQ(::chown(var.c_str(), 4242, 4242), 0);
    auto foreign = ledger::SqliteStore::open(file_, options());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_THAT(foreign.error(),
                HasSubstr("ledger " + file_ + ": directory " + var + " is owned by uid 4242"));
    ASSERT_EQ(::chown(var.c_str(), 0, 0), 0);
  }

  // A file that is not a database is named in the failure.
  const std::string junk = var + "/junk.sqlite3";
  // The stream is a temporary, so the bytes are flushed and the file closed before the open below.
  // An empty file would not do, since SQLite accepts one as a new database.
  std::ofstream(junk) << std::string(4096, 'x');
  auto bad = ledger::SqliteStore::open(junk, options());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "ledger " + junk + ": file is not a database");
}

}  // namespace
}  // namespace zelk
