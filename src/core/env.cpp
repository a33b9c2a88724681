#include "core/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace zelk {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace zelk
