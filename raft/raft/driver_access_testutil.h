// Test access to a driver's private parts: its waiter maps (to register waiters for entries a test
// builds by hand), its channel (to close it while the driver lives, a state only tests reach) and
// its apply lane (to hold it past the driver, as the lane's own task may).
#pragma once

#include <cstdint>
#include <memory>

#include "raft/raft/node.h"

namespace torvi::raft {

struct DriverTestAccess {
  static OneShotReceiver<ProposalReply> wait_proposal(ZoneConsensusDriver& d, std::uint64_t id) {
    auto [tx, rx] = make_oneshot<ProposalReply>();
    d.pending_proposals_.insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }
  static OneShotReceiver<ConfChangeReply> wait_conf(ZoneConsensusDriver& d, std::uint64_t node) {
    auto [tx, rx] = make_oneshot<ConfChangeReply>();
    d.pending_conf_changes_.insert_or_assign(node, std::move(tx));
    return std::move(rx);
  }
  static std::shared_ptr<DriverChannel> channel(ZoneConsensusDriver& d) { return d.link_; }
  static std::shared_ptr<ApplyLane> lane(ZoneConsensusDriver& d) { return d.lane_; }
};

}  // namespace torvi::raft
