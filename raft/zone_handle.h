// A handle to one zone this node hosts, as the zone manager hands it out: the manager's runtime,
// the zone's consensus node and the zone id. A new handle per lookup; two handles of one zone
// share its consensus node.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/rt/runtime.h"
#include "raft/raft/node.h"

namespace torvi::raft {

class ZoneHandle {
 public:
  ZoneHandle(rt::Handle runtime, std::shared_ptr<ZoneConsensus> node, std::string zone_id)
      : runtime_(std::move(runtime)), node_(std::move(node)), zone_id_(std::move(zone_id)) {}

  const rt::Handle& runtime() const { return runtime_; }
  const std::shared_ptr<ZoneConsensus>& node() const { return node_; }
  const std::string& zone_id() const { return zone_id_; }

  // This node's id as the zone knows it, and the zone's cached numbers (0 = none known).
  std::uint64_t node_id() const { return node_->config().node_id; }
  std::uint64_t leader_id() const { return node_->leader_id(); }
  std::uint64_t last_index() const { return node_->last_index(); }
  bool is_leader() const { return node_->is_leader(); }

  // Sleeps the calling thread in `step` slices until this node leads the zone or `timeout` has
  // passed; checks once more at the end. A zero timeout checks exactly once. Blocking threads only.
  bool wait_for_leader(std::chrono::steady_clock::duration timeout,
                       std::chrono::steady_clock::duration step = std::chrono::milliseconds(50)) const;

 private:
  rt::Handle runtime_;
  std::shared_ptr<ZoneConsensus> node_;
  std::string zone_id_;
};

}  // namespace torvi::raft
