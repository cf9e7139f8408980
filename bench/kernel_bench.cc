// Kernel hot paths: routing a path through a table of 1,000 mounts, and taking and releasing
// internal path locks with and without contention. Each has the baseline a user would reach for
// beside it (a linear scan of mount prefixes; a bare std::mutex), measured in the same run.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/core/lock.h"
#include "kernel/core/vfs_router.h"

namespace {

using torvi::kernel::LockManager;
using torvi::kernel::VFSRouter;

constexpr int kMounts = 1000;

std::string mount_path(int i) { return "/tenants/t" + std::to_string(i) + "/data"; }

VFSRouter& router_1000() {
  static VFSRouter* r = [] {
    auto* router = new VFSRouter();
    router->add("/", "root", {});
    for (int i = 0; i < kMounts; ++i) router->add(mount_path(i), "root", {});
    return router;
  }();
  return *r;
}

void BM_Route1000Mounts(benchmark::State& state) {
  auto& r = router_1000();
  const std::string path = mount_path(kMounts / 2) + "/projects/q3/report.txt";
  for (auto _ : state) {
    auto got = r.route(path, "root");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Route1000Mounts);

void BM_Route1000MountsMiss(benchmark::State& state) {
  auto& r = router_1000();
  const std::string path = "/elsewhere/deep/down/in/the/tree/file";
  for (auto _ : state) {
    auto got = r.route(path, "root");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Route1000MountsMiss);

// Baseline: scan every mount prefix and keep the longest one that matches at a boundary.
void BM_LinearScan1000Mounts(benchmark::State& state) {
  std::vector<std::string> mounts;
  for (int i = 0; i < kMounts; ++i) mounts.push_back(mount_path(i));
  const std::string path = mount_path(kMounts / 2) + "/projects/q3/report.txt";
  for (auto _ : state) {
    const std::string* best = nullptr;
    for (const auto& m : mounts) {
      if (path.starts_with(m) && (path.size() == m.size() || path[m.size()] == '/') &&
          (!best || m.size() > best->size())) {
        best = &m;
      }
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_LinearScan1000Mounts);

void BM_LockUncontended(benchmark::State& state) {
  LockManager m;
  for (auto _ : state) {
    auto h = m.blocking_acquire("/data/file.txt", true, 0);
    m.do_release(h);
  }
}
BENCHMARK(BM_LockUncontended);

// Every thread takes the same path exclusively, waiting up to 5 s like a kernel write.
void BM_LockContendedSamePath(benchmark::State& state) {
  static LockManager m;
  for (auto _ : state) {
    auto h = m.blocking_acquire("/data/hot", true, 5000);
    m.do_release(h);
  }
}
BENCHMARK(BM_LockContendedSamePath)->Threads(2)->Threads(4)->UseRealTime();

// Threads on disjoint paths still share the manager's one inner lock.
void BM_LockDisjointPaths(benchmark::State& state) {
  static LockManager m;
  const std::string path = "/data/t" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto h = m.blocking_acquire(path, true, 5000);
    m.do_release(h);
  }
}
BENCHMARK(BM_LockDisjointPaths)->Threads(2)->Threads(4)->UseRealTime();

// Baseline: a bare mutex around nothing.
void BM_StdMutexContended(benchmark::State& state) {
  static std::mutex mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexContended)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
