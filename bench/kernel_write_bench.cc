// The kernel's write of a new small file as serve-local does it: a host directory without syncs
// under "/", the durable metadata store beside it, each write a new name in an existing
// directory, then a read of it. Measured as the process's CPU per write (the store's commit
// threads included), which is what the kernel's own steps cost above the disk's work; the time
// spent waiting for the commit's sync is not CPU.
//
// The files go under $TORVI_BENCH_DIR (default /var/tmp). On a RAM file system (/dev/shm) the
// host's own work per file is small and steady, and what is left is mostly the kernel's: the
// form for comparing two builds, each build's binary run in turn.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"

namespace {

namespace fs = std::filesystem;
using torvi::contracts::OperationContext;
using namespace torvi::kernel;

struct Mounted {
  Mounted() {
    const char* base = std::getenv("TORVI_BENCH_DIR");
    std::string tmpl = (fs::path(base && *base ? base : "/var/tmp") / "torvi-write-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    kernel = Kernel::create();
    if (!kernel->set_metastore_path(dir / "metastore.vesk")) std::abort();
    auto backend = torvi::backends::PathLocalBackend::create(dir / "fs", false);
    if (!backend) std::abort();
    SetattrRequest r;
    r.path = "/";
    r.entry_type = DT_MOUNT;
    r.zone_id = "root";
    r.backend_name = "path_local";
    r.backend = *backend;
    if (!kernel->sys_setattr(std::move(r))) std::abort();
    auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
    for (int t = 0; t < 64; ++t) {
      if (!kernel->sys_mkdir("/d" + std::to_string(t), ctx, false, true)) std::abort();
    }
  }
  ~Mounted() {
    kernel.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<Kernel> kernel;
};

Mounted& mounted() {
  static Mounted m;
  return m;
}

std::atomic<std::uint64_t> g_next{0};

void BM_NewFileWriteRead(benchmark::State& state) {
  auto& k = *mounted().kernel;
  auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
  const std::string content(4096, 'w');
  const std::string dir = "/d" + std::to_string(state.thread_index());
  for (auto _ : state) {
    const std::string path = dir + "/f-" + std::to_string(g_next.fetch_add(1));
    auto w = k.sys_write_one(path, ctx, content, 0, true);
    auto r = k.sys_read_one(path, ctx, true, 0, 0);
    if (!w || !w->written || !r || !r->content || r->content->size() != content.size()) {
      state.SkipWithError("kernel write/read failed");
      break;
    }
  }
}
BENCHMARK(BM_NewFileWriteRead)
    ->Threads(1)
    ->Threads(8)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
