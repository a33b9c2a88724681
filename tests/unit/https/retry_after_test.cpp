// The wait a provider's Retry-After asks for.
#include "https/retry_after.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(RetryAfter, IsSecondsOrAnHttpDateAndOneSecondWhenUnreadable) {
  using namespace std::chrono;
  // Fri, 18 Dec 2026 10:00:00 GMT, and a moment before it.
  const auto date = sys_days{year{2026} / 12 / 18} + hours{10};
  const auto now = date - seconds{30} - milliseconds{250};
  struct Case {
    const char* value;
    milliseconds want;
  };
  const Case cases[] = {
      {"120", 120s},
      {" 7\t", 7s},
      {"0", 0ms},
      {"007", 7s},
      {"99999999999999999999", zelk::https::longest_retry_after},  // never more than a day
      {"Fri, 18 Dec 2026 10:00:00 GMT", 30250ms},
      {"Friday, 18-Dec-26 10:00:00 GMT", 30250ms},
      {"Fri Dec 18 10:00:00 2026", 30250ms},
      {"Fri, 18 Dec 2026 09:00:00 GMT", 0ms},  // already passed
      {"Fri, 18 Dec 2027 10:00:00 GMT", zelk::https::longest_retry_after},
      // Either side of the longest wait.
      {"Sat, 19 Dec 2026 09:59:29 GMT", 86399250ms},
      {"Sat, 19 Dec 2026 09:59:30 GMT", zelk::https::longest_retry_after},
      // Past what nanoseconds since 1970 can hold (2262), up to the last date strptime reads.
      {"Thu, 01 Jan 2263 00:00:00 GMT", zelk::https::longest_retry_after},
      {"Fri, 31 Dec 9999 23:59:59 GMT", zelk::https::longest_retry_after},
      {"Fri Dec 31 23:59:59 9999", zelk::https::longest_retry_after},
      // And before what they can hold (1677).
      {"Wed, 01 Jan 1000 00:00:00 GMT", 0ms},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0ms},
      {"", 1s},
      {"-5", 1s},
      {"1.5", 1s},
      {"soon", 1s},
      {"Fri, 18 Dec 2026 10:00:00", 1s},
      {"Fri, 18 Dec 2026 10:00:00 GMT trailing", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zelk::https::retry_after(c.value, now), c.want);
  }
}

}  // namespace
