// The kernel's read of a file whose bytes this node keeps: a follower answering a zone file it
// fetched once from its writer. Every read still routes the path, checks the caller, runs the
// pre-hooks and looks the row up; what it should not pay is a copy, heap block or shared lock
// beyond those steps. Run on 1 thread for the cost of one read and on several for what the
// threads' shared locks and heap cost each other (real time; compare builds in the same run).
// As on a daemon's follower: the zone's rows come from a zone store (a one-replica zone on this
// machine, its rows cached), the caller is a node, and the daemon's zone checks are in place.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contracts/operation_context.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "lib/transport_primitives/peer_blob_client.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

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

// A hook that passes everything, standing for the hooks a daemon registers: like them, it acts on
// writes only.
class PassHook : public NativeInterceptHook {
 public:
  std::string name() const override { return "pass"; }
  HookVerdict on_pre(const HookContext&) override { return HookPass{}; }
  bool sees_reads() const override { return false; }
};

constexpr int kFiles = 1024;

// One node running a one-replica zone "shared", its files under a fresh directory.
struct ZoneNode {
  ZoneNode() {
    spdlog::set_level(spdlog::level::err);
    dir = std::filesystem::temp_directory_path() /
          ("kernel_read_bench." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const std::string address = "127.0.0.1:" + std::to_string(torvi::testutil::free_port());
    auto m = raft::ZoneManager::with_node_id_opts("bench-1", 1, dir, {}, address, std::nullopt,
                                                  address, std::nullopt, std::nullopt);
    if (!m) std::abort();
    zm = *m;
    auto zone = zm->create_zone("shared", {});
    if (!zone || !(*zone)->wait_for_leader(std::chrono::seconds(10))) std::abort();
    store = raft::ZoneMetaStore::create((*zone)->node(), (*zone)->runtime(), "/shared");
  }
  ~ZoneNode() {
    store.reset();
    zm->shutdown();
    zm.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<raft::ZoneManager> zm;
  std::shared_ptr<raft::ZoneMetaStore> store;
};

ZoneNode& zone_node() {
  static ZoneNode node;
  return node;
}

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
    // The daemon's zone checks, shaped as it installs them: a node caller is looked up against
    // the zone's members unless it is this node, and no zone was ever left here.
    kernel->set_zone_caller_check(
        [weak = std::weak_ptr<raft::ZoneManager>(zone_node().zm)](
            std::string_view, const contracts::OperationContext& c) -> std::optional<std::string> {
          auto z = weak.lock();
          if (!z || c.subject_id == "node/1") return std::nullopt;
          return "not a member";
        });
    kernel->set_zone_served_check(Kernel::ZoneServedCheck{
        [] { return false; }, [](std::string_view) { return std::nullopt; }});
    ctx.subject_type = "node";
    ctx.subject_id = "node/1";
    // Mounted as the coordinator mounts a zone: a federation mount with the zone's store.
    zone = zone_node().store;
    kernel->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
    kernel->router()->install_metastore(canonicalize_mount_path("/shared", "root"), zone);
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back("/shared/r0s" + std::to_string(size) + "n32-" + std::to_string(i % 32) + "-" +
                      std::to_string(i));
      char id[40];
      std::snprintf(id, sizeof id, "%08x-6f1c-4d2a-9e8b-%012zx", i, size);
      auto row = kernel->new_file_metadata(paths.back(), "shared", DT_REG, size,
                                           "/shared/.torvi-content/" + std::string(id), 1, 1,
                                           std::nullopt, std::nullopt, std::nullopt);
      row.last_writer_address = "127.0.0.1:7002";
      if (!zone->put(paths.back(), row)) std::abort();
      // The first read fetches and keeps the bytes; every later one is answered from them.
      if (!kernel->sys_read_one(paths.back(), ctx, true, 0, 0)) std::abort();
    }
  }
  std::shared_ptr<MetaStore> zone;
  std::shared_ptr<Kernel> kernel;
  std::shared_ptr<Writer> writer;
  std::vector<std::string> paths;
  contracts::OperationContext ctx =
      contracts::OperationContext::make("node/1", "root", true, std::nullopt, true);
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
