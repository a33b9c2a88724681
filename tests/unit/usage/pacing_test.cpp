#include "usage/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "core/env.hpp"
#include "core/log.hpp"
#include "usage/budget.hpp"
#include "usage/environment.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelk::pacing::Clock;
using zelk::pacing::Duration;
using zelk::pacing::Limits;
using zelk::pacing::Pacer;
using zelk::pacing::Rate;
using zelk::pacing::RawLimits;
using zelk::pacing::Turn;
using zelk::pacing::TurnResult;

// --- The variables -------------------------------------------------------------------------------

// A rejected value's message: the variable, what was expected, and the value as given.
void expect_rejection(const std::string& error, const std::string& variable, const char* value) {
  EXPECT_EQ(error.rfind(variable + ": expected ", 0), 0u) << error;
  std::string tail = std::string("; got \"") + value + "\"";
  EXPECT_TRUE(error.size() >= tail.size() && error.ends_with(tail)) << error;
}

TEST(PacingVariables, RateIsNPerSecondMinuteOrHour) {
  struct Good {
    const char* value;
    std::uint32_t starts;
    std::chrono::milliseconds window;
  };
  const Good good[] = {
      {"1/s", 1, 1s},
      {"5/s", 5, 1s},
      {"30/min", 30, 1min},
      {"1000000/h", 1000000, 1h},
      {"1000000/s", 1000000, 1s},
      {"10/h", 10, 1h},
  };
  for (const auto& c : good) {
    auto got = zelk::pacing::parse_rate("EXA_RATE_LIMIT", c.value);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << c.value;
    EXPECT_EQ((*got)->starts, c.starts) << c.value;
    EXPECT_EQ((*got)->window, c.window) << c.value;
    EXPECT_EQ((*got)->text, c.value);
  }
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    auto got = zelk::pacing::parse_rate("EXA_RATE_LIMIT", unset);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  // Spelled exactly: no sign, space, other unit or case, and no leading zero (which some tools
  // read as octal, so the intent is unclear).
  const char* bad[] = {"0/s",  "5/fortnight", "-1",    "10",    "5/S",  " 5/s",
                       "5/s ", "1000001/s",   "+5/s",  "05/s",  "5 /s", "5/ s",
                       "5/",   "/s",          "5/sec", "5/m",   "5/H",  "5/min/s",
                       "5//s", "0x5/s",       "5.0/s", "1e3/s", "-5/s", "99999999999999999999/s"};
  for (const char* value : bad) {
    auto got = zelk::pacing::parse_rate("EXA_RATE_LIMIT", value);
    ASSERT_FALSE(got.has_value()) << value;
    expect_rejection(got.error(), "EXA_RATE_LIMIT", value);
  }
  EXPECT_EQ(zelk::pacing::parse_rate("EXA_RATE_LIMIT", "5/fortnight").error(),
            "EXA_RATE_LIMIT: expected N/s, N/min or N/h, N a whole number from 1 to 1000000 "
            "without leading zeros; got \"5/fortnight\"");
}

TEST(PacingVariables, ConcurrencyIsAWholeNumberFromOneToTenThousand) {
  for (auto [value, want] : {std::pair{"1", 1u}, {"2", 2u}, {"10000", 10000u}}) {
    auto got = zelk::pacing::parse_concurrency("SERPER_MAX_CONCURRENT", value);
    ASSERT_TRUE(got.has_value()) << value << ": " << got.error();
    EXPECT_EQ(got->value_or(0), want) << value;
  }
  EXPECT_FALSE(zelk::pacing::parse_concurrency("SERPER_MAX_CONCURRENT", "")->has_value());
  EXPECT_FALSE(zelk::pacing::parse_concurrency("SERPER_MAX_CONCURRENT", nullptr)->has_value());
  const char* bad[] = {"0",  "-1",  "10001", "02",  " 2",  "2 ",
                       "+2", "1.0", "two",   "1e3", "2/s", "99999999999999999999"};
  for (const char* value : bad) {
    auto got = zelk::pacing::parse_concurrency("SERPER_MAX_CONCURRENT", value);
    ASSERT_FALSE(got.has_value()) << value;
    expect_rejection(got.error(), "SERPER_MAX_CONCURRENT", value);
  }
  EXPECT_EQ(zelk::pacing::parse_concurrency("SERPER_MAX_CONCURRENT", "0").error(),
            "SERPER_MAX_CONCURRENT: expected a whole number from 1 to 10000 without leading "
            "zeros; got \"0\"");
}

TEST(PacingVariables, DurationIsAWholeNumberOfMillisecondsSecondsOrMinutes) {
  struct Good {
    const char* value;
    std::chrono::milliseconds length;
    const char* text;
  };
  const Good good[] = {
      {"500ms", 500ms, "500 ms"}, {"30s", 30s, "30 s"},         {"2min", 2min, "2 min"},
      {"1ms", 1ms, "1 ms"},       {"60s", 60s, "60 s"},         {"86400000ms", 24h, "86400000 ms"},
      {"86400s", 24h, "86400 s"}, {"1440min", 24h, "1440 min"},
  };
  for (const auto& c : good) {
    auto got = zelk::pacing::parse_duration("EXA_MAX_WAIT", c.value);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << c.value;
    EXPECT_EQ((*got)->length, c.length) << c.value;
    EXPECT_EQ((*got)->text, c.text);
  }
  EXPECT_FALSE(zelk::pacing::parse_duration("EXA_MAX_WAIT", "")->has_value());
  EXPECT_FALSE(zelk::pacing::parse_duration("EXA_MAX_WAIT", nullptr)->has_value());
  // Zero makes no sense for a wait or a time limit; past a day is surely a slip.
  const char* bad[] = {"1.5s",    "2 s",        "0s",     "0ms",     "0min",
                       "s",       "ms",         "5",      "5h",      "5S",
                       "5MS",     "5Min",       " 5s",    "5s ",     "05s",
                       "-5s",     "+5s",        "5sec",   "5m",      "5mins",
                       "1,000ms", "86400001ms", "86401s", "1441min", "18446744073709551617ms"};
  for (const char* value : bad) {
    auto got = zelk::pacing::parse_duration("EXA_MAX_WAIT", value);
    ASSERT_FALSE(got.has_value()) << value;
    expect_rejection(got.error(), "EXA_MAX_WAIT", value);
  }
  EXPECT_EQ(zelk::pacing::parse_duration("EXA_TIMEOUT", "1.5s").error(),
            "EXA_TIMEOUT: expected a whole number without leading zeros followed by ms, s or min "
            "(500ms, 30s, 2min), from 1ms to 1440min; got \"1.5s\"");
}

TEST(WholeNumber, DecimalDigitsWithoutLeadingZeroUpToTheLimit) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t limit;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"7", 10, 7},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"7", 5, std::nullopt},  // a digit alone past the limit
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"18446744073709551615", top, top},
      {"18446744073709551616", top, std::nullopt},
      {"99999999999999999999999", top, std::nullopt},
      {"", 10, std::nullopt},
      {"00", 10, std::nullopt},
      {"01", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"1e1", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" up to " + std::to_string(c.limit));
    EXPECT_EQ(zelk::whole_number(c.text, c.limit), c.want);
  }
}

// Every variable that holds a number reads it the same way: what one refuses, all refuse.
TEST(PacingVariables, EveryNumberIsSpelledTheSameWay) {
  struct Variable {
    const char* name;
    const char* unit;  // written after the number
    std::function<bool(const char*)> accepts;
  };
  const Variable variables[] = {
      {"EXA_RATE_LIMIT", "/s",
       [](const char* v) { return zelk::pacing::parse_rate("EXA_RATE_LIMIT", v).has_value(); }},
      {"EXA_MAX_CONCURRENT", "",
       [](const char* v) {
         return zelk::pacing::parse_concurrency("EXA_MAX_CONCURRENT", v).has_value();
       }},
      {"EXA_MAX_WAIT", "s",
       [](const char* v) { return zelk::pacing::parse_duration("EXA_MAX_WAIT", v).has_value(); }},
      {"EXA_BUDGET", "/day",
       [](const char* v) { return zelk::budget::parse_limit("EXA_BUDGET", v).has_value(); }},
  };
  const std::pair<const char*, bool> numbers[] = {
      {"1", true},    {"7", true},    {"10", true},   {"01", false},  {"00", false},
      {"007", false}, {"0", false},   {"+1", false},  {"-1", false},  {" 1", false},
      {"1 ", false},  {"1.0", false}, {"0x1", false}, {"1e1", false},
  };
  for (const Variable& variable : variables)
    for (const auto& [number, good] : numbers) {
      const std::string value = std::string(number) + variable.unit;
      EXPECT_EQ(variable.accepts(value.c_str()), good) << variable.name << "=" << value;
    }
}

TEST(PacingVariables, ReadLimitsTakesTheFourVariablesAndNamesTheFirstBadOne) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    auto none = zelk::pacing::read_limits("EXA", {unset, unset, unset, unset});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(none->prefix, "EXA");
    EXPECT_FALSE(none->paced());
    EXPECT_FALSE(none->rate || none->max_concurrent || none->timeout);
    EXPECT_EQ(none->max_wait.length, 60s);
    EXPECT_EQ(none->max_wait.text, "60 s");
  }

  auto all = zelk::pacing::read_limits("EXA", {"5/s", "2", "500ms", "2min"});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_TRUE(all->paced());
  ASSERT_TRUE(all->rate && all->max_concurrent && all->timeout);
  EXPECT_EQ(all->rate->text, "5/s");
  EXPECT_EQ(*all->max_concurrent, 2u);
  EXPECT_EQ(all->max_wait.length, 500ms);
  EXPECT_EQ(all->max_wait.text, "500 ms");
  EXPECT_EQ(all->timeout->length, 2min);

  // A wait or a time limit alone holds no call back.
  EXPECT_FALSE(zelk::pacing::read_limits("EXA", {nullptr, nullptr, "5s", "5s"})->paced());
  EXPECT_TRUE(zelk::pacing::read_limits("EXA", {nullptr, "1", nullptr, nullptr})->paced());

  struct Bad {
    const char* prefix;
    RawLimits raw;
    const char* named;
  };
  const Bad bad[] = {
      {"EXA", {"5/fortnight", "0", "1.5s", "2 s"}, "EXA_RATE_LIMIT: "},
      {"EXA", {"5/s", "0", "1.5s", "2 s"}, "EXA_MAX_CONCURRENT: "},
      {"SERPAPI", {"", "", "0s", nullptr}, "SERPAPI_MAX_WAIT: "},
      {"SCRAPFLY", {nullptr, "3", "10s", "2 s"}, "SCRAPFLY_TIMEOUT: "},
  };
  for (const auto& c : bad) {
    auto got = zelk::pacing::read_limits(c.prefix, c.raw);
    ASSERT_FALSE(got.has_value()) << c.named;
    EXPECT_EQ(got.error().rfind(c.named, 0), 0u) << got.error();
  }
}

TEST(PacingVariables, LimitsFromTheEnvironment) {
  ::setenv("ZELK_PACING_TEST_RATE_LIMIT", "2/min", 1);
  ::setenv("ZELK_PACING_TEST_MAX_CONCURRENT", "", 1);
  ::setenv("ZELK_PACING_TEST_TIMEOUT", "300ms", 1);
  auto read = [] {
    auto settings = zelk::usage::settings_from_env("ZELK_PACING_TEST");
    return settings ? zelk::Expected<Limits, std::string>(std::move(settings->limits))
                    : zelk::Unexpected(std::move(settings).error());
  };
  auto got = read();
  ::setenv("ZELK_PACING_TEST_MAX_WAIT", "1.5s", 1);
  auto bad = read();
  for (const char* v : {"RATE_LIMIT", "MAX_CONCURRENT", "MAX_WAIT", "TIMEOUT"})
    ::unsetenv((std::string("ZELK_PACING_TEST_") + v).c_str());

  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->rate->text, "2/min");
  EXPECT_FALSE(got->max_concurrent);
  EXPECT_EQ(got->max_wait.length, 60s);
  EXPECT_EQ(got->timeout->length, 300ms);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("ZELK_PACING_TEST_MAX_WAIT: ", 0), 0u) << bad.error();
}

TEST(PacingVariables, RefusalNamesTheWaitAsWrittenAndTheVariablesThatHold) {
  struct Case {
    RawLimits raw;
    const char* want;
  };
  const Case cases[] = {
      {{"5/s", "2", nullptr, nullptr},
       "Rate limited: no turn within 60 s (EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2)"},
      {{"5/s", nullptr, nullptr, "1s"}, "Rate limited: no turn within 60 s (EXA_RATE_LIMIT=5/s)"},
      {{nullptr, "2", "500ms", nullptr},
       "Rate limited: no turn within 500 ms (EXA_MAX_CONCURRENT=2)"},
      {{"10/min", "3", "2min", nullptr},
       "Rate limited: no turn within 2 min (EXA_RATE_LIMIT=10/min, EXA_MAX_CONCURRENT=3)"},
  };
  for (const auto& c : cases) {
    auto limits = zelk::pacing::read_limits("EXA", c.raw);
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(zelk::pacing::refusal_text(*limits), c.want);
  }
}

// --- The pacer -----------------------------------------------------------------------------------

// The server's shape: one io_context per thread. The pacer lives on loop 0 and is called from
// loops 1 and 2, as a broker's is called from every connection's loop.
class PacerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t loop_count = 3;

  PacerTest() {
    for (std::size_t i = 0; i < loop_count; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  ~PacerTest() override {
    work_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    // Handlers left on the callers' loops may hold turns, which post to the pacer's loop.
    while (!loops_.empty()) loops_.pop_back();
  }

  asio::io_context& loop(std::size_t i) { return *loops_[i % loop_count]; }

  std::shared_ptr<Pacer> make_pacer(Limits limits) {
    auto p = Pacer::create(loop(0).get_executor(), "zelk_broker_exa", std::move(limits));
    EXPECT_TRUE(p);
    return p;
  }

  // Polls until `done` holds; a generous bound stops a test that would hang.
  static void wait_until(const std::function<bool()>& done, const char* what) {
    auto give_up = Clock::now() + 30s;
    while (!done()) {
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "timed out waiting until " << what;
        std::abort();
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Asks for a turn from loop `on`; `then` runs there with the result.
  template <class F>
  void ask(Pacer& pacer, std::size_t on, F then) {
    pacer.async_turn(asio::bind_executor(loop(on), std::move(then)));
  }

  // A turn taken from loop `on` and handed to the test thread.
  Turn take(Pacer& pacer, std::size_t on = 1) {
    std::promise<TurnResult> got;
    auto f = got.get_future();
    ask(pacer, on, [&got](TurnResult r) { got.set_value(std::move(r)); });
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no turn";
      std::abort();
    }
    TurnResult r = f.get();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Turn{};
  }

  // Ends the test's use of the pacer: nothing waits or is out, and once dropped, nothing it left
  // pending (its timer) keeps it alive.
  void finish(std::shared_ptr<Pacer>& pacer) {
    wait_until([&] { return pacer->waiting() == 0 && pacer->turns_out() == 0; }, "idle");
    std::weak_ptr<Pacer> weak = pacer;
    pacer.reset();
    wait_until([&] { return weak.expired(); }, "the pacer is released");
  }

  // Callers queued behind a held turn, each able to hang up, and how each one's wait ended.
  struct Callers {
    explicit Callers(std::size_t n) : hang_ups(n) {}
    std::vector<asio::cancellation_signal> hang_ups;
    std::mutex m;
    std::vector<std::size_t> turns;  // in the order they were had
    std::vector<std::size_t> cancelled;
    std::vector<std::size_t> refused;

    std::size_t ended() {
      std::lock_guard lock(m);
      return turns.size() + cancelled.size() + refused.size();
    }
  };

  // Queues every caller, alternately from loops 1 and 2, each once the one before has its place;
  // a caller given a turn ends it at once.
  void queue_callers(Pacer& pacer, Callers& callers) {
    const std::size_t before = pacer.waiting();
    for (std::size_t i = 0; i < callers.hang_ups.size(); ++i) {
      pacer.async_turn(asio::bind_cancellation_slot(
          callers.hang_ups[i].slot(),
          asio::bind_executor(loop(1 + i % 2), [&callers, i](TurnResult r) {
            std::lock_guard lock(callers.m);
            if (r)
              callers.turns.push_back(i);
            else if (r.error().cancelled)
              callers.cancelled.push_back(i);
            else
              callers.refused.push_back(i);
          })));
      wait_until([&] { return pacer.waiting() == before + i + 1; }, "queued");
    }
  }

  // Caller `i` hangs up, on its own loop, where its cancellation slot is used.
  void hang_up(Callers& callers, std::size_t i) {
    asio::post(loop(1 + i % 2),
               [&callers, i] { callers.hang_ups[i].emit(asio::cancellation_type::terminal); });
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

Limits concurrency(std::uint32_t n, Duration max_wait = {60s, "60 s"}) {
  Limits l{"EXA"};
  l.max_concurrent = n;
  l.max_wait = std::move(max_wait);
  return l;
}

TEST_F(PacerTest, NoPacerWithoutARateOrConcurrencyLimit) {
  auto unpaced = zelk::pacing::read_limits("EXA", {nullptr, "", "5s", "5s"});
  ASSERT_TRUE(unpaced.has_value());
  EXPECT_EQ(Pacer::create(loop(0).get_executor(), "zelk_broker_exa", *unpaced), nullptr);
  auto paced = make_pacer(concurrency(4));
  ASSERT_TRUE(paced);
  finish(paced);
}

// 3 starts per 200 ms. One start, then six more calls 120 ms later: a bucket counted from the
// first start would let three of them go at 200 ms, five within [120, 320); the sliding window
// lets one go at 200 ms and the next two at 320 ms.
// A service without limits has its turns at once wherever it asks, and they hold nothing: no
// start counted, no hold-off, nobody waiting; one with a limit gets a pacer.
TEST_F(PacerTest, UnlimitedTurnsAreHadAtOnceAndHoldNothing) {
  auto unpaced = zelk::pacing::read_limits("EXA", {nullptr, "", "5s", "5s"});
  ASSERT_TRUE(unpaced.has_value());
  auto turns = zelk::pacing::make_turns(loop(0).get_executor(), "zelk_broker_exa", *unpaced);
  EXPECT_FALSE(turns->paced());
  turns->hold_off(60s);
  for (int i = 0; i < 3; ++i) {
    auto turn = turns->try_turn();
    ASSERT_TRUE(turn.has_value()) << i;
    EXPECT_FALSE(*turn) << "an unlimited turn holds nothing";
  }
  EXPECT_EQ(turns->waiting(), 0u);
  // Asked the waiting way, it is granted on the caller's loop.
  std::promise<std::thread::id> granted_on;
  turns->async_turn(asio::bind_executor(loop(2), [&granted_on](TurnResult r) {
    EXPECT_TRUE(r.has_value());
    granted_on.set_value(std::this_thread::get_id());
  }));
  EXPECT_EQ(granted_on.get_future().get(), threads_[2].get_id());

  auto paced = zelk::pacing::make_turns(loop(0).get_executor(), "zelk_broker_exa", concurrency(1));
  EXPECT_TRUE(paced->paced());
  auto one = paced->try_turn();
  ASSERT_TRUE(one && *one);
  EXPECT_FALSE(paced->try_turn()) << "the limit holds";
}

// Turns taken and ended from several threads at once, as the callers' loops do under load: every
// caller has each of its turns (an end that no one saw would leave a waiter stuck until its
// refusal), and never more than the limit are out at once.
TEST_F(PacerTest, TurnsEndedOnEveryThreadKeepTheQueueMoving) {
  auto pacer = make_pacer(concurrency(2));
  constexpr int rounds = 300;
  constexpr int caller_count = 4;
  std::atomic<int> out{0}, most{0}, had{0}, refused{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < caller_count; ++c)
    callers.emplace_back([&] {
      asio::io_context own(1);
      for (int i = 0; i < rounds; ++i) {
        std::optional<Turn> turn = pacer->try_turn();
        if (!turn) {
          std::optional<TurnResult> got;
          pacer->async_turn(asio::bind_executor(own, [&got](TurnResult r) { got = std::move(r); }));
          own.restart();
          while (!got) own.run_one();
          if (!*got) {
            ++refused;
            continue;
          }
          turn.emplace(std::move(**got));
        }
        const int now = ++out;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++had;
        --out;
        turn->release();
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(had.load(), caller_count * rounds);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(most.load(), 2);
  finish(pacer);
}

TEST_F(PacerTest, NoWindowHoldsMoreThanNStarts) {
  Limits l{"EXA"};
  l.rate = Rate{3, 200ms, "3/s"};
  auto pacer = make_pacer(l);
  std::mutex m;
  std::vector<Clock::time_point> starts;
  bool late_delivery = false;
  auto record = [&](TurnResult r) {
    auto now = Clock::now();
    std::lock_guard lock(m);
    ASSERT_TRUE(r.has_value());
    late_delivery |= now < r->started();
    starts.push_back(r->started());
  };
  ask(*pacer, 1, record);
  wait_until(
      [&] {
        std::lock_guard lock(m);
        return starts.size() == 1;
      },
      "the first start");
  std::this_thread::sleep_for(120ms);
  for (std::size_t i = 0; i < 6; ++i) ask(*pacer, 1 + i % 2, record);
  wait_until(
      [&] {
        std::lock_guard lock(m);
        return starts.size() == 7;
      },
      "seven starts");

  std::sort(starts.begin(), starts.end());
  for (std::size_t k = 0; k + 3 < starts.size(); ++k)
    EXPECT_GE(starts[k + 3] - starts[k], 200ms) << "starts " << k << " and " << k + 3;
  EXPECT_GE(starts[6] - starts[0], 400ms);
  EXPECT_FALSE(late_delivery) << "a turn reached its caller before its start was counted";
  finish(pacer);
}

// Under a rate limit, calls keep flowing at the full rate: a run of 100 at 10 per 200 ms takes
// about nine windows (1.8 s). One start per window once the first ten have gone (a window that
// never moves on from its oldest start) would take 90 windows (18 s); the bound sits far from
// both.
TEST_F(PacerTest, CallsKeepFlowingAtTheFullRate) {
  constexpr std::size_t calls = 100;
  constexpr std::uint32_t per_window = 10;
  constexpr auto window = 200ms;
  Limits l{"EXA"};
  l.rate = Rate{per_window, window, "10/s"};
  auto pacer = make_pacer(l);
  std::mutex m;
  std::vector<Clock::time_point> starts;
  for (std::size_t i = 0; i < calls; ++i)
    ask(*pacer, 1 + i % 2, [&](TurnResult r) {
      std::lock_guard lock(m);
      ASSERT_TRUE(r.has_value());
      starts.push_back(r->started());
    });
  wait_until(
      [&] {
        std::lock_guard lock(m);
        return starts.size() == calls;
      },
      "every start");

  std::sort(starts.begin(), starts.end());
  const auto took = starts.back() - starts.front();
  EXPECT_GE(took, static_cast<int>(calls / per_window - 1) * window);  // never faster than allowed
  EXPECT_LT(took, 9s) << "calls crawled: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms for " << calls;
  finish(pacer);
}

// A turn taken at once, on the caller's thread, counts as any other: for the concurrency limit,
// the window and the hold-off, and it is never had while another call waits.
TEST_F(PacerTest, TurnAtOnceOnlyWhenIdleAndWithinEveryLimit) {
  Limits l = concurrency(2);
  l.rate = Rate{3, 400ms, "3/s"};
  auto pacer = make_pacer(l);
  auto a = pacer->try_turn();
  auto b = pacer->try_turn();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(pacer->turns_out(), 2u);
  EXPECT_FALSE(pacer->try_turn()) << "two in flight";
  b->release();
  auto c = pacer->try_turn();
  ASSERT_TRUE(c && *c);
  c->release();
  a->release();
  EXPECT_FALSE(pacer->try_turn()) << "three starts in the window";

  // A call that waits for the window is served first: none is had at once meanwhile.
  std::promise<TurnResult> got;
  ask(*pacer, 1, [&got](TurnResult r) { got.set_value(std::move(r)); });
  wait_until([&] { return pacer->waiting() == 1; }, "the call waits");
  EXPECT_FALSE(pacer->try_turn());
  TurnResult waited = got.get_future().get();
  ASSERT_TRUE(waited.has_value());
  waited->release();

  // A hold-off is in force as soon as it is asked for.
  std::this_thread::sleep_for(450ms);  // the window has room again
  // Taken before the hold-off, which runs from when it is asked for.
  auto asked = Clock::now();
  pacer->hold_off(300ms);
  std::optional<Turn> held;
  wait_until(
      [&] {
        held = pacer->try_turn();
        return held.has_value();
      },
      "the hold-off passes");
  EXPECT_GE(Clock::now() - asked, 300ms);
  held.reset();
  finish(pacer);
}

TEST_F(PacerTest, TurnsGoInArrivalOrderAcrossLoops) {
  auto pacer = make_pacer(concurrency(1));
  Turn holder = take(*pacer);
  std::mutex m;
  std::vector<int> order;
  constexpr int callers = 6;
  for (int i = 0; i < callers; ++i) {
    ask(*pacer, 1 + i % 2, [&, i](TurnResult r) {
      std::lock_guard lock(m);
      EXPECT_TRUE(r.has_value()) << i;
      order.push_back(i);
    });
    // The next caller asks only once this one has its place.
    wait_until([&] { return pacer->waiting() == static_cast<std::size_t>(i + 1); }, "queued");
  }
  EXPECT_EQ(pacer->turns_out(), 1u);
  holder.release();
  wait_until(
      [&] {
        std::lock_guard lock(m);
        return order.size() == callers;
      },
      "every turn");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  finish(pacer);
}

TEST_F(PacerTest, NeverMoreTurnsOutThanTheConcurrencyLimit) {
  auto pacer = make_pacer(concurrency(2));
  std::atomic<int> active{0}, most{0}, done{0};
  std::atomic<std::size_t> most_out{0};
  constexpr int callers = 12;
  for (int i = 0; i < callers; ++i) {
    std::size_t on = 1 + i % 2;
    ask(*pacer, on, [&, on](TurnResult r) {
      ASSERT_TRUE(r.has_value());
      int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::size_t out = pacer->turns_out(), top = most_out.load();
      while (out > top && !most_out.compare_exchange_weak(top, out)) {
      }
      // The turn is held for a while, as an exchange would.
      auto timer = std::make_shared<asio::steady_timer>(loop(on), 20ms);
      timer->async_wait([&, timer, turn = std::move(*r)](const boost::system::error_code&) mutable {
        --active;
        turn.release();
        ++done;
      });
    });
  }
  wait_until([&] { return done == callers; }, "every call done");
  EXPECT_EQ(most.load(), 2);
  EXPECT_LE(most_out.load(), 2u);
  finish(pacer);
}

// A waiter whose caller hangs up (a coroutine cancelled, as a closed connection cancels its call)
// leaves the queue while the turn ahead of it is still out; the next caller then gets the turn.
TEST_F(PacerTest, HungUpWaiterLeavesAtOnceAndTheNextGetsItsTurn) {
  auto pacer = make_pacer(concurrency(1));
  Turn holder = take(*pacer);

  asio::cancellation_signal hang_up;
  std::promise<std::string> first;
  asio::co_spawn(
      loop(1),
      [pacer]() -> asio::awaitable<std::string> {
        TurnResult r = co_await pacer->async_turn(asio::use_awaitable);
        co_return r ? "turn" : r.error().cancelled ? "cancelled" : r.error().message;
      },
      asio::bind_cancellation_slot(hang_up.slot(), [&](std::exception_ptr e, std::string how) {
        first.set_value(e ? "threw" : how);
      }));
  wait_until([&] { return pacer->waiting() == 1; }, "the first waits");
  std::promise<bool> second;
  ask(*pacer, 2, [&](TurnResult r) { second.set_value(r.has_value()); });
  wait_until([&] { return pacer->waiting() == 2; }, "the second waits");

  asio::post(loop(1), [&] { hang_up.emit(asio::cancellation_type::terminal); });
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the hang-up was not answered";
  EXPECT_EQ(f.get(), "cancelled");
  EXPECT_EQ(pacer->waiting(), 1u);
  EXPECT_EQ(pacer->turns_out(), 1u);  // only the holder's turn: none was given to the first

  holder.release();
  auto s = second.get_future();
  ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(s.get());
  finish(pacer);
}

// A hang-up on its way while the turn is granted: the turn ends unused on the caller's loop and
// the call completes as cancelled.
TEST_F(PacerTest, TurnGrantedAsTheCallerHangsUpEndsUnused) {
  auto pacer = make_pacer(concurrency(1));
  Turn holder = take(*pacer, 2);
  asio::cancellation_signal hang_up;
  std::promise<TurnResult> got;
  pacer->async_turn(asio::bind_cancellation_slot(
      hang_up.slot(),
      asio::bind_executor(loop(1), [&](TurnResult r) { got.set_value(std::move(r)); })));
  wait_until([&] { return pacer->waiting() == 1; }, "queued");
  // Loop 1 is kept busy until the turn has been granted (its completion then queues behind),
  // and hangs up before that completion runs.
  asio::post(loop(1), [&] {
    wait_until([&] { return pacer->waiting() == 0 && pacer->turns_out() == 1; }, "granted");
    hang_up.emit(asio::cancellation_type::terminal);
  });
  holder.release();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  TurnResult r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().cancelled);
  finish(pacer);
}

// Whichever place in the queue a caller hangs up from, it alone leaves: the others keep their
// order and each gets its turn.
TEST_F(PacerTest, HangUpFromAnyPlaceInTheQueueLeavesTheRestInOrder) {
  struct Case {
    const char* place;
    std::size_t leaving;
  };
  constexpr std::size_t queued = 5;
  const Case cases[] = {{"head", 0}, {"second", 1}, {"middle", 2}, {"end", queued - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    auto pacer = make_pacer(concurrency(1));
    Turn holder = take(*pacer);
    Callers callers(queued);
    queue_callers(*pacer, callers);

    hang_up(callers, c.leaving);
    wait_until([&] { return callers.ended() == 1; }, "the hang-up answered");
    EXPECT_EQ(callers.cancelled, std::vector<std::size_t>{c.leaving});
    EXPECT_EQ(pacer->waiting(), queued - 1);
    EXPECT_EQ(pacer->turns_out(), 1u);

    holder.release();
    wait_until([&] { return callers.ended() == queued; }, "every caller answered");
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < queued; ++i)
      if (i != c.leaving) rest.push_back(i);
    EXPECT_EQ(callers.turns, rest);
    EXPECT_TRUE(callers.refused.empty());
    finish(pacer);
  }
}

// A crowd of waiters hanging up together, in no order of their places, from two loops at once;
// the first and the last in line stay and are served.
TEST_F(PacerTest, CrowdHangingUpTogetherLeavesTheQueue) {
  constexpr std::size_t crowd = 100;
  auto pacer = make_pacer(concurrency(1));
  Turn holder = take(*pacer);
  Callers callers(crowd + 2);
  queue_callers(*pacer, callers);

  // Callers 1..crowd, starting mid-queue and stepping 37 places (coprime with the crowd) on.
  for (std::size_t k = 0; k < crowd; ++k) hang_up(callers, 1 + (crowd / 2 + k * 37) % crowd);
  wait_until([&] { return callers.ended() == crowd; }, "every hang-up answered");
  EXPECT_EQ(pacer->waiting(), 2u);
  EXPECT_EQ(pacer->turns_out(), 1u);
  {
    std::lock_guard lock(callers.m);
    std::sort(callers.cancelled.begin(), callers.cancelled.end());
    std::vector<std::size_t> all(crowd);
    std::iota(all.begin(), all.end(), std::size_t{1});
    EXPECT_EQ(callers.cancelled, all);
  }

  holder.release();
  wait_until([&] { return callers.ended() == crowd + 2; }, "the two that stayed served");
  EXPECT_EQ(callers.turns, (std::vector<std::size_t>{0, crowd + 1}));
  EXPECT_TRUE(callers.refused.empty());
  finish(pacer);
}

TEST_F(PacerTest, RefusedAfterMaxWaitWithTheVariablesNamed) {
  auto limits = zelk::pacing::read_limits("EXA", {"5/s", "2", "500ms", nullptr});
  ASSERT_TRUE(limits.has_value());
  auto pacer = make_pacer(*limits);
  Turn a = take(*pacer), b = take(*pacer, 2);
  const auto asked = Clock::now();
  std::promise<std::pair<TurnResult, Clock::time_point>> got;
  ask(*pacer, 1, [&](TurnResult r) { got.set_value({std::move(r), Clock::now()}); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto [r, at] = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().cancelled);
  EXPECT_EQ(r.error().message,
            "Rate limited: no turn within 500 ms (EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2)");
  EXPECT_GE(at - asked, 500ms);
  EXPECT_EQ(pacer->waiting(), 0u);
  EXPECT_EQ(pacer->turns_out(), 2u);
  a.release();
  b.release();
  finish(pacer);
}

// After a 429: no start until the hold-off ends, and the call that got it goes first, ahead of
// one that was already waiting.
TEST_F(PacerTest, HoldOffDelaysEveryStartAndTheRetryGoesFirst) {
  auto pacer = make_pacer(concurrency(1));
  Turn refused = take(*pacer);
  const auto held_at = Clock::now();
  pacer->hold_off(300ms);

  std::mutex m;
  std::vector<std::pair<std::string, Clock::time_point>> turns;
  auto record = [&](std::string who) {
    return [&, who](TurnResult r) {
      std::lock_guard lock(m);
      ASSERT_TRUE(r.has_value()) << who;
      turns.emplace_back(who, r->started());
    };
  };
  ask(*pacer, 2, record("waiting"));
  wait_until([&] { return pacer->waiting() == 1; }, "queued");
  pacer->async_retry_turn(std::move(refused), asio::bind_executor(loop(1), record("retry")));
  wait_until([&] { return pacer->waiting() == 2; }, "the retry queued");
  ask(*pacer, 2, record("later"));
  wait_until([&] { return pacer->waiting() == 3; }, "queued");
  wait_until(
      [&] {
        std::lock_guard lock(m);
        return turns.size() == 3;
      },
      "every turn");

  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].first, "retry");
  EXPECT_EQ(turns[1].first, "waiting");
  EXPECT_EQ(turns[2].first, "later");
  for (const auto& [who, started] : turns) EXPECT_GE(started - held_at, 300ms) << who;
  finish(pacer);
}

TEST_F(PacerTest, HoldOffNeverLongerThanMaxWait) {
  Limits l{"EXA"};
  l.rate = Rate{1000, 1s, "1000/s"};
  l.max_wait = Duration{300ms, "300 ms"};
  auto pacer = make_pacer(l);
  const auto held_at = Clock::now();
  pacer->hold_off(1h);
  std::promise<TurnResult> got;
  ask(*pacer, 1, [&](TurnResult r) { got.set_value(std::move(r)); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  TurnResult r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_GE(r->started() - held_at, 300ms);
  r->release();
  finish(pacer);
}

// An operator sees when a service starts holding calls back and when its queue is empty again,
// not a line per call; and a line per call refused.
TEST_F(PacerTest, LogsTheStretchOfWaitingAndEachRefusal) {
  struct Filter {
    Filter() { zelk::log::init("zelk_broker_server::pacing=info", "1"); }
    ~Filter() { zelk::log::init(nullptr, nullptr); }
  } filter;
  testing::internal::CaptureStdout();
  auto pacer = make_pacer(concurrency(1, {200ms, "200 ms"}));
  Turn holder = take(*pacer);
  std::atomic<int> refused{0};
  for (int i = 0; i < 2; ++i)
    ask(*pacer, 1 + i, [&](TurnResult r) { refused += !r && !r.error().cancelled; });
  wait_until([&] { return refused == 2; }, "both refused");
  holder.release();
  take(*pacer);  // passes at once: no line
  finish(pacer);
  std::string out = testing::internal::GetCapturedStdout();

  const std::string target = "zelk_broker_server::pacing: ";
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(target); at != std::string::npos)
      lines.push_back(line.substr(at + target.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "holding calls back service=zelk_broker_exa (EXA_MAX_CONCURRENT=1)",
                       "call refused: no turn within 200 ms service=zelk_broker_exa",
                       "call refused: no turn within 200 ms service=zelk_broker_exa",
                       "queue empty again service=zelk_broker_exa waited=2",
                   }))
      << out;
}

}  // namespace
