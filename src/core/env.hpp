// Environment values as text, and the whole numbers the operator's variables are written with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// A whole number in decimal, written without sign, space or leading zero ("0" itself is one),
// when it is at most `limit`; nullopt for anything else. Every numeric variable is read with it,
// so that one spelling holds for all of them.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t limit);

}  // namespace zelk
