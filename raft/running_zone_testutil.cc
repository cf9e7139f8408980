/*
 * Brings up an in-process replica cluster for tests and waits on its progress. start drives the
 * cluster until a leader exists, records that leader's id once, and only then lets the replicas
 * run on their own. The waiting helpers poll from the calling thread. settle and followers work
 * from the recorded id, so their answers hold only while leadership stays where it was.
 */
#include "raft/running_zone_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace torvi::raft::testing {

std::unique_ptr<RunningZone> RunningZone::start(std::vector<std::uint64_t> ids) {
  std::unique_ptr<RunningZone> z(new RunningZone());
  LocalZoneCluster::Options o;
  o.dir = z->dir_.path;
  // The stores' tests run against one leader, elected before they start: a busy machine must not
  // move it meanwhile.
  o.election_tick = LocalZoneCluster::kPatientElectionTick;
  auto c = LocalZoneCluster::create(std::move(o));
  if (!c) {
    ADD_FAILURE() << c.error().to_string();
    return nullptr;
  }
  z->cluster_ = std::move(*c);
  z->ids_ = ids;
  if (auto f = z->cluster_->found(ids); !f) {
    ADD_FAILURE() << f.error().to_string();
    return nullptr;
  }
  if (!z->cluster_->run_until([&] { return z->cluster_->leader().has_value(); })) {
    ADD_FAILURE() << "no leader";
    return nullptr;
  }
  z->leader_ = *z->cluster_->leader();
  z->cluster_->start();
  return z;
}

RunningZone::~RunningZone() {
  if (cluster_) cluster_->stop();
}

std::vector<std::uint64_t> RunningZone::followers() const {
  std::vector<std::uint64_t> out;
  for (auto id : ids_) {
    if (id != leader_) out.push_back(id);
  }
  return out;
}

bool RunningZone::eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The predicate is tried before the clock is looked at, so it runs at least once even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool RunningZone::settle(std::chrono::milliseconds limit) {
  // The leader's applied index moves as it applies; its cached commit index may trail it.
  const std::uint64_t target = std::max(leader()->commit_index(), leader()->last_applied());
  // The target is fixed above, so entries the leader applies later are not waited for. A replica
  // the cluster no longer has is skipped.
  return eventually(
      [&] {
        for (auto id : ids_) {
          if (cluster_->has(id) && node(id)->last_applied() < target) return false;
        }
        return true;
      },
      limit);
}

}  // namespace torvi::raft::testing
