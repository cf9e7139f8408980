// A zone of three (or more) replicas in one process, free-running on its own runtime, with a
// leader elected before the test starts: the ground for the stores over a zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "raft/raft/local_cluster.h"
#include "raft/raft/temp_dir_testutil.h"

namespace torvi::raft::testing {

class RunningZone {
 public:
  // Null (and a test failure) when no leader was elected.
  static std::unique_ptr<RunningZone> start(std::vector<std::uint64_t> ids = {1, 2, 3});
  ~RunningZone();

  LocalZoneCluster& cluster() { return *cluster_; }
  rt::Handle runtime() const { return cluster_->runtime(); }
  std::shared_ptr<ZoneConsensus> node(std::uint64_t id) { return cluster_->replica(id).handle; }
  std::uint64_t leader_id() const { return leader_; }
  std::shared_ptr<ZoneConsensus> leader() { return node(leader_); }
  // The replicas that do not lead.
  std::vector<std::uint64_t> followers() const;
  // Polls `pred` every 2 ms for at most `limit`.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once every replica applied everything the leader has applied (or committed).
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  RunningZone() = default;
  TempDir dir_{"zstore"};
  std::unique_ptr<LocalZoneCluster> cluster_;
  std::vector<std::uint64_t> ids_;
  std::uint64_t leader_ = 0;
};

}  // namespace torvi::raft::testing
