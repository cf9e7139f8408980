// The kernel's own metadata store and the host-directory backend.
//
// LocalMetaStore: `get` answered from the row cache and from the database (a fresh store each
// round, so every read is a miss), and `put` latency (one durable commit each), beside the
// in-memory store a test or a cache-less kernel would use.
// PathLocalBackend: whole-file write throughput with and without sync, and read throughput, beside
// plain POSIX write/read of the same bytes to show what confinement and atomic replace cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "kernel/core/local_meta_store.h"
#include "kernel/core/memory_meta_store.h"

namespace {

namespace fs = std::filesystem;
using torvi::backends::PathLocalBackend;
using torvi::kernel::FileMetadata;
using torvi::kernel::LocalMetaStore;
using torvi::kernel::MemoryMetaStore;

// Fixes the key set that the get benchmarks cycle over. Indices are taken modulo this count, so
// each lookup finds a stored row.
constexpr int kRows = 1000;

// Gives an empty directory private to this process and `name`. The pid keeps parallel runs apart.
// A second call with the same name deletes what the first left, which matters because the
// benchmark library may call one function several times while it settles the iteration count.
fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("torvi-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Spreads the files over ten directories: 123 gives "/bench/dir3/file123", and 1000 rows put 100
// files in each.
std::string path_of(int i) { return "/bench/dir" + std::to_string(i % 10) + "/file" + std::to_string(i); }

FileMetadata row_of(int i) {
  FileMetadata m;
  m.path = path_of(i);
  m.size = 4096;
  // Drops only the leading slash, so row 123 gets "bench/dir3/file123": distinct for each row and
  // relative.
  m.content_id = path_of(i).substr(1);
  m.version = 1;
  m.zone_id = "root";
  m.mime_type = "application/octet-stream";
  m.created_at_ms = 1700000000000;
  m.modified_at_ms = 1700000000000;
  m.last_writer_address = "10.0.0.1:2126";
  return m;
}

// Opens a store on `file` and writes the whole row set through one batch call. Returns null when
// either the open or the batch fails, so callers need a single check.
std::shared_ptr<LocalMetaStore> filled_store(const fs::path& file) {
  auto s = LocalMetaStore::open(file);
  if (!s) return nullptr;
  std::vector<std::pair<std::string, FileMetadata>> rows;
  for (int i = 0; i < kRows; ++i) rows.emplace_back(path_of(i), row_of(i));
  if (!(*s)->put_batch(rows)) return nullptr;
  return *s;
}

// Reads through the same store object that wrote the rows, while the miss benchmark reopens the
// file first.
void BM_LocalGetCacheHit(benchmark::State& state) {
  auto dir = scratch("hit");
  auto store = filled_store(dir / "meta.vesk");
  if (!store) return state.SkipWithError("open failed");
  int i = 0;
  for (auto _ : state) {
    // Building the key string is part of the timed work here, as it is in the other get
    // benchmarks, so their figures stay comparable.
    auto r = store->get(path_of(i++ % kRows));
    benchmark::DoNotOptimize(r);
  }
  // Lets go of the store before its directory is deleted underneath it.
  store.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalGetCacheHit);

void BM_LocalGetCacheMiss(benchmark::State& state) {
  auto dir = scratch("miss");
  auto file = dir / "meta.vesk";
  // The filled store is a temporary that is released once this condition has been evaluated, so
  // the open below starts with a new object on a file that already holds the rows.
  if (!filled_store(file)) return state.SkipWithError("open failed");
  auto store = LocalMetaStore::open(file);
  if (!store) return state.SkipWithError("reopen failed");
  int i = 0;
  for (auto _ : state) {
    // get_batch never reads the cache, so every call goes to the database; one path per call.
    std::string p = path_of(i++ % kRows);
    // The span only points at `p`, so the string has to be a named local that lives through the
    // call.
    auto r = (*store)->get_batch(std::span<const std::string>(&p, 1));
    benchmark::DoNotOptimize(r);
  }
  // The arrow reaches the shared pointer inside the open result, so this drops the store reference
  // and is not a method of the store.
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalGetCacheMiss);

void BM_MemoryStoreGet(benchmark::State& state) {
  MemoryMetaStore store;
  // Filled before the timed loop and with the same keys as the file-backed stores, so only the
  // lookups are measured.
  for (int i = 0; i < kRows; ++i) (void)store.put(path_of(i), row_of(i));
  int i = 0;
  for (auto _ : state) {
    auto r = store.get(path_of(i++ % kRows));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemoryStoreGet);

void BM_LocalPut(benchmark::State& state) {
  auto dir = scratch("put");
  auto store = LocalMetaStore::open(dir / "meta.vesk");
  if (!store) return state.SkipWithError("open failed");
  int i = 0;
  for (auto _ : state) {
    // The store starts empty: the first 1000 puts add keys, and later ones write to keys that
    // already exist, so the key count stops growing.
    auto r = (*store)->put(path_of(i % kRows), row_of(i));
    ++i;
    benchmark::DoNotOptimize(r);
  }
  store->reset();
  fs::remove_all(dir);
}
// Wall time is used because a durable commit mostly waits for the disk, which CPU time would
// hardly show.
BENCHMARK(BM_LocalPut)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LocalPutBatch100(benchmark::State& state) {
  auto dir = scratch("batch");
  auto store = LocalMetaStore::open(dir / "meta.vesk");
  if (!store) return state.SkipWithError("open failed");
  // Built once outside the loop, so the timing covers the batch write and not the making of rows.
  // From the second iteration on, the same 100 keys are written again.
  std::vector<std::pair<std::string, FileMetadata>> rows;
  for (int i = 0; i < 100; ++i) rows.emplace_back(path_of(i), row_of(i));
  for (auto _ : state) {
    auto r = (*store)->put_batch(rows);
    benchmark::DoNotOptimize(r);
  }
  // The reported time is for a whole batch, while the item rate counts rows. Divide the time by
  // 100 to set it beside the single put.
  state.SetItemsProcessed(state.iterations() * 100);
  store->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_LocalPutBatch100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Backend throughput: arg 0 = object size, arg 1 = fsync flag.
void BM_BackendWrite(benchmark::State& state) {
  auto dir = scratch("backend-write");
  auto backend = PathLocalBackend::create(dir, state.range(1) != 0);
  if (!backend) return state.SkipWithError("create failed");
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  torvi::contracts::OperationContext ctx;
  int i = 0;
  for (auto _ : state) {
    // Names cycle through 16 objects, so after the first 16 writes each one replaces an existing
    // object, and the live data stays at 16 times the object size, 16 MiB for the 1 MiB case.
    auto r = (*backend)->write_content(data, "obj" + std::to_string(i++ % 16), ctx, 0);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_BackendWrite)
    ->Args({4 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({4 << 10, 1})
    ->Args({1 << 20, 1})
    ->UseRealTime();

// Baseline: open(O_TRUNC) + write (+ fdatasync) of the same bytes, no confinement, no rename.
void BM_PosixWrite(benchmark::State& state) {
  // Uses the same 16-name cycle and the same sizes as the backend benchmark, so the two can be
  // compared row by row.
  auto dir = scratch("posix-write");
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  int i = 0;
  for (auto _ : state) {
    auto p = dir / ("obj" + std::to_string(i++ % 16));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("open failed");
    // A short write counts as a failure, since the throughput below assumes that the full size was
    // written in each iteration.
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      ::close(fd);
      return state.SkipWithError("write failed");
    }
    if (state.range(1) != 0) ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_PosixWrite)
    ->Args({4 << 10, 0})
    ->Args({1 << 20, 0})
    ->Args({4 << 10, 1})
    ->Args({1 << 20, 1})
    ->UseRealTime();

void BM_BackendRead(benchmark::State& state) {
  auto dir = scratch("backend-read");
  // Sync is off because the single write is setup and only the reads are timed.
  auto backend = PathLocalBackend::create(dir, false);
  if (!backend) return state.SkipWithError("create failed");
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  torvi::contracts::OperationContext ctx;
  // One object is written once and then read again and again, so the operating system's page cache
  // can serve the reads.
  if (!(*backend)->write_content(data, "a/b/obj", ctx, 0)) return state.SkipWithError("write failed");
  for (auto _ : state) {
    auto r = (*backend)->read_content("a/b/obj", ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_BackendRead)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
