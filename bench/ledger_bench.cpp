// What counting a sent call durably adds to it: the time from keeping a call's row in the ledger
// to being told it is in the file, for one caller and for 16 sending together (their rows share
// commits), with the provider answering at once (the ledger saturated: no provider is that fast)
// or after 2 ms. Reported per call, with the median over the run's calls as p50_us.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "usage/ledger.hpp"

namespace {

namespace chr = std::chrono;
using zelk::ledger::Row;
using zelk::ledger::SqliteStore;

std::string bench_file() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zelk-ledger-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made);
  }();
  return dir + "/ledger.sqlite3";
}

SqliteStore& store() {
  static auto opened = SqliteStore::open(bench_file());
  if (!opened) std::abort();
  return **opened;
}

void BM_KeepUntilWritten(benchmark::State& state) {
  SqliteStore& ledger = store();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = chr::steady_clock::now();
    std::promise<void> told;
    const auto ticket = ledger.ticket();
    ledger.keep(ticket,
                Row{chr::system_clock::now(), "zelk_broker_exa", "exa.search",
                    std::string(zelk::ledger::interrupted), std::nullopt, 1, 0, 1000},
                [&told] { told.set_value(); });
    told.get_future().wait();
    micros.push_back(chr::duration<double, std::micro>(chr::steady_clock::now() - started).count());
    if (state.range(0) > 0) std::this_thread::sleep_for(chr::milliseconds(state.range(0)));
    ledger.settle(ticket, Row{chr::system_clock::now(), "zelk_broker_exa", "exa.search", "ok", 200,
                              1, 10, 1000});
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  // Each thread's median, averaged over the threads (counters are summed unless told).
  state.counters["p50_us"] = benchmark::Counter(micros.empty() ? 0 : micros[micros.size() / 2],
                                                benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_KeepUntilWritten)
    ->ArgName("provider_ms")
    ->Arg(0)
    ->Arg(2)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
