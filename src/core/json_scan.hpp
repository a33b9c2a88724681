// The scan of a string literal's plain bytes, shared by the JSON reader and writer: inline, as
// it runs inside their loops over every string.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::json::detail {

// JSON's blanks between tokens.
inline bool is_blank(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// True for the bytes that end a plain run inside a string literal: '"', '\\' and controls.
struct StopTable {
  bool t[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
inline constexpr StopTable kStop;

// Index of the first '"', '\\' or control byte at or after i, or n when there is none. `high`
// gets a nonzero value when a byte above 0x7F may lie before it.
inline std::size_t scan_run(const unsigned char* s, std::size_t i, std::size_t n, unsigned& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctrl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_min_epu8(v, ctrl), v));
    int mask = _mm_movemask_epi8(m);
    // Bytes past the stop may be counted too: that only costs a needless UTF-8 check.
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !kStop.t[s[i]]) high |= s[i++] & 0x80u;
  return i;
}

// The same, where bytes above 0x7F do not matter.
inline std::size_t scan_run(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned high = 0;
  return scan_run(s, i, n, high);
}

}  // namespace zelk::json::detail
