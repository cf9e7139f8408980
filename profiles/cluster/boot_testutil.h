// Fixtures of the boot tests: a temporary directory and a capture of what a logger target logs.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "kernel/hal/auth_key_store.h"
#include "profiles/cluster/zone_jobs.h"

namespace torvi::profile::cluster::testing {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// Captures the events of the named targets while it lives, as "<level> <message>".
class TargetCapture {
 public:
  explicit TargetCapture(std::vector<std::string> targets);
  ~TargetCapture();
  TargetCapture(const TargetCapture&) = delete;
  TargetCapture& operator=(const TargetCapture&) = delete;
  std::vector<std::string> lines() const;
  int count(std::string_view needle) const;

 private:
  std::vector<std::string> targets_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A zone manager whose answers a test scripts.
class FakeZoneManager final : public BootZoneManager {
 public:
  std::mutex mu;
  std::deque<std::expected<bool, raft::RaftError>> topology_answers;  // then: true
  MountMap pending;
  int apply_calls = 0;
  bool throw_everywhere = false;
  std::optional<raft::RaftError> fail_with;
  std::optional<int> mount_fails;  // with fail_with: only the first this many mounts fail
  int mount_calls = 0;
  std::shared_future<void> shutdown_gate;  // shutdown waits for it when valid
  int shutdowns = 0;
  std::vector<std::string> mounts_written;  // "<parent>:<path>-><zone>"
  std::vector<std::string> static_calls;    // zones joined with ","

  void maybe_throw() {
    if (throw_everywhere) throw std::runtime_error("boom");
  }
  std::expected<void, raft::RaftError> mount(const std::string& parent, const std::string& path,
                                             const std::string& zone, bool) override {
    maybe_throw();
    {
      std::lock_guard lk(mu);
      ++mount_calls;
      if (fail_with && (!mount_fails || (*mount_fails)-- > 0)) return std::unexpected(*fail_with);
    }
    std::lock_guard lk(mu);
    mounts_written.push_back(parent + ":" + path + "->" + zone);
    return {};
  }
  std::expected<bool, raft::RaftError> apply_topology(const std::string&) override {
    maybe_throw();
    std::lock_guard lk(mu);
    ++apply_calls;
    if (topology_answers.empty()) return true;
    auto a = topology_answers.front();
    topology_answers.pop_front();
    return a;
  }
  std::expected<void, raft::RaftError> bootstrap_static(std::vector<std::string> zones,
                                                        std::vector<std::string>,
                                                        MountMap mounts) override {
    maybe_throw();
    if (fail_with) return std::unexpected(*fail_with);
    std::string z;
    for (const auto& s : zones) z += (z.empty() ? "" : ",") + s;
    std::lock_guard lk(mu);
    static_calls.push_back(z + "|" + std::to_string(mounts.size()));
    return {};
  }
  std::expected<std::uint64_t, raft::RaftError> share_subtree_core(const std::string&,
                                                                   const std::string&,
                                                                   const std::string&) override {
    maybe_throw();
    return 7;
  }
  MountMap pending_mounts() override {
    std::lock_guard lk(mu);
    return pending;
  }
  std::set<std::string> absent_zones;   // has_zone answers false for these
  std::set<std::string> absent_mounts;  // paths that mounted answers false for
  bool has_zone(const std::string& zone) override {
    std::lock_guard lk(mu);
    return absent_zones.count(zone) == 0;
  }
  std::expected<bool, raft::RaftError> mounted(const MountMap&, const std::string& path,
                                               const std::string&) override {
    std::lock_guard lk(mu);
    return absent_mounts.count(path) == 0;
  }
  void shutdown() override {
    maybe_throw();
    if (shutdown_gate.valid()) shutdown_gate.wait();
    std::lock_guard lk(mu);
    ++shutdowns;
  }
};

// A key store in memory that counts the lookups made of it.
class MapStore final : public kernel::AuthKeyStore {
 public:
  std::map<std::string, std::string, std::less<>> map;
  int gets = 0;
  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override {
    ++gets;
    auto it = map.find(key);
    if (it == map.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  kernel::AuthResult<void> put(std::string_view key, std::string value) override {
    map[std::string(key)] = std::move(value);
    return {};
  }
  kernel::AuthResult<void> remove(std::string_view key) override {
    map.erase(std::string(key));
    return {};
  }
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override {
    return std::vector<std::pair<std::string, std::string>>(map.begin(), map.end());
  }
};

// A small multi-threaded runtime with a blocking pool, for the boot's asynchronous pieces.
std::unique_ptr<rt::Runtime> make_test_runtime(const std::string& name);

// Runs the coroutine `factory()` makes on `runtime` and waits (at most 20 s) for its result.
template <typename F>
auto run_on(rt::Runtime& runtime, F factory) {
  auto fut = runtime.handle().spawn(std::move(factory));
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish within 20 s");
  }
  return fut.get();
}

// A file's bytes; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Every file and directory below `dir` with its size and modification time, for "nothing was
// touched" checks.
std::vector<std::string> snapshot_tree(const std::filesystem::path& dir);

}  // namespace torvi::profile::cluster::testing
