// A zone of three replicas in one process (real raft.vesk and sm files in the working directory, an
// in-memory network, each replica's loop free-running on one runtime), beside its anchor measured in
// the same round: three threads each committing VeskTree::set durably on its own file in the same
// directory, so the disk is shared alike.
//
//   latency     p50 of one proposer's commit latency (propose on the leader until the applied result
//               returns), beside the p50 of one durable VeskTree::set. Goal: at most 3x.
//   throughput  proposals committed per second with 64 concurrent proposers, beside one anchor
//               thread's commits per second. Goal: at least 10x (one sync per Ready for the log and
//               one for the applied batch).
//
// p99 and the 1-proposer rate are printed too. Several rounds; ratios per round, then min and median.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "raft/raft/local_cluster.h"
#include "raft/storage/vesk_store.h"

using namespace torvi::raft;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr int kAnchorCommits = 150;
constexpr int kSingleProposals = 150;
constexpr int kProposers = 64;
constexpr int kPerProposer = 24;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Ratios {
  const char* name;
  const char* goal;
  std::vector<double> values;
  void report() const {
    auto s = values;
    std::sort(s.begin(), s.end());
    std::printf("%-11s ratio min %.2f median %.2f (goal %s)\n", name, s.front(), s[s.size() / 2], goal);
  }
};

struct Anchor {
  double p50 = 0;  // seconds per commit
  double rate = 0;  // commits per second of one thread
};

// Three threads, one file each, durable sets; the p50 over all commits and the mean thread rate.
Anchor run_anchor(const fs::path& dir) {
  std::vector<std::vector<double>> lat(3);
  std::vector<double> rates(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto store = VeskStore::open(dir / ("anchor-" + std::to_string(t)));
      if (!store) std::abort();
      auto tree = store->tree("bench");
      if (!tree) std::abort();
      const ByteString value(64, 7);
      const auto start = Clock::now();
      for (int i = 0; i < kAnchorCommits; ++i) {
        const auto t0 = Clock::now();
        if (!tree->set(key_bytes("/k" + std::to_string(i)), value)) std::abort();
        lat[t].push_back(secs(Clock::now() - t0));
      }
      rates[t] = kAnchorCommits / secs(Clock::now() - start);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Anchor{pct(all, 0.5), (rates[0] + rates[1] + rates[2]) / 3};
}

Command set_cmd(int i) {
  return Command::SetMetadata{"/bench/" + std::to_string(i), ByteString(64, 1)};
}

}  // namespace

int main() {
  const fs::path base = fs::current_path() / ("zone-consensus-bench-" + std::to_string(::getpid()));
  Ratios latency{"latency", "<= 3x", {}};
  Ratios throughput{"throughput", ">= 10x", {}};
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = base / std::to_string(round);
    fs::create_directories(dir);
    const Anchor anchor = run_anchor(dir);

    LocalZoneCluster::Options o;
    o.dir = dir / "zone";
    o.workers = 4;
    o.seed = static_cast<std::uint64_t>(round + 1);
    auto made = LocalZoneCluster::create(o);
    if (!made) return 1;
    auto& cluster = **made;
    if (!cluster.found({1, 2, 3})) return 1;
    cluster.start();
    std::optional<std::uint64_t> leader;
    for (int i = 0; i < 500 && !leader; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      leader = cluster.leader();
    }
    if (!leader) {
      std::fprintf(stderr, "zone_consensus_bench: no leader\n");
      return 1;
    }
    auto h = cluster.replica(*leader).handle;

    // One proposer.
    auto single = cluster.runtime().spawn([h]() -> asio::awaitable<std::pair<std::vector<double>, double>> {
      std::vector<double> lat;
      const auto start = Clock::now();
      for (int i = 0; i < kSingleProposals; ++i) {
        const auto t0 = Clock::now();
        auto r = co_await h->propose(set_cmd(i));
        if (!r) std::abort();
        lat.push_back(secs(Clock::now() - t0));
      }
      co_return std::pair{lat, kSingleProposals / secs(Clock::now() - start)};
    });
    auto [lat, single_rate] = single.get();

    // 64 proposers.
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::future<void>> all;
    for (int p = 0; p < kProposers; ++p) {
      all.push_back(cluster.runtime().spawn([h, p, &failed]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerProposer; ++i) {
          auto r = co_await h->propose(set_cmd(100000 + p * kPerProposer + i));
          if (!r) ++failed;
        }
      }));
    }
    for (auto& f : all) f.get();
    const double many_rate = kProposers * kPerProposer / secs(Clock::now() - start);
    cluster.stop();
    if (failed.load() != 0) std::fprintf(stderr, "zone_consensus_bench: %d proposals failed\n", failed.load());

    const double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99);
    std::printf(
        "round %d: anchor commit p50 %.2f ms, %.0f/s per thread | zone p50 %.2f ms p99 %.2f ms, 1 proposer %.0f/s, "
        "%d proposers %.0f/s | latency %.2fx throughput %.2fx\n",
        round, anchor.p50 * 1e3, anchor.rate, p50 * 1e3, p99 * 1e3, single_rate, kProposers, many_rate,
        p50 / anchor.p50, many_rate / anchor.rate);
    latency.values.push_back(p50 / anchor.p50);
    throughput.values.push_back(many_rate / anchor.rate);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  latency.report();
  throughput.report();
  return 0;
}
