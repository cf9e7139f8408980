// The zone registry's hot and start-up paths, as ratios against anchors measured in the same run:
// - get_node of a resident zone beside ShardedMap::get of a shared_ptr. Goal: at most 1.5x.
// - index_persisted_zones over 1,000 zone directories beside a bare directory_iterator walk that
//   tests each entry for its `raft` entry. Goal: at most 1.3x.
// - learn_peer_address of the address a peer's every message names, already known, on a node with
//   TLS, beside get_node of the same resident zone (the lookup it cannot do without). Goal: at
//   most 3x.
// - persist_zone_members (identity.json) beside the same bytes written with write, fdatasync,
//   rename and a directory fsync. Goal: at most 1.1x.
// Files live in the working directory (a real disk, so every write pays its sync). Rounds
// alternate which side runs first; the ratio of each round is kept, min and median are printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/tls.h"
#include "lib/util/sharded_map.h"
#include "raft/identity.h"
#include "raft/raft/zone_registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using torvi::raft::ZoneRaftRegistry;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_registry_bench: %s\n", what.c_str());
  return 1;
}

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

// Runs both sides `rounds` times, alternating which goes first, and prints per-operation times.
bool compare(const char* what, int rounds, double ops, const std::function<bool()>& ours,
             const std::function<bool()>& anchor, const char* unit, double scale, const char* goal) {
  bool ok = true;
  (void)timed(ours, ok);
  (void)timed(anchor, ok);
  Ratios ratios;
  double ours_total = 0, anchor_total = 0;
  for (int r = 0; r < rounds && ok; ++r) {
    double a = 0, b = 0;
    if (r % 2) {
      a = timed(ours, ok);
      b = timed(anchor, ok);
    } else {
      b = timed(anchor, ok);
      a = timed(ours, ok);
    }
    ours_total += a;
    anchor_total += b;
    ratios.values.push_back(a / b);
  }
  if (!ok) return false;
  std::printf("%-48s ours %9.1f %s  anchor %9.1f %s  ratio min %.3f median %.3f  (goal %s)\n", what,
              ours_total / rounds / ops * scale, unit, anchor_total / rounds / ops * scale, unit, ratios.min(),
              ratios.median(), goal);
  return true;
}

int bench_get_node(const fs::path& dir) {
  auto runtime = torvi::rt::Runtime::create(torvi::rt::RuntimeOptions{.name = "bench", .worker_threads = 2});
  if (!runtime) return fail(runtime.error());
  int rc = 0;
  {
    auto registry = ZoneRaftRegistry::with_tls(dir / "zones", 1, std::nullopt);
    auto zone = registry->create_zone("alpha", {}, (*runtime)->handle());
    if (!zone) return fail(zone.error().to_string());
    torvi::util::ShardedMap<std::string, std::shared_ptr<torvi::raft::ZoneConsensus>> map;
    map.insert("alpha", *zone);
    const std::string key = "alpha";
    constexpr int kLookups = 200000;
    auto ours = [&] {
      for (int i = 0; i < kLookups; ++i) {
        if (!registry->get_node(key)) return false;
      }
      return true;
    };
    auto anchor = [&] {
      for (int i = 0; i < kLookups; ++i) {
        if (!map.get(key)) return false;
      }
      return true;
    };
    if (!compare("get_node (resident) vs ShardedMap::get", 21, kLookups, ours, anchor, "ns", 1e9, "<= 1.5")) {
      rc = fail("get_node");
    }
    registry->shutdown_all();
    registry->await_stopped_loops(std::chrono::seconds(10));
  }
  (*runtime)->shutdown();
  return rc;
}

int bench_learn_peer(const fs::path& dir) {
  auto runtime =
      torvi::rt::Runtime::create(torvi::rt::RuntimeOptions{.name = "bench", .worker_threads = 2});
  if (!runtime) return fail(runtime.error());
  int rc = 0;
  {
    // The sizes of a node's certificate chain, key and CA in PEM; never used to connect here.
    torvi::transport_primitives::TlsConfig tls{std::string(1700, 'c'), std::string(1250, 'k'),
                                               std::string(1200, 'a')};
    auto registry = ZoneRaftRegistry::with_tls(dir / "learn", 1, tls);
    auto zone = registry->create_zone("alpha", {}, (*runtime)->handle());
    if (!zone) return fail(zone.error().to_string());
    // Node 2 is no member: nothing is ever sent to the address.
    const std::string address = "127.0.0.1:7002";
    if (!registry->learn_peer_address("alpha", 2, address))
      return fail("the first address was not learned");
    const std::string key = "alpha";
    constexpr int kCalls = 200000;
    auto ours = [&] {
      for (int i = 0; i < kCalls; ++i) {
        if (registry->learn_peer_address(key, 2, address)) return false;
      }
      return true;
    };
    auto anchor = [&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!registry->get_node(key)) return false;
      }
      return true;
    };
    if (!compare("learn_peer_address (known, TLS) vs get_node", 21, kCalls, ours, anchor, "ns", 1e9,
                 "<= 3")) {
      rc = fail("learn_peer_address");
    }
    registry->shutdown_all();
    registry->await_stopped_loops(std::chrono::seconds(10));
  }
  (*runtime)->shutdown();
  return rc;
}

int bench_index(const fs::path& dir) {
  const fs::path base = dir / "many";
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "zone-%04d", i);
    fs::create_directories(base / name / "raft");
  }
  auto ours = [&] {
    auto registry = ZoneRaftRegistry::with_tls(base, 1, std::nullopt);
    auto n = registry->index_persisted_zones();
    return n && *n == 1000;
  };
  auto anchor = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
      if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
      if (fs::exists(e.path() / "raft", ec)) ++n;
    }
    return n == 1000;
  };
  if (!compare("index_persisted_zones(1000) vs directory walk", 21, 1, ours, anchor, "us", 1e6, "<= 1.3")) {
    return fail("index");
  }
  return 0;
}

int bench_persist_members(const fs::path& dir) {
  namespace identity = torvi::raft::identity;
  const fs::path ours_dir = dir / "id-ours";
  const fs::path bare_dir = dir / "id-bare";
  fs::create_directories(ours_dir);
  fs::create_directories(bare_dir);
  identity::Identity current;
  current.peers = {"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000"};
  for (const char* z : {"root", "alpha", "beta"}) current.zones.push_back({z, {"10.0.0.1:7000"}, {}, 1700000000});
  if (auto w = identity::write_identity(ours_dir / identity::kIdentityFile, current); !w) return fail(w.error());
  constexpr int kWrites = 20;
  int flip = 0;
  auto ours = [&] {
    for (int i = 0; i < kWrites; ++i) {
      std::vector<std::string> members = {"10.0.0.1:7000", (++flip % 2) ? "10.0.0.2:7000" : "10.0.0.4:7000"};
      auto next = identity::persist_zone_members(ours_dir, current, "alpha", members, 1700000000);
      if (!next) return false;
      current = std::move(*next);
    }
    return true;
  };
  int bare_flip = 0;
  auto anchor = [&] {
    for (int i = 0; i < kWrites; ++i) {
      identity::Identity copy = current;
      copy.zones[1].members = {"10.0.0.1:7000", (++bare_flip % 2) ? "10.0.0.2:7000" : "10.0.0.4:7000"};
      const std::string bytes = identity::encode(copy);
      const fs::path tmp = bare_dir / identity::kIdentityTmpFile;
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fdatasync(fd) == 0;
      ::close(fd);
      if (!wrote || ::rename(tmp.c_str(), (bare_dir / identity::kIdentityFile).c_str()) != 0) return false;
      const int dfd = ::open(bare_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) return false;
      const bool synced = ::fsync(dfd) == 0;
      ::close(dfd);
      if (!synced) return false;
    }
    return true;
  };
  // The calls must really write: the file's modification time moves.
  struct stat before{}, after{};
  if (::stat((ours_dir / identity::kIdentityFile).c_str(), &before) != 0 || !ours() ||
      ::stat((ours_dir / identity::kIdentityFile).c_str(), &after) != 0 || (before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec)) {
    return fail("persist_zone_members did not replace the file");
  }
  if (!compare("persist_zone_members vs write+fdatasync+rename", 15, kWrites, ours, anchor, "us", 1e6, "<= 1.1")) {
    return fail("persist");
  }
  return 0;
}

}  // namespace

int main() {
  const fs::path dir = fs::current_path() / ("zone_registry_bench." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int rc = bench_get_node(dir);
  if (rc == 0) rc = bench_learn_peer(dir);
  if (rc == 0) rc = bench_index(dir);
  if (rc == 0) rc = bench_persist_members(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
