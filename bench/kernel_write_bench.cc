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
#include <memory>
#include <string>
#include <vector>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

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

// The check a read through a kept file makes that the host path still names that file, for 256
// files a write left open: asked beneath the backend's root, as for a file the backend handed over
// (arg 0), or along the whole host path, as for a file opened by its path (arg 1).
void BM_KeptFileStillCurrent(benchmark::State& state) {
  struct Files {
    std::vector<std::shared_ptr<FileHandle>> adopted, opened;
  };
  static Files files = [] {
    Files f;
    auto backend = torvi::backends::PathLocalBackend::create(mounted().dir / "kept", false);
    if (!backend) std::abort();
    auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
    for (int i = 0; i < 256; ++i) {
      auto w = (*backend)->write_content("kept", "d/f-" + std::to_string(i), ctx, 0);
      if (!w || !w->file) std::abort();
      const std::string host = w->file->host_path();
      f.adopted.push_back(FileHandle::adopt(*w->file));
      f.opened.push_back(FileHandle::open(host));
      if (!f.adopted.back() || !f.opened.back()) std::abort();
    }
    return f;
  }();
  const auto& handles = state.range(0) == 0 ? files.adopted : files.opened;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    if (!handles[i++ % handles.size()]->current_size()) {
      state.SkipWithError("a kept file is no longer current");
      break;
    }
  }
}
BENCHMARK(BM_KeptFileStillCurrent)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
