// The soak's command line, and how it gives up on a setup failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zelk::soak {

using Clock = std::chrono::steady_clock;

// A setup failure: says what on stderr and ends the driver with status 2.
[[noreturn]] void die(const std::string& what);

struct Options {
  std::string server;
  std::uint64_t requests = 1'000'000;
  unsigned connections = 128;
  std::uint64_t seed = 1;
  std::uint64_t rss_mark = 100'000;
  double max_seconds = 3600;
  std::string valgrind_log;  // non-empty: the main instance runs under valgrind memcheck
  bool keep_dir = false;

  bool under_valgrind() const { return !valgrind_log.empty(); }
};

Options parse_options(int argc, char** argv);

}  // namespace zelk::soak
