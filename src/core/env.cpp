#include "core/env.hpp"

#include <cstdlib>

#include "core/json.hpp"

namespace zelk {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !json::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace zelk
