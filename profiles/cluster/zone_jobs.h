// What the boot asks of the zone manager, and the asynchronous forms of its slow operations.
// Every zone-manager operation may block on consensus and disk for a long time, so the daemon
// runs each as a job on the blocking pool of the runtime its caller runs on. A job that fails
// to complete becomes an invalid-state zone error with the wrapper's own text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/rt/doorbell.h"
#include "lib/rt/runtime.h"
#include "profiles/cluster/blocking_job.h"
#include "raft/raft/error.h"

namespace torvi::profile::cluster {

using MountMap = std::map<std::string, std::string>;  // mount path -> zone id, byte order

// The operations of the zone manager the boot's background work and driver mounts need. The
// running zone manager implements it; tests give a fake.
class BootZoneManager {
 public:
  virtual ~BootZoneManager() = default;
  virtual std::expected<void, raft::RaftError> mount(const std::string& parent_zone,
                                                     const std::string& path,
                                                     const std::string& target_zone,
                                                     bool increment_links) = 0;
  // True when no declared mount is left pending.
  virtual std::expected<bool, raft::RaftError> apply_topology(const std::string& parent_zone) = 0;
  virtual std::expected<void, raft::RaftError> bootstrap_static(std::vector<std::string> zones,
                                                                std::vector<std::string> seeds,
                                                                MountMap mounts) = 0;
  virtual std::expected<std::uint64_t, raft::RaftError> share_subtree_core(
      const std::string& parent_zone, const std::string& prefix,
      const std::string& target_zone) = 0;
  virtual MountMap pending_mounts() = 0;
  // Whether the zone is hosted on this node (materializing a persisted one).
  virtual bool has_zone(const std::string& zone_id) = 0;
  // Whether `path` of the declared `mounts` is in place: a mount of `zone` in its parent zone here.
  virtual std::expected<bool, raft::RaftError> mounted(const MountMap& mounts,
                                                       const std::string& path,
                                                       const std::string& zone) = 0;
  // Stops the node server and every open zone.
  virtual void shutdown() = 0;
};

// A job failure as the zone error the wrapper reports: "<what> task panicked: <failure>".
raft::RaftError job_failure(std::string_view what, const std::string& failure);

// Runs `fn` (returning std::expected<T, RaftError>) on the pool; a job failure becomes
// job_failure(what, ...).
template <typename F>
auto zone_job(rt::Handle pool, std::string what, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  auto job = run_blocking(std::move(pool), std::move(fn));
  auto outcome = co_await std::move(job);
  if (!outcome) co_return std::unexpected(job_failure(what, outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, raft::RaftError>> mount_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone,
    std::string path, std::string target_zone, bool increment_links);
asio::awaitable<std::expected<bool, raft::RaftError>> apply_topology_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone);
asio::awaitable<std::expected<void, raft::RaftError>> bootstrap_static_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::vector<std::string> zones,
    std::vector<std::string> seeds, MountMap mounts);
asio::awaitable<std::expected<std::uint64_t, raft::RaftError>> share_subtree_core_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone,
    std::string prefix, std::string target_zone);

// "{"/a": "z", "/b": "y"}": the pending map as the boot's messages show it.
std::string map_notation(const MountMap& m);
// ["a", "b"]
std::string list_notation(const std::vector<std::string>& items);

// ---- readiness ----
struct ReadinessPeriods {
  std::chrono::steady_clock::duration retry = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reapply = std::chrono::seconds(60);
  // How often a mount that stays pending is reported.
  std::chrono::steady_clock::duration pending_warning = std::chrono::seconds(60);
};

// Ends a long-lived task from any thread: its pauses end at once and it returns at its next
// check. Made on the executor the task runs on.
class TaskStop {
 public:
  explicit TaskStop(asio::any_io_executor ex) : bell_(std::move(ex)) {}
  void stop() {
    stopped_.store(true);
    bell_.ring();
  }
  bool stopped() const { return stopped_.load(); }
  // Pauses for `d` unless stopped first; true when the task is to end.
  asio::awaitable<bool> pause(std::chrono::steady_clock::duration d);

 private:
  rt::Doorbell bell_;
  std::atomic<bool> stopped_{false};
};

// Applies the declared topology until it holds with no mount pending, then calls `mark_ready`
// once; keeps re-applying afterwards. Runs until `stop`; a job in flight then still finishes.
asio::awaitable<void> topology_readiness_task(rt::Handle pool,
                                              std::shared_ptr<BootZoneManager> zm,
                                              std::shared_ptr<TaskStop> stop,
                                              std::function<bool()> is_ready,
                                              std::function<void()> mark_ready,
                                              ReadinessPeriods periods = {});

// ---- driver-mount pre-drain ----
struct PreDrainLimits {
  int passes = 30;
  std::chrono::steady_clock::duration pause = std::chrono::seconds(10);
};
// Waits until no declared mount is pending (or there is none from the start, without applying
// anything); after `passes` passes without that, the boot's refusal with the pending map.
asio::awaitable<std::expected<void, std::string>> pre_drain_topology(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, PreDrainLimits limits = {});

// ---- shut-down drain ----
enum class DrainOutcome { Complete, Panicked, Overran };
// Runs zm->shutdown() on the pool and drops that reference there; waits at most `limit`. A late
// drain keeps running. Logs the outcome.
asio::awaitable<DrainOutcome> drain_zone_manager(rt::Handle pool,
                                                 std::shared_ptr<BootZoneManager> zm,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace torvi::profile::cluster
