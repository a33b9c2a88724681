// Instants written as text in UTC: RFC 3339 for the answers, the ledger and the log lines, and
// the HTTP date of an answer's head. One writer; each place picks its fraction and zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::utc {

// The digits after the seconds.
enum class Fraction {
  None,      // "2027-01-01T00:00:00Z": a budget's renewal
  Micros,    // always six: "2026-12-17T16:20:33.120000Z", the ledger's `at` and log lines
  Shortest,  // 0, 3, 6 or 9, as few as the nanoseconds need: ping's timestamp
};

// How the zone is written.
enum class Zone {
  Z,        // "Z"
  Numeric,  // "+00:00"
};

// An instant `seconds` (negative before 1970) and `nanos` after it, appended to `out`: a year of
// at least four digits (a sign before year 0), then "-MM-DDTHH:MM:SS", the fraction and the
// zone. Each thread keeps the date and time of day of the last second it wrote.
void append_rfc3339(std::string& out, std::int64_t seconds, std::uint32_t nanos, Fraction fraction,
                    Zone zone);
std::string rfc3339(std::chrono::system_clock::time_point t, Fraction fraction, Zone zone);

// The HTTP date (IMF-fixdate) of `seconds`, a time from year 0 to 9999.
std::string http_date(std::int64_t seconds);
// The HTTP date of the current second ("Fri, 18 Dec 2026 12:00:00 GMT"), as a view of text each
// thread keeps until the second changes.
std::string_view http_date_now();

}  // namespace zelk::utc
