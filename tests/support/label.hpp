// A short, name-safe label for a table case (letters, digits and '_' only).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zelk::test {

inline std::string label(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= 32) break;
    out.push_back(std::isalnum(c) ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "empty" : out;
}

}  // namespace zelk::test
