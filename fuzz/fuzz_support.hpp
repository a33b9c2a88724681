// What the fuzz targets share: a failed check that stops the run with a message, a UTF-8
// validator written independently of the library's, and a value comparison that also tells
// 0.0 from -0.0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

namespace zelk::fuzz {

// Stops the run: libFuzzer reports the crash and keeps the input.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
                 detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Well-formed UTF-8 as Unicode defines it: shortest forms, no surrogates, nothing past U+10FFFF.
inline bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  auto cont = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (at >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[at]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Equal kinds and equal contents, doubles compared with their sign (the written text keeps it).
inline bool same(const json::Value& a, const json::Value& b) {
  using Kind = json::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Double:
      return a.as_double() == b.as_double() &&
             std::signbit(a.as_double()) == std::signbit(b.as_double());
    case Kind::Array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Kind::Object: {
      const auto &x = a.as_object().members(), &y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !same(x[i].value, y[i].value)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// Members unique and in ascending byte order of the keys, at every level.
inline bool well_ordered(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (!well_ordered(e)) return false;
  } else if (v.is_object()) {
    const auto& m = v.as_object().members();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i > 0 && !(m[i - 1].key < m[i].key)) return false;
      if (!well_ordered(m[i].value)) return false;
    }
  }
  return true;
}

}  // namespace zelk::fuzz
