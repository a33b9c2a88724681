#include "https/retry_after.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zelk::https {

using std::chrono::milliseconds;

std::chrono::milliseconds retry_after(std::string_view value,
                                      std::chrono::system_clock::time_point now) {
  constexpr milliseconds unreadable = std::chrono::seconds(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return unreadable;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Leading zeros are allowed here (1*DIGIT); past the longest wait the count is moot.
    std::uint64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds * 1000 > static_cast<std::uint64_t>(longest_retry_after.count()))
        return longest_retry_after;
    }
    return std::chrono::seconds(seconds);
  }
  // strptime reads month and day names in the C locale, which this process never changes.
  static constexpr const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  const std::string text(value);
  for (const char* format : formats) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    if (!end || *end != '\0') continue;
    const std::time_t at = ::timegm(&tm);
    if (at == static_cast<std::time_t>(-1)) break;
    // Compared in whole seconds first: the system clock counts nanoseconds, which overflow for
    // dates before 1677 or after 2262, and any date past the longest wait asks for that wait.
    using std::chrono::seconds;
    const auto since_epoch = std::chrono::floor<milliseconds>(now.time_since_epoch());
    const std::int64_t now_s = std::chrono::floor<seconds>(since_epoch).count();
    const std::int64_t ahead_s = static_cast<std::int64_t>(at) - now_s;
    if (ahead_s < 0) return milliseconds(0);
    if (ahead_s > longest_retry_after / seconds(1)) return longest_retry_after;
    // Within a day of `now`: no overflow in milliseconds. Counting from `now` rounded down
    // rounds the wait up to a whole millisecond.
    return std::clamp(seconds(at) - since_epoch, milliseconds(0), longest_retry_after);
  }
  return unreadable;
}

}  // namespace zelk::https
