// The server side of torvi.raft.ZoneTransportService: consensus messages stepped into hosted
// zones (joining a zone on its first message), and eventually consistent batches and snapshots
// applied last-writer-wins. Handlers run on the runtime given at construction, except a
// consensus message for a zone running here whose queue has room: it is queued on the call's own
// thread and answered at once, with the same checks, so the message crosses no runtime task on its
// way to the zone (one thread wake-up less per message).
//
// Ids a caller sends are checked before anything is looked up or learned: a zone id that the
// zone-id rules refuse is answered as a zone not hosted, and under mutual TLS a consensus
// message whose `from` is not the calling node is refused before its sender address is learned
// or its zone joined.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "lib/rt/runtime.h"
#include "raft/proto/zone_services.h"
#include "raft/raft/zone_ids.h"
#include "raft/transport/zone_registry.h"

namespace torvi::raft::transport {

// "zone '{}' not found on this node", the empty id shown as "<empty>".
std::string zone_not_found_text(std::string_view zone_id);
// "node {id} is not a member of zone '{zone}'": the refusal (PERMISSION_DENIED) of a calling node
// outside the zone's current configuration, removed or never added. When this replica applied the
// node's removal, " (removed at index {I})" follows, so the removed node can learn of it even when
// the entry itself never reaches it.
std::string not_a_member_text(std::uint64_t node_id, std::string_view zone_id,
                              std::optional<std::uint64_t> removed_at = std::nullopt);
// The removal index such a refusal names; none for any other text.
std::optional<std::uint64_t> removed_at_in_refusal(std::string_view text);

// "message for node {to} of zone '{zone}' is not addressed to this node (node {self})": the
// refusal (FAILED_PRECONDITION) of a consensus message whose receiver is another node id. Such a
// message (a voter id made up from an address, a node that was reset and came back under a new
// id) could never be stepped here; the sender holds back its messages to that id on this answer.
std::string not_addressed_text(std::uint64_t to, std::string_view zone_id, std::uint64_t self);
// Whether a peer's answer (gRPC status code and message) is that refusal.
bool is_not_addressed_refusal(int status_code, std::string_view text);

// (zone, peer) pairs already reported: a peer that keeps sending what is refused gets one line,
// not one per message. Bounded: past `cap` pairs it starts afresh.
class ReportedPerZonePeer {
 public:
  explicit ReportedPerZonePeer(std::size_t cap = 4096) : cap_(cap) {}
  // True the first time for the pair.
  bool first(std::string_view zone_id, std::uint64_t peer);

 private:
  std::size_t cap_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::uint64_t>, std::less<>> seen_;
};

// The largest consensus message queued on the call's own thread; larger ones take the runtime.
inline constexpr std::size_t kInPlaceStepBytes = 256 * 1024;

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
  // The road without a runtime task; false when the message takes the runtime road instead (that
  // road then answers it, as it did before: refusals, faults, a full or closing queue, a zone
  // not resident).
  // `learned` tells the runtime road that the sender's address was already learned.
  bool step_in_place(const StepMessageRequest& request, const proto::Reply<StepMessageResponse>& reply,
                     bool& learned);

  std::shared_ptr<ZoneServiceRegistry> registry_;
  rt::Handle runtime_;
  Clock clock_;
  std::shared_ptr<ReportedPerZonePeer> misaddressed_ = std::make_shared<ReportedPerZonePeer>();
};

}  // namespace torvi::raft::transport
