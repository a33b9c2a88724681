// The soak's verdict: what the run found, the problems among it, and the summary it prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "load.hpp"
#include "options.hpp"
#include "servers.hpp"
#include "support/mock_provider.hpp"
#include "watch.hpp"

namespace zelk::soak {

// How much the main instance's mean VmRSS may grow from the window after the mark to the last
// window, in percent: one bound for every run, the soak's mix and the stress run's alike.
constexpr double rss_growth_limit = 2.0;

// What the run found, gathered as it goes.
struct Findings {
  explicit Findings(const Options& opt) : rss(opt) {}

  Clock::time_point start;                      // just before the servers were started
  std::array<ProcSample, 2> base, peak, after;  // main, fault: idle before, peak, after settling
  RssTrack rss;
  std::uint64_t answered = 0;
  double load_seconds = 0;
  std::size_t abandoned = 0;  // slow answers the mock saw the server walk away from
  std::size_t hang_seen = 0;  // slow calls clients walked away from that reached the mock
  std::vector<std::string> timeout_notes;  // what the mock saw of each unanswered request
};

// Reads from the mock what became of the slow calls and of the requests left unanswered.
void read_the_mock(Findings& f, const test::MockProvider& mock, const Run& run);

// Everything that makes the run fail, in words; an instance found dead is reaped.
std::vector<std::string> judge(const Run& run, const Findings& f, Instance* inst,
                               const test::MockProvider& mock);

// The summary, ending in "RESULT: PASS" or "RESULT: FAIL" and the problems.
void print_summary(const Run& run, const Findings& f, const Instance* inst,
                   const test::MockProvider& mock, const std::vector<std::string>& problems);

}  // namespace zelk::soak
