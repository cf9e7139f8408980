// The zone manager's bulk and start-up paths, as ratios against anchors measured in the same run:
// - share_subtree_core of 1,000 rows beside 1,000 SetMetadata proposals through
//   ZoneConsensus::propose on the same single-node zone. Goal: at most 1.1x.
// - ZoneManager::with_node_id_opts over a data directory holding 1,000 persisted zones beside an
//   empty one (only "root" opens, and there is none). Goal: at most 1.5x.
// Files live in the working directory (a real disk, so every proposal pays its sync). Rounds
// alternate which side runs first; the ratio of each round is kept, min and median are printed.
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/rt/block_on.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_helpers.h"
#include "raft/zone_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using torvi::raft::ZoneManager;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_manager_bench: %s\n", what.c_str());
  return 1;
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

// Each side returns its own measured seconds (so set-up and tear-down stay out), or a negative
// number on failure.
bool compare(const char* what, int rounds, const std::function<double()>& ours, const std::function<double()>& anchor,
             const char* unit, double scale, const char* goal) {
  if (ours() < 0 || anchor() < 0) return false;  // warm-up
  Ratios ratios;
  double ours_total = 0, anchor_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2) {
      a = ours();
      b = anchor();
    } else {
      b = anchor();
      a = ours();
    }
    if (a < 0 || b < 0) return false;
    ours_total += a;
    anchor_total += b;
    ratios.values.push_back(a / b);
  }
  std::printf("%-58s ours %9.1f %s  anchor %9.1f %s  ratio min %.3f median %.3f  (goal %s)\n", what,
              ours_total / rounds * scale, unit, anchor_total / rounds * scale, unit, ratios.min(), ratios.median(),
              goal);
  return true;
}

std::shared_ptr<ZoneManager> open(const fs::path& data) {
  auto m = ZoneManager::with_node_id_opts("bench", 1, data, {}, "127.0.0.1:0", std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  if (!m) {
    std::fprintf(stderr, "zone_manager_bench: %s\n", m.error().to_string().c_str());
    return nullptr;
  }
  return *m;
}

int bench_share(const fs::path& dir) {
  auto m = open(dir / "share");
  if (!m) return 1;
  for (const char* z : {"root", "copy"}) {
    auto h = m->create_zone(z, {});
    if (!h || !(*h)->wait_for_leader(std::chrono::seconds(10))) return fail(std::string("zone ") + z);
  }
  constexpr int kRows = 1000;
  auto root = m->get_zone("root")->node();
  for (int i = 0; i < kRows; ++i) {
    const std::string key = "/src/f" + std::to_string(i);
    if (!torvi::raft::propose_entry_row(m->runtime_handle(), *root, key,
                                        torvi::raft::make_entry_row(key, torvi::raft::kEntryRegular, "root", ""))) {
      return fail("seed rows");
    }
  }
  auto copy = m->get_zone("copy")->node();
  const auto handle = m->runtime_handle();
  auto ours = [&]() -> double {
    const auto t0 = Clock::now();
    auto n = m->share_subtree_core("root", "/src", "copy");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return n && *n == kRows ? s : -1;
  };
  auto anchor = [&]() -> double {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRows; ++i) {
      const std::string key = "/f" + std::to_string(i);
      auto r = torvi::rt::block_on_via(handle, [&]() {
        return copy->propose(torvi::raft::entry_row_command(
            key, torvi::raft::make_entry_row(key, torvi::raft::kEntryRegular, "copy", "")));
      });
      if (!r) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  if (!compare("share_subtree_core(1000 rows) vs 1000 proposals", 5, ours, anchor, "ms", 1e3, "<= 1.1")) {
    return fail("share");
  }
  return 0;
}

int bench_open(const fs::path& dir) {
  const fs::path many = dir / "many";
  const fs::path empty = dir / "empty";
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "zone-%04d", i);
    fs::create_directories(many / name / "raft");
  }
  fs::create_directories(empty);
  {
    // Where the difference comes from: the registry's indexing of the directory alone.
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto registry = torvi::raft::ZoneRaftRegistry::with_tls(many, 1, std::nullopt);
      const auto t0 = Clock::now();
      if (!registry->index_persisted_zones()) return fail("index");
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("%-58s %9.1f ms (best of 5)\n", "  of which index_persisted_zones(1000)", best * 1e3);
  }
  auto side = [](const fs::path& data) {
    return [data]() -> double {
      const auto t0 = Clock::now();
      auto m = open(data);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!m || m->registry()->list_zones().size() > 1000) return -1;
      m.reset();
      return s;
    };
  };
  if (!compare("with_node_id_opts(1000 persisted zones) vs empty", 41, side(many), side(empty), "ms", 1e3, "<= 1.5")) {
    return fail("open");
  }
  return 0;
}

}  // namespace

// With an argument "open" or "share" only that comparison runs (for profiling one of them).
int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path dir = fs::current_path() / ("zone_manager_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = only == "share" ? 0 : bench_open(dir);
  if (rc == 0 && only != "open") rc = bench_share(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
