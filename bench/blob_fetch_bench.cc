// A writer's answer to a peer's ReadBlob, the store part alone: KernelBlobFetcher::read_here on
// the request thread, as the zone API serves it, for each kind of key a peer asks by. The stores
// are directories on this machine's disk, as a daemon's are: the federation cache (where a zone's
// files written here keep their bytes) and two mounted backends. Its floor, in the same run: the
// one open, look, read and close of the same file that no answer can leave out (BM_FileFloor).
// A miss is counted too: a peer asks every member that may hold a key, so most members miss.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "raft/blob_fetcher/blob_fetcher.h"

namespace {

namespace fs = std::filesystem;

const std::string kZoneKey = "/shared/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
const std::string kMissingZoneKey = "/shared/.torvi-content/1c6e8b4f-7a2d-4e3b-8f9c-2d3e4f5a6b7c";
const std::string kHash(64, 'a');

struct Node {
  fs::path dir;
  std::shared_ptr<torvi::kernel::Kernel> kernel;
  std::unique_ptr<torvi::raft::KernelBlobFetcher> fetcher;
};

fs::path g_dir;

Node& node() {
  static Node* n = [] {
    auto* made = new Node;
    made->dir = g_dir =
        fs::temp_directory_path() / ("blob-fetch-bench-" + std::to_string(::getpid()));
    fs::create_directories(made->dir);
    made->kernel = torvi::kernel::Kernel::create();
    auto store = [&](const char* name) {
      auto s = torvi::backends::PathLocalBackend::create(made->dir / name, false);
      if (!s) std::abort();
      return *s;
    };
    auto cache = store("cache");
    auto a = store("a");
    auto b = store("b");
    const auto ctx =
        torvi::contracts::OperationContext::make("system", "root", true, std::nullopt, true);
    const std::string content(4096, 'x');
    if (!cache->write_content(content, kZoneKey, ctx, 0)) std::abort();
    if (!a->write_content(content, kHash, ctx, 0) || !b->write_content(content, kHash, ctx, 0))
      std::abort();
    torvi::kernel::MountEntry ma, mb;
    ma.backend = a;
    mb.backend = b;
    made->kernel->router()->add("/a", "root", ma);
    made->kernel->router()->add("/b", "root", mb);
    made->kernel->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
    made->kernel->set_federation_cache(cache);
    made->fetcher = std::make_unique<torvi::raft::KernelBlobFetcher>(made->kernel);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(g_dir, ignored);
    });
    return made;
  }();
  return *n;
}

void fetch(benchmark::State& state, const std::string& key, bool hit) {
  auto& fetcher = *node().fetcher;
  for (auto _ : state) {
    auto got = fetcher.read_here(key);
    if (!got || got->has_value() != hit) {
      state.SkipWithError("unexpected answer");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

void BM_ZoneContentKey(benchmark::State& state) { fetch(state, kZoneKey, true); }
void BM_ZoneContentKeyMissing(benchmark::State& state) { fetch(state, kMissingZoneKey, false); }
void BM_ContentHash(benchmark::State& state) { fetch(state, kHash, true); }
void BM_PathNobodyHolds(benchmark::State& state) { fetch(state, "/a/missing.txt", false); }

void BM_FileFloor(benchmark::State& state) {
  const std::string path = (node().dir / "cache" / kZoneKey.substr(1)).string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      state.SkipWithError("no file");
      return;
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, content.data(), content.size(), 0) != st.st_size)
      state.SkipWithError("short read");
    ::close(fd);
    benchmark::DoNotOptimize(content);
  }
}

BENCHMARK(BM_FileFloor);
BENCHMARK(BM_ZoneContentKey);
BENCHMARK(BM_ZoneContentKeyMissing);
BENCHMARK(BM_ContentHash);
BENCHMARK(BM_PathNobodyHolds);

}  // namespace

BENCHMARK_MAIN();
