/*
 * Reads the command line into an Options, where a flag left out keeps the struct's default, a
 * later repeat of a flag wins, and an unknown flag, a missing value or an empty server ends the
 * program through die().
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk::soak {

void die(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i onto the value, so the loop's own step then lands on the next flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--server")
      o.server = value();
    else if (a == "--requests")
      o.requests = std::stoull(value());
    else if (a == "--connections")
      o.connections = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--seed")
      o.seed = std::stoull(value());
    else if (a == "--rss-mark")
      o.rss_mark = std::stoull(value());
    else if (a == "--max-seconds")
      o.max_seconds = std::stod(value());
    else if (a == "--valgrind-log")
      o.valgrind_log = value();
    else if (a == "--keep-dir")
      o.keep_dir = true;
    else
      die("unknown option " + std::string(a));
  }
  if (o.server.empty()) die("--server is required");
  // Zero is raised to one so that the run has a client.
  if (o.connections == 0) o.connections = 1;
  return o;
}

}  // namespace zelk::soak
