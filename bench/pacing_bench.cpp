// What a turn costs a call: on a service without limits; on a paced one, taken and ended by one
// caller while the pacer is idle (at once on the caller's thread, or through the waiting path),
// and by several threads at once against a concurrency limit of 2, where most callers wait in
// the queue and are handed their turn on their own event loop. Reported as the time per turn
// and turns per second.
#include <benchmark/benchmark.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "usage/pacing.hpp"

namespace {

namespace asio = boost::asio;
using zelk::pacing::Limits;
using zelk::pacing::Pacer;
using zelk::pacing::Turn;
using zelk::pacing::TurnResult;

// The pacer's own event loop, as a broker's is its home worker loop.
asio::io_context& pacer_loop() {
  static auto* loop = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *loop;
}

std::shared_ptr<Pacer> make_pacer(std::uint32_t max_concurrent) {
  Limits limits{"EXA"};
  limits.max_concurrent = max_concurrent;
  auto pacer = Pacer::create(pacer_loop().get_executor(), "zelk_broker_exa", std::move(limits));
  if (!pacer) std::abort();
  return pacer;
}

// A turn asked for from `caller` and waited for there.
Turn wait_for_turn(Pacer& pacer, asio::io_context& caller) {
  std::optional<TurnResult> got;
  pacer.async_turn(asio::bind_executor(caller, [&got](TurnResult r) { got = std::move(r); }));
  caller.restart();
  while (!got) caller.run_one();
  if (!*got) std::abort();
  return std::move(**got);
}

// Idle, at once: nobody waits and the limit is far off.
void BM_TurnIdleAtOnce(benchmark::State& state) {
  static const auto pacer = make_pacer(10'000);
  asio::io_context caller(1);
  for (auto _ : state) {
    auto turn = pacer->try_turn();
    if (!turn) turn.emplace(wait_for_turn(*pacer, caller));
    benchmark::DoNotOptimize(turn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnIdleAtOnce);

// Idle, through the waiting path: what a call pays when it cannot take its turn at once.
void BM_TurnIdleWaited(benchmark::State& state) {
  static const auto pacer = make_pacer(10'000);
  asio::io_context caller(1);
  for (auto _ : state) {
    Turn turn = wait_for_turn(*pacer, caller);
    benchmark::DoNotOptimize(turn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnIdleWaited)->UseRealTime();

// A service without limits: the turn every call of it takes, at once, holding nothing.
void BM_TurnUnlimited(benchmark::State& state) {
  static const auto turns =
      zelk::pacing::make_turns(pacer_loop().get_executor(), "zelk_broker_exa", Limits{"EXA"});
  for (auto _ : state) {
    auto turn = turns->try_turn();
    benchmark::DoNotOptimize(turn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnUnlimited);

// Contended: every thread takes turns as a call does (at once when it can, else waiting), two
// at a time at most, each ended as soon as it is had.
void BM_TurnContended(benchmark::State& state) {
  static const auto pacer = make_pacer(2);
  asio::io_context caller(1);
  for (auto _ : state) {
    auto turn = pacer->try_turn();
    Turn had = turn ? std::move(*turn) : wait_for_turn(*pacer, caller);
    benchmark::DoNotOptimize(had);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
