#include "usage/budget.hpp"

#include <boost/asio/post.hpp>
#include <cassert>
#include <cstdio>

#include "core/env.hpp"
#include "core/utc.hpp"

namespace zelk::budget {

namespace chr = std::chrono;

Expected<std::optional<Limit>, std::string> parse_limit(std::string_view variable,
                                                        const char* value) {
  if (!value || !*value) return std::optional<Limit>{};
  std::string_view v(value);
  auto fail = [&] {
    return Unexpected{
        std::string(variable) + ": expected N/day or N/month with N a whole number from 1 to " +
        std::to_string(max_calls) + " without leading zeros; got \"" + std::string(v) + "\""};
  };
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return fail();
  const auto n = whole_number(v.substr(0, slash), static_cast<std::uint64_t>(max_calls));
  if (!n || *n < 1) return fail();
  const auto calls = static_cast<std::int64_t>(*n);
  std::string_view unit = v.substr(slash + 1);
  if (unit == "day") return std::optional<Limit>(Limit{calls, Period::Day});
  if (unit == "month") return std::optional<Limit>(Limit{calls, Period::Month});
  return fail();
}

std::string_view period_name(Period period) {
  return period == Period::Day ? "day" : "month";
}

Window window_at(Period period, chr::system_clock::time_point now) {
  const chr::sys_days today = chr::floor<chr::days>(now);
  if (period == Period::Day) return {today, today + chr::days{1}};
  const chr::year_month_day date{today};
  const chr::year_month first = date.year() / date.month();
  const chr::year_month next = first + chr::months{1};
  return {chr::sys_days{first / 1}, chr::sys_days{next / 1}};
}

std::string utc_text(chr::sys_seconds t) {
  return utc::rfc3339(t, utc::Fraction::None, utc::Zone::Z);
}

Counter::Counter(std::string variable, Limit limit, Clock clock, std::optional<Spent> at_start)
    : variable_(std::move(variable)),
      limit_(limit),
      clock_(std::move(clock)),
      window_(window_at(limit.period, clock_())) {
  assert(!variable_.empty());
  assert(limit_.calls >= 1 && limit_.calls <= max_calls);
  if (at_start && at_start->period_start == window_.start) {
    assert(at_start->calls >= 0);
    used_ = at_start->calls;
  }
}

void Counter::roll() {
  const auto now = clock_();
  if (now < window_.renews) return;
  window_ = window_at(limit_.period, now);
  used_ = 0;
  assert(window_.start <= now && now < window_.renews);
}

bool Counter::reached() {
  std::lock_guard lock(mutex_);
  roll();
  return used_ >= limit_.calls;
}

bool Counter::try_spend() {
  std::lock_guard lock(mutex_);
  roll();
  if (used_ >= limit_.calls) return false;
  ++used_;
  return true;
}

void Counter::spend(boost::asio::any_io_executor caller, Handler handler) {
  const bool spent = try_spend();
  boost::asio::post(std::move(caller),
                    [h = std::move(handler), spent]() mutable { std::move(h)(spent); });
}

std::string Counter::refusal() {
  std::lock_guard lock(mutex_);
  roll();
  return "Budget reached: " + variable_ + " allows " + std::to_string(limit_.calls) +
         (limit_.calls == 1 ? " call per " : " calls per ") +
         std::string(period_name(limit_.period)) + "; it renews at " + utc_text(window_.renews);
}

State Counter::state() {
  std::lock_guard lock(mutex_);
  roll();
  return {limit_, window_.renews, used_};
}

}  // namespace zelk::budget
