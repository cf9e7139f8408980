// What taking a request body's bytes from the budget and giving them back costs a call, alone
// and with several request threads doing it at once (every call of a service does it once). Real
// time per pair; compare builds in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "transport/grpc/unary_call.h"

namespace {

// One budget for every thread of a run, as a service has one for all its calls; sized so that
// the bodies always fit and nobody waits, as on a server that is not short of memory.
torvi::transport::RequestBudget& shared_budget() {
  static auto* budget =
      new torvi::transport::RequestBudget(std::size_t{1} << 30, std::chrono::milliseconds(5000),
                                          torvi::transport::MemoryRelease{.release = [] {}});
  return *budget;
}

void BM_TakeAndGiveBack(benchmark::State& state) {
  auto& budget = shared_budget();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (!budget.try_take(bytes)) std::abort();
    // A small body's decode lets go of its one piece.
    budget.let_go(bytes);
    budget.give_back(bytes);
  }
}
BENCHMARK(BM_TakeAndGiveBack)->Arg(200)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
