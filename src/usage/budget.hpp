// Spend limits per service: at most N provider calls sent per UTC calendar day or month, set by
// an operator's P_BUDGET variable ("1000/month") and counted from the ledger at start.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace zelk::budget {

// The wall clock that periods are read from; tests give a fixed or stepped one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class Period { Day, Month };

// The largest N a budget may name: far above any provider plan, and small enough that counts
// and their sums never come near overflow.
inline constexpr std::int64_t max_calls = 1'000'000'000;

// A budget as configured: `calls` provider calls per `period`.
struct Limit {
  std::int64_t calls;  // 1 to max_calls
  Period period;
  bool operator==(const Limit&) const = default;
};

// The budget from environment variable `variable` holding `value`: unset or empty yields
// nullopt; "N/day" or "N/month" with N from 1 to max_calls (read by whole_number: digits
// only, no leading zero) yields the limit; anything else an error naming the variable.
Expected<std::optional<Limit>, std::string> parse_limit(std::string_view variable,
                                                        const char* value);

// "day" or "month", as /usage and the refusal name it.
std::string_view period_name(Period period);

// One UTC calendar period: from `start` (included) to `renews` (excluded).
struct Window {
  std::chrono::sys_seconds start;
  std::chrono::sys_seconds renews;
};

// The day or month that holds `now`.
Window window_at(Period period, std::chrono::system_clock::time_point now);

// RFC 3339 UTC to the second: "2027-01-01T00:00:00Z".
std::string utc_text(std::chrono::sys_seconds t);

// Provider calls already sent in a period, as the ledger counted them at start.
struct Spent {
  std::chrono::sys_seconds period_start;
  std::int64_t calls;
};

// What /usage shows of a budget.
struct State {
  Limit limit;
  std::chrono::sys_seconds renews;
  std::int64_t used;  // in the current period
};

// A service's budget as its calls use it: looked at before a call waits for its turn, spent once
// it has it. Spending may complete later and on another thread (a budget shared between
// processes counts with a round trip to its store); completions run on the caller's associated
// executor. Every method may be called from any thread.
class Budget {
 public:
  using Handler = boost::asio::any_completion_handler<void(bool)>;

  virtual ~Budget() = default;

  // Whether the current period's calls are used up (counts nothing): the check made before a
  // call waits for its turn.
  virtual bool reached() = 0;
  // Counts one provider call about to be sent, a resend after a 429 included: true once
  // counted; false, counting nothing, when the current period's calls are used up; nullopt when
  // the answer needs a wait (the call then spends with async_spend).
  virtual std::optional<bool> spend_now() = 0;
  // The same, completing once with void(bool).
  template <class Token>
  auto async_spend(Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          spend(std::move(ex), Handler(std::move(handler)));
        },
        token);
  }
  // The answer to a call refused for the budget: "Budget reached: EXA_BUDGET allows 1000 calls
  // per month; it renews at 2027-01-01T00:00:00Z".
  virtual std::string refusal() = 0;
  // What /usage shows of it.
  virtual State state() = 0;

 private:
  // Spends for `handler`, whose executor is `caller`.
  virtual void spend(boost::asio::any_io_executor caller, Handler handler) = 0;
};

// The count of one service's budget in this process, shared by every connection of the service
// (a mutex guards it; each call takes it for a few instructions). A new period starts the count
// at zero when the clock reaches its start; a clock set back never renews a budget.
class Counter final : public Budget {
 public:
  // `at_start` counts only when it belongs to the period the clock is in now.
  Counter(std::string variable, Limit limit, Clock clock = std::chrono::system_clock::now,
          std::optional<Spent> at_start = std::nullopt);

  bool reached() override;
  // Always answers at once.
  std::optional<bool> spend_now() override { return try_spend(); }
  // Counts one call: false, counting nothing, when the period's calls are used up.
  bool try_spend();
  std::string refusal() override;
  State state() override;

 private:
  void spend(boost::asio::any_io_executor caller, Handler handler) override;
  // Starts the count afresh once the clock has passed the current period. Needs mutex_.
  void roll();

  const std::string variable_;
  const Limit limit_;
  const Clock clock_;
  std::mutex mutex_;
  Window window_;
  std::int64_t used_ = 0;
};

}  // namespace zelk::budget
