// A batched read of 1,000 files of 4 KiB through the kernel, split into 16 parallel chunks
// beside the same batch read in one chunk.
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

// The setup loop writes /f0 to /f999 and the benchmark asks for the same names, so both loops take
// their bound from here.
constexpr int kFiles = 1000;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "torvi-batch-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and tmpl names the real
    // directory only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& bench_dir() {
  static BenchDir dir;
  return dir.path;
}

// Host files read and written with plain POSIX calls.
class PosixDirStore : public ObjectStore {
 public:
  explicit PosixDirStore(fs::path root) : root_(std::move(root)) {}
  std::string_view name() const override { return "posix"; }
  ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                          const OperationContext&, std::uint64_t) override {
    int fd = ::open((root_ / key).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(ObjectStoreError::io({}, "open"));
    // A short write counts as a failure; it is not continued.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok) return std::unexpected(ObjectStoreError::io({}, "write"));
    return WriteResult{std::string(key), {}, content.size()};
  }
  ObjectResult<std::string> read_content(std::string_view key, const OperationContext&) override {
    int fd = ::open((root_ / key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
    // One read into 8192 bytes is enough for the 4096-byte files written here; resize then trims
    // the string to the count read.
    std::string out(8192, '\0');
    auto n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // These calls succeed without touching the host directory; the benchmark itself only writes and
  // reads.
  ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  ObjectResult<void> delete_file(std::string_view) override { return {}; }
  ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  ObjectResult<ObjectStat> stat(std::string_view) override { return ObjectStat{}; }

 private:
  fs::path root_;
};

std::shared_ptr<Kernel> kernel_with_fanout(std::uint64_t fanout) {
  KernelOptions opts;
  opts.read_fanout = fanout;
  auto k = Kernel::create(opts);
  // Argument 16 uses fanout-16 and argument 1 uses fanout-1, so their host files stay apart. A
  // repeated run with the same argument truncates and rewrites its files.
  auto root = bench_dir() / ("fanout-" + std::to_string(fanout));
  fs::create_directories(root);
  SetattrRequest r;
  r.path = "/";
  r.entry_type = DT_MOUNT;
  r.zone_id = "root";
  r.backend = std::make_shared<PosixDirStore>(root);
  if (!k->sys_setattr(std::move(r))) std::abort();
  auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
  const std::string content(4096, 'b');
  for (int i = 0; i < kFiles; ++i) {
    if (!k->sys_write_one("/f" + std::to_string(i), ctx, content, 0, true)) std::abort();
  }
  return k;
}

void BM_BatchRead1000x4KiB(benchmark::State& state) {
  auto k = kernel_with_fanout(static_cast<std::uint64_t>(state.range(0)));
  auto ctx = OperationContext::make("bench", "root", false, std::nullopt, false);
  std::vector<BatchReadItem> items;
  for (int i = 0; i < kFiles; ++i) items.push_back({"/f" + std::to_string(i), 0, std::nullopt, 5000});
  for (auto _ : state) {
    auto out = k->sys_read(items, ctx);
    // The size test comes first so that back() is not called on an empty result, and the last item
    // is tested for an error before its content is read.
    if (out.size() != items.size() || !out.back() || out.back()->content->size() != 4096) {
      state.SkipWithError("batch read failed");
      break;
    }
  }
  // One iteration reads 1000 * 4096 = 4,096,000 bytes.
  state.SetBytesProcessed(state.iterations() * kFiles * 4096);
}
// The argument becomes read_fanout. Wall time is used because the calling thread's CPU time would
// leave out work done on other threads.
BENCHMARK(BM_BatchRead1000x4KiB)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
