// LocalZoneCluster: the replicas of one zone in one process, on real zone files, joined by an
// in-memory network that can drop, delay and partition. Tests step it (tick everyone, then run
// until nothing moves); benchmarks let it run freely, one loop per replica on a runtime.
//
// Each replica is what a node holds of the zone: its RaftStorage and FullStateMachine files under
// <dir>/<node id>/ ("raft/raft.vesk" and "sm"), the handle, the driver and its peer map. Addresses
// are "node-<id>:1"; nothing is dialled.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "lib/rt/doorbell.h"
#include "lib/rt/runtime.h"
#include "raft/raft/node.h"
#include "vesk/tree_store/page_store/file_backend.h"

namespace torvi::raft {

class LocalZoneCluster {
 public:
  struct Options {
    std::filesystem::path dir;
    std::uint64_t seed = 1;
    std::size_t workers = 2;
    // Free-running, each replica's loop and apply lane run on a runtime of its own with this many
    // workers, as each node of a real zone drives its replica on its own process's runtime; 0 puts
    // every replica on the one shared runtime of `workers` threads. On a shared runtime a
    // follower's log sync and apply sync, both done in line on a worker, hold threads the leader's
    // loop and lane are waiting for: contention between replicas that separate nodes do not have.
    std::size_t workers_per_replica = 0;
    // A replica's state database on another byte store (fault injection); files otherwise.
    std::function<std::unique_ptr<vesk::StorageBackend>(std::uint64_t id)> sm_backend;
    // Ticks without a leader before a replica campaigns (the randomized timeout lies between this
    // and twice this). The daemon's 10 (100 ms at the 10 ms tick) lets a free-running zone on a
    // busy machine, whose loops wait their turn for a core, depose a healthy leader: tests that are
    // not about elections give it more.
    std::uint64_t election_tick = 10;
  };
  // The election tick for free-running zones whose tests are not about elections: 1 to 2 s.
  static constexpr std::uint64_t kPatientElectionTick = 100;

  struct Replica {
    std::uint64_t id = 0;
    std::shared_ptr<ZoneConsensus> handle;
    std::unique_ptr<ZoneConsensusDriver> driver;
    std::shared_ptr<SharedPeerMap> peers;
    std::optional<std::string> last_error;  // the last error advance() returned
    std::shared_ptr<rt::Doorbell> bell;     // the free-running loop's wake-up
  };

  static std::expected<std::unique_ptr<LocalZoneCluster>, RaftError> create(Options options);
  ~LocalZoneCluster();

  // Founds the zone on each of `ids` (each lists the others as peers).
  std::expected<void, RaftError> found(const std::vector<std::uint64_t>& ids);
  // Opens a replica that joins (or reopens) without bootstrap.
  std::expected<void, RaftError> open_replica(std::uint64_t id, bool skip_bootstrap = true,
                                              std::vector<std::uint64_t> peers = {});
  // Drops the replica's handle and driver and closes its files.
  void close_replica(std::uint64_t id);

  Replica& replica(std::uint64_t id) { return *replicas_.at(id); }
  bool has(std::uint64_t id) const { return replicas_.contains(id); }
  std::vector<std::uint64_t> ids() const;
  static std::string address_of(std::uint64_t id) { return "node-" + std::to_string(id) + ":1"; }
  rt::Handle runtime() const { return runtime_->handle(); }
  // The runtime that drives replica `id` when free-running (its own with workers_per_replica,
  // else the shared one): where a node's own callers of the replica (its services) run.
  rt::Handle runtime_of(std::uint64_t id) const;
  std::filesystem::path dir_of(std::uint64_t id) const { return options_.dir / std::to_string(id); }

  // ---- network ----
  // Messages between `group` and the rest are lost until heal().
  void partition(std::set<std::uint64_t> group);
  void heal();
  void set_drop_rate(double p);
  // Messages arrive this many steps (or milliseconds, free-running) late.
  void set_delay(std::uint32_t steps);

  // ---- stepped ----
  // One step: every replica handles its queued messages, ticks when `tick`, advances, and sends;
  // delayed messages due now are delivered. Returns whether anything moved.
  bool step(bool tick);
  // Steps without ticking until nothing moves (bounded).
  void run_until_idle(int max_rounds = 1000);
  // Ticks and settles until `pred` holds; false after `max_ticks`.
  bool run_until(const std::function<bool()>& pred, int max_ticks = 2000);
  // The replica that leads, if exactly one does in the highest term.
  std::optional<std::uint64_t> leader() const;

  // ---- free-running ----
  void start();
  void stop();

 private:
  explicit LocalZoneCluster(Options options, std::unique_ptr<rt::Runtime> runtime)
      : options_(std::move(options)), runtime_(std::move(runtime)), rng_(options_.seed) {}

  std::expected<void, RaftError> open(std::uint64_t id, ZoneRaftConfig config);
  void send(std::vector<consensus::Message> messages);
  void deliver(const consensus::Message& m);
  bool cut(std::uint64_t from, std::uint64_t to) const;
  asio::awaitable<void> run_loop(std::uint64_t id);

  Options options_;
  std::unique_ptr<rt::Runtime> runtime_;
  // Per-replica runtimes (workers_per_replica); kept until the cluster goes, after every driver,
  // so that a replica closed and opened again finds its runtime still there.
  std::map<std::uint64_t, std::unique_ptr<rt::Runtime>> replica_runtimes_;
  std::map<std::uint64_t, std::unique_ptr<Replica>> replicas_;

  mutable std::mutex net_mu_;
  std::set<std::uint64_t> partition_;
  double drop_rate_ = 0;
  std::uint32_t delay_ = 0;
  std::mt19937_64 rng_;
  std::uint64_t step_no_ = 0;
  std::multimap<std::uint64_t, consensus::Message> delayed_;  // due step -> message

  bool running_ = false;
  std::vector<std::future<void>> loops_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace torvi::raft
