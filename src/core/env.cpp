#include "core/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace zelk {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t limit) {
  // A leading zero is refused rather than skipped: some tools read it as octal, so the intent
  // of "010" is unclear.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before each step, so that no run of digits overflows whatever the limit.
    if (digit > limit || n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace zelk
