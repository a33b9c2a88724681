// Instants written as text: every form the server writes, against known instants and against
// the C library's own formatting.
#include "core/utc.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace {

using zelk::utc::Fraction;
using zelk::utc::Zone;

std::string rfc3339(std::int64_t seconds, std::uint32_t nanos,
                    Fraction fraction = Fraction::Shortest, Zone zone = Zone::Numeric) {
  std::string out = "[";  // appended after what is there
  zelk::utc::append_rfc3339(out, seconds, nanos, fraction, zone);
  EXPECT_EQ(out.front(), '[');
  return out.substr(1);
}

TEST(Rfc3339, FractionDigitsFollowTheNanoseconds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1741356309, 0, "2025-03-07T14:05:09+00:00"},
      {1741356309, 120000000, "2025-03-07T14:05:09.120+00:00"},
      {1741356309, 123456000, "2025-03-07T14:05:09.123456+00:00"},
      {1741356309, 123456789, "2025-03-07T14:05:09.123456789+00:00"},
      {1741356309, 1, "2025-03-07T14:05:09.000000001+00:00"},
      {1741356309, 1000, "2025-03-07T14:05:09.000001+00:00"},
      {1741356309, 1000000, "2025-03-07T14:05:09.001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},   // leap day of a 400-year
      {4107542399, 0, "2100-02-28T23:59:59+00:00"},  // 2100 is no leap year
      {4107542400, 0, "2100-03-01T00:00:00+00:00"},
      {1735689599, 999999999, "2024-12-31T23:59:59.999999999+00:00"},
      {1735689600, 0, "2025-01-01T00:00:00+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, "10000-01-01T00:00:00+00:00"},  // the year widens past four digits
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},   // narrow years keep four digits
      // Before 1970: a correct instant, counted backwards from the epoch.
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
      {-86400 * 365, 0, "1969-01-01T00:00:00+00:00"},
      {-2208988800, 0, "1900-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339(c.seconds, c.nanos), c.text);
  }
}
// Each place's form: the ledger's and the log's six digits with Z, a budget's whole seconds.
TEST(Rfc3339, EachFormKeepsItsBytes) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    Fraction fraction;
    Zone zone;
    const char* text;
  };
  const Case cases[] = {
      {1740821400, 123456789, Fraction::Micros, Zone::Z, "2025-03-01T09:30:00.123456Z"},
      {1740821400, 0, Fraction::Micros, Zone::Z, "2025-03-01T09:30:00.000000Z"},
      {1740821400, 999, Fraction::Micros, Zone::Z, "2025-03-01T09:30:00.000000Z"},
      {1798761600, 0, Fraction::None, Zone::Z, "2027-01-01T00:00:00Z"},
      {1798761600, 500000000, Fraction::None, Zone::Z, "2027-01-01T00:00:00Z"},
      {1798761600, 0, Fraction::None, Zone::Numeric, "2027-01-01T00:00:00+00:00"},
      {1798761600, 500000000, Fraction::Shortest, Zone::Z, "2027-01-01T00:00:00.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339(c.seconds, c.nanos, c.fraction, c.zone), c.text);
    // The same second again comes from the thread's kept text.
    EXPECT_EQ(rfc3339(c.seconds, c.nanos, c.fraction, c.zone), c.text);
  }
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{16} +
                 std::chrono::minutes{20} + std::chrono::seconds{33} +
                 std::chrono::microseconds{120000};
  EXPECT_EQ(zelk::utc::rfc3339(t, Fraction::Micros, Zone::Z), "2026-12-17T16:20:33.120000Z");
  EXPECT_EQ(
      zelk::utc::rfc3339(std::chrono::system_clock::time_point{} - std::chrono::nanoseconds{1},
                         Fraction::Shortest, Zone::Numeric),
      "1969-12-31T23:59:59.999999999+00:00");
}

// Agrees with strftime's IMF-fixdate and ISO date over instants spread from year 1000 to 9999,
// the days around leap days and epochs included.
TEST(UtcText, AgreesWithTheCLibrary) {
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<std::int64_t> any(-30610224000,
                                                  253402300799);  // years 1000 to 9999
  std::vector<std::int64_t> instants = {0,          -1,           86399,       951782400,
                                        951868799,  4107542399,   4107542400,  1709164800,
                                        1798761599, 253402300799, -30610224000};
  for (int i = 0; i < 20000; ++i) instants.push_back(any(random));
  for (std::int64_t s : instants) {
    SCOPED_TRACE(s);
    const time_t t = static_cast<time_t>(s);
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char http[64];
    strftime(http, sizeof http, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    ASSERT_EQ(zelk::utc::http_date(s), http);
    char iso[64];
    strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strftime writes year 0 as "0" and pads nothing: compare from the month on, and the year.
    const std::string ours = rfc3339(s, 0, Fraction::None, Zone::Z);
    const std::string theirs = iso;
    ASSERT_EQ(ours.substr(ours.size() - 16), theirs.substr(theirs.size() - 16));
    ASSERT_EQ(std::stoll(ours.substr(0, ours.size() - 16)), parts.tm_year + 1900LL);
  }
}

TEST(UtcText, HttpDateNowIsTheCurrentSecond) {
  const std::int64_t before = ::time(nullptr);
  const std::string now(zelk::utc::http_date_now());
  const std::int64_t after = ::time(nullptr);
  EXPECT_TRUE(now == zelk::utc::http_date(before) || now == zelk::utc::http_date(after)) << now;
}

}  // namespace
