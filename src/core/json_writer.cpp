// The compact JSON writer: no blanks, members in key order, the system's escapes and number
// notation.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/json_scan.hpp"

namespace zelk::json {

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
  std::size_t i = detail::scan_run(p, 0, n);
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
    i = detail::scan_run(p, i, n);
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
    case Value::Kind::Written:
      out += v.as_written().text;
      return;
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

}  // namespace zelk::json
