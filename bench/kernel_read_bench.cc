// The kernel's read of a file whose bytes this node keeps: a follower answering a zone file it
// fetched once from its writer. Every read still routes the path, checks the caller, runs the
// pre-hooks and looks the row up; what it should not pay is a copy, heap block or shared lock
// beyond those steps. Run on 1 thread for the cost of one read and on several for what the
// threads' shared locks and heap cost each other (real time; compare builds in the same run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contracts/operation_context.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace {

using namespace torvi;
using namespace torvi::kernel;

// The writer: gives the same bytes for every key, and counts how often it is asked.
class Writer : public transport_primitives::PeerBlobClient {
 public:
  explicit Writer(std::size_t size) : bytes_(size, 'x') {}
  std::expected<std::string, std::string> fetch(std::string_view, std::string_view) override {
    fetches.fetch_add(1, std::memory_order_relaxed);
    return bytes_;
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  std::atomic<std::uint64_t> fetches{0};

 private:
  std::string bytes_;
};

// A hook that passes everything, standing for the hooks a daemon registers.
class PassHook : public NativeInterceptHook {
 public:
  std::string name() const override { return "pass"; }
  HookVerdict on_pre(const HookContext&) override { return HookPass{}; }
};

constexpr int kFiles = 1024;

struct Follower {
  explicit Follower(std::size_t size) {
    KernelOptions options;
    auto root = std::make_shared<MemoryMetaStore>();
    options.open_metastore = [root](const std::filesystem::path&)
        -> std::expected<std::shared_ptr<MetaStore>, std::string> { return root; };
    kernel = Kernel::create(std::move(options));
    kernel->set_self_address("127.0.0.1:7001");
    writer = std::make_shared<Writer>(size);
    kernel->set_peer_client(writer);
    auto service = std::make_shared<const std::string>("bench");
    for (int i = 0; i < 2; ++i)
      kernel->register_service_hook(service, std::make_shared<PassHook>());
    MountEntry entry;
    entry.zone_id = "shared";
    entry.metastore = zone;
    kernel->router()->add("/shared", "root", entry);
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back("/shared/r0s4096n32-" + std::to_string(i % 32) + "-" + std::to_string(i));
      char id[40];
      std::snprintf(id, sizeof id, "%08x-6f1c-4d2a-9e8b-1c2d3e4f5a6b", i);
      auto row = kernel->new_file_metadata(paths.back(), "shared", DT_REG, size,
                                           "/shared/.torvi-content/" + std::string(id), 1, 1,
                                           std::nullopt, std::nullopt, std::nullopt);
      row.last_writer_address = "127.0.0.1:7002";
      if (!zone->put(paths.back(), row)) std::abort();
      // The first read fetches and keeps the bytes; every later one is answered from them.
      if (!kernel->sys_read_one(paths.back(), ctx, true, 0, 0)) std::abort();
    }
  }
  std::shared_ptr<MemoryMetaStore> zone = std::make_shared<MemoryMetaStore>();
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<Writer> writer;
  std::vector<std::string> paths;
  contracts::OperationContext ctx =
      contracts::OperationContext::make("bench-user", "root", false, std::nullopt, false);
};

Follower& follower(std::size_t size) {
  static Follower small(256);
  static Follower large(4096);
  return size == 256 ? small : large;
}

void BM_ReadKeptCopy(benchmark::State& state) {
  Follower& f = follower(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t fetched = f.writer->fetches.load();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = f.kernel->sys_read_one(f.paths[i++ % f.paths.size()], f.ctx, true, 0, 0);
    if (!r || !r->content) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  if (f.writer->fetches.load() != fetched) state.SkipWithError("a kept copy was fetched again");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadKeptCopy)->Arg(256)->Arg(4096)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
