// The pacing variables and the pacer.
#include "usage/pacing.hpp"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cassert>
#include <ctime>

#include "core/env.hpp"
#include "core/log.hpp"

namespace zelk::pacing {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view target = "zelk_broker_server::pacing";

std::string bad_value(std::string_view variable, std::string_view expected, const char* value) {
  std::string out(variable);
  out.append(": expected ").append(expected).append("; got \"").append(value).append("\"");
  return out;
}

bool unset(const char* value) {
  return !value || !*value;
}

}  // namespace

Expected<std::optional<Rate>, std::string> parse_rate(std::string_view variable,
                                                      const char* value) {
  if (unset(value)) return std::optional<Rate>();
  struct Unit {
    std::string_view name;
    milliseconds window;
  };
  static constexpr Unit units[] = {{"s", std::chrono::seconds(1)},
                                   {"min", std::chrono::minutes(1)},
                                   {"h", std::chrono::hours(1)}};
  std::string_view v(value);
  auto slash = v.find('/');
  if (slash != std::string_view::npos) {
    auto n = whole_number(v.substr(0, slash), max_rate);
    for (const Unit& u : units)
      if (n && *n >= 1 && v.substr(slash + 1) == u.name)
        return std::optional<Rate>(Rate{static_cast<std::uint32_t>(*n), u.window, std::string(v)});
  }
  return Unexpected(bad_value(
      variable, "N/s, N/min or N/h, N a whole number from 1 to 1000000 without leading zeros",
      value));
}

Expected<std::optional<std::uint32_t>, std::string> parse_concurrency(std::string_view variable,
                                                                      const char* value) {
  if (unset(value)) return std::optional<std::uint32_t>();
  auto n = whole_number(value, max_concurrency);
  if (!n || *n < 1)
    return Unexpected(
        bad_value(variable, "a whole number from 1 to 10000 without leading zeros", value));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Expected<std::optional<Duration>, std::string> parse_duration(std::string_view variable,
                                                              const char* value) {
  if (unset(value)) return std::optional<Duration>();
  struct Unit {
    std::string_view name;
    milliseconds length;
  };
  static constexpr Unit units[] = {
      {"ms", milliseconds(1)}, {"s", std::chrono::seconds(1)}, {"min", std::chrono::minutes(1)}};
  std::string_view v(value);
  auto digits = std::min(v.find_first_not_of("0123456789"), v.size());
  for (const Unit& u : units) {
    if (v.substr(digits) != u.name) continue;
    auto n = whole_number(v.substr(0, digits), static_cast<std::uint64_t>(max_duration / u.length));
    if (!n || *n < 1) break;
    std::string text(v.substr(0, digits));
    text.append(" ").append(u.name);
    return std::optional<Duration>(
        Duration{u.length * static_cast<std::int64_t>(*n), std::move(text)});
  }
  return Unexpected(bad_value(variable,
                              "a whole number without leading zeros followed by ms, s or min "
                              "(500ms, 30s, 2min), from 1ms to 1440min",
                              value));
}

Expected<Limits, std::string> read_limits(std::string_view prefix, const RawLimits& raw) {
  const std::string p(prefix);
  Limits out{p};
  auto rate = parse_rate(p + "_RATE_LIMIT", raw.rate_limit);
  if (!rate) return Unexpected(std::move(rate).error());
  out.rate = std::move(*rate);
  auto concurrent = parse_concurrency(p + "_MAX_CONCURRENT", raw.max_concurrent);
  if (!concurrent) return Unexpected(std::move(concurrent).error());
  out.max_concurrent = *concurrent;
  auto wait = parse_duration(p + "_MAX_WAIT", raw.max_wait);
  if (!wait) return Unexpected(std::move(wait).error());
  if (*wait) out.max_wait = std::move(**wait);
  auto timeout = parse_duration(p + "_TIMEOUT", raw.timeout);
  if (!timeout) return Unexpected(std::move(timeout).error());
  out.timeout = std::move(*timeout);
  return out;
}

std::string holding_variables(const Limits& limits) {
  std::string out;
  if (limits.rate) out.append(limits.prefix).append("_RATE_LIMIT=").append(limits.rate->text);
  if (limits.max_concurrent) {
    if (!out.empty()) out.append(", ");
    out.append(limits.prefix)
        .append("_MAX_CONCURRENT=")
        .append(std::to_string(*limits.max_concurrent));
  }
  return out;
}

std::string refusal_text(const Limits& limits) {
  std::string out = "Rate limited: no turn within " + limits.max_wait.text;
  if (limits.paced()) out.append(" (").append(holding_variables(limits)).append(")");
  return out;
}

// --- Turns ---------------------------------------------------------------------------------------

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
    started_ = other.started_;
  }
  return *this;
}

void Turn::release() {
  // The source is kept alive until it has heard of the end.
  if (auto source = std::move(source_)) source->end_turn();
}

void Unlimited::wait(asio::any_io_executor caller, Handler handler, Turn, bool) {
  // Not reached from a broker, whose calls take their turn with try_turn; granted all the same.
  asio::post(std::move(caller), [h = std::move(handler)]() mutable { std::move(h)(Turn{}); });
}

void Unlimited::end_turn() {
  assert(false && "an unlimited turn holds nothing to end");
}

std::shared_ptr<Turns> make_turns(asio::any_io_executor ex, std::string_view service,
                                  Limits limits) {
  if (!limits.paced()) return std::make_shared<Unlimited>(std::move(ex));
  return Pacer::create(std::move(ex), service, std::move(limits));
}

// --- The pacer -----------------------------------------------------------------------------------

// What a waiting call leaves in its caller's cancellation slot: a hang-up takes the call out of
// the queue. `fired` is read by the completion, on the caller's side, for a hang-up that came
// after the turn was granted.
struct Pacer::Hangup {
  Hangup(std::weak_ptr<Pacer> pacer, std::uint64_t id) : pacer(std::move(pacer)), id(id) {}
  void operator()(asio::cancellation_type type) {
    if (fired || type == asio::cancellation_type::none) return;
    fired = true;
    if (auto self = pacer.lock()) {
      std::lock_guard lock(self->mutex_);
      self->leave(id);
    }
  }
  std::weak_ptr<Pacer> pacer;
  std::uint64_t id;
  bool fired = false;
};

std::shared_ptr<Pacer> Pacer::create(asio::any_io_executor ex, std::string_view service,
                                     Limits limits) {
  if (!limits.paced()) return nullptr;
  return std::shared_ptr<Pacer>(new Pacer(std::move(ex), service, std::move(limits)));
}

Pacer::Pacer(asio::any_io_executor ex, std::string_view service, Limits limits)
    : limits_(std::move(limits)),
      service_(service),
      refusal_(refusal_text(limits_)),
      own_loop_(ex),
      timer_(std::move(ex)) {
  assert(limits_.paced());
  assert(!limits_.rate || (limits_.rate->starts >= 1 && limits_.rate->window.count() > 0));
  assert(!limits_.max_concurrent || *limits_.max_concurrent >= 1);
  assert(limits_.max_wait.length.count() > 0);
}

Pacer::~Pacer() = default;

void Pacer::wait(asio::any_io_executor caller, Handler handler, Turn spent, bool retry) {
  Waiter w{std::move(handler),
           asio::prefer(std::move(caller), asio::execution::outstanding_work.tracked),
           next_id_.fetch_add(1, std::memory_order_relaxed)};
  auto self = std::static_pointer_cast<Pacer>(shared_from_this());
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (slot.is_connected()) w.hangup = &slot.emplace<Hangup>(self, w.id);
  // The spent turn's slot is given back in the step where the retry joins the queue, so that
  // no other call takes it in between.
  const bool gives_back = take_back(spent);
  assert(!spent);
  std::lock_guard lock(mutex_);
  if (gives_back) turns_out_.fetch_sub(1);
  arrive(std::move(w), retry);
}

void Pacer::end_turn() {
  std::lock_guard lock(mutex_);
  [[maybe_unused]] auto before = turns_out_.fetch_sub(1);
  assert(before > 0);
  // A call held by the concurrency limit may start now.
  if (limits_.max_concurrent && waiting_.load() > 0) pump();
}

void Pacer::hold_off(milliseconds length) {
  const auto until = Clock::now() + std::min(length, limits_.max_wait.length);
  std::lock_guard lock(mutex_);
  hold_until_ = std::max(hold_until_, until);
  // The waiting calls' timer is set anew.
  pump();
}

std::optional<Turn> Pacer::try_turn() {
  std::lock_guard lock(mutex_);
  // A call in the queue came first and is served from there.
  if (waiting_.load() > 0) return std::nullopt;
  const auto now = Clock::now();
  auto at = next_start();
  if (!at || *at > now) return std::nullopt;
  count_start(now);
  return granted(now);
}

// A call joins: its turn at once when nobody waits and nothing holds it, else a place in the
// queue (at the head for a retry).
void Pacer::arrive(Waiter w, bool retry) {
  const auto now = Clock::now();
  if (retries_.empty() && queue_.empty()) {
    auto at = next_start();
    if (at && *at <= now) return grant(std::move(w), now);
  }
  w.deadline = now + limits_.max_wait.length;
  auto& queue = retry ? retries_ : queue_;
  // Deadlines grow along each queue, so the earliest is at a front.
  assert(queue.empty() || queue.back().deadline <= w.deadline);
  queue.push_back(std::move(w));
  waiting_.fetch_add(1);
  joined();
  pump();
}

// The earliest a call may start, or nullopt while the concurrency limit is reached (a turn's end
// brings the queue back here).
std::optional<Clock::time_point> Pacer::next_start() const {
  if (limits_.max_concurrent && turns_out_.load() >= *limits_.max_concurrent) return std::nullopt;
  Clock::time_point at = hold_until_;
  if (limits_.rate && starts_.size() == limits_.rate->starts)
    at = std::max(at, starts_[oldest_] + limits_.rate->window);
  return at;
}

// Gives turns from the head while the limits allow, refuses those whose wait has run out, and
// sets the timer for the next time the queue may move.
void Pacer::pump() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> at;
  while (!retries_.empty() || !queue_.empty()) {
    at = next_start();
    if (!at || *at > now) break;
    auto& from = retries_.empty() ? queue_ : retries_;
    Waiter w = std::move(from.front());
    from.pop_front();
    waiting_.fetch_sub(1);
    grant(std::move(w), now);
  }
  refuse_expired(retries_, now);
  refuse_expired(queue_, now);
  if (retries_.empty() && queue_.empty()) return maybe_idle();
  auto wake = std::min(retries_.empty() ? Clock::time_point::max() : retries_.front().deadline,
                       queue_.empty() ? Clock::time_point::max() : queue_.front().deadline);
  if (at && *at > now) wake = std::min(wake, *at);
  arm(wake);
}

// A start at `now`, which next_start() allows: in the window and in flight.
void Pacer::count_start(Clock::time_point now) {
  assert(!limits_.max_concurrent || turns_out_.load() < *limits_.max_concurrent);
  if (limits_.rate) {
    assert(starts_.size() < limits_.rate->starts || starts_[oldest_] + limits_.rate->window <= now);
    if (starts_.size() < limits_.rate->starts) {
      starts_.push_back(now);
    } else {
      starts_[oldest_] = now;
      oldest_ = (oldest_ + 1) % starts_.size();
    }
  }
  turns_out_.fetch_add(1);
}

void Pacer::grant(Waiter w, Clock::time_point now) {
  count_start(now);
  deliver(std::move(w), TurnResult(granted(now)));
}

void Pacer::refuse_expired(Queue& queue, Clock::time_point now) {
  while (!queue.empty() && queue.front().deadline <= now) {
    Waiter w = std::move(queue.front());
    queue.pop_front();
    waiting_.fetch_sub(1);
    if (log::enabled(log::Level::Warn, target))
      log::write(log::Level::Warn, target,
                 "call refused: no turn within " + limits_.max_wait.text +
                     " service=" + std::string(service_));
    deliver(std::move(w), TurnResult(Unexpected(NoTurn{false, refusal_})));
  }
}

// A hang-up: the call leaves the queue, unless it has already had its turn or its refusal.
// The queue is searched: a hang-up is rare next to a turn.
void Pacer::leave(std::uint64_t id) {
  for (auto* queue : {&retries_, &queue_}) {
    auto it =
        std::find_if(queue->begin(), queue->end(), [id](const Waiter& w) { return w.id == id; });
    if (it == queue->end()) continue;
    Waiter w = std::move(*it);
    queue->erase(it);
    waiting_.fetch_sub(1);
    deliver(std::move(w), TurnResult(Unexpected(NoTurn{true, {}})));
    return maybe_idle();
  }
}

void Pacer::arm(Clock::time_point at) {
  if (timer_at_ && *timer_at_ <= at) return;
  timer_at_ = at;
  timer_.expires_at(at);
  // A wait replaced by a later arm() finds its serial stale.
  timer_.async_wait([self = std::static_pointer_cast<Pacer>(shared_from_this()),
                     serial = ++timer_serial_](const boost::system::error_code&) {
    std::lock_guard lock(self->mutex_);
    if (serial != self->timer_serial_) return;
    self->timer_at_.reset();
    self->pump();
  });
}

// A call had to wait: the first since the queue was last empty is logged.
void Pacer::joined() {
  ++held_;
  if (holding_) return;
  holding_ = true;
  if (log::enabled(log::Level::Info, target))
    log::write(log::Level::Info, target,
               "holding calls back service=" + std::string(service_) + " (" +
                   holding_variables(limits_) + ")");
}

// Once nobody waits, the timer is stopped (nothing pending keeps the pacer alive) and the end of
// the stretch of waiting is logged.
void Pacer::maybe_idle() {
  if (!retries_.empty() || !queue_.empty()) return;
  assert(waiting_.load() == 0);
  if (timer_at_) {
    timer_at_.reset();
    ++timer_serial_;
    timer_.cancel();
  }
  if (!holding_) return;
  holding_ = false;
  if (log::enabled(log::Level::Info, target))
    log::write(
        log::Level::Info, target,
        "queue empty again service=" + std::string(service_) + " waited=" + std::to_string(held_));
  held_ = 0;
}

// Runs the waiter's handler on its caller's executor, never inline: the mutex is held here. A
// turn granted after the caller hung up (its hang-up waited for the mutex) ends there unused,
// and the call completes as cancelled.
void Pacer::deliver(Waiter w, TurnResult result) {
  asio::post(std::move(w.caller),
             [h = std::move(w.handler), hangup = w.hangup, result = std::move(result)]() mutable {
               if (hangup) {
                 if (hangup->fired && result) result = TurnResult(Unexpected(NoTurn{true, {}}));
                 asio::get_associated_cancellation_slot(h).clear();
               }
               std::move(h)(std::move(result));
             });
}

}  // namespace zelk::pacing
