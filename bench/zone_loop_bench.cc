// The zone transport loop, as ratios against anchors measured in the same run:
// (a) bursts of 1,000 proposals through a single-node zone loop on files in the working directory
//     (every commit syncs) beside the same commands appended straight to a zone log in one batch
//     (one commit). Goal: at most 1.3x. The driver channel holds 256 requests, so the burst is
//     proposed as fast as the channel takes it; the loop gathers it into few Readies. The same
//     zone with gathering off runs beside it; both print their log appends (Readies that store
//     entries, each one commit) per burst.
// (b) process CPU time of 100 idle single-node zones (parked) beside 100 idle three-node zones
//     (ticking every 10 ms), each over the same wall time on one runtime, in-memory storage and
//     network. Goal: parked at most 1/50.
// Rounds of (a) alternate which side runs first; minimum and median ratios are printed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "lib/rt/runtime.h"
#include "lib/rt/watch.h"
#include "raft/raft/command.h"
#include "raft/raft/local_cluster.h"
#include "raft/raft/node.h"
#include "raft/raft/storage.h"
#include "raft/transport/local_peer_network.h"
#include "raft/transport/transport_loop.h"
#include "vesk/crash_backend_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace torvi;
using namespace torvi::raft;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_loop_bench: %s\n", what.c_str());
  return 1;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stats {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

Command row(int i) {
  std::string v(200, 'v');
  return Command::SetMetadata{"/bench/" + std::to_string(i), ByteString(v.begin(), v.end())};
}

// One running loop and the means to stop it.
struct Running {
  rt::WatchSender<bool> stop;
  std::future<void> done;
  std::shared_ptr<std::atomic<std::uint64_t>> appends;  // Readies that stored log entries
};

Running start_loop(const rt::Handle& runtime, std::unique_ptr<ZoneConsensusDriver> driver,
                   std::shared_ptr<SharedPeerMap> peers, std::shared_ptr<PeerClientPool> pool,
                   TransportSettings settings = {}) {
  auto loop = std::make_unique<TransportLoop>(std::move(driver), std::move(peers), std::move(pool), settings);
  auto [tx, rx] = rt::make_watch<bool>(false);
  Running r{std::move(tx), {}, loop->append_counter()};
  r.done = spawn_transport_loop(runtime, std::move(loop), std::move(rx));
  return r;
}

void stop_all(std::vector<Running>& rs) {
  for (auto& r : rs) r.stop.send(true);
  for (auto& r : rs) r.done.wait();
  rs.clear();
}

// (a) one burst through the loop: seconds from the first proposal to the last applied result.
double burst_through_loop(std::shared_ptr<ZoneConsensus> h, const rt::Handle& runtime, int base, bool& ok) {
  auto done = runtime.spawn([h, base]() -> asio::awaitable<int> {
    std::vector<OneShotReceiver<ProposalReply>> waiting;
    waiting.reserve(1000);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1000;) {
      auto rx = h->propose_if_leader(row(base + i));
      if (rx) {
        waiting.push_back(std::move(*rx));
        ++i;
        continue;
      }
      if (rx.error().kind() != RaftError::Kind::ChannelFull) co_return -1;
      asio::steady_timer t(ex, 50us);  // the channel is full: let the loop take a batch
      co_await t.async_wait(asio::use_awaitable);
    }
    int good = 0;
    for (auto& rx : waiting) {
      auto got = co_await rx.receive();
      if (auto* v = std::get_if<ProposalReply>(&got); v && v->has_value()) ++good;
    }
    co_return good;
  });
  const auto t0 = Clock::now();
  const int good = done.get();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ok = ok && good == 1000;
  return s;
}

// (a) anchor: the same commands as one append of 1,000 entries to a zone log of its own.
double straight_append(RaftStorage& log, std::uint64_t& next_index, int base, bool& ok) {
  std::vector<consensus::Entry> entries;
  entries.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    consensus::Entry e;
    e.term = 1;
    e.index = next_index++;
    auto bytes = encode_command(row(base + i));
    e.data.assign(bytes.begin(), bytes.end());
    entries.push_back(std::move(e));
  }
  const auto t0 = Clock::now();
  ok = log.append(entries).has_value() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A single-node zone on files under `dir`, led by its own loop.
struct BurstZone {
  std::unique_ptr<LocalZoneCluster> cluster;
  std::shared_ptr<LocalPeerNetwork> net = LocalPeerNetwork::create();
  std::shared_ptr<ZoneConsensus> handle;
  Running loop;
};

std::expected<void, std::string> start_burst_zone(BurstZone& z, const fs::path& dir, const rt::Handle& runtime,
                                                  TransportSettings settings) {
  LocalZoneCluster::Options o;
  o.dir = dir;
  auto c = LocalZoneCluster::create(o);
  if (!c) return std::unexpected("cluster: " + c.error().to_string());
  z.cluster = std::move(*c);
  if (auto f = z.cluster->found({1}); !f) return std::unexpected("found: " + f.error().to_string());
  auto& rep = z.cluster->replica(1);
  z.handle = rep.handle;
  z.loop = start_loop(runtime, std::move(rep.driver), rep.peers, z.net->pool_for(1), settings);
  const auto until = Clock::now() + 10s;
  while (!z.handle->is_leader() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!z.handle->is_leader()) return std::unexpected("no leader");
  return {};
}

int bench_burst(const fs::path& dir) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "bench-loop", .worker_threads = 2});
  if (!rt) return fail("runtime: " + rt.error());
  // The same zone with gathering off (no time to gather in): one Ready per drain, as a reference.
  TransportSettings no_gather;
  no_gather.burst_gather_limit = std::chrono::nanoseconds(0);
  BurstZone gathering, plain;
  if (auto s = start_burst_zone(gathering, dir / "zone", (*rt)->handle(), {}); !s) return fail(s.error());
  if (auto s = start_burst_zone(plain, dir / "zone-plain", (*rt)->handle(), no_gather); !s) return fail(s.error());

  auto anchor_log = RaftStorage::open(dir / "anchor");
  if (!anchor_log) return fail("anchor log: " + anchor_log.error().to_string());
  std::uint64_t next_index = 1;
  bool ok = true;
  Stats ratio, plain_ratio;
  double ours_total = 0, plain_total = 0, anchor_total = 0;
  const auto appends0 = gathering.loop.appends->load(), plain_appends0 = plain.loop.appends->load();
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    double ours = 0, other = 0, anchor = 0;
    // The three sides take turns at going first.
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: ours = burst_through_loop(gathering.handle, (*rt)->handle(), round * 1000, ok); break;
        case 1: other = burst_through_loop(plain.handle, (*rt)->handle(), round * 1000, ok); break;
        default: anchor = straight_append(**anchor_log, next_index, round * 1000, ok); break;
      }
    }
    ours_total += ours;
    plain_total += other;
    anchor_total += anchor;
    ratio.v.push_back(ours / anchor);
    plain_ratio.v.push_back(other / anchor);
  }
  const double appends = static_cast<double>(gathering.loop.appends->load() - appends0) / kRounds;
  const double plain_appends = static_cast<double>(plain.loop.appends->load() - plain_appends0) / kRounds;
  std::vector<Running> loops;
  loops.push_back(std::move(gathering.loop));
  loops.push_back(std::move(plain.loop));
  stop_all(loops);
  if (!ok) return fail("a proposal or an append failed");
  std::printf("(a) 1,000 proposals through a single-node loop   ours    %8.2f ms  anchor (one append) %8.2f ms  "
              "ratio min %.2f median %.2f  (goal <= 1.3)  %.1f log appends per burst\n",
              ours_total / kRounds * 1e3, anchor_total / kRounds * 1e3, ratio.min(), ratio.median(), appends);
  std::printf("    the same, gathering off                    plain   %8.2f ms  ratio min %.2f median %.2f  "
              "%.1f log appends per burst\n",
              plain_total / kRounds * 1e3, plain_ratio.min(), plain_ratio.median(), plain_appends);
  gathering.cluster.reset();
  plain.cluster.reset();
  (*rt)->shutdown();
  return 0;
}

// (b) zones on in-memory storage, founded with `size` voters each.
struct MemoryZones {
  std::vector<std::shared_ptr<ZoneConsensus>> handles;
  std::vector<Running> loops;
  std::vector<std::shared_ptr<LocalPeerNetwork>> nets;
};

bool start_zones(MemoryZones& out, const rt::Handle& runtime, int zones, int size) {
  for (int z = 0; z < zones; ++z) {
    auto net = LocalPeerNetwork::create();
    auto handles = std::make_shared<std::vector<std::shared_ptr<ZoneConsensus>>>(size + 1);
    net->on_step([handles](std::uint64_t, std::uint64_t to, StepMessageRequest req) -> asio::awaitable<StepMessageResponse> {
      StepMessageResponse reply;
      auto m = consensus::Message::decode(req.message());
      if (!m || to == 0 || to >= handles->size()) co_return reply;
      auto h = std::atomic_load(&(*handles)[to]);
      if (!h) co_return reply;  // not started yet
      auto sent = co_await h->send_step(std::move(*m));
      reply.set_success(sent.has_value());
      co_return reply;
    });
    for (int id = 1; id <= size; ++id) {
      auto storage = RaftStorage::create(*VeskStore::create(
          std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>())));
      auto store = VeskStore::create(
          std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>()));
      if (!storage || !store) return false;
      auto sm = FullStateMachine::create(*store);
      auto rlog = ReplicationLog::open(*store, static_cast<std::uint64_t>(id));
      if (!sm || !rlog) return false;
      ZoneRaftConfig config;
      config.node_id = static_cast<std::uint64_t>(id);
      config.self_address = LocalZoneCluster::address_of(config.node_id);
      PeerMap::Peers initial;
      for (int p = 1; p <= size; ++p) {
        if (p == id) continue;
        config.peers.push_back(static_cast<std::uint64_t>(p));
        auto a = node_address_from_conf_context(p, LocalZoneCluster::address_of(p), false);
        if (a) initial.emplace(p, std::move(*a));
      }
      auto built = ZoneConsensus::create(config, std::move(*storage), std::move(*sm),
                                         std::make_shared<ReplicationLog>(std::move(*rlog)),
                                         static_cast<std::uint64_t>(z * 10 + id));
      if (!built) return false;
      auto peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(config.node_id, std::move(initial)));
      built->driver->set_peer_map(peers);
      std::atomic_store(&(*handles)[id], built->handle);
      out.handles.push_back(built->handle);
      out.loops.push_back(start_loop(runtime, std::move(built->driver), peers, net->pool_for(config.node_id)));
    }
    out.nets.push_back(net);
  }
  return true;
}

// Seconds of process CPU time over `window` of wall time once every zone has a leader.
double idle_cpu(int size, std::chrono::milliseconds window, bool& ok) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "bench-idle", .worker_threads = 2});
  if (!rt) {
    ok = false;
    return 0;
  }
  MemoryZones zones;
  ok = start_zones(zones, (*rt)->handle(), 100, size) && ok;
  const auto until = Clock::now() + 30s;
  auto leaders = [&] {
    int n = 0;
    for (auto& h : zones.handles) n += h->is_leader() ? 1 : 0;
    return n;
  };
  while (leaders() < 100 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ok = ok && leaders() == 100;
  std::this_thread::sleep_for(200ms);  // let the last Readies settle
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(window);
  const double used = cpu_seconds() - c0;
  stop_all(zones.loops);
  zones.handles.clear();
  (*rt)->shutdown();
  return used;
}

int bench_idle() {
  bool ok = true;
  Stats parked_cpu, ticking_cpu;
  for (int round = 0; round < 3; ++round) {
    parked_cpu.v.push_back(idle_cpu(1, 1000ms, ok));
    ticking_cpu.v.push_back(idle_cpu(3, 1000ms, ok));
  }
  if (!ok) return fail("idle zones did not all elect a leader");
  Stats ratio;
  for (std::size_t i = 0; i < parked_cpu.v.size(); ++i) ratio.v.push_back(parked_cpu.v[i] / ticking_cpu.v[i]);
  std::printf("(b) CPU of 100 idle zones over 1 s               parked %8.4f s  three-node %8.4f s  "
              "ratio min %.4f median %.4f  (goal <= 0.02)\n",
              parked_cpu.median(), ticking_cpu.median(), ratio.min(), ratio.median());
  return 0;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::err);
  const fs::path dir = fs::current_path() / ("zone_loop_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = bench_burst(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (rc == 0) rc = bench_idle();
  return rc;
}
