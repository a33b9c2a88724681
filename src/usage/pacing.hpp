// Pacing of a broker's provider calls, as the operator sets it per provider: a rate limit over a
// sliding window, a limit on calls in flight, the longest a call waits for its turn, a time limit
// for one exchange, and a hold-off after the provider answers 429.
//
// The variables are read once at start by pure functions of their raw values. A service with a
// rate or concurrency limit gets one Pacer, shared by its calls on every event loop; a service
// without one gets none, and its calls pass no pacing code at all.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
// The same, from the environment variables PREFIX_RATE_LIMIT, PREFIX_MAX_CONCURRENT, ...
Expected<Limits, std::string> limits_from_env(std::string_view prefix);

// The set limits that hold calls back, as the operator wrote them, rate first:
// "EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2".
std::string holding_variables(const Limits& limits);
// The answer to a call that got no turn within max_wait:
// "Rate limited: no turn within 60 s (EXA_RATE_LIMIT=5/s, EXA_MAX_CONCURRENT=2)".
std::string refusal_text(const Limits& limits);

// How long a provider's answer of 429 asks the service to wait, from its Retry-After value as
// sent: delta-seconds ("120") or an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime
// forms), a date at or before `now` asking for no wait. Absent (empty) or unreadable: one
// second. Never more than max_duration; the pacer caps it further at max_wait.
std::chrono::milliseconds retry_after(std::string_view value,
                                      std::chrono::system_clock::time_point now);

class Pacer;

// A granted turn: the call may start its provider exchange. Move-only; when it ends (destroyed or
// released) its concurrency slot is free again. The start itself stays counted in the window.
class Turn {
 public:
  Turn() = default;
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  explicit operator bool() const { return pacer_ != nullptr; }
  // When the pacer counted this start.
  Clock::time_point started() const { return started_; }
  // Ends the turn now.
  void release();

 private:
  friend class Pacer;
  Turn(std::shared_ptr<Pacer> pacer, Clock::time_point started)
      : pacer_(std::move(pacer)), started_(started) {}
  std::shared_ptr<Pacer> pacer_;
  Clock::time_point started_{};
};

// Why a call got no turn.
struct NoTurn {
  bool cancelled = false;  // its caller hung up while it waited
  std::string message{};   // otherwise the refusal: refusal_text(limits)
};
using TurnResult = Expected<Turn, NoTurn>;

// Turns for one service's provider calls: first come, first served across every event loop,
// with no window of the rate limit's length holding more starts than it allows, no more turns
// out at once than the concurrency limit, and no wait longer than max_wait.
//
// The queue, the window and the hold-off live on a strand of the executor given at creation:
// waiting calls, timers and hang-ups reach them by a post there. They are also guarded by a
// mutex, so that a call finding the pacer idle takes its turn at once on its own thread
// (try_turn) instead of a round trip through the strand. A turn's end and the counters are
// atomics, usable from any thread. Completions run on the caller's associated executor.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  using Handler = boost::asio::any_completion_handler<void(TurnResult)>;

  // A pacer on a strand of `ex`, or null when `limits` set neither a rate nor a concurrency
  // limit (such a service needs none). `service` names it in log lines ("zelk_broker_exa"); it
  // is kept as a view, so it must outlive the pacer (a service's fixed name does).
  static std::shared_ptr<Pacer> create(boost::asio::any_io_executor ex, std::string_view service,
                                       Limits limits);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // A turn now, on the caller's thread, when nobody waits or is on the way to the queue and the
  // limits allow a start; nullopt otherwise (the call then waits with async_turn).
  std::optional<Turn> try_turn();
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
  // max_wait; in force when this returns. May be called from any thread.
  void hold_off(std::chrono::milliseconds length);

  const Limits& limits() const { return limits_; }
  // Calls waiting for a turn, and turns out now.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  friend class Turn;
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
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  Pacer(boost::asio::any_io_executor ex, std::string_view service, Limits limits);

  template <class Token>
  auto initiate(Token&& token, Turn spent, bool retry) {
    return boost::asio::async_initiate<Token, void(TurnResult)>(
        [](auto handler, std::shared_ptr<Pacer> self, Turn spent, bool retry) {
          auto ex =
              boost::asio::get_associated_executor(handler, self->strand_.get_inner_executor());
          self->start(std::move(ex), Handler(std::move(handler)), std::move(spent), retry);
        },
        token, shared_from_this(), std::move(spent), retry);
  }

  // On the caller's thread: the hang-up hook, then the post to the strand.
  void start(boost::asio::any_io_executor caller, Handler handler, Turn spent, bool retry);
  // A turn ended, on any thread.
  static void finished(std::shared_ptr<Pacer> self);

  // On the strand, under mutex_ (next_start and count_start also from try_turn).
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
  bool on_strand() const { return strand_.running_in_this_thread(); }

  // The result handed to the waiter's caller on its own executor.
  static void deliver(Waiter w, TurnResult result);

  const Limits limits_;
  const std::string_view service_;
  const std::string refusal_;
  Strand strand_;

  // On the strand or from try_turn and hold_off, always under mutex_.
  std::mutex mutex_;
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

  // Any thread. A turn's end and a strand that finds the concurrency limit reached each change
  // one of waiting_ and in_flight_ and then read the other (sequentially consistent), so at
  // least one of them sees that the waiter must be reconsidered.
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> in_flight_{0};
  // Calls posted to the strand that have not reached it yet: try_turn leaves their place to them.
  std::atomic<std::size_t> arriving_{0};
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace zelk::pacing
