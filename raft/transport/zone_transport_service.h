// The server side of torvi.raft.ZoneTransportService: consensus messages stepped into hosted
// zones (joining a zone on its first message), and eventually consistent batches and snapshots
// applied last-writer-wins. Handlers run on the runtime given at construction.
//
// Ids a caller sends are checked before anything is looked up or learned: a zone id that the
// zone-id rules refuse is answered as a zone not hosted, and under mutual TLS a consensus
// message whose `from` is not the calling node is refused before its sender address is learned
// or its zone joined.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/rt/runtime.h"
#include "raft/proto/zone_services.h"
#include "raft/raft/zone_ids.h"
#include "raft/transport/zone_registry.h"

namespace torvi::raft::transport {

// "zone '{}' not found on this node", the empty id shown as "<empty>".
std::string zone_not_found_text(std::string_view zone_id);

// How long a zone removed here refuses to be joined again by a stray message.
inline constexpr std::chrono::seconds kRejoinHoldOff{60};

class ZoneTransportServiceImpl final : public proto::ZoneTransportService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ZoneTransportServiceImpl(std::shared_ptr<ZoneServiceRegistry> registry, rt::Handle runtime,
                           Clock clock = [] { return std::chrono::steady_clock::now(); });

  void step_message(const StepMessageRequest& request, proto::Reply<StepMessageResponse> reply) override;
  void replicate_entries(const ReplicateEntriesRequest& request,
                         proto::Reply<ReplicateEntriesResponse> reply) override;
  void snapshot_ec_state(const SnapshotEcStateRequest& request, proto::Reply<SnapshotEcStateResponse> reply) override;

 private:
  std::shared_ptr<ZoneServiceRegistry> registry_;
  rt::Handle runtime_;
  Clock clock_;
};

}  // namespace torvi::raft::transport
