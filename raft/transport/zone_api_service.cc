/*
 * Answers the zone calls of peers and operators: proposals, queries, membership changes, status,
 * blob reads, and key, agent and CA requests. A handler copies its request and passes a coroutine
 * body to `run_on`, which runs it on the runtime and turns an exception into a status. Zone calls
 * find the hosted zone through the shared registry; key, agent, CA and revocation-list calls take
 * their implementation from a slot that may be empty. Many refusals travel as an ordinary reply
 * with an error text, while unknown zones and callers who are not members get a failing status.
 */
#include "raft/transport/zone_api_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "auth/record.h"
#include "lib/rt/wait_here.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_target.h"
#include "raft/raft/node.h"
#include "raft/raft/search_caps.h"
#include "raft/raft/zone_ids.h"
#include "raft/storage/vesk_store.h"
#include "raft/transport/zone_transport_service.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {

using ::torvi::transport::RpcStatus;
using ::torvi::transport::StatusCode;

// Differs from the text for the other key calls by telling the caller where minting would work.
std::string mint_key_unavailable_text() {
  return "this node has no " + std::string(auth::kApiKeyPrefix) +
         " key plane (auth-off); mint against an auth-on cluster";
}

std::string key_plane_unavailable_text() {
  return "this node has no " + std::string(auth::kApiKeyPrefix) + " key plane (auth-off)";
}

namespace {

// Length of the UTF-8 white-space character that starts (or, backwards, ends) `s`; 0 for none.
std::size_t space_at_front(std::string_view s) {
  // The result is a byte count, so callers can cut exactly one character and ask again.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  for (std::string_view p : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                             "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    // `starts` gives the length of the matching prefix or 0, so the first match ends the search
    // with its own size, two or three bytes.
    if (auto n = starts(p)) return n;
  }
  // U+2000 .. U+200A
  if (s.size() >= 3 && s.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// Tries the last one, two and three bytes as a whole character. The match must fill the suffix:
// for " a" the two-byte suffix starts with a space of length 1, which is not 2, so nothing is cut.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::shared_ptr<spdlog::logger> log() { return transport_log(); }

// Runs a handler's body on the runtime; a body that throws answers INTERNAL rather than leaving
// the client waiting for its deadline.
template <typename Response, typename Body>
void run_on(const rt::Handle& runtime, proto::Reply<Response> reply, Body body) {
  // `reply` is copied into the closure beside the body, so the handlers below can still answer
  // after the body has thrown. The body's captures live in the closure and not in its coroutine
  // frame, so the closure has to outlast the co_await.
  runtime.spawn([reply, body = std::move(body)]() mutable -> asio::awaitable<void> {
    try {
      co_await body();
    } catch (const std::exception& e) {
      reply.fail(RpcStatus{StatusCode::Internal, std::string("internal error: ") + e.what()});
    } catch (...) {
      reply.fail(RpcStatus{StatusCode::Internal, "internal error"});
    }
  });
}

// The zone's consensus handle when the id passes the rules and the zone is hosted; otherwise the
// NOT_FOUND answer has been sent.
template <typename Response>
std::shared_ptr<ZoneConsensus> lookup(ZoneServiceRegistry& registry, const std::string& zone_id,
                                      const proto::Reply<Response>& reply) {
  // The id is checked before the registry sees it. A hosted zone without a consensus handle is
  // answered like an unknown one, so callers need to test a single pointer.
  std::shared_ptr<HostedZone> zone = zone_id_acceptable(zone_id) ? registry.get_node(zone_id) : nullptr;
  std::shared_ptr<ZoneConsensus> consensus = zone ? zone->consensus() : nullptr;
  if (!consensus) reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(zone_id)});
  return consensus;
}

// The same for a call that only a node of the zone's current configuration may make (a node's
// certificate outlives its membership); the refusal names the zone.
template <typename Response>
std::shared_ptr<ZoneConsensus> lookup_for_member(ZoneServiceRegistry& registry, const std::string& zone_id,
                                                 const proto::Reply<Response>& reply) {
  // Repeats the steps of `lookup` because the membership test needs the hosted zone itself, not
  // just its consensus handle.
  std::shared_ptr<HostedZone> zone = zone_id_acceptable(zone_id) ? registry.get_node(zone_id) : nullptr;
  std::shared_ptr<ZoneConsensus> consensus = zone ? zone->consensus() : nullptr;
  if (!consensus) {
    reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(zone_id)});
    return nullptr;
  }
  // The test applies when the call names a calling node. An empty answer from `admits` counts as
  // admitted; a definite no is refused, with the removal position, if there is one, passed to the
  // text.
  if (reply.caller_node() && !zone->admits(*reply.caller_node()).value_or(true)) {
    reply.fail(RpcStatus{StatusCode::PermissionDenied,
                         not_a_member_text(*reply.caller_node(), zone_id, zone->removed_at(*reply.caller_node()))});
    return nullptr;
  }
  return consensus;
}

// A zone without a peer table gives an empty one, so later address lookups find nothing instead of
// needing their own check.
PeerTable peers_of(ZoneServiceRegistry& registry, const std::string& zone_id) {
  auto peers = registry.get_peers(zone_id);
  return peers ? std::move(*peers) : PeerTable{};
}

std::optional<std::string> address_in(const PeerTable& peers, std::uint64_t id) {
  // Id 0 stands for "no leader known" in this file, so callers may pass a leader id straight in
  // and get no address.
  if (id == 0) return std::nullopt;
  auto it = peers.find(id);
  if (it == peers.end()) return std::nullopt;
  return it->second.grpc_target();
}

// A removed node's certificate is revoked with it (once it left every zone it shared), so the way
// back is a new enrollment, never a JoinZone under the old id.
std::string removed_member_text(std::uint64_t node_id, const std::string& zone_id, std::uint64_t removed_at) {
  return not_a_member_text(node_id, zone_id, removed_at) +
         ": a removed node does not join again under its old identity; enroll it as a new node with a new "
         "join token";
}

// The test against 0 comes first so that a zone without a known leader does not count as led by
// this node.
bool leads(const ZoneConsensus& zone) { return zone.leader_id() != 0 && zone.leader_id() == zone.config().node_id; }

// Puts a backslash before quotes and backslashes, so the end of the value stays visible in a log
// line: a"b is written as "a\"b".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Rounds up so that a short lifetime does not become 0: 1 ms gives 1 s, 1500 ms gives 2 s and 2000
// ms stays 2 s. Zero stays 0, and results beyond 32 bits are held at the largest value.
std::uint32_t ttl_seconds(std::uint64_t ttl_ms) {
  if (ttl_ms == 0) return 0;
  // The remainder is tested separately because adding 999 before dividing could overflow for
  // values near the top of the range.
  const std::uint64_t secs = ttl_ms / 1000 + (ttl_ms % 1000 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::uint32_t>::max()));
}

// A clock set before 1970 gives 0, as a negative count would turn into a huge unsigned number.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Saturates where the product would wrap, so a far-off expiry stays far off instead of turning
// into an early one.
std::uint64_t seconds_to_ms(std::uint64_t secs) {
  return secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : secs * 1000;
}

ByteString bytes_of(const std::string& s) { return ByteString(s.begin(), s.end()); }

// The command a Propose carries, or the reply's error text.
std::expected<Command, std::string> command_of(const ProposeRequest& request) {
  // Raw bytes take precedence: when both forms are set, the structured command is not looked at.
  // Bytes that do not decode are an error and do not fall back to it.
  if (!request.raw_command().empty()) {
    const auto& raw = request.raw_command();
    auto decoded = decode_command({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    if (!decoded) return std::unexpected("Failed to deserialize raw command: " + decoded.error().to_string());
    return std::move(*decoded);
  }
  if (!request.has_command()) return std::unexpected(std::string("No command provided"));
  const RaftCommand& c = request.command();
  switch (c.command_case()) {
    case RaftCommand::kPutMetadata:
      // Leaving the switch ends in "Unsupported command type", so a put without its metadata gets
      // the same answer as an unset command.
      if (!c.put_metadata().has_metadata()) break;
      // The path becomes the key and the whole message, encoded again, the value. `decode_row`
      // expects this encoding when a query reads a row back.
      return Command::SetMetadata{c.put_metadata().metadata().path(),
                                  bytes_of(proto::encode_file_metadata(c.put_metadata().metadata()))};
    case RaftCommand::kDeleteMetadata:
      return Command::DeleteMetadata{c.delete_metadata().path()};
    case RaftCommand::kAcquireLock: {
      const auto& a = c.acquire_lock();
      // The time is read once, while the command is built, and travels inside it. The holder id
      // fills two fields, since the request has no separate text describing the holder.
      return Command::AcquireLock{a.lock_id(), a.holder_id(), 1, ttl_seconds(a.ttl_ms()), a.holder_id(),
                                  now_seconds()};
    }
    case RaftCommand::kReleaseLock:
      return Command::ReleaseLock{c.release_lock().lock_id(), c.release_lock().holder_id()};
    case RaftCommand::kExtendLock: {
      const auto& e = c.extend_lock();
      // Carries a new lifetime with a new reading of the clock, so an extension counts from now
      // and not from the first acquisition.
      return Command::ExtendLock{e.lock_id(), e.holder_id(), ttl_seconds(e.ttl_ms()), now_seconds()};
    }
    case RaftCommand::COMMAND_NOT_SET:
      break;
  }
  return std::unexpected(std::string("Unsupported command type"));
}


// Bytes that do not parse as FileMetadata give none; the queries below then leave the entry out.
std::optional<FileMetadata> decode_row(const ByteString& row) {
  auto decoded = proto::decode_message<FileMetadata>(
      std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Runs inside the zone's state machine access, without suspending. Failures are written into the
// result's error with `success` left at false, and the calling handler copies both into the outer
// reply.
QueryResult run_query(const FullStateMachine& sm, const RaftQuery& query) {
  QueryResult out;
  switch (query.query_case()) {
    case RaftQuery::kGetMetadata: {
      auto row = sm.metadata().get(key_bytes(query.get_metadata().path()));
      if (!row) {
        out.set_error("Query failed: " + RaftError::from(row.error()).to_string());
        return out;
      }
      out.set_success(true);
      MetadataResult* m = out.mutable_metadata_result();
      // Two levels are unpacked here: a failed read was handled above, and an empty row means the
      // path has no entry. That is still a success, with the metadata left unset.
      if (*row) {
        if (auto decoded = decode_row(**row)) *m->mutable_metadata() = std::move(*decoded);
      }
      return out;
    }
    case RaftQuery::kListMetadata: {
      const auto& q = query.list_metadata();
      auto rows = sm.list_metadata(std::string_view(q.prefix()));
      if (!rows) {
        out.set_error("List failed: " + rows.error().to_string());
        return out;
      }
      out.set_success(true);
      ListMetadataResult* list = out.mutable_list_result();
      for (const auto& [key, row] : *rows) {
        // The limit counts entries added, not rows visited, so a row that does not decode uses
        // none of it. With a limit of 2 the loop stops on reaching the third row after two good
        // ones; 0 or a negative limit means no bound.
        if (q.limit() > 0 && list->entries_size() >= q.limit()) break;
        if (auto decoded = decode_row(row)) *list->add_entries() = std::move(*decoded);
      }
      list->set_has_more(false);
      return out;
    }
    case RaftQuery::kGetLockInfo: {
      out.set_success(true);
      LockInfoResult* info = out.mutable_lock_info();
      auto advisory = sm.advisory_handle();
      std::optional<contracts::LockInfo> lock;
      // The mutex is held just while the lock is fetched into a local value; the reply is filled
      // afterwards without it, which keeps the time under the mutex short.
      if (advisory) {
        std::lock_guard guard(advisory->mutex);
        lock = advisory->state.get_lock(query.get_lock_info().lock_id());
      }
      if (lock) {
        // For an unknown lock the info keeps its defaults, so the caller sees a successful query
        // with `locked` false.
        info->set_locked(true);
        // One holder is named, the first in the list, even when several share the lock;
        // `holder_count` tells the caller about the others. Expiry is kept in seconds and reported
        // in milliseconds, so 12 becomes 12000.
        if (!lock->holders.empty()) {
          info->set_current_holder(lock->holders.front().holder_info);
          info->set_expires_at_ms(seconds_to_ms(lock->holders.front().expires_at));
        }
        info->set_max_holders(static_cast<std::int32_t>(lock->max_holders));
        info->set_holder_count(static_cast<std::int32_t>(lock->holders.size()));
      }
      return out;
    }
    case RaftQuery::QUERY_NOT_SET:
      break;
  }
  out.set_error("Unknown query type");
  return out;
}

// Joins two sources: the ids come from the membership and the addresses from the peer table. An id
// missing from the table is still listed, with an empty address, so the member count stays right.
ClusterConfig config_of(const Membership& m, const PeerTable& peers) {
  ClusterConfig c;
  auto add = [&](auto* list, std::uint64_t id, int role) {
    NodeInfo* n = list->Add();
    n->set_id(id);
    n->set_address(address_in(peers, id).value_or(""));
    n->set_role(role);
  };
  // The role number repeats which list the node is in: 0 for voters, 1 for learners.
  for (auto id : m.voters) add(c.mutable_voters(), id, 0);
  for (auto id : m.learners) add(c.mutable_learners(), id, 1);
  return c;
}

bool contains(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

CallerCert caller_cert(const ::torvi::transport::CallContext& call) {
  return ::torvi::transport::leaf_certificate(call.auth());
}

}  // namespace

// Success has two levels. The outer flag says whether the proposal came back with a result, the
// inner one whether the command did what it was asked. A lost compare-and-set is therefore outer
// true and inner false with "CAS conflict", and retrying it as a failed proposal would be wrong.
ProposeResponse propose_reply(const ProposalReply& outcome) {
  ProposeResponse r;
  if (!outcome) {
    r.set_success(false);
    // This test has to come before the plain NotLeader case, which has the same kind and would
    // otherwise catch it.
    if (outcome.error().kind() == RaftError::Kind::NotLeader && outcome.error().sent()) {
      // This node handed the command on to a leader whose answer never came: the entry may be in
      // that leader's log. Told as "Not the leader", the caller would take it as never made.
      r.set_error("Proposal failed: proposal dropped: forwarded to the leader, whose answer was lost; "
                  "it may still commit");
    } else if (outcome.error().kind() == RaftError::Kind::NotLeader) {
      r.set_error("Not the leader");
      // The hint is set when the error carries one; without it the caller learns that this is not
      // the leader but not where to go.
      if (outcome.error().leader_hint()) r.set_leader_address(*outcome.error().leader_hint());
    } else {
      r.set_error("Proposal failed: " + outcome.error().to_string());
    }
    return r;
  }
  r.set_success(true);
  RaftResponse* result = r.mutable_result();
  const CommandResult& got = *outcome;
  if (auto* v = got.get_if<CommandResult::Value>()) {
    result->set_success(true);
    result->set_value(std::string(v->bytes.begin(), v->bytes.end()));
  } else if (auto* l = got.get_if<CommandResult::LockResult>()) {
    result->set_success(true);
    LockResult* lock = result->mutable_lock_result();
    // `acquired` carries the lock's outcome: a refused lock is still a result with `success` true,
    // so callers must read this field.
    lock->set_acquired(l->result.acquired);
    if (!l->result.holders.empty()) {
      lock->set_current_holder(l->result.holders.front().holder_info);
      lock->set_expires_at_ms(seconds_to_ms(l->result.holders.front().expires_at));
    }
  } else if (auto* cas = got.get_if<CommandResult::CasResult>()) {
    result->set_success(cas->success);
    if (!cas->success) result->set_error("CAS conflict");
  } else if (auto* e = got.get_if<CommandResult::Error>()) {
    result->set_success(false);
    result->set_error(e->text);
  } else {
    // Result kinds without a branch above have nothing to carry back and count as plain success.
    result->set_success(true);
  }
  return r;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  // The result is a view into the caller's text, so that text must outlive it. An input of white
  // space alone ends up empty.
  return text;
}

ZoneApiServiceImpl::ZoneApiServiceImpl(std::shared_ptr<ZoneServiceRegistry> registry, rt::Handle runtime,
                                       ZoneApiSlots slots)
    : registry_(std::move(registry)), runtime_(std::move(runtime)), slots_(std::move(slots)) {}

// ---- proposals and queries ----

void ZoneApiServiceImpl::propose(const ProposeRequest& request, proto::Reply<ProposeResponse> reply) {
  // The request is captured by copy because the body may run after this method has returned. The
  // body then finds the zone, builds the command and takes one of two routes, both of which leave
  // their end in `outcome` for `propose_reply`.
  run_on(runtime_, reply, [registry = registry_, wait = forwarded_wait_, request, reply]() -> asio::awaitable<void> {
    auto zone = lookup_for_member(*registry, request.zone_id(), reply);
    if (!zone) co_return;
    log()->debug("Received propose request: zone={}, id={}, forwarded={}", request.zone_id(),
                 debug_quoted(request.request_id()), request.forwarded());
    // The command is built before a route is chosen, so a malformed one is answered here without
    // touching consensus.
    auto command = command_of(request);
    if (!command) {
      ProposeResponse r;
      r.set_success(false);
      r.set_error(command.error());
      reply.ok(r);
      co_return;
    }
    // Both branches must assign this, since it is turned into the reply whatever route was taken.
    ProposalReply outcome;
    if (!request.forwarded()) {
      // Locally when this node leads, else to the leader. Not `forward_to_leader` itself: that is
      // the path after a failed local attempt, and on a leader it waits a retry period first.
      outcome = co_await zone->propose(std::move(*command));
    } else {
      // Never forwarded a second time: a follower answers "Not the leader" with its hint.
      auto rx = zone->propose_if_leader(*command);
      // An error here means that no receiver was handed out, so there is nothing to wait for and
      // the reason goes straight to the reply.
      if (!rx) {
        outcome = std::unexpected(rx.error());
      } else {
        // A caller that went away ends the wait (the command itself may still be applied).
        reply.call().on_cancel(rx->interrupter());
        // The wait ends with the proposal's own reply or with a failure kind. The branches below
        // keep the kinds apart, because a timeout and a dropped proposal are reported to the
        // caller as different errors.
        auto got = co_await rx->receive(wait);
        if (auto* value = std::get_if<ProposalReply>(&got)) {
          outcome = std::move(*value);
        } else if (std::get<RecvFailure>(got) == RecvFailure::Interrupted) {
          reply.fail(RpcStatus{StatusCode::Cancelled, "Propose: the caller went away"});
          co_return;
        } else if (std::get<RecvFailure>(got) == RecvFailure::TimedOut) {
          // Rounds up to whole seconds for the error text, so a wait of 1500 ms reads as 2 and a
          // wait under a second does not read as 0. The lower bound keeps a negative wait from
          // becoming a huge unsigned number.
          const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
          outcome = std::unexpected(RaftError::timeout(static_cast<std::uint64_t>(std::max<long long>(secs, 0))));
        } else {
          outcome = std::unexpected(RaftError::proposal_dropped());
        }
      }
    }
    ProposeResponse r = propose_reply(outcome);
    r.set_applied_index(0);
    reply.ok(r);
  });
}

void ZoneApiServiceImpl::query(const QueryRequest& request, proto::Reply<QueryResponse> reply) {
  // Unless the caller asks for the leader, the answer comes from this replica's own state machine,
  // which may be behind the leader.
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    auto zone = lookup_for_member(*registry, request.zone_id(), reply);
    if (!zone) co_return;
    const PeerTable peers = peers_of(*registry, request.zone_id());
    log()->debug("Received query request: zone={}, read_from_leader={}", request.zone_id(),
                 request.read_from_leader());
    QueryResponse r;
    // Checked before the query is looked at, so a follower sends the caller on to the leader even
    // for an empty request.
    if (request.read_from_leader() && !leads(*zone)) {
      r.set_success(false);
      r.set_error("Not the leader");
      if (auto address = address_in(peers, zone->leader_id())) r.set_leader_address(*address);
      reply.ok(r);
      co_return;
    }
    if (!request.has_query()) {
      r.set_success(false);
      r.set_error("No query provided");
      reply.ok(r);
      co_return;
    }
    QueryResult result;
    // A query message with no case set is answered here, with the same text `run_query` would
    // give, which saves a visit to the state machine.
    if (request.query().query_case() == RaftQuery::QUERY_NOT_SET) {
      result.set_error("Unknown query type");
    } else {
      const RaftQuery& q = request.query();
      // `q` refers into the captured request. That holds because the access is awaited right here,
      // so the body cannot end before the lambda has run.
      result = co_await zone->with_state_machine([&q](const FullStateMachine& sm) { return run_query(sm, q); });
    }
    // The outer flag and error are copied from the result before the result itself is moved into
    // the reply; the order matters for the error text.
    r.set_success(result.success());
    if (result.has_error()) r.set_error(result.error());
    *r.mutable_result() = std::move(result);
    reply.ok(r);
  });
}

// ---- membership ----

void ZoneApiServiceImpl::join_zone(const JoinZoneRequest& request, proto::Reply<JoinZoneResponse> reply) {
  // Joining takes several calls. The first adds the node as a learner and answers `success` false,
  // calls made while it replicates answer "not yet caught up", and a call after that promotes it
  // to voter and succeeds. The checks below run in an order that lets a repeated call pick up
  // where the last one stopped.
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    // Uses the lookup without the member test, as a node that wants to join is not a member yet.
    auto zone = lookup(*registry, zone_id, reply);
    if (!zone) co_return;
    // A member back at another address is heard at once by the member it reached, as by its own
    // messages: when every member moved, the others learn where to send their votes. The message
    // names its caller (its certificate's node id, checked before this handler runs), so only the
    // node itself tells where it is; and only a node this replica's applied configuration counts
    // as a member is heard: a removed node keeps its certificate, and an address learnt from it
    // would be asked for the zone's bytes.
    if (request.publish_address() && request.node_id() != 0 && !request.node_address().empty() &&
        zone->is_member(request.node_id()).value_or(false) && !zone->removed_at(request.node_id())) {
      registry->learn_peer_address(zone_id, request.node_id(), request.node_address());
    }
    JoinZoneResponse r;
    // Shared by the check below and by `fail`, so a caller sees the same "not leader" form whether
    // leadership was missing from the start or lost on the way.
    auto not_leader = [&r](std::optional<std::string> address) {
      r.set_success(false);
      r.set_error("not leader");
      if (address) r.set_leader_address(*address);
    };
    if (!leads(*zone)) {
      not_leader(address_in(peers_of(*registry, zone_id), zone->leader_id()));
      reply.ok(r);
      co_return;
    }
    const std::uint64_t node = request.node_id();
    const std::string& address = request.node_address();
    log()->info("JoinZone request received zone={} peer_node_id={} peer_addr={}", zone_id, node, address);
    const PeerTable peers = peers_of(*registry, zone_id);
    // Leadership can move while a change is being proposed. NotLeader is therefore not reported as
    // a failed join, and the hint, if there is one, lets the caller repeat the request elsewhere.
    auto fail = [&](const RaftError& e) {
      if (e.kind() == RaftError::Kind::NotLeader) {
        not_leader(e.leader_hint());
      } else {
        r.set_success(false);
        r.set_error("JoinZone failed: " + e.to_string());
      }
    };
    // The decisions below rest on this one reading, so voter, learner and caught-up status belong
    // to the same moment.
    auto membership = co_await zone->membership();
    if (!membership) {
      fail(membership.error());
      reply.ok(r);
      co_return;
    }
    // Reads the membership again because the earlier reading predates the change just made. If
    // that read fails the configuration is left empty, but the reply still reports the change as
    // done.
    auto fresh_config = [&]() -> asio::awaitable<ClusterConfig> {
      auto again = co_await zone->membership();
      co_return config_of(again ? *again : Membership{}, peers);
    };
    const bool voter = contains(membership->voters, node);
    const bool learner = contains(membership->learners, node);
    // A member back at another address has it committed in the form that added it, so members
    // that never hear from it directly (both moved while apart) and later joiners replaying the
    // log dial it there. The message names its caller, so no node can move another's address.
    if (request.publish_address() && !voter && !learner) {
      // Never a way back in: a node that is no member has no address here to move.
      r.set_success(false);
      r.set_error(not_a_member_text(node, zone_id, zone->removed_at(node)) + ": it has no address to publish");
      reply.ok(r);
      co_return;
    }
    // A member that asks to publish but gives no address falls through to the ordinary join steps.
    if (request.publish_address() && !address.empty()) {
      // The change type follows the role the node already has. Sending AddNode for a learner would
      // make it a voter before it has caught up.
      auto moved = co_await zone->propose_conf_change(
          voter ? consensus::ConfChangeType::AddNode : consensus::ConfChangeType::AddLearnerNode, node, address);
      if (!moved) {
        fail(moved.error());
        reply.ok(r);
        co_return;
      }
      log()->info("JoinZone: member's new address committed zone={} peer_node_id={} peer_addr={}", zone_id, node,
                  address);
      r.set_success(true);
      *r.mutable_config() = co_await fresh_config();
      reply.ok(r);
      co_return;
    }
    // A repeated join by a voter succeeds without another log entry. As this comes before the
    // learner branch, a voter that asks to join as a learner stays a voter.
    if (voter) {
      r.set_success(true);
      *r.mutable_config() = config_of(*membership, peers);
      reply.ok(r);
      co_return;
    }
    // A node this replica saw removed comes back only as a new node: its certificate went with it.
    if (auto at = zone->removed_at(node)) {
      r.set_success(false);
      r.set_error(removed_member_text(node, zone_id, *at));
      reply.ok(r);
      co_return;
    }
    // A node that asked to be a learner is finished once it is one, so this branch answers
    // `success` true where the ordinary first join below answers false. A node that is a learner
    // already gets the same answer without a new change.
    if (request.as_learner()) {
      if (!learner) {
        auto added = co_await zone->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, node, address);
        if (!added) {
          fail(added.error());
          reply.ok(r);
          co_return;
        }
        log()->info("JoinZone: added as learner (explicit) zone={} peer_node_id={}", zone_id, node);
      }
      r.set_success(true);
      *r.mutable_config() = co_await fresh_config();
      reply.ok(r);
      co_return;
    }
    // Newcomers enter without a vote. A voter that still lacks the log would count towards the
    // majority while being unable to confirm entries, which could hold up commits.
    if (!learner) {
      auto added = co_await zone->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, node, address);
      if (!added) {
        fail(added.error());
        reply.ok(r);
        co_return;
      }
      log()->info("JoinZone: added as learner; re-join to promote once replicated zone={} peer_node_id={} peer_addr={}",
                  zone_id, node, address);
      // False although the change went through: the caller asked to become a voter and has to call
      // again. The configuration is sent along so it can see itself listed as a learner.
      r.set_success(false);
      r.set_error("added as learner in zone '" + zone_id +
                  "' \u2014 catching up; re-join to promote to voter once the leader has replicated to advertise-addr " +
                  address);
      *r.mutable_config() = co_await fresh_config();
      reply.ok(r);
      co_return;
    }
    // Nothing is proposed in this case, so the caller may repeat the request as often as it likes
    // while it replicates.
    if (!contains(membership->caught_up_learners, node)) {
      log()->debug("JoinZone: learner not yet caught up; re-join to promote zone={} peer_node_id={} peer_addr={}",
                   zone_id, node, address);
      r.set_success(false);
      r.set_error("learner in zone '" + zone_id +
                  "' not yet caught up to the leader; re-join to promote (still replicating to advertise-addr " +
                  address + ")");
      *r.mutable_config() = config_of(*membership, peers);
      reply.ok(r);
      co_return;
    }
    // The same change type that adds a voter promotes a learner; the node id ties it to the
    // existing member.
    auto promoted = co_await zone->propose_conf_change(consensus::ConfChangeType::AddNode, node, address);
    if (!promoted) {
      fail(promoted.error());
      reply.ok(r);
      co_return;
    }
    log()->info("JoinZone: caught-up learner promoted to voter zone={} peer_node_id={}", zone_id, node);
    r.set_success(true);
    *r.mutable_config() = co_await fresh_config();
    reply.ok(r);
  });
}

void ZoneApiServiceImpl::remove_voter(const RemoveVoterRequest& request, proto::Reply<RemoveVoterResponse> reply) {
  // Proposes one configuration change and reports how it ended. The request names the target,
  // which need not be the calling node; the caller itself has to pass the membership test.
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    auto zone = lookup_for_member(*registry, zone_id, reply);
    if (!zone) co_return;
    RemoveVoterResponse r;
    // Answers early with the leader's address where it is known, which spares a proposal that a
    // follower could not complete.
    if (!leads(*zone)) {
      r.set_success(false);
      r.set_error("not leader");
      if (auto a = address_in(peers_of(*registry, zone_id), zone->leader_id())) r.set_leader_address(*a);
      reply.ok(r);
      co_return;
    }
    log()->info("RemoveVoter request received zone={} target_node_id={}", zone_id, request.target_node_id());
    auto removed = co_await zone->propose_conf_change(consensus::ConfChangeType::RemoveNode,
                                                      request.target_node_id(), "");
    if (removed) {
      // The same three endings as in a join: done, leadership lost since the check above, or
      // another error with its text.
      r.set_success(true);
    } else if (removed.error().kind() == RaftError::Kind::NotLeader) {
      r.set_success(false);
      r.set_error("not leader");
      if (removed.error().leader_hint()) r.set_leader_address(*removed.error().leader_hint());
    } else {
      r.set_success(false);
      r.set_error("RemoveVoter failed: " + removed.error().to_string());
    }
    reply.ok(r);
  });
}

void ZoneApiServiceImpl::delete_zone(const DeleteZoneRequest& request, proto::Reply<DeleteZoneResponse> reply) {
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    // Trimmed before the checks, so " root " is refused just like "root" and an id of blanks
    // counts as empty. The later steps must use this copy and not the request's field.
    const std::string zone_id(trim_unicode_space(request.zone_id()));
    DeleteZoneResponse r;
    if (zone_id.empty()) {
      r.set_success(false);
      r.set_error("zone_id must not be empty");
      reply.ok(r);
      co_return;
    }
    if (zone_id == "root") {
      r.set_success(false);
      r.set_error("root zone cannot be deleted by DeleteZone");
      reply.ok(r);
      co_return;
    }
    // An id the rules refuse names no zone this node could host: nothing to delete.
    std::shared_ptr<HostedZone> hosted = zone_id_acceptable(zone_id) ? registry->get_node(zone_id) : nullptr;
    // A zone that is not hosted here counts as deleted, so repeating a delete that already worked
    // succeeds again. This is why the shared lookups, which would answer NOT_FOUND, are not used.
    if (!hosted) {
      r.set_success(true);
      reply.ok(r);
      co_return;
    }
    // The same member test as in `lookup_for_member`, placed after the hosted check because it
    // needs the zone object.
    if (reply.caller_node() && !hosted->admits(*reply.caller_node()).value_or(true)) {
      reply.fail(RpcStatus{StatusCode::PermissionDenied,
                           not_a_member_text(*reply.caller_node(), zone_id, hosted->removed_at(*reply.caller_node()))});
      co_return;
    }
    // The registry does the removal, and its error becomes the reply's text under an OK status.
    auto removed = co_await registry->remove_zone(zone_id);
    r.set_success(removed.has_value());
    if (!removed) r.set_error(removed.error().to_string());
    reply.ok(r);
  });
}

// ---- discovery and status ----

void ZoneApiServiceImpl::discover_zones(const DiscoverZonesRequest&, proto::Reply<DiscoverZonesResponse> reply) {
  // The list comes from the mount entries in the root zone's state machine. A node that does not
  // host the root zone, or whose read of the entries fails, answers with an empty list.
  run_on(runtime_, reply, [registry = registry_, reply]() -> asio::awaitable<void> {
    DiscoverZonesResponse r;
    std::shared_ptr<HostedZone> root = registry->get_node("root");
    std::shared_ptr<ZoneConsensus> zone = root ? root->consensus() : nullptr;
    if (zone) {
      auto mounts = co_await zone->with_state_machine(
          [](const FullStateMachine& sm) { return sm.iter_dt_mount_entries(); });
      if (mounts) {
        for (auto& [path, target] : *mounts) {
          // An entry maps a mount path to the zone mounted there, so a zone mounted at two paths
          // is listed twice.
          FederationZoneInfo* info = r.add_zones();
          info->set_zone_id(target);
          info->set_mount_path(path);
        }
      }
    }
    log()->debug("DiscoverZones request served zone_count={}", r.zones_size());
    reply.ok(r);
  });
}

void ZoneApiServiceImpl::get_cluster_info(const GetClusterInfoRequest& request,
                                          proto::Reply<GetClusterInfoResponse> reply) {
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    // A service built without zones (one that only mints) hosts none.
    if (!registry) {
      reply.fail(RpcStatus{StatusCode::NotFound, zone_not_found_text(request.zone_id())});
      co_return;
    }
    auto zone = lookup(*registry, request.zone_id(), reply);
    if (!zone) co_return;
    const PeerTable peers = peers_of(*registry, request.zone_id());
    const std::uint64_t node_id = registry->node_id();
    // The leader is read once, so `leader_id`, `is_leader` and the address in the reply agree even
    // if leadership moves meanwhile.
    const std::uint64_t leader = zone->leader_id();
    const std::uint64_t term = zone->term();
    // `is_leader` compares against the id in the zone's own configuration, as `leads` does, while
    // the reply's `node_id` comes from the registry.
    const std::uint64_t own = zone->config().node_id;
    const std::vector<std::uint64_t> voters = zone->voter_ids();
    GetClusterInfoResponse r;
    r.set_node_id(node_id);
    r.set_leader_id(leader);
    r.set_term(term);
    r.set_is_leader(leader != 0 && leader == own);
    // With no leader known the id is 0, for which `address_in` gives nothing, so the field stays
    // unset.
    if (auto a = address_in(peers, leader)) r.set_leader_address(*a);
    // The learners too: an operator who removes a gone node's learner (it stays in the control
    // zone after a reset) finds it here.
    *r.mutable_config() = config_of(Membership{voters, zone->learner_ids(), {}}, peers);
    reply.ok(r);
    co_return;
  });
}

void ZoneApiServiceImpl::get_search_capabilities(const GetSearchCapabilitiesRequest& request,
                                                 proto::Reply<GetSearchCapabilitiesResponse> reply) {
  // Answers from what is stored under the base directory for the zone, not from its state machine,
  // so no consensus handle is needed.
  run_on(runtime_, reply, [registry = registry_, request, reply]() -> asio::awaitable<void> {
    const std::string& zone_id = request.zone_id();
    // The id is checked before it is used together with the base directory below.
    if (!zone_id_acceptable(zone_id) || !registry->get_node(zone_id)) {
      reply.fail(RpcStatus{StatusCode::NotFound, "Zone '" + zone_id + "' not found"});
      co_return;
    }
    // A zone without readable stored capabilities reports the defaults of SearchCapabilitiesInfo
    // and not an error.
    const SearchCapabilitiesInfo caps = read_search_caps(registry->base_dir(), zone_id).value_or(SearchCapabilitiesInfo{});
    GetSearchCapabilitiesResponse r;
    r.set_zone_id(zone_id);
    r.set_device_tier(caps.device_tier);
    for (const auto& mode : caps.search_modes) r.add_search_modes(mode);
    r.set_embedding_model(caps.embedding_model);
    r.set_embedding_dimensions(caps.embedding_dimensions);
    r.set_has_graph(caps.has_graph);
    reply.ok(r);
    co_return;
  });
}

namespace {

// Why a zone's bytes are not given to the calling node: a zone's bytes go to its current members
// only (a removed node keeps its certificate), and a node the zone removed gives them to nobody.
// None when the content's zone is not running here: this replica cannot tell, and decides nothing.
std::optional<std::string> blob_refusal(ZoneServiceRegistry& registry, const BlobFetcher& fetcher,
                                        const std::string& content_id, std::uint64_t caller) {
  // None means "no objection", not "allowed by a check": the read goes on, and the fetcher decides
  // what it finds.
  const auto zone_id = fetcher.zone_of(content_id);
  if (!zone_id || !zone_id_acceptable(*zone_id)) return std::nullopt;
  std::shared_ptr<HostedZone> zone = registry.resident_node(*zone_id);
  if (!zone) return std::nullopt;
  // Tested before the caller, because a replica that was removed itself refuses whoever asks.
  if (auto consensus = zone->consensus(); consensus && consensus->removed()) {
    return consensus->removed_error().to_string();
  }
  if (!zone->admits(caller).value_or(true)) return not_a_member_text(caller, *zone_id, zone->removed_at(caller));
  return std::nullopt;
}

}  // namespace

void ZoneApiServiceImpl::read_blob(const ReadBlobRequest& request, proto::Reply<ReadBlobResponse> reply) {
  // The call has up to two attempts. After the refusal check the bytes are read on the current
  // thread if that is permitted, and when this gives no usable answer the body at the end reads
  // again on the runtime. The fetcher is taken from its slot once, so both attempts use the same
  // one.
  std::shared_ptr<BlobFetcher> fetcher = slots_.blob_fetcher ? slots_.blob_fetcher->get() : nullptr;
  if (fetcher && reply.caller_node()) {
    // Runs ahead of both read paths, so neither has to repeat it. The refusal is sent as the
    // reply's error text under an OK status, the same form a failed read has.
    if (auto refusal = blob_refusal(*registry_, *fetcher, request.content_id(), *reply.caller_node())) {
      ReadBlobResponse r;
      r.set_error(std::move(*refusal));
      reply.ok(r);
      return;
    }
  }
  // On a thread that may do the call's blocking work, the read is made here: a hop to the runtime
  // and back would cost the caller more than the read. On a thread that polls the network no wait
  // is allowed: a read that met one (a backend on another node) may have missed bytes it would
  // have found by waiting, so it is made again where it may wait.
  if (fetcher && ::torvi::transport::may_run_call_inline()) {
    // Left empty on a thread that may wait. Where it is set it has to stay alive across the read
    // and the test after it, which is why it is declared outside the condition.
    std::optional<rt::NoWaitScope> no_wait;
    if (!rt::waits_allowed_here()) no_wait.emplace();
    // Two layers: an empty optional means the read could not be made here, while a filled one
    // holds the bytes or an error text.
    auto content = fetcher->read_here(request.content_id());
    // Drops the outcome whether it was bytes or an error, since an error such as "not found" may
    // just reflect the refused wait. The cleared value leads on to the runtime path.
    if (content && no_wait && rt::wait_refused()) content.reset();
    if (content) {
      ReadBlobResponse r;
      // An error reached without a refused wait is final, so it is sent and not tried again.
      if (!*content) {
        r.set_error(std::move(content->error()));
        reply.ok(r);
        return;
      }
      // The bytes leave from their own buffer, not copied into the encoding.
      reply.call().reply_around(r, ReadBlobResponse::kContentFieldNumber, std::move(**content));
      return;
    }
  }
  // Reached when there is no fetcher, when the thread may not run the call inline, or when the
  // inline attempt gave nothing usable. Here the read can suspend.
  run_on(runtime_, reply, [fetcher, request, reply]() -> asio::awaitable<void> {
    ReadBlobResponse r;
    if (!fetcher) {
      r.set_error(kBlobFetcherUnavailable);
      reply.ok(r);
      co_return;
    }
    auto content = co_await fetcher->read(request.content_id());
    if (content) {
      // On this path the bytes go through the message, unlike the inline path, which sends them
      // beside it.
      r.set_content(std::move(*content));
    } else {
      r.set_error(std::move(content.error()));
    }
    reply.ok(r);
  });
}

// ---- keys, agents and foreign CAs ----

namespace {

// Null covers both a service built without the slot and a slot that holds nothing yet, so handlers
// need one test. They capture the returned shared pointer, which keeps the implementation alive
// until their coroutine ends.
template <typename T>
std::shared_ptr<T> slot_content(const std::shared_ptr<ServiceSlot<T>>& slot) {
  return slot ? slot->get() : nullptr;
}

// Answers success with the result `fill` writes, or the implementation's error text.
template <typename Response, typename T, typename Fill>
void answer(const proto::Reply<Response>& reply, std::expected<T, std::string> got, Fill fill) {
  // `fill` runs on success alone and receives the value by move, so it may take strings out of it.
  // The error text is moved too, which is why `got` is taken by value.
  Response r;
  r.set_success(got.has_value());
  if (got) {
    fill(r, std::move(*got));
  } else {
    r.set_error(std::move(got.error()));
  }
  reply.ok(r);
}

// A missing implementation is an answer and not a transport failure: the status is OK and the text
// explains why nothing was done.
template <typename Response>
void refuse(const proto::Reply<Response>& reply, const std::string& text) {
  Response r;
  r.set_success(false);
  r.set_error(text);
  reply.ok(r);
}

}  // namespace

void ZoneApiServiceImpl::mint_key(const MintKeyRequest& request, proto::Reply<MintKeyResponse> reply) {
  // The slot is read on each call, so an implementation installed after the service was built is
  // picked up by the next request. With none there, the answer is sent at once, without a hop to
  // the runtime.
  auto minter = slot_content(slots_.key_minter);
  if (!minter) return refuse(reply, mint_key_unavailable_text());
  run_on(runtime_, reply, [minter, request, reply]() -> asio::awaitable<void> {
    // The caller's certificate goes to the minter with the request, so judging who may mint is
    // left to the implementation. It is read from the call that `reply` keeps.
    auto key = co_await minter->mint_key(caller_cert(reply.call()), request);
    answer(reply, std::move(key), [](MintKeyResponse& r, auto v) {
      r.set_key(std::move(v));
    });
  });
}

void ZoneApiServiceImpl::revoke_key(const RevokeKeyRequest& request, proto::Reply<RevokeKeyResponse> reply) {
  auto minter = slot_content(slots_.key_minter);
  if (!minter) return refuse(reply, key_plane_unavailable_text());
  run_on(runtime_, reply, [minter, request, reply]() -> asio::awaitable<void> {
    // Presence is kept apart from content: a field that was set but empty arrives as an empty
    // string, an unset one as none. The minter gets both and settles what to do when neither or
    // both are given.
    std::optional<std::string> key = request.has_key() ? std::optional(request.key()) : std::nullopt;
    std::optional<std::string> hash = request.has_key_hash() ? std::optional(request.key_hash()) : std::nullopt;
    auto removed = co_await minter->revoke_key(caller_cert(reply.call()), std::move(key), std::move(hash));
    answer(reply, std::move(removed), [](RevokeKeyResponse& r, auto v) {
      // `success` says the request was carried out; this field carries what the minter reported
      // about the removal.
      r.set_removed(v);
    });
  });
}

void ZoneApiServiceImpl::list_keys(const ListKeysRequest&, proto::Reply<ListKeysResponse> reply) {
  auto minter = slot_content(slots_.key_minter);
  if (!minter) return refuse(reply, key_plane_unavailable_text());
  run_on(runtime_, reply, [minter, reply]() -> asio::awaitable<void> {
    auto keys = co_await minter->list_keys(caller_cert(reply.call()));
    answer(reply, std::move(keys), [](ListKeysResponse& r, auto v) {
      // `v` is this lambda's own copy of the list, so the strings can be moved out of it into the
      // reply.
      for (auto& k : v) {
        ListedKey* listed = r.add_keys();
        listed->set_key_hash(std::move(k.key_hash));
        listed->set_record(std::move(k.record));
      }
    });
  });
}

void ZoneApiServiceImpl::mint_agent(const MintAgentRequest& request, proto::Reply<MintAgentResponse> reply) {
  auto minter = slot_content(slots_.agent_minter);
  if (!minter) return refuse(reply, kAgentMinterUnavailable);
  run_on(runtime_, reply, [minter, request, reply]() -> asio::awaitable<void> {
    // `allow_existing` is passed on unchanged, so what happens to a subject that already exists is
    // decided by the minter.
    auto minted = co_await minter->mint(caller_cert(reply.call()), request.subject_id(), request.display_name(),
                                        request.allow_existing());
    answer(reply, std::move(minted), [](MintAgentResponse& r, auto v) {
      // The certificate, its key and the CA text go back together in one reply.
      r.set_agent_cert_pem(std::move(v.agent_cert_pem));
      r.set_agent_key_pem(std::move(v.agent_key_pem));
      r.set_ca_pem(std::move(v.ca_pem));
    });
  });
}

void ZoneApiServiceImpl::revoke_agent(const RevokeAgentRequest& request,
                                      proto::Reply<RevokeAgentResponse> reply) {
  auto minter = slot_content(slots_.agent_minter);
  if (!minter) return refuse(reply, kAgentRevokerUnavailable);
  run_on(runtime_, reply, [minter, request, reply]() -> asio::awaitable<void> {
    // Subject and certificate are both handed over as received; this handler does not check that
    // they belong together.
    auto revoked = co_await minter->revoke(caller_cert(reply.call()), request.subject_id(),
                                           request.agent_cert_pem());
    answer(reply, std::move(revoked), [](RevokeAgentResponse& r, auto v) {
      // The serial is raw bytes, copied one for one into the string, so it may hold zero bytes and
      // is not text to print.
      r.set_serial(std::string(v.serial.begin(), v.serial.end()));
      // Lets the caller tell a repeated revocation from a first one; both arrive with `success`
      // true.
      r.set_already_revoked(v.already);
    });
  });
}

// Unlike the key and agent calls, this one reports failure through the status, as the reply is
// filled with nothing but the list.
void ZoneApiServiceImpl::get_crl(const GetCrlRequest&, proto::Reply<GetCrlResponse> reply) {
  auto server = slot_content(slots_.crl_server);
  if (!server) {
    reply.fail(RpcStatus{StatusCode::Unavailable, "GetCrl: this node holds no revocation list"});
    return;
  }
  run_on(runtime_, reply, [server, reply]() -> asio::awaitable<void> {
    // Over TLS the caller policy named the calling node; a former member is told nothing.
    const auto caller = reply.caller_node();
    // Closed by default: a call that names no node and a server without a membership function are
    // both refused.
    if (!caller || !server->is_member || !server->is_member(*caller)) {
      reply.fail(RpcStatus{StatusCode::PermissionDenied, "GetCrl: caller is not a member of this cluster"});
      co_return;
    }
    // Starts out as an error, so a server without a list function ends in "GetCrl: no list kept"
    // through the same branch as a function that failed.
    std::expected<std::string, std::string> list = std::unexpected(std::string("no list kept"));
    if (server->list) list = server->list();
    if (!list) {
      reply.fail(RpcStatus{StatusCode::Unavailable, "GetCrl: " + list.error()});
      co_return;
    }
    GetCrlResponse r;
    r.set_crl_pem(std::move(*list));
    reply.ok(r);
    co_return;
  });
}

void ZoneApiServiceImpl::register_foreign_ca(const RegisterForeignCaRequest& request,
                                             proto::Reply<RegisterForeignCaResponse> reply) {
  auto registrar = slot_content(slots_.foreign_ca_registrar);
  if (!registrar) return refuse(reply, kForeignCaUnavailable);
  run_on(runtime_, reply, [registrar, request, reply]() -> asio::awaitable<void> {
    // The expected fingerprint is handed over with the certificate and the registrar compares them
    // if it does; this handler just returns the fingerprint it reports.
    auto fingerprint = co_await registrar->register_ca(caller_cert(reply.call()), request.trust_domain_id(),
                                                       request.ca_cert_pem(), request.expected_fingerprint());
    answer(reply, std::move(fingerprint), [](RegisterForeignCaResponse& r, auto v) {
      r.set_fingerprint(std::move(v));
    });
  });
}

void ZoneApiServiceImpl::unregister_foreign_ca(const UnregisterForeignCaRequest& request,
                                               proto::Reply<UnregisterForeignCaResponse> reply) {
  auto registrar = slot_content(slots_.foreign_ca_registrar);
  if (!registrar) return refuse(reply, kForeignCaUnavailable);
  run_on(runtime_, reply, [registrar, request, reply]() -> asio::awaitable<void> {
    // The fingerprint is the one handle for removal, the same value that registering returned and
    // that listing shows.
    auto removed = co_await registrar->unregister(caller_cert(reply.call()), request.fingerprint());
    answer(reply, std::move(removed), [](UnregisterForeignCaResponse& r, auto v) {
      r.set_removed(v);
    });
  });
}

void ZoneApiServiceImpl::list_foreign_cas(const ListForeignCasRequest&, proto::Reply<ListForeignCasResponse> reply) {
  auto registrar = slot_content(slots_.foreign_ca_registrar);
  if (!registrar) return refuse(reply, kForeignCaUnavailable);
  run_on(runtime_, reply, [registrar, reply]() -> asio::awaitable<void> {
    auto anchors = co_await registrar->list(caller_cert(reply.call()));
    answer(reply, std::move(anchors), [](ListForeignCasResponse& r, auto v) {
      // An empty list is a success with no anchors, which differs from the refusal above for a
      // node without a registrar.
      for (auto& a : v) {
        ForeignCaEntry* e = r.add_anchors();
        e->set_trust_domain_id(std::move(a.trust_domain_id));
        e->set_fingerprint(std::move(a.fingerprint));
      }
    });
  });
}

}  // namespace torvi::raft::transport
