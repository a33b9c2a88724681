// The wait a provider's Retry-After value asks for.
#pragma once

#include <chrono>
#include <string_view>

namespace zelk::https {

// The longest wait a Retry-After value is read as asking for: a day. A caller may cap it further.
inline constexpr std::chrono::milliseconds longest_retry_after{24 * 60 * 60 * 1000};

// How long a provider's answer (a 429) asks its client to wait, from its Retry-After value as
// sent: delta-seconds ("120") or an HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime
// forms), a date at or before `now` asking for no wait. Absent (empty) or unreadable: one
// second. Never more than longest_retry_after.
std::chrono::milliseconds retry_after(std::string_view value,
                                      std::chrono::system_clock::time_point now);

}  // namespace zelk::https
