/*
 * Keeps the two process-wide byte counters and sizes them from the machine's memory. Each is a
 * function-local static built on first use with its fixed ceiling, which set_limits_at_start can
 * only lower; run it before any bytes are taken, since set_limit writes a plain, non-atomic field.
 */
#include "core/byte_caps.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelk::caps {

namespace {

std::size_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // An unknown size counts as unlimited, so the fixed ceilings win in std::min.
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// A test hook's byte count, when set to a positive decimal number.
std::size_t lowered(const char* variable, std::size_t limit) {
  const char* v = std::getenv(variable);
  if (!v || !*v) return limit;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // Trailing text as in "64k", zero or overflow leaves the limit unchanged.
  if (ec != std::errc() || *end || n == 0) return limit;
  return std::min(n, limit);
}

}  // namespace

ByteCap& provider_bodies() {
  static ByteCap cap("provider bodies", std::size_t{1} << 30);
  return cap;
}

ByteCap& request_bodies() {
  static ByteCap cap("request bodies", std::size_t{256} << 20);
  return cap;
}

void set_limits_at_start() {
  const std::size_t memory = physical_memory();
  // With 1 GiB of memory the limits become 256 MiB and 128 MiB.
  provider_bodies().set_limit(
      lowered("ZELK_TEST_PROVIDER_BODIES_CAP", std::min(std::size_t{1} << 30, memory / 4)));
  request_bodies().set_limit(
      lowered("ZELK_TEST_REQUEST_BODIES_CAP", std::min(std::size_t{256} << 20, memory / 8)));
}

}  // namespace zelk::caps
