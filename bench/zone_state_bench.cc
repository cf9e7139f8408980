// Zone state on disk, as ratios against the bare engine measured in the same run, on files in the
// working directory (a real disk, so every commit pays its sync):
// - RaftStorage::append of 1 and of 64 entries of 200 bytes beside a bare vesk write transaction
//   inserting the same rows (same keys, same encoded bytes) into a table of another file opened
//   with the same settings. Goal: at most 1.2x.
// Rounds alternate which side runs first, so that a change in the machine's load hits both alike;
// the ratio of each round is kept and the minimum and median are printed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "consensus/records.h"
#include "raft/raft/storage.h"
#include "raft/storage/vesk_store.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using torvi::consensus::Entry;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_state_bench: %s\n", what.c_str());
  return 1;
}

// Seconds one run of `fn` takes.
double timed(const std::function<bool()>& fn, bool& ok) {
  const auto t0 = Clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Ratios {
  std::vector<double> values;
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

void report(const char* what, const Ratios& r, double ours, double anchor, const char* unit, const char* goal) {
  std::printf("%-44s ours %10.1f %s  anchor %10.1f %s  ratio min %.3f median %.3f  (goal %s)\n", what, ours, unit,
              anchor, unit, r.min(), r.median(), goal);
}

std::array<std::uint8_t, 8> index_key(std::uint64_t i) {
  std::array<std::uint8_t, 8> k{};
  for (int b = 7; b >= 0; --b, i >>= 8) k[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i);
  return k;
}

// RaftStorage::append against a bare transaction writing the same rows.
int bench_log_append(const fs::path& dir) {
  auto storage = torvi::raft::RaftStorage::open(dir / "raft");
  if (!storage) return fail(storage.error().to_string());
  auto bare = torvi::raft::VeskStore::open(dir / "bare.vesk");
  if (!bare) return fail(bare.error().to_string());
  const auto table = torvi::vesk::TableDefinition::bytes("raft_entries");
  const std::string payload(200, 'p');
  constexpr int kRounds = 41, kCommitsPerSample = 5;
  std::uint64_t next_ours = 1, next_bare = 1;

  for (std::size_t batch : {std::size_t{1}, std::size_t{64}}) {
    Ratios ratios;
    double ours_total = 0, bare_total = 0;
    auto make_batch = [&](std::uint64_t& next) {
      std::vector<Entry> ents(batch);
      for (auto& e : ents) {
        e.index = next++;
        e.term = 1;
        e.data = payload;
      }
      return ents;
    };
    auto run_ours = [&]() {
      for (int c = 0; c < kCommitsPerSample; ++c) {
        if (!(*storage)->append(make_batch(next_ours))) return false;
      }
      return true;
    };
    auto run_bare = [&]() {
      for (int c = 0; c < kCommitsPerSample; ++c) {
        auto ents = make_batch(next_bare);
        auto tx = bare->database()->begin_write();
        if (!tx) return false;
        {
          auto t = (*tx)->open_table(table);
          if (!t) return false;
          for (const auto& e : ents) {
            const std::string bytes = e.encode();
            if (!t->insert(index_key(e.index), torvi::vesk::as_bytes(bytes))) return false;
          }
        }
        if (!(*tx)->commit()) return false;
      }
      return true;
    };
    bool ok = true;
    (void)timed(run_ours, ok);  // warm both files
    (void)timed(run_bare, ok);
    for (int r = 0; r < kRounds && ok; ++r) {
      double a = 0, b = 0;
      if (r % 2) {
        a = timed(run_ours, ok);
        b = timed(run_bare, ok);
      } else {
        b = timed(run_bare, ok);
        a = timed(run_ours, ok);
      }
      ours_total += a;
      bare_total += b;
      ratios.values.push_back(a / b);
    }
    if (!ok) return fail("log append failed");
    const double commits = double(kRounds) * kCommitsPerSample;
    const std::string what = "raft log append, " + std::to_string(batch) + " x 200 B per commit";
    report(what.c_str(), ratios, ours_total / commits * 1e6, bare_total / commits * 1e6, "us/commit", "<= 1.2");
  }
  return 0;
}

}  // namespace

int main() {
  const auto dir = fs::current_path() / ("zone-state-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = bench_log_append(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
