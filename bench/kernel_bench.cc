// Kernel hot paths: routing a path through a table of 1,000 mounts, and taking and releasing
// internal path locks with and without contention. Each has the baseline a user would reach for
// beside it (a linear scan of mount prefixes; a bare std::mutex), measured in the same run.
// Beside those: routing a 4096-byte path against a 16-byte one (time per byte should stay
// flat), Mkdir of 64 new parents against one (one commit each: at most about 2x), and 16
// threads writing, renaming and deleting over 50 shared paths against the same threads on paths
// of their own (at least 0.3x, and the "lock_timeouts" counter stays 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"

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

// A path of `bytes` bytes in components of 8.
std::string path_of_length(std::size_t bytes) {
  std::string p;
  while (p.size() < bytes) p += "/comp" + std::to_string(p.size() % 1000);
  p.resize(bytes);
  if (p.back() == '/') p.back() = 'x';
  return p;
}

void BM_RoutePathLength(benchmark::State& state) {
  auto& r = router_1000();
  const std::string path = path_of_length(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto got = r.route(path, "root");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RoutePathLength)->Arg(16)->Arg(4096);

// A kernel on its default durable store (a vesk file, one sync per commit) with a host
// directory mounted at "/".
struct BenchKernel {
  BenchKernel() {
    char tmpl[] = "/tmp/torvi-kbench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    kernel = torvi::kernel::Kernel::create();
    auto backend = torvi::backends::PathLocalBackend::create(dir / "fs", false);
    torvi::kernel::SetattrRequest req;
    req.path = "/";
    req.entry_type = torvi::kernel::DT_MOUNT;
    req.zone_id = "root";
    req.backend_name = "local";
    req.backend = *backend;
    (void)kernel->sys_setattr(std::move(req));
  }
  ~BenchKernel() {
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<torvi::kernel::Kernel> kernel;
  torvi::contracts::OperationContext ctx =
      torvi::contracts::OperationContext::make("bench", "root", false, std::nullopt, false);
};

void BM_MkdirNewParents(benchmark::State& state) {
  BenchKernel k;
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string path = "/m" + std::to_string(n++);
    for (int i = 1; i < depth; ++i) path += "/p" + std::to_string(i);
    auto made = k.kernel->sys_mkdir(path, k.ctx, true, false);
    if (!made) state.SkipWithError(made.error().to_string().c_str());
  }
}
// A fixed count: removing the trees afterwards costs far more than making them.
BENCHMARK(BM_MkdirNewParents)->Arg(1)->Arg(64)->Iterations(50)->Unit(benchmark::kMicrosecond);

// The floor under the Mkdir above: the same new host directories made through the backend alone,
// without rows or a commit.
void BM_HostMkdirNewParents(benchmark::State& state) {
  BenchKernel k;
  auto backend = torvi::backends::PathLocalBackend::create(k.dir / "host", false);
  if (!backend) {
    state.SkipWithError(backend.error().to_string().c_str());
    return;
  }
  const int depth = static_cast<int>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string path = "/m" + std::to_string(n++);
    for (int i = 1; i < depth; ++i) path += "/p" + std::to_string(i);
    auto made = (*backend)->mkdir(path, true);
    if (!made) state.SkipWithError(made.error().to_string().c_str());
  }
}
BENCHMARK(BM_HostMkdirNewParents)->Arg(1)->Arg(64)->Iterations(50)->Unit(benchmark::kMicrosecond);

// Write, Rename and Delete by 16 threads, over 50 paths all threads share or over 50 paths of
// each thread's own.
void mutate(benchmark::State& state, bool shared) {
  static BenchKernel* k = nullptr;
  static std::atomic<std::uint64_t> timeouts_at_start{0};
  if (state.thread_index() == 0) {
    k = new BenchKernel();
    timeouts_at_start = k->kernel->lock_manager()->stats().not_granted;
  }
  // Google Benchmark starts the timed loop of every thread together, after the setup above.
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7;
  const std::string own = shared ? "/shared" : "/t" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::string path = own + "/f" + std::to_string(i++ % 50);
    (void)k->kernel->sys_write_one(path, k->ctx, "payload", 0, true);
    (void)k->kernel->sys_rename(path, path + ".r", k->ctx);
    (void)k->kernel->sys_unlink(path + ".r", k->ctx, false);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
  if (state.thread_index() == 0) {
    state.counters["lock_timeouts"] = static_cast<double>(
        k->kernel->lock_manager()->stats().not_granted - timeouts_at_start.load());
    // Every thread has left the timed loop (its end is a barrier); none touches the kernel now.
    delete k;
    k = nullptr;
  }
}

void BM_Mutate16ThreadsOverlapping(benchmark::State& state) { mutate(state, true); }
void BM_Mutate16ThreadsDisjoint(benchmark::State& state) { mutate(state, false); }
BENCHMARK(BM_Mutate16ThreadsOverlapping)->Threads(16)->UseRealTime()->Iterations(200);
BENCHMARK(BM_Mutate16ThreadsDisjoint)->Threads(16)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
