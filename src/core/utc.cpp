#include "core/utc.hpp"

#include <time.h>

#include <cassert>
#include <cstring>

namespace zelk::utc {

namespace {

namespace chr = std::chrono;

// `v` as exactly `width` decimal digits at `p`; the end of them.
char* put_digits(char* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
  std::int64_t second_of_day;
  unsigned weekday;  // 0 for Sunday
};

// The civil date and time of day of `seconds` after 1970-01-01 (proleptic Gregorian, before 1970
// too).
Civil civil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);
  return {year, month, day, rem, weekday};
}

// The date and time of day ("2025-03-07T14:05:09"), written digit by digit: this runs for every
// ping, row and log line, and printf cost more than the rest of a ping.
void append_date_time(std::string& out, std::int64_t seconds) {
  const Civil c = civil(seconds);
  char buf[40];
  char* p = buf;
  auto put = [&p](std::uint64_t v, int width) { p = put_digits(p, v, width); };
  if (c.year < 0) *p++ = '-';
  const std::uint64_t y = static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year);
  int year_width = 4;
  for (std::uint64_t t = y / 10000; t != 0; t /= 10) ++year_width;
  put(y, year_width);
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = 'T';
  put(static_cast<std::uint64_t>(c.second_of_day / 3600), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(c.second_of_day / 60 % 60), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(c.second_of_day % 60), 2);
  out.append(buf, p);
}

}  // namespace

void append_rfc3339(std::string& out, std::int64_t seconds, std::uint32_t nanos, Fraction fraction,
                    Zone zone) {
  assert(nanos < 1'000'000'000);
  // The date and time of day change once a second: each thread keeps the last it wrote.
  thread_local std::int64_t cached_at = 0;
  thread_local std::string cached;
  if (cached.empty() || seconds != cached_at) {
    cached.clear();
    append_date_time(cached, seconds);
    cached_at = seconds;
  }
  out += cached;
  char buf[16];
  char* p = buf;
  auto put = [&p](std::uint64_t v, int width) { p = put_digits(p, v, width); };
  switch (fraction) {
    case Fraction::None:
      break;
    case Fraction::Micros:
      *p++ = '.';
      put(nanos / 1000, 6);
      break;
    case Fraction::Shortest:
      if (nanos == 0) break;
      *p++ = '.';
      if (nanos % 1000000 == 0)
        put(nanos / 1000000, 3);
      else if (nanos % 1000 == 0)
        put(nanos / 1000, 6);
      else
        put(nanos, 9);
      break;
  }
  if (zone == Zone::Z) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, "+00:00", 6);
    p += 6;
  }
  out.append(buf, p);
}

std::string rfc3339(chr::system_clock::time_point t, Fraction fraction, Zone zone) {
  const auto ns = chr::floor<chr::nanoseconds>(t).time_since_epoch().count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::string out;
  out.reserve(40);
  append_rfc3339(out, seconds, static_cast<std::uint32_t>(nanos), fraction, zone);
  return out;
}

std::string http_date(std::int64_t seconds) {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(seconds);
  assert(c.year >= 0 && c.year <= 9999);
  char text[32];
  char* p = text;
  auto put = [&p](std::uint64_t v, int width) { p = put_digits(p, v, width); };
  auto word = [&p](const char* w) {
    std::memcpy(p, w, 3);
    p += 3;
  };
  word(days[c.weekday]);
  *p++ = ',';
  *p++ = ' ';
  put(c.day, 2);
  *p++ = ' ';
  word(months[c.month - 1]);
  *p++ = ' ';
  put(static_cast<std::uint64_t>(c.year), 4);
  *p++ = ' ';
  put(static_cast<std::uint64_t>(c.second_of_day / 3600), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(c.second_of_day / 60 % 60), 2);
  *p++ = ':';
  put(static_cast<std::uint64_t>(c.second_of_day % 60), 2);
  std::memcpy(p, " GMT", 4);
  p += 4;
  return std::string(text, p);
}

std::string_view http_date_now() {
  thread_local std::int64_t cached_at = -1;
  thread_local std::string cached;
  const std::int64_t now = ::time(nullptr);
  if (now != cached_at) {
    cached = http_date(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace zelk::utc
