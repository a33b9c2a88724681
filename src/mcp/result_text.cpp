#include "mcp/result_text.hpp"

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/json_scan.hpp"
#include "core/utf8.hpp"

namespace zelk::mcp {

namespace {

// A cursor over text that should be in the JSON writer's form: compact, object keys strictly
// ascending, the writer's escapes and number notation. Each reader returns false at the first
// byte that is not (or may not be) in that form.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  std::size_t position() const { return i_; }
  bool at_end() const { return i_ == n_; }
  // Eats `c` when it is the next byte.
  bool next(char c) {
    if (i_ < n_ && s_[i_] == static_cast<unsigned char>(c)) {
      ++i_;
      return true;
    }
    return false;
  }

  // Any value, `depth` containers deep already. Walked with a stack of the open containers
  // rather than by recursion: a result is mostly small values in a few levels of containers.
  bool value(int depth) {
    struct Open {
      bool object;
      const char* key;  // objects: the key read last, for the order
      std::size_t key_size;
    };
    Open open[max_depth];  // (left uninitialised: only the entries below `top` are read)
    int top = 0;
    for (;;) {
      // A value starts here: a container is opened, a scalar read whole.
      if (i_ >= n_) return false;
      const unsigned char c = s_[i_];
      if (c == '{' || c == '[') {
        if (depth + top >= max_depth) return false;
        ++i_;
        const bool object = c == '{';
        if (!next(object ? '}' : ']')) {
          std::string_view name;
          if (object && !(key(name) && next(':'))) return false;
          open[top++] = {object, name.data(), name.size()};
          continue;
        }
      } else if (!scalar(c)) {
        return false;
      }
      // After a value: closers, then a comma and the next member or element (or the end).
      for (;;) {
        if (top == 0) return true;
        Open& o = open[top - 1];
        if (next(',')) {
          if (o.object) {
            std::string_view name;
            if (!key(name) || !ascending({o.key, o.key_size}, name) || !next(':')) return false;
            o.key = name.data();
            o.key_size = name.size();
          }
          break;
        }
        if (!next(o.object ? '}' : ']')) return false;
        --top;
      }
    }
  }

  // Whether key b comes after key a in the writer's order (std::string's: bytes, unsigned).
  static bool ascending(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

  // An object key: a string literal with nothing escaped (the order of keys with escapes would
  // need them decoded), as its bytes.
  bool key(std::string_view& out) {
    if (!next('"')) return false;
    const std::size_t start = i_;
    unsigned high = 0;
    const std::size_t end = json::detail::scan_run(s_, i_, n_, high);
    if (end == n_ || s_[end] != '"') return false;
    if (high != 0 && !valid_utf8(bytes(start, end))) return false;
    out = bytes(start, end);
    i_ = end + 1;
    return true;
  }

 private:
  // Fewer than the reader's limit (127 nested containers), with the envelope counted.
  static constexpr int max_depth = 100;

  std::string_view bytes(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(s_) + from, to - from};
  }

  bool word(std::string_view w) {
    if (bytes(i_, n_).substr(0, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // A value that is no container, its first byte `c`.
  bool scalar(unsigned char c) {
    switch (c) {
      case '"':
        return string();
      case 'n':
        return word("null");
      case 't':
        return word("true");
      case 'f':
        return word("false");
      default:
        return number();
    }
  }

  static bool digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

  // A string literal: plain runs of well-formed UTF-8, and only the escapes the writer makes.
  bool string() {
    ++i_;
    for (;;) {
      unsigned high = 0;
      const std::size_t end = json::detail::scan_run(s_, i_, n_, high);
      // UTF-8 is checked run by run between escapes, as the reader does.
      if (high != 0 && !valid_utf8(bytes(i_, end))) return false;
      if (end == n_) return false;
      i_ = end + 1;
      if (s_[end] == '"') return true;
      if (s_[end] != '\\' || !escape()) return false;  // a raw control byte, or another escape
    }
  }

  // After a backslash: \" \\ \b \f \n \r \t, or \u00xx in lowercase hex for the other controls.
  bool escape() {
    if (i_ >= n_) return false;
    switch (s_[i_++]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (n_ - i_ < 4 || s_[i_] != '0' || s_[i_ + 1] != '0') return false;
    const unsigned char hi = s_[i_ + 2], lo = s_[i_ + 3];
    unsigned low;
    if (digit(lo))
      low = lo - '0';
    else if (lo >= 'a' && lo <= 'f')
      low = lo - 'a' + 10;
    else
      return false;
    if (hi != '0' && hi != '1') return false;
    const unsigned c = (hi - '0') * 16 + low;
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
    i_ += 4;
    return true;
  }

  // A number token. Decimals without an exponent are confirmed by their layout (see
  // plain_decimal); other non-integers are read and written again, and compared.
  bool number() {
    const std::size_t start = i_;
    const bool negative = next('-');
    const std::size_t int_start = i_;
    if (i_ >= n_ || !digit(s_[i_])) return false;
    if (s_[i_++] != '0')
      while (i_ < n_ && digit(s_[i_])) ++i_;
    const std::string_view whole = bytes(int_start, i_);
    const bool fraction = next('.');
    std::size_t frac_start = i_, lead_zeros = 0;
    if (fraction) {
      while (i_ < n_ && s_[i_] == '0') ++i_;
      lead_zeros = i_ - frac_start;
      while (i_ < n_ && digit(s_[i_])) ++i_;
      if (i_ == frac_start) return false;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t exp_start = i_;
      while (i_ < n_ && digit(s_[i_])) ++i_;
      if (i_ == exp_start) return false;
      return rewritten_alike(bytes(start, i_));
    }
    if (!fraction) {
      // Integers are held as 64-bit integers and written back as they are: -0 is not (it is
      // the integer 0), nor is what lies beyond the range (held as a double).
      if (negative)
        return whole != "0" &&
               (whole.size() < 19 || (whole.size() == 19 && whole <= "9223372036854775808"));
      return whole.size() < 20 || (whole.size() == 20 && whole <= "18446744073709551615");
    }
    return plain_decimal(whole, i_ - frac_start, lead_zeros, s_[i_ - 1]) ||
           rewritten_alike(bytes(start, i_));
  }

  // Whether whole.fraction (`digits` fraction digits, the first `lead_zeros` of them zeros, the
  // last `last`) is what the writer makes of the double it reads as, judged from the digits
  // alone. The writer gives the shortest digits that read back as the same double, laid out
  // without an exponent from 1e-5 up to 1e16. A decimal of at most 15 significant digits in
  // that range reads as a normal double whose rounding to 15 digits gives those digits back,
  // so no other string of as few digits reads as it: its shortest digits are its own, without
  // trailing zeros. What remains is the layout: no trailing zero in the fraction but for "x.0",
  // at most four zeros after "0." before the digits.
  static bool plain_decimal(std::string_view whole, std::size_t digits, std::size_t lead_zeros,
                            unsigned char last) {
    if (whole == "0") {
      if (lead_zeros == digits) return digits == 1;  // 0.0 and -0.0
      return lead_zeros <= 4 && digits - lead_zeros <= 15 && last != '0';
    }
    if (digits == 1 && last == '0') return whole.size() <= 15;
    return whole.size() + digits <= 15 && last != '0';
  }

  // Reads the number token as the JSON reader does and writes it as the writer does.
  static bool rewritten_alike(std::string_view token) {
    auto read = json::parse(token);
    if (!read || !read->is_double()) return false;
    std::string written;
    json::write_double(written, read->as_double());
    return written == token;
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::string_view> written_result(std::string_view envelope) {
  WrittenForm form(envelope);
  if (!form.next('{')) return std::nullopt;
  std::optional<std::string_view> result;
  std::string_view previous;
  bool first = true;
  if (form.next('}')) return std::nullopt;
  do {
    std::string_view key;
    if (!form.key(key) || (!first && !WrittenForm::ascending(previous, key)) || key == "error")
      return std::nullopt;
    first = false;
    previous = key;
    if (!form.next(':')) return std::nullopt;
    const std::size_t start = form.position();
    if (!form.value(1)) return std::nullopt;
    if (key == "result") result = envelope.substr(start, form.position() - start);
  } while (form.next(','));
  if (!form.next('}') || !form.at_end()) return std::nullopt;
  return result;
}

void append_string_literal(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t escapes = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i ctrl = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  // Quotes and backslashes counted per lane (a match is -1: subtracted, it adds one), summed
  // before a lane can reach 256; control bytes gathered for one test at the end.
  __m128i counts = zero, controls = zero;
  auto sum = [&] {
    const __m128i halves = _mm_sad_epu8(counts, zero);
    escapes += static_cast<std::size_t>(_mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4));
    counts = zero;
  };
  for (std::size_t blocks = 1; i + 16 <= n; i += 16, ++blocks) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    controls = _mm_or_si128(controls, _mm_cmpeq_epi8(_mm_min_epu8(v, ctrl), v));
    counts =
        _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (blocks % 255 == 0) sum();
  }
  sum();
  if (_mm_movemask_epi8(controls) != 0) return json::write_string(out, s);
#endif
  for (std::size_t k = i; k < n; ++k) {
    if (p[k] < 0x20) return json::write_string(out, s);
    escapes += p[k] == '"' || p[k] == '\\';
  }
  const std::size_t at = out.size();
  const std::size_t size = n + escapes + 2;
  out.resize(at + size);
  char* d = out.data() + at;
  *d++ = '"';
  i = 0;
#if defined(__SSE2__)
  // A block of 16 input bytes at a time, with the bytes to escape in `mask`: the plain bytes
  // before each one are copied by storing 16 bytes from where they start and moving the cursor
  // past them only. While 32 input bytes remain, each such load stays inside the input, and at
  // least 17 bytes of room remain behind the cursor for each store.
  while (i + 32 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    std::size_t from = 0;
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at_escape = static_cast<std::size_t>(__builtin_ctz(mask));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + from)));
      d += at_escape - from;
      *d++ = '\\';
      *d++ = static_cast<char>(p[i + at_escape]);
      from = at_escape + 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + from)));
    d += 16 - from;
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') *d++ = '\\';
    *d++ = static_cast<char>(p[i]);
  }
  *d++ = '"';
  assert(d == out.data() + at + size);
}

}  // namespace zelk::mcp
