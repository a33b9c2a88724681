// Pacing of a broker's provider calls, as the operator sets it per provider: a rate limit over a
// sliding window, a limit on calls in flight, the longest a call waits for its turn, a time limit
// for one exchange, and a hold-off after the provider answers 429.
//
// The variables are read once at start by pure functions of their raw values (the environment is
// read in usage/environment). A call has its turn from the service's Turns: a Pacer, shared by
// its calls on every event loop, for a service with a rate or concurrency limit; Unlimited, which
// grants every turn at once, for any other.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace zelk::pacing {

using Clock = std::chrono::steady_clock;

// The largest N of a rate limit, and of a concurrency limit.
inline constexpr std::uint32_t max_rate = 1'000'000;
inline constexpr std::uint32_t max_concurrency = 10'000;
// The longest duration a variable may hold (1440min); past a day it is surely a slip.
inline constexpr std::chrono::milliseconds max_duration{24 * 60 * 60 * 1000};

// At most `starts` provider calls started in any window of length `window`.
struct Rate {
  std::uint32_t starts;
  std::chrono::milliseconds window;
  std::string text;  // as written: "5/s"
};

struct Duration {
  std::chrono::milliseconds length;
  std::string text;  // in the unit it was written in: "500 ms", "60 s", "2 min"
};

// `N/s`, `N/min` or `N/h`, N from 1 to max_rate written without sign or leading zero. Unset or
// empty yields nullopt; anything else, an error naming the variable.
Expected<std::optional<Rate>, std::string> parse_rate(std::string_view variable, const char* value);
// A whole number from 1 to max_concurrency, written the same way.
Expected<std::optional<std::uint32_t>, std::string> parse_concurrency(std::string_view variable,
                                                                      const char* value);
// A whole number followed by `ms`, `s` or `min`, more than zero and at most max_duration.
Expected<std::optional<Duration>, std::string> parse_duration(std::string_view variable,
                                                              const char* value);

// One provider's pacing, as configured.
struct Limits {
  std::string prefix;  // "EXA": the variables are EXA_RATE_LIMIT, EXA_MAX_CONCURRENT, ...
  std::optional<Rate> rate{};
  std::optional<std::uint32_t> max_concurrent{};
  Duration max_wait{std::chrono::seconds(60), "60 s"};
  std::optional<Duration> timeout{};  // in place of the provider's built-in time limit

  // Whether calls wait for turns: a rate or a concurrency limit is set.
  bool paced() const { return rate.has_value() || max_concurrent.has_value(); }
};

// The raw values of a provider's four variables (null when unset).
struct RawLimits {
  const char* rate_limit = nullptr;
  const char* max_concurrent = nullptr;
  const char* max_wait = nullptr;
  const char* timeout = nullptr;
};

// The limits from raw values; the error, for the first variable that does not parse, is a
// start-up diagnostic naming it.
Expected<Limits, std::string> read_limits(std::string_view prefix, const RawLimits& raw);

// The set limits that hold calls back, as the operator wrote them, rate first:
// "EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2".
std::string holding_variables(const Limits& limits);
// The answer to a call that got no turn within max_wait:
// "Rate limited: no turn within 60 s (EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2)".
std::string refusal_text(const Limits& limits);

class Turns;

// A granted turn: the call may start its provider exchange. Move-only; when it ends (destroyed or
// released) its concurrency slot is free again. The start itself stays counted in the window. A
// turn of a service without limits holds nothing (it converts to false) and ends without a
// word.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  // Whether it holds a slot that its source is told of at the end.
  explicit operator bool() const { return source_ != nullptr; }
  // When its source counted this start.
  Clock::time_point started() const { return started_; }
  // Ends the turn now.
  void release();

 private:
  friend class Turns;
  Turn(std::shared_ptr<Turns> source, Clock::time_point started)
      : source_(std::move(source)), started_(started) {}
  std::shared_ptr<Turns> source_;
  Clock::time_point started_{};
};

// Why a call got no turn.
struct NoTurn {
  bool cancelled = false;  // its caller hung up while it waited
  std::string message{};   // otherwise the refusal: refusal_text(limits)
};
using TurnResult = Expected<Turn, NoTurn>;

// Where a service's calls get their turns: the call stage between the budget's look and its
// spending. A turn is had at once (try_turn) or waited for (async_turn), which may complete
// later and on another thread (a source shared between processes answers after a round trip);
// a hang-up of the caller cancels the wait. Completions run on the caller's associated
// executor. Every method may be called from any thread.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  using Handler = boost::asio::any_completion_handler<void(TurnResult)>;

  virtual ~Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Whether calls wait for turns at all. A paced service's call answered 429 is sent once more
  // after the hold-off (async_retry_turn); any other's 429 is its answer.
  virtual bool paced() const = 0;
  // A turn now, on the caller's thread, when one can be had without waiting; nullopt otherwise
  // (the call then waits with async_turn).
  virtual std::optional<Turn> try_turn() = 0;
  // Waits at the back of the queue for a turn; completes once with void(TurnResult): the turn,
  // the refusal after max_wait, or cancelled when the handler's cancellation slot fires first
  // (the call then leaves the queue at once, and nothing is started for it).
  template <class Token>
  auto async_turn(Token&& token) {
    return initiate(std::forward<Token>(token), Turn{}, false);
  }
  // The same at the head of the queue, for one more try of a call whose exchange the provider
  // refused with 429: `spent`, the turn that exchange had, ends as the call joins the queue.
  template <class Token>
  auto async_retry_turn(Turn spent, Token&& token) {
    return initiate(std::forward<Token>(token), std::move(spent), true);
  }
  // No new start before `length` from now has passed (a provider's Retry-After), capped at
  // max_wait; in force when this returns.
  virtual void hold_off(std::chrono::milliseconds length) = 0;
  // Calls waiting for a turn now, as /usage shows them.
  virtual std::size_t waiting() const = 0;

 protected:
  Turns() = default;
  // A turn of this source, started at `started`; end_turn() is told when it ends.
  Turn granted(Clock::time_point started) { return Turn(shared_from_this(), started); }
  // Takes `turn` back without telling end_turn(): its slot passes to what the caller does next.
  // Whether it was one of this source's.
  bool take_back(Turn& turn) {
    const bool ours = turn.source_.get() == this;
    if (ours) turn.source_.reset();
    return ours;
  }

 private:
  friend class Turn;

  template <class Token>
  auto initiate(Token&& token, Turn spent, bool retry) {
    return boost::asio::async_initiate<Token, void(TurnResult)>(
        [](auto handler, std::shared_ptr<Turns> self, Turn spent, bool retry) {
          auto ex = boost::asio::get_associated_executor(handler, self->own_loop());
          self->wait(std::move(ex), Handler(std::move(handler)), std::move(spent), retry);
        },
        token, shared_from_this(), std::move(spent), retry);
  }

  // The executor that a handler without one of its own completes on.
  virtual boost::asio::any_io_executor own_loop() const = 0;
  // Starts a wait for `handler`, whose executor is `caller`; `retry` as async_retry_turn.
  virtual void wait(boost::asio::any_io_executor caller, Handler handler, Turn spent,
                    bool retry) = 0;
  // A granted turn ended, on any thread.
  virtual void end_turn() = 0;
};

// The turns of a service without a rate or concurrency limit: every call has its turn at once,
// and the turn holds nothing (no lock, no post, no allocation).
class Unlimited final : public Turns {
 public:
  explicit Unlimited(boost::asio::any_io_executor own_loop) : own_loop_(std::move(own_loop)) {}

  bool paced() const override { return false; }
  std::optional<Turn> try_turn() override { return Turn{}; }
  void hold_off(std::chrono::milliseconds) override {}
  std::size_t waiting() const override { return 0; }

 private:
  boost::asio::any_io_executor own_loop() const override { return own_loop_; }
  void wait(boost::asio::any_io_executor caller, Handler handler, Turn spent, bool retry) override;
  void end_turn() override;

  const boost::asio::any_io_executor own_loop_;
};

// Turns for one service's provider calls: first come, first served across every event loop,
// with no window of the rate limit's length holding more starts than it allows, no more turns
// out at once than the concurrency limit, and no wait longer than max_wait.
//
// One mutex guards the queue, the window, the hold-off and the timer, and every call takes it
// on its own thread: a call finding the pacer idle has its turn at once (try_turn), a waiting
// call joins the queue, a turn's end or a hang-up moves the queue, each where it happens. Only
// the timer's handler runs on the executor given at creation, and takes the mutex like the
// rest. The counters are atomics, so that /usage reads them without the lock.
class Pacer final : public Turns {
 public:
  // A pacer whose timer runs on `ex`, or null when `limits` set neither a rate nor a
  // concurrency limit (such a service has Unlimited turns). `service` names it in log lines
  // ("zelk_broker_exa"); it is kept as a view, so it must outlive the pacer (a service's fixed
  // name does).
  static std::shared_ptr<Pacer> create(boost::asio::any_io_executor ex, std::string_view service,
                                       Limits limits);
  ~Pacer() override;

  bool paced() const override { return true; }
  // A turn at once when nobody waits and the limits allow a start.
  std::optional<Turn> try_turn() override;
  void hold_off(std::chrono::milliseconds length) override;
  std::size_t waiting() const override { return waiting_.load(std::memory_order_relaxed); }

  const Limits& limits() const { return limits_; }
  // Turns out now.
  std::size_t turns_out() const { return turns_out_.load(std::memory_order_relaxed); }

 private:
  struct Hangup;
  // A call between its start and its completion. Moved into place and out again, never
  // assigned: Boost 1.81's any_completion_handler move-assigns through its wrapping constructor,
  // which wraps itself until the stack runs out.
  struct Waiter {
    Waiter(Handler handler, boost::asio::any_io_executor caller, std::uint64_t id)
        : handler(std::move(handler)), caller(std::move(caller)), id(id) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;

    Handler handler;
    boost::asio::any_io_executor caller;  // the handler's executor, its work counted
    std::uint64_t id = 0;
    Hangup* hangup = nullptr;  // in the handler's cancellation slot; touched on the caller's side
    Clock::time_point deadline{};  // set when it joins the queue
  };
  // A list, so that a call leaving from the middle (a hang-up) moves no other waiter.
  using Queue = std::list<Waiter>;

  Pacer(boost::asio::any_io_executor ex, std::string_view service, Limits limits);

  boost::asio::any_io_executor own_loop() const override { return own_loop_; }
  // On the caller's thread: the hang-up hook, then the call joins under the mutex.
  void wait(boost::asio::any_io_executor caller, Handler handler, Turn spent, bool retry) override;
  void end_turn() override;

  // Each needs mutex_.
  void arrive(Waiter w, bool retry);
  void pump();
  void leave(std::uint64_t id);
  std::optional<Clock::time_point> next_start() const;
  void count_start(Clock::time_point now);
  void grant(Waiter w, Clock::time_point now);
  void refuse_expired(Queue& queue, Clock::time_point now);
  void arm(Clock::time_point at);
  void joined();
  void maybe_idle();

  // The result handed to the waiter's caller on its own executor.
  static void deliver(Waiter w, TurnResult result);

  const Limits limits_;
  const std::string_view service_;
  const std::string refusal_;
  const boost::asio::any_io_executor own_loop_;

  std::mutex mutex_;
  // Under mutex_.
  boost::asio::steady_timer timer_;  // the next time the queue may move: a start or a deadline
  std::optional<Clock::time_point> timer_at_;
  std::uint64_t timer_serial_ = 0;
  Queue retries_;  // served before queue_; each in arrival order
  Queue queue_;
  // The most recent starts, at most rate->starts of them; once full, starts_[oldest_] is the
  // oldest, and the next start may come no earlier than it plus the window.
  std::vector<Clock::time_point> starts_;
  std::size_t oldest_ = 0;
  Clock::time_point hold_until_{};
  bool holding_ = false;    // calls have been waiting since the last time the queue was empty
  std::uint64_t held_ = 0;  // how many waited in this stretch

  // Changed under mutex_ only; read without it.
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> turns_out_{0};
  std::atomic<std::uint64_t> next_id_{1};
};

// A service's turns: a Pacer when `limits` set a rate or a concurrency limit, else Unlimited.
std::shared_ptr<Turns> make_turns(boost::asio::any_io_executor ex, std::string_view service,
                                  Limits limits);

}  // namespace zelk::pacing
