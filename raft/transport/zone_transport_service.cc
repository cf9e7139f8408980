/*
 * Answers the calls other nodes make to this one: single consensus messages, and batches or
 * snapshots of eventually consistent entries. A consensus message is first tried on the calling
 * thread by step_in_place; when that declines, a coroutine decodes the request again, repeats the
 * checks and then refuses, joins an unknown zone or waits for queue room. The two entry handlers
 * find their zone through hosted_zone and apply entries one after another. Two of the refusal
 * texts built here are also parsed here, so wording and parser must change together.
 */
#include "raft/transport/zone_transport_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <span>

#include "lib/util/log_text.h"
#include "raft/raft/node.h"
#include "raft/raft/zone_ids.h"

namespace torvi::raft::transport {

using ::torvi::transport::RpcStatus;
using ::torvi::transport::StatusCode;

namespace {

// Looked up on each call, so a logger registered later is picked up; until then lines go to the
// default logger.
std::shared_ptr<spdlog::logger> logger() {
  auto l = spdlog::get("torvi_raft");
  return l ? l : spdlog::default_logger();
}

// The commit hint a follower may take: no further than its own log, the message's entries or
// what it has applied already.
void clamp_commit(consensus::Message& m, const HostedZone& zone, std::string_view zone_id) {
  if (m.msg_type != consensus::MessageType::MsgAppend && m.msg_type != consensus::MessageType::MsgHeartbeat) return;
  const std::uint64_t local_last = zone.last_index();
  const std::uint64_t msg_last = m.entries.empty() ? 0 : m.entries.back().index;
  // The largest of the three is the limit. With local_last 10, applied 9 and entries ending at 12,
  // a commit of 15 becomes 12; a heartbeat without entries, where msg_last is 0, would get 10.
  const std::uint64_t safe_commit = std::max({local_last, msg_last, zone.applied_index()});
  if (m.commit <= safe_commit) return;
  logger()->warn(
      "Clamping inbound raft commit hint until follower catches up zone={} from={} to={} msg_type={} "
      "leader_commit={} safe_commit={} local_last={} msg_last={}",
      zone_id, m.from, m.to, consensus::to_string(m.msg_type), m.commit, safe_commit, local_last, msg_last);
  m.commit = safe_commit;
}

// Only a view: the string must outlive the returned span, as the handlers' captured request does.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string zone_not_found_text(std::string_view zone_id) {
  return "zone '" + std::string(zone_id.empty() ? "<empty>" : zone_id) + "' not found on this node";
}

// For node 3, zone "a" and index 42 this gives "node 3 is not a member of zone 'a' (removed at
// index 42)". removed_at_in_refusal matches these exact words, so a change here must be made there
// too.
std::string not_a_member_text(std::uint64_t node_id, std::string_view zone_id,
                              std::optional<std::uint64_t> removed_at) {
  std::string text = "node " + std::to_string(node_id) + " is not a member of zone '" + std::string(zone_id) + "'";
  if (removed_at) text += " (removed at index " + std::to_string(*removed_at) + ")";
  return text;
}

std::optional<std::uint64_t> removed_at_in_refusal(std::string_view text) {
  constexpr std::string_view kMember = " is not a member of zone '";
  constexpr std::string_view kMark = "' (removed at index ";
  if (!text.starts_with("node ") || text.find(kMember) == std::string_view::npos) return std::nullopt;
  // The last mark is taken, so the same words inside a zone id cannot be mistaken for the real
  // suffix.
  const auto at = text.rfind(kMark);
  if (at == std::string_view::npos || !text.ends_with(")")) return std::nullopt;
  // The length leaves out the closing parenthesis. It cannot wrap below zero: the mark ends in a
  // space and the text in ")", so at least one character follows the mark.
  const std::string_view digits = text.substr(at + kMark.size(), text.size() - 1 - at - kMark.size());
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. At 1844674407370955161 a next digit 5
    // still fits and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and the
    // text is rejected.
    if (index > (UINT64_MAX - d) / 10) return std::nullopt;
    index = index * 10 + d;
  }
  // Index 0 counts as no removal index, the same as a text that does not parse.
  if (index == 0) return std::nullopt;
  return index;
}

std::string not_addressed_text(std::uint64_t to, std::string_view zone_id, std::uint64_t self) {
  return "message for node " + std::to_string(to) + " of zone '" + std::string(zone_id) +
         "' is not addressed to this node (node " + std::to_string(self) + ")";
}

// Status and text must both match, because FAILED_PRECONDITION alone does not identify this
// refusal. The two fragments come from not_addressed_text and must stay in step with it.
bool is_not_addressed_refusal(int status_code, std::string_view text) {
  return status_code == static_cast<int>(StatusCode::FailedPrecondition) && text.starts_with("message for node ") &&
         text.find("' is not addressed to this node (node ") != std::string_view::npos;
}

bool ReportedPerZonePeer::first(std::string_view zone_id, std::uint64_t peer) {
  std::lock_guard lock(mu_);
  // The size is tested before the insert, so the set never holds more than cap_ pairs, given a cap
  // of at least 1. Once it is full, the next call clears it even for a known pair, which is then
  // reported once more.
  if (seen_.size() >= cap_) seen_.clear();
  return seen_.emplace(std::string(zone_id), peer).second;
}

namespace {

// A calling node outside the zone's current configuration takes no part in it: a node removed
// with remove-voter keeps its certificate, and must not go on stepping, replicating or writing.
template <typename Response>
bool caller_outside(const HostedZone& zone, const std::string& zone_id, const proto::Reply<Response>& reply) {
  // A call without a node identity passes, and so does one where the zone cannot say whether it
  // admits the node: only a definite no is refused. On true the reply has been sent, so the
  // handler must return without answering again.
  if (!reply.caller_node() || zone.admits(*reply.caller_node()).value_or(true)) return false;
  reply.fail(RpcStatus{StatusCode::PermissionDenied,
                       not_a_member_text(*reply.caller_node(), zone_id, zone.removed_at(*reply.caller_node()))});
  return true;
}

// The zone a request names, or the NOT_FOUND answer (or the refusal of a non-member caller)
// already sent.
template <typename Response>
std::shared_ptr<HostedZone> hosted_zone(ZoneServiceRegistry& registry, const std::string& zone_id,
                                        const proto::Reply<Response>& reply) {
  // An unacceptable id never reaches the registry and gets the same answer as a zone that is not
  // hosted. A null result means the reply is already sent.
  std::shared_ptr<HostedZone> zone = zone_id_acceptable(zone_id) ? registry.get_node(zone_id) : nullptr;
  if (!zone) reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(zone_id)});
  if (zone && caller_outside(*zone, zone_id, reply)) return nullptr;
  return zone;
}

}  // namespace

ZoneTransportServiceImpl::ZoneTransportServiceImpl(std::shared_ptr<ZoneServiceRegistry> registry, rt::Handle runtime,
                                                   Clock clock)
    : registry_(std::move(registry)), runtime_(std::move(runtime)), clock_(std::move(clock)) {}

// The handlers' coroutines hold what they use, so a call still running on the runtime outlives
// the service object safely.
bool ZoneTransportServiceImpl::step_in_place(const StepMessageRequest& request,
                                             const proto::Reply<StepMessageResponse>& reply, bool& learned) {
  const std::string& zone_id = request.zone_id();
  // A large message (a snapshot, a long catch-up append) is decoded on the runtime instead, so
  // the server's call threads stay free.
  if (!zone_id_acceptable(zone_id) || request.message().size() > kInPlaceStepBytes) return false;
  // From here to try_step each false return leaves the call unanswered, and the coroutine in
  // step_message decides what to tell the sender. This road must therefore not send a refusal
  // itself, or the call would be answered twice.
  std::shared_ptr<HostedZone> zone = registry_->resident_node(zone_id);
  if (!zone) return false;
  auto decoded = consensus::Message::decode(request.message());
  if (!decoded) return false;
  if (reply.caller_node() && decoded->from != *reply.caller_node()) return false;
  if (decoded->to != registry_->node_id()) return false;
  if (reply.caller_node() && !zone->admits(*reply.caller_node()).value_or(true)) return false;
  // The address is learned only after the sender, receiver and membership checks. If try_step then
  // declines, `learned` keeps the runtime road from learning it a second time.
  registry_->learn_peer_address(zone_id, decoded->from, request.sender_address());
  learned = true;
  consensus::Message message = std::move(*decoded);
  logger()->trace("StepMessage [zone={}]: type={}, from={}, to={}, term={}", zone_id,
                  consensus::to_string(message.msg_type), message.from, message.to, message.term);
  clamp_commit(message, *zone, zone_id);
  // The message has been moved from by now, even when this returns false; the runtime road does
  // not need it, since it decodes the request bytes afresh.
  if (!zone->try_step(std::move(message))) return false;
  StepMessageResponse r;
  r.set_success(true);
  reply.ok(r);
  return true;
}

void ZoneTransportServiceImpl::step_message(const StepMessageRequest& request,
                                            proto::Reply<StepMessageResponse> reply) {
  bool learned = false;
  if (step_in_place(request, reply, learned)) return;
  // The request and reply are copied into the closure because this method can return before the
  // coroutine has finished.
  runtime_.spawn([registry = registry_, clock = clock_, misaddressed = misaddressed_, request, reply,
                  learned]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    if (!zone_id_acceptable(zone_id)) {
      reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(zone_id)});
      co_return;
    }
    auto decoded = consensus::Message::decode(request.message());
    // The message speaks for the calling node only; checked before its address is learned or
    // its zone joined, so a caller can neither redirect another node's traffic nor make this
    // node join zones in another node's name.
    if (decoded && reply.caller_node() && decoded->from != *reply.caller_node()) {
      reply.fail(RpcStatus{StatusCode::PermissionDenied,
                           proto::sender_mismatch_text("StepMessage", decoded->from, *reply.caller_node())});
      co_return;
    }
    // A message for another node id is refused before anything else: stepped, it could only
    // fail ("not addressed to this node"), and for a zone not hosted here it must not make this
    // node join that zone under its own id. Nothing of the zone changes; the sender learns to hold
    // back, and its address is still learned for a zone hosted here (a learner's greeting to an id
    // made up from this node's address says where the learner is).
    if (decoded && decoded->to != registry->node_id()) {
      if (std::shared_ptr<HostedZone> hosted = registry->get_node(zone_id)) {
        if (caller_outside(*hosted, zone_id, reply)) co_return;
        if (!learned) registry->learn_peer_address(zone_id, decoded->from, request.sender_address());
      }
      // The key is the sender, not the wrong receiver id: one sender using several foreign ids for
      // a zone still gets one line. The set is shared by the service's calls through the captured
      // pointer.
      if (misaddressed->first(zone_id, decoded->from)) {
        logger()->warn(
            "Refusing consensus messages not addressed to this node (logged once per zone and sender): the sender "
            "counts node {} at this address as a member of the zone, and this node is node {}. If node {} is gone, "
            "remove it from the zone with `torvid-cluster remove-voter --target {} <leader_addr> {}` zone={} "
            "from={} sender_addr={} msg_type={}",
            decoded->to, registry->node_id(), decoded->to, decoded->to, zone_id, zone_id, decoded->from,
            ::torvi::util::log_quoted(request.sender_address()), consensus::to_string(decoded->msg_type));
      }
      reply.fail(RpcStatus{StatusCode::FailedPrecondition, not_addressed_text(decoded->to, zone_id, registry->node_id())});
      co_return;
    }
    std::shared_ptr<HostedZone> zone = registry->get_node(zone_id);
    if (!zone) {
      if (auto removed = registry->removed_at(zone_id)) {
        const auto now = clock();
        // A removal time later than `now` counts as still held off. With a removal at 100 s and
        // the 60 s hold-off, a message at 159 s is refused and one at 160 s may join the zone
        // again.
        if (now < *removed || now - *removed < kRejoinHoldOff) {
          reply.fail(RpcStatus{StatusCode::NotFound, "zone '" + zone_id + "' was recently removed on this node"});
          co_return;
        }
        registry->forget_removal(zone_id);
      }
      // A zone joined on request starts with the root zone's peer table. Without a root zone to
      // take peers from, the request is answered as for a zone not found.
      auto root_peers = registry->get_peers("root");
      if (!root_peers) {
        reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(zone_id)});
        co_return;
      }
      registry->forget_removal(zone_id);
      auto joined = registry->join_zone_on_request(zone_id, *root_peers);
      if (!joined) {
        reply.fail(RpcStatus{StatusCode::Internal,
                             "failed to auto-join zone '" + zone_id + "': " + joined.error().to_string()});
        co_return;
      }
      zone = std::move(*joined);
    }
    // Applies to a zone joined just above as well as to one already hosted.
    if (caller_outside(*zone, zone_id, reply)) co_return;
    // Reported in the body, with success false under an OK status, whereas the refusals above fail
    // the call itself. Past this point `decoded` holds a message and may be dereferenced.
    if (!decoded) {
      StepMessageResponse r;
      r.set_success(false);
      r.set_error("Failed to deserialize raft message: " + decoded.error().to_string());
      reply.ok(r);
      co_return;
    }
    if (!learned) registry->learn_peer_address(zone_id, decoded->from, request.sender_address());
    consensus::Message message = std::move(*decoded);
    logger()->trace("StepMessage [zone={}]: type={}, from={}, to={}, term={}", zone_id,
                    consensus::to_string(message.msg_type), message.from, message.to, message.term);
    // The message was decoded anew, so a clamp made by step_in_place is not in it and has to be
    // applied again.
    clamp_commit(message, *zone, zone_id);
    std::expected<void, RaftError> stepped;
    if (auto consensus = zone->consensus()) {
      // A full driver queue makes the step wait; a sender that went away stops that wait, so a
      // stalled zone does not collect the messages of callers long gone.
      auto abandoned = std::make_shared<std::atomic<bool>>(false);
      // The flag is set before the waiters are woken, so a waiter that wakes finds it already
      // true. The callback holds its own copies of the flag and the consensus handle, as it may
      // run while the coroutine is suspended.
      reply.call().on_cancel([abandoned, consensus] {
        abandoned->store(true);
        consensus->wake_step_waiters();
      });
      stepped = co_await consensus->send_step(std::move(message), abandoned);
      // Both conditions are needed: a step that succeeded although the caller left is still
      // answered as a success, and a failure with the caller present is reported in the body
      // below.
      if (!stepped && abandoned->load()) {
        reply.fail(RpcStatus{StatusCode::Cancelled, "StepMessage: the caller went away"});
        co_return;
      }
    } else {
      stepped = co_await zone->step(std::move(message));
    }
    StepMessageResponse r;
    r.set_success(stepped.has_value());
    if (!stepped) r.set_error("Failed to step message: " + stepped.error().to_string());
    reply.ok(r);
  });
}

void ZoneTransportServiceImpl::replicate_entries(const ReplicateEntriesRequest& request,
                                                 proto::Reply<ReplicateEntriesResponse> reply) {
  runtime_.spawn([registry = registry_, clock = clock_, request, reply]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    std::shared_ptr<HostedZone> zone = hosted_zone(*registry, zone_id, reply);
    if (!zone) co_return;
    ReplicateEntriesResponse r;
    // The highest sequence number dealt with so far, applied or skipped. If 5 applies, 6 cannot be
    // decoded and 7 fails to apply, the answer is success false with applied_up_to 6. An empty
    // batch succeeds with 0.
    std::uint64_t applied_up_to = 0;
    for (const auto& entry : request.entries()) {
      auto command = decode_command(bytes_of(entry.command()));
      if (!command) {
        logger()->warn(
            "EC entry undecodable (version skew / corruption) \u2014 QUARANTINED (skipped) so the peer's stream keeps "
            "flowing; a flood here means a build mismatch to fix seq={} sender={} error={}",
            entry.seq(), request.sender_node_id(), command.error().to_string());
        // A skipped entry still moves the position forward. The maximum keeps that position from
        // going back when entries arrive out of order: after 7, an entry 5 leaves it at 7.
        applied_up_to = std::max(applied_up_to, entry.seq());
        continue;
      }
      auto applied = co_await zone->apply_ec_with_lww(std::move(*command), entry.timestamp());
      if (!applied) {
        logger()->warn("Failed to apply EC entry from peer: {} seq={}", applied.error().to_string(), entry.seq());
        // The first failed apply ends the batch. Entries before it stay applied, and those after
        // it are not tried.
        r.set_success(false);
        r.set_error("Failed at seq " + std::to_string(entry.seq()) + ": " + applied.error().to_string());
        r.set_applied_up_to(applied_up_to);
        reply.ok(r);
        co_return;
      }
      applied_up_to = std::max(applied_up_to, entry.seq());
      logger()->trace("Applied EC entry from peer seq={} zone={} from={}", entry.seq(), zone_id,
                      request.sender_node_id());
    }
    r.set_success(true);
    r.set_applied_up_to(applied_up_to);
    reply.ok(r);
  });
}

void ZoneTransportServiceImpl::snapshot_ec_state(const SnapshotEcStateRequest& request,
                                                 proto::Reply<SnapshotEcStateResponse> reply) {
  runtime_.spawn([registry = registry_, clock = clock_, request, reply]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    std::shared_ptr<HostedZone> zone = hosted_zone(*registry, zone_id, reply);
    if (!zone) co_return;
    SnapshotEcStateResponse r;
    for (const auto& entry : request.entries()) {
      auto command = decode_command(bytes_of(entry.command()));
      if (!command) {
        logger()->warn("EC snapshot entry undecodable \u2014 QUARANTINED (skipped) seq={} sender={} error={}",
                       entry.seq(), request.sender_node_id(), command.error().to_string());
        continue;
      }
      auto applied = co_await zone->apply_ec_with_lww(std::move(*command), entry.timestamp());
      if (!applied) {
        logger()->warn("EC snapshot apply failed: {} seq={}", applied.error().to_string(), entry.seq());
        r.set_success(false);
        r.set_error("snapshot apply failed at seq " + std::to_string(entry.seq()) + ": " +
                    applied.error().to_string());
        // Unlike replicate_entries, a failed snapshot acknowledges nothing, even when earlier
        // entries were applied: there is no partial position to resume from.
        r.set_acked_up_to(0);
        reply.ok(r);
        co_return;
      }
    }
    r.set_success(true);
    // The acknowledged position is the one the sender named for the whole snapshot, not one
    // derived from its entries. A snapshot covering up to 40 whose last entry is 35, or one
    // without entries, is acknowledged at its covering number.
    r.set_acked_up_to(request.covering_seq());
    reply.ok(r);
  });
}

}  // namespace torvi::raft::transport
