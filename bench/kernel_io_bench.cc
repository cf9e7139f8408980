// Writing a file and reading it back through the kernel (path check, hooks, routing, path lock,
// metadata row, events) beside the same bytes written and read with plain POSIX calls on the same
// disk. The ratio of the two is the kernel's overhead per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "contracts/operation_context.h"
#include "kernel/abc/object_store.h"
#include "kernel/kernel/kernel.h"

namespace {

namespace fs = std::filesystem;
using torvi::contracts::OperationContext;
using namespace torvi::kernel;

// Created on first use and removed when the benchmark ends.
struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "torvi-io-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    // With ec, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& bench_dir() {
  static BenchDir dir;
  return dir.path;
}

// Used by both the baseline and the store under the kernel, so the two sides write file bytes with
// the same system calls. O_TRUNC drops the old bytes first, and a short write counts as failure.
// No sync is made here.
bool posix_write(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Reads until read returns 0 or fails; nullopt means only that the open failed. With full
// 65,536-byte reads, a 1 MiB file takes 16 of them and a last one that returns 0. A read error
// leaves a shorter string, which the benchmarks catch by comparing sizes.
std::optional<std::string> posix_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A host directory with the same POSIX calls the baseline makes.
class PosixDirStore : public ObjectStore {
 public:
  explicit PosixDirStore(fs::path root) : root_(std::move(root)) {}
  std::string_view name() const override { return "posix"; }
  ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                          const OperationContext&, std::uint64_t) override {
    if (!posix_write((root_ / key).string(), content)) {
      return std::unexpected(ObjectStoreError::io({}, "write"));
    }
    return WriteResult{std::string(key), {}, content.size()};
  }
  ObjectResult<std::string> read_content(std::string_view key, const OperationContext&) override {
    auto got = posix_read((root_ / key).string());
    if (!got) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
    // Moves the string into the result; returning *got would copy it, up to 1 MiB, and charge that
    // copy to the kernel's side.
    return std::move(*got);
  }
  ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  ObjectResult<void> delete_file(std::string_view) override { return {}; }
  ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  ObjectResult<ObjectStat> stat(std::string_view) override { return ObjectStat{}; }
  // Must build the same host path as write_content and read_content do, or the caller would be
  // pointed at another file.
  std::optional<std::string> resolve_physical_path(std::string_view key) override {
    return (root_ / key).string();
  }

 private:
  fs::path root_;
};

// One kernel serves both sizes and repeated runs, so its setup is paid once, outside the timed
// loops. Function statics are destroyed in reverse order of construction, which is why bench_dir
// is called before k is built.
std::shared_ptr<Kernel> mounted_kernel() {
  (void)bench_dir();  // outlives the kernel
  static std::shared_ptr<Kernel> k = [] {
    auto kernel = Kernel::create();
    auto root = bench_dir() / "kernel";
    fs::create_directories(root);
    SetattrRequest r;
    r.path = "/";
    r.entry_type = DT_MOUNT;
    r.zone_id = "root";
    r.backend = std::make_shared<PosixDirStore>(root);
    if (!kernel->sys_setattr(std::move(r))) std::abort();
    return kernel;
  }();
  return k;
}

void BM_KernelWriteRead(benchmark::State& state) {
  auto k = mounted_kernel();
  auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
  const std::string content(static_cast<std::size_t>(state.range(0)), 'k');
  // Each size has its own file, /file-4096 or /file-1048576, so after the first pass the writes
  // replace a file of equal length.
  const std::string path = "/file-" + std::to_string(state.range(0));
  for (auto _ : state) {
    auto w = k->sys_write_one(path, ctx, content, 0, true);
    auto r = k->sys_read_one(path, ctx, true, 0, 0);
    if (!w || !w->written || !r || r->content->size() != content.size()) {
      state.SkipWithError("kernel write/read failed");
      break;
    }
  }
  // Each iteration moves the content twice, once written and once read: 8192 bytes for argument
  // 4096.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_KernelWriteRead)->Arg(4096)->Arg(1 << 20);

void BM_PosixWriteRead(benchmark::State& state) {
  fs::create_directories(bench_dir() / "posix");
  const std::string content(static_cast<std::size_t>(state.range(0)), 'p');
  // Under the same temporary directory as the kernel's files, so both sides use one disk. The path
  // is built before the loop to keep that work out of the timing.
  const std::string path = (bench_dir() / "posix" / ("file-" + std::to_string(state.range(0)))).string();
  for (auto _ : state) {
    bool ok = posix_write(path, content);
    auto r = posix_read(path);
    if (!ok || !r || r->size() != content.size()) {
      state.SkipWithError("posix write/read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
// The same two sizes as the kernel benchmark, so the results can be paired.
BENCHMARK(BM_PosixWriteRead)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
