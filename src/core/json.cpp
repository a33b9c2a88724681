#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::json {

// ---------------------------------------------------------------------------------------------
// Value tree

Value& Object::set(std::string key, Value value) {
  if (members_.empty() || members_.back().key < key) {
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::append_sorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::append_sorted(Member&& member) {
  members_.push_back(std::move(member));
}

void Object::reserve(std::size_t n) {
  members_.reserve(n);
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

Value::Value(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(u);
  } else {
    v_ = u;
  }
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::UInt:
      return static_cast<double>(as_uint());
    default:
      return as_double();
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string Error::describe() const {
  std::string out;
  if (in_value) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Byte scanning helpers

namespace {

// Whether c is an ASCII decimal digit.
constexpr bool is_digit(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u;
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
constexpr StopTable kStop;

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

inline std::size_t scan_run(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned high = 0;
  return scan_run(s, i, n, high);
}

// Length of the well-formed UTF-8 sequence starting at p[i] (1 to 4), or 0 when ill-formed;
// `bad` then receives how many bytes form the maximal invalid subpart (at least 1).
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t i, std::size_t n,
                                 std::size_t& bad) {
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    need = 2;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= n || p[j] < lo || p[j] > hi) {
      bad = j - i;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

// Whether p[0, n) is well-formed UTF-8.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    std::size_t len = utf8_sequence(p, i, n, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Appends the UTF-8 encoding of code point cp.
void append_utf8(std::string& out, unsigned cp) {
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

// ---------------------------------------------------------------------------------------------
// Reader

namespace detail {

bool Reader::fail_at(std::string message, std::size_t at) {
  error_.message = std::move(message);
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (s_[k] == '\n') ++line, line_start = k + 1;
  }
  error_.line = line;
  error_.column = at - line_start;
  error_.path.clear();
  error_.in_value = !path_.empty();
  for (const Segment& seg : path_) {
    if (seg.key != nullptr || seg.stacked) {
      // A point before every member name but the first part, even after an empty name.
      if (&seg != &path_.front()) error_.path += '.';
      error_.path += seg.stacked ? view(members_[seg.index].key) : std::string_view(*seg.key);
    } else {
      error_.path += '[';
      error_.path += std::to_string(seg.index);
      error_.path += ']';
    }
  }
  return false;
}

namespace {

// Gives an empty stack of the reader its first room: as much as malloc still hands out from its
// per-thread cache (requests up to 1032 bytes), so that the usual nesting never regrows it and
// getting and returning it stays cheap.
template <class T>
inline void first_room(std::vector<T>& stack) {
  if (stack.capacity() == 0) stack.reserve(1024 / sizeof(T));
}

// The first four bytes of a key, zero-padded, read as a big-endian number. Of two keys with
// different leads the one with the smaller lead sorts first; equal leads settle nothing.
inline std::uint32_t key_lead(std::string_view key) {
  const auto* d = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t n = key.size();
  std::uint32_t lead = 0;
  if (n >= 1) lead |= static_cast<std::uint32_t>(d[0]) << 24;
  if (n >= 2) lead |= static_cast<std::uint32_t>(d[1]) << 16;
  if (n >= 3) lead |= static_cast<std::uint32_t>(d[2]) << 8;
  if (n >= 4) lead |= d[3];
  return lead;
}

}  // namespace

std::string_view Reader::view(const Text& t) const {
  const char* base = t.decoded ? text_.data() : reinterpret_cast<const char*>(s_);
  return {base + t.at, t.size};
}

bool Reader::plain_text(Text& out) {
  const std::size_t start = i_;
  unsigned high = 0;
  const std::size_t end = scan_run(s_, i_, n_, high);
  if (end < n_ && s_[end] == '"' && (high == 0 || valid_utf8(s_ + start, end - start))) {
    i_ = end + 1;
    out = {start, end - start, false};
    return true;
  }
  return false;
}

bool Reader::text(Text& out) {
  if (plain_text(out)) return true;
  // Escapes or a fault: read from the start again by the full reader, into the decoded text.
  const std::size_t mark = text_.size();
  if (!string(text_)) return false;
  out = {mark, text_.size() - mark, true};
  return true;
}

bool Reader::value(Value& out) {
  int c = ws();
  switch (c) {
    case '[':
      if (!enter()) return false;
      eat();
      if (!array(out.v_.emplace<Array>())) return false;
      leave();
      return true;
    case '{':
      if (!enter()) return false;
      eat();
      if (!object(out.v_.emplace<Object>())) return false;
      leave();
      return true;
    default: {
      Item item;
      if (!scalar(c, item)) return false;
      if (!out.is_null()) out.v_.emplace<std::monostate>();
      place(item, out);
      return true;
    }
  }
}

bool Reader::item(int c, Item& out) {
  if (c != '[' && c != '{') return scalar(c, out);
  // Read into a local: nested containers push on the stacks meanwhile.
  Value v;
  if (!value(v)) return false;
  out.kind = v.kind();
  out.parked = true;
  out.built = built_.size();
  built_.push_back(std::move(v));
  return true;
}

bool Reader::scalar(int c, Item& out) {
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      out.kind = Value::Kind::Null;
      return ident("ull");
    case 't':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = true;
      return ident("rue");
    case 'f':
      eat();
      out.kind = Value::Kind::Bool;
      out.b = false;
      return ident("alse");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number num;
      if (!number(positive, num)) return false;
      switch (num.kind) {
        case Number::Kind::UInt:
          // Non-negative integers within int64 are held as Int, as Value(std::uint64_t) does.
          if (num.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.kind = Value::Kind::Int;
            out.i = static_cast<std::int64_t>(num.u);
          } else {
            out.kind = Value::Kind::UInt;
            out.u = num.u;
          }
          break;
        case Number::Kind::Int:
          out.kind = Value::Kind::Int;
          out.i = num.i;
          break;
        default:
          out.kind = Value::Kind::Double;
          out.d = num.d;
      }
      return true;
    }
    case '"': {
      eat();
      out.kind = Value::Kind::String;
      if (plain_text(out.text)) return true;
      // Escapes or a fault: read from the start again by the full reader, decoded straight into
      // the string the value will hold.
      std::string decoded;
      if (!string(decoded)) return false;
      out.parked = true;
      out.built = built_.size();
      built_.emplace_back(std::move(decoded));
      return true;
    }
    default:
      return fail_peek("expected value");
  }
}

void Reader::place(const Item& item, Value& out) {
  if (item.parked) {
    out.v_ = std::move(built_[item.built].v_);
    return;
  }
  switch (item.kind) {
    case Value::Kind::Null:
      return;
    case Value::Kind::Bool:
      out.v_.emplace<bool>(item.b);
      return;
    case Value::Kind::Int:
      out.v_.emplace<std::int64_t>(item.i);
      return;
    case Value::Kind::UInt:
      out.v_.emplace<std::uint64_t>(item.u);
      return;
    case Value::Kind::Double:
      out.v_.emplace<double>(item.d);
      return;
    case Value::Kind::String: {
      // (Made first and moved in: emplace with the bytes would build a temporary variant, as
      // std::string's constructor may throw.)
      std::string_view s = view(item.text);
      out.v_.emplace<std::string>(std::string(s.data(), s.size()));
      return;
    }
    default:
      return;  // (arrays and objects are parked)
  }
}

bool Reader::array(Array& out) {
  const std::size_t base = elements_.size(), built_base = built_.size(), text_base = text_.size();
  first_room(elements_);
  first_room(built_);
  first_room(path_);
  bool ok = elements([this](std::size_t index, int c) {
    push_index(index);
    if (c == '[' || c == '{') {
      // Read aside: the containers nested in it push on the stack meanwhile.
      Item element;
      if (!item(c, element)) return false;
      elements_.push_back(element);
    } else if (!scalar(c, elements_.emplace_back())) {
      return false;
    }
    pop();
    return true;
  });
  if (!ok) return false;
  out.reserve(elements_.size() - base);
  for (std::size_t k = base; k < elements_.size(); ++k) place(elements_[k], out.emplace_back());
  elements_.resize(base);
  built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(built_base), built_.end());
  text_.resize(text_base);
  return true;
}

bool Reader::object(Object& out) {
  const std::size_t base = members_.size(), built_base = built_.size(), text_base = text_.size();
  first_room(members_);
  first_room(built_);
  first_room(path_);
  std::size_t slot = 0;
  bool ok = members(
      [this, &slot] {
        // The member goes on the stack before its value is read: the path names it by position.
        slot = members_.size();
        return text(members_.emplace_back().key);
      },
      [this, &slot] {
        members_[slot].lead = key_lead(view(members_[slot].key));
        path_.push_back({nullptr, slot, true});
        int c = ws();
        if (c == '[' || c == '{') {
          // Read aside: the containers nested in it push on the stack meanwhile.
          Item value;
          if (!item(c, value)) return false;
          members_[slot].kind = value.kind;
          members_[slot].parked = true;
          members_[slot].built = value.built;
        } else if (!scalar(c, members_[slot])) {
          return false;
        }
        pop();
        return true;
      });
  if (!ok) return false;
  const std::size_t count = members_.size() - base;
  auto less = [this](const Item& a, const Item& b) {
    return a.lead != b.lead ? a.lead < b.lead : view(a.key) < view(b.key);
  };
  std::size_t k = base + 1;
  while (k < members_.size() && less(members_[k - 1], members_[k])) ++k;
  out.members_.reserve(count);
  if (k >= members_.size()) {
    // Keys already ascending: placed as they are.
    for (k = base; k < members_.size(); ++k) {
      Member& m = out.members_.emplace_back();
      std::string_view key = view(members_[k].key);
      m.key.append(key.data(), key.size());
      place(members_[k], m.value);
    }
  } else {
    // Sorted once here rather than inserted one by one: the members' positions ordered by key,
    // ties in reading order, so that of equal keys the last read is kept.
    order_.clear();
    first_room(order_);
    for (k = base; k < members_.size(); ++k) order_.push_back(static_cast<std::uint32_t>(k));
    auto before = [this, &less](std::uint32_t a, std::uint32_t b) {
      return less(members_[a], members_[b]);
    };
    if (count <= 32) {
      // Insertion sort for the usual small object: no buffer, ties stay in reading order.
      for (std::size_t j = 1; j < order_.size(); ++j) {
        const std::uint32_t e = order_[j];
        std::size_t i = j;
        for (; i > 0 && before(e, order_[i - 1]); --i) order_[i] = order_[i - 1];
        order_[i] = e;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), before);
    }
    for (std::size_t j = 0; j < order_.size(); ++j) {
      const Item& member = members_[order_[j]];
      if (j + 1 < order_.size()) {
        const Item& next = members_[order_[j + 1]];
        if (member.lead == next.lead && view(member.key) == view(next.key)) continue;
      }
      Member& m = out.members_.emplace_back();
      std::string_view key = view(member.key);
      m.key.append(key.data(), key.size());
      place(member, m.value);
    }
  }
  members_.resize(base);
  built_.erase(built_.begin() + static_cast<std::ptrdiff_t>(built_base), built_.end());
  text_.resize(text_base);
  return true;
}

bool Reader::string(std::string& out) {
  std::size_t start = i_;
  bool bad_utf8 = false;
  for (;;) {
    unsigned high = 0;
    std::size_t end = scan_run(s_, i_, n_, high);
    if (high != 0 && !bad_utf8 && !valid_utf8(s_ + i_, end - i_)) bad_utf8 = true;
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

bool Reader::escape(std::string& out) {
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

bool Reader::ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (i_ >= n_) return fail("EOF while parsing a value");
    if (s_[i_++] != static_cast<unsigned char>(*rest)) return fail("expected ident");
  }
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

}  // namespace detail

Expected<Value, Error> parse(std::string_view text, bool whole) {
  detail::Reader r(text);
  Value v;
  if (!r.value(v)) return Unexpected{r.take_error()};
  if (whole && r.ws() >= 0) {
    r.fail_peek("trailing characters");
    return Unexpected{r.take_error()};
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Escape text for bytes below 0x20, '"' and '\\'; empty for bytes written as they are.
struct EscapeTable {
  char text[256][7] = {};
  unsigned char len[256] = {};
  constexpr EscapeTable() {
    const char* hex = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      char* t = text[c];
      t[0] = '\\', t[1] = 'u', t[2] = '0', t[3] = '0', t[4] = hex[c >> 4], t[5] = hex[c & 15];
    }
    const char* shorts[][2] = {{"\b", "b"}, {"\t", "t"}, {"\n", "n"}, {"\f", "f"}, {"\r", "r"}};
    for (const auto& s : shorts) {
      char* t = text[static_cast<unsigned char>(s[0][0])];
      t[0] = '\\', t[1] = s[1][0], t[2] = 0;
    }
    char* quote = text[static_cast<unsigned char>('"')];
    char* backslash = text[static_cast<unsigned char>('\\')];
    quote[0] = '\\', quote[1] = '"';
    backslash[0] = '\\', backslash[1] = '\\';
    for (int c = 0; c < 256; ++c) {
      while (len[c] < 6 && text[c][len[c]] != 0) ++len[c];
    }
  }
};
constexpr EscapeTable kEscape;

// Appends `before`, s as a string literal and `after` (either may be 0 for nothing).
void write_string_between(std::string& out, char before, std::string_view s, char after) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = scan_run(p, 0, n);
  if (i == n) {
    // Nothing to escape (the usual case): grown once, the bytes copied into place.
    const std::size_t lead = before != 0 ? 1 : 0;
    const std::size_t at = out.size();
    out.append(lead + n + 2 + (after != 0 ? 1 : 0), '"');
    char* d = out.data() + at;
    if (lead != 0) d[0] = before;
    if (n != 0) std::memcpy(d + lead + 1, s.data(), n);
    if (after != 0) d[lead + n + 2] = after;
    return;
  }
  out.reserve(out.size() + n + 4);
  if (before != 0) out.push_back(before);
  out.push_back('"');
  std::size_t start = 0;
  for (;;) {
    out.append(s.data() + start, i - start);
    if (i == n) break;
    out.append(kEscape.text[p[i]], kEscape.len[p[i]]);
    start = ++i;
    i = scan_run(p, i, n);
  }
  out.push_back('"');
  if (after != 0) out.push_back(after);
}

// Appends v compactly, members in key order.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Double:
      write_double(out, v.as_double());
      return;
    case Value::Kind::String:
      write_string(out, v.as_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const std::vector<Member>& members = v.as_object().members();
      if (members.empty()) {
        out += "{}";
        return;
      }
      char before = '{';
      for (const Member& m : members) {
        write_string_between(out, before, m.key, ':');
        before = ',';
        write_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  write_string_between(out, 0, s, 0);
}

void write_double(std::string& out, double d) {
  detail::append_double(out, d);
}

void detail::append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits come as "d.ddde±x"; they are laid out again below.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') out.push_back('-'), ++p;
  char digits[20];
  int len = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      int whole = exp + 1;
      if (len <= whole) {
        out.append(digits, len);
        out.append(static_cast<std::size_t>(whole - len), '0');
        out += ".0";
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, len - whole);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, len);
    }
    return;
  }
  out.push_back(digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(digits + 1, len - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto er = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
  out.append(buf, er.ptr);
}

void write_to(std::string& out, const Value& v) {
  write_value(out, v);
}

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

bool valid_utf8(std::string_view bytes) {
  return valid_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (valid_utf8(p, n)) return std::string(bytes);
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n;) {
    std::size_t bad;
    std::size_t len = utf8_sequence(p, i, n, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace zelk::json
