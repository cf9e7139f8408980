// The group commit's gathering, apart from the disk and the network: N writers in a closed loop
// (each commits one small row through one GroupCommit, then stays away for its "round trip"
// before the next), over a storage backend whose every sync takes --sync-us. A share of the round
// trips (--late=P percent) is longer by --late-us: a writer that the machine did not run at once.
// Three ways of gathering take turns in each round, the order turned every round:
//   none    a new leader commits what is queued, never waiting;
//   bound   it waits for the last group's writers up to the default bound (GroupCommit::Options);
//   half    the same with half the bound: half the default share of the last group's time, at most
//           1 ms.
// Printed per client count: commits/s and syncs per commit of each, and half/bound and
// none/bound rates as min and median over the rounds: what the wait groups against what it costs.
// Options: --clients=8,32 --sync-us=1000
// --rtt-us=300 --late=10 --late-us=2000 --seconds=1 --rounds=5.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/group_commit.h"

namespace {

using namespace torvi::vesk;
using Clock = std::chrono::steady_clock;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

struct Setup {
  int clients;
  std::chrono::microseconds sync, rtt, late_by;
  int late_percent;
  double seconds;
};

struct Result {
  double rate = 0;
  double syncs_per_commit = 0;
};

const TableDefinition kTable = TableDefinition::bytes("t");

Result run(const Setup& s, GroupCommit::Options options, std::uint64_t seed) {
  auto state = std::make_shared<testing::CrashState>();
  state->on_sync = [&s](testing::CrashState&) { std::this_thread::sleep_for(s.sync); };
  DatabaseOptions o;
  o.max_cache_bytes = 16 << 20;
  auto db = Database::create(std::make_unique<testing::CrashBackend>(state), o);
  if (!db) return {};
  GroupCommit group(**db, options);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> commits{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937_64 rng(seed * 1000 + static_cast<std::uint64_t>(c));
      std::uniform_int_distribution<int> pct(0, 99);
      const std::string value(160, 'r');
      while (!go.load()) std::this_thread::yield();
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const std::string key = std::to_string(c) + "-" + std::to_string(i % 512);
        const GroupCommit::Operation op = [&](WriteTransaction& tx) {
          auto t = tx.open_table(kTable);
          return t && t->insert(as_bytes(key), as_bytes(value)).has_value();
        };
        auto r = group.run(op);
        if (!r || !*r) return;
        commits.fetch_add(1);
        auto away = s.rtt;
        if (pct(rng) < s.late_percent) away += s.late_by;
        std::this_thread::sleep_for(away);
      }
    });
  }
  const auto start = Clock::now();
  const auto syncs_before = state->syncs;
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  const std::uint64_t done = commits.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto syncs = state->syncs - syncs_before;
  stop = true;
  for (auto& t : threads) t.join();
  Result out;
  out.rate = static_cast<double>(done) / elapsed;
  out.syncs_per_commit = done ? static_cast<double>(syncs) / static_cast<double>(done) : 0;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto clients = parse_list(option(argc, argv, "clients", "8,32"));
  Setup s{};
  s.sync = std::chrono::microseconds(std::atoi(option(argc, argv, "sync-us", "1000").c_str()));
  s.rtt = std::chrono::microseconds(std::atoi(option(argc, argv, "rtt-us", "300").c_str()));
  s.late_by = std::chrono::microseconds(std::atoi(option(argc, argv, "late-us", "2000").c_str()));
  s.late_percent = std::atoi(option(argc, argv, "late", "10").c_str());
  s.seconds = std::max(0.2, std::atof(option(argc, argv, "seconds", "1").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "5").c_str()));
  GroupCommit::Options none, bound, half;
  none.gather = std::chrono::microseconds(0);
  half.gather_share = bound.gather_share / 2;
  half.max_gather = bound.max_gather / 2;
  const char* names[3] = {"none", "bound", "half"};
  const GroupCommit::Options* ways[3] = {&none, &bound, &half};
  std::printf(
      "group_commit_bench: sync %lld us, round trip %lld us, %d%% of them %lld us later, %.1f s "
      "per turn\n",
      static_cast<long long>(s.sync.count()), static_cast<long long>(s.rtt.count()), s.late_percent,
      static_cast<long long>(s.late_by.count()), s.seconds);
  for (int n : clients) {
    s.clients = n;
    std::vector<double> rate[3], syncs[3];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int w = (k + r) % 3;
        const Result res = run(s, *ways[w], static_cast<std::uint64_t>(r));
        rate[w].push_back(res.rate);
        syncs[w].push_back(res.syncs_per_commit);
      }
    }
    std::printf("%d clients\n", n);
    for (int w = 0; w < 3; ++w) {
      std::printf("  %-6s commits/s median %8.0f   syncs per commit median %.3f\n", names[w],
                  median(rate[w]), median(syncs[w]));
    }
    for (int w : {2, 0}) {
      std::vector<double> ratio;
      for (int r = 0; r < rounds; ++r) ratio.push_back(rate[w][r] / rate[1][r]);
      std::printf("  rate %s/bound min %.3f median %.3f\n", names[w],
                  *std::min_element(ratio.begin(), ratio.end()), median(ratio));
    }
  }
  std::printf("load average: ");
  std::fflush(stdout);
  return std::system("cut -d' ' -f1-3 /proc/loadavg") == 0 ? 0 : 1;
}
