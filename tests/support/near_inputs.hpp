// Inputs near a given one, for checking a quick reading against a full one where inputs go
// wrong: every cut of it, and each of its bytes changed to, or preceded by, each of a few bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::test {

// Calls `check` with every prefix of `text` (the empty one and the whole included), then with
// `text` with one byte replaced by each of `bytes`, and with each of `bytes` put in before one
// of its bytes, at every position.
template <class Check>
void for_each_near(const std::string& text, std::string_view bytes, Check&& check) {
  for (std::size_t cut = 0; cut <= text.size(); ++cut) check(text.substr(0, cut));
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char b : bytes) {
      std::string changed = text;
      changed[at] = b;
      check(changed);
      std::string longer = text;
      longer.insert(at, 1, b);
      check(longer);
    }
  }
}

}  // namespace zelk::test
