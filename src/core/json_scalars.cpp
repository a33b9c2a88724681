// The JSON reader's scalars: string literals with their escapes and UTF-8 check, numbers with
// the notation's limits, and the wording of a value found where another kind was wanted.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/json_scan.hpp"
#include "core/utf8.hpp"

namespace zelk::json::detail {

namespace {

// Whether c is an ASCII decimal digit.
constexpr bool is_digit(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u;
}

// Where the bytes of a string that is only checked go: nowhere.
struct Discard {
  void append(const char*, std::size_t) {}
  void push_back(char) {}
};

// Appends the UTF-8 encoding of code point cp.
template <class Out>
void append_utf8(Out& out, unsigned cp) {
  char b[4];
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  std::size_t len;
  if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  out.append(b, len);
}

// The value of a hex digit, or -1.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Reader::string(std::string& out) {
  return read_string(out);
}

bool Reader::skip_string() {
  Discard out;
  return read_string(out);
}

template <class Out>
bool Reader::read_string(Out& out) {
  std::size_t start = i_;
  bool bad_utf8 = false;
  for (;;) {
    unsigned high = 0;
    std::size_t end = scan_run(s_, i_, n_, high);
    if (high != 0 && !bad_utf8 && !valid_utf8({reinterpret_cast<const char*>(s_ + i_), end - i_}))
      bad_utf8 = true;
    i_ = end;
    if (i_ == n_) return fail("EOF while parsing a string");
    unsigned char c = s_[i_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
      ++i_;
      // Encoding faults surface only once the whole literal has been read.
      if (bad_utf8) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(s_ + start), i_ - start);
      ++i_;
      if (!escape(out)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::hex4(unsigned& out) {
  if (i_ + 4 > n_) {
    i_ = n_;
    return fail("EOF while parsing a string");
  }
  int a = hex_value(s_[i_]), b = hex_value(s_[i_ + 1]), c = hex_value(s_[i_ + 2]),
      d = hex_value(s_[i_ + 3]);
  i_ += 4;
  if ((a | b | c | d) < 0) return fail("invalid escape");
  out = static_cast<unsigned>(a << 12 | b << 8 | c << 4 | d);
  return true;
}

template <class Out>
bool Reader::escape(Out& out) {
  if (i_ >= n_) return fail("EOF while parsing a string");
  switch (s_[i_++]) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  unsigned n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  // A leading surrogate must be followed directly by an escaped trailing one.
  for (char want : {'\\', 'u'}) {
    if (i_ >= n_) return fail("EOF while parsing a string");
    if (s_[i_++] != want) return fail("unexpected end of hex escape");
  }
  unsigned n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::number(bool positive, Number& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::size_t start = i_;
  if (i_ >= n_) return fail("EOF while parsing a value");
  unsigned char c = s_[i_++];
  std::uint64_t sig;
  if (c == '0') {
    if (i_ < n_ && is_digit(s_[i_])) return fail_peek("invalid number");
    sig = 0;
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      std::uint64_t d = s_[i_] - '0';
      if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10)) {
        // Too long for 64 bits: the rest is read as a double.
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        return fraction_exponent(positive, start, i_ - start, false, sig, out);
      }
      sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return fail("invalid number");
  }
  if (i_ < n_ && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
    return fraction_exponent(positive, start, sig == 0 ? 0 : i_ - start, sig == 0, sig, out);
  }
  if (positive) {
    out.kind = Number::Kind::UInt;
    out.u = sig;
    return true;
  }
  auto neg = static_cast<std::int64_t>(0 - sig);
  // -0 is the integer 0; magnitudes beyond int64 become doubles.
  if (sig == 0) {
    out.kind = Number::Kind::Int;
    out.i = 0;
  } else if (neg >= 0) {
    out.kind = Number::Kind::Double;
    out.d = -static_cast<double>(sig);
  } else {
    out.kind = Number::Kind::Int;
    out.i = neg;
  }
  return true;
}

bool Reader::fraction_exponent(bool positive, std::size_t start, std::size_t int_digits, bool zero,
                               std::uint64_t digits, Number& out) {
  out.kind = Number::Kind::Double;
  // All significant digits read so far as one integer (meaningful while there are at most 19).
  std::size_t significant = int_digits;
  std::size_t frac_digits = 0;
  long frac_zeros = -1;  // leading zeros of the fraction before its first significant digit
  if (i_ < n_ && s_[i_] == '.') {
    std::size_t frac = ++i_;
    while (i_ < n_ && is_digit(s_[i_])) {
      unsigned d = s_[i_] - '0';
      if (d != 0 && frac_zeros < 0) frac_zeros = static_cast<long>(i_ - frac), zero = false;
      if (digits != 0 || d != 0) ++significant, digits = digits * 10 + d;
      ++i_;
    }
    if (i_ == frac) return fail_peek(i_ < n_ ? "invalid number" : "EOF while parsing a value");
    frac_digits = i_ - frac;
  }
  long exp = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
    if (i_ >= n_) return fail("EOF while parsing a value");
    unsigned char c = s_[i_++];
    if (!is_digit(c)) return fail("invalid number");
    int e = c - '0';
    while (i_ < n_ && is_digit(s_[i_])) {
      int d = s_[i_++] - '0';
      if (e >= INT_MAX / 10 && (e > INT_MAX / 10 || d > INT_MAX % 10)) {
        if (!zero && positive_exp) return fail("number out of range");
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        out.d = positive ? 0.0 : -0.0;
        return true;
      }
      e = e * 10 + d;
    }
    exp = positive_exp ? e : -e;
  }
  // The number is `digits` times a power of ten: when the integer is exact as a double (at
  // most 2^53) and so is the power (up to 1e22), one multiplication or division rounds exactly
  // as from_chars does.
  const long scale = exp - static_cast<long>(frac_digits);
  if (significant <= 19 && digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double d = static_cast<double>(digits);
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    out.d = positive ? d : -d;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(reinterpret_cast<const char*>(s_ + start),
                           reinterpret_cast<const char*>(s_ + i_), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way: only a value above 1 overflows, a tiny one becomes zero.
    long magnitude = (int_digits > 0 ? static_cast<long>(int_digits) - 1 : -(frac_zeros + 1)) + exp;
    if (magnitude > 0) return fail("number out of range");
    d = 0.0;
  } else if (std::isinf(d)) {
    return fail("number out of range");
  }
  out.d = positive ? d : -d;
  return true;
}

bool Reader::invalid_type(std::string_view expected) {
  std::string message = "invalid type: ";
  const int c = ws();
  if (c == '[' || c == '{') {
    // Containers are named without being read: the position stays at the bracket.
    message += c == '[' ? "sequence" : "map";
  } else {
    Item found;
    if (!scalar(c, found)) return false;
    char digits[24];
    switch (found.kind) {
      case Value::Kind::Null:
        message += "null";
        break;
      case Value::Kind::Bool:
        message += found.b ? "boolean `true`" : "boolean `false`";
        break;
      case Value::Kind::Int:
        message.append("integer `")
            .append(digits, std::to_chars(digits, digits + sizeof digits, found.i).ptr);
        message += '`';
        break;
      case Value::Kind::UInt:
        message.append("integer `")
            .append(digits, std::to_chars(digits, digits + sizeof digits, found.u).ptr);
        message += '`';
        break;
      case Value::Kind::Double:
        message += "floating point `";
        append_double(message, found.d);
        message += '`';
        break;
      default: {
        // The text as read, between plain quotes: nothing in it is escaped again.
        std::string_view text =
            found.parked ? std::string_view(built_[found.built].as_string()) : view(found.text);
        message.append("string \"").append(text) += '"';
      }
    }
  }
  message += ", expected ";
  message += expected;
  return fail_data(std::move(message));
}

}  // namespace zelk::json::detail
