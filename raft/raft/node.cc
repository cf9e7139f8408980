#include "raft/raft/node.h"

#include "vesk/db.h"

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/rt/runtime.h"
#include "lib/wire/utf8.h"
#include "raft/raft/log_target.h"

namespace torvi::raft {

namespace {
std::atomic<std::uint64_t> g_zone_removals_seen{0};
}  // namespace

std::uint64_t zone_removals_seen() { return g_zone_removals_seen.load(); }

namespace {

// The nodes whose removal the zone committed, each with the index of the entry that removed it,
// kept in the state machine's control state: it is rebuilt by every replica that applies the log,
// travels in snapshots, and outlives restarts, so no leader forgets a removal. One row, one line
// per node: "{id} {index}".
constexpr std::string_view kMembershipNamespace = "__membership__";
constexpr std::string_view kRemovedKey = "removed";

ByteString encode_removed(const std::unordered_map<std::uint64_t, std::uint64_t>& removed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted(removed.begin(), removed.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const auto& [id, index] : sorted) text += fmt::format("{} {}\n", id, index);
  return ByteString(text.begin(), text.end());
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::unordered_map<std::uint64_t, std::uint64_t> committed_removals(const FullStateMachine& sm) {
  std::unordered_map<std::uint64_t, std::uint64_t> out;
  auto row = sm.get_control_state(kMembershipNamespace, kRemovedKey);
  if (!row) {
    node_log()->error("reading the zone's committed removals failed: {}", row.error().to_string());
    return out;
  }
  if (!*row) return out;
  const std::string text((*row)->begin(), (*row)->end());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto id = decimal(line.substr(0, space));
    auto index = decimal(line.substr(space + 1));
    if (id && index && *id != 0) out[*id] = *index;
  }
  return out;
}

using consensus::ConfChange;
using consensus::ConfChangeType;
using consensus::ConfChangeV2;
using consensus::ConfState;
using consensus::Entry;
using consensus::EntryType;

namespace {

// What a caller is told when its proposal or membership change was not answered in time: the
// system's limit, whatever a test shortened the actual wait to.
constexpr std::uint64_t kProposeTimeoutSecs = 10;

std::string list(const std::vector<std::uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

ByteString be64(std::uint64_t v) {
  ByteString out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::string_view change_type_name(ConfChangeType t) {
  switch (t) {
    case ConfChangeType::AddNode: return "AddNode";
    case ConfChangeType::RemoveNode: return "RemoveNode";
    case ConfChangeType::AddLearnerNode: return "AddLearnerNode";
  }
  return "AddNode";
}

std::vector<std::uint64_t> sorted_unique(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The answer to proposals the consensus node refused. Refused as dropped, nothing of them entered
// the log (this node stopped leading between the caller's look at the cached role and the driver's
// turn, which a loaded machine makes wide): told as "not leader", so the caller offers them to
// the leader, safe for any command because none of them can ever apply.
RaftError refused_proposal(const consensus::Error& e) {
  if (e.kind == consensus::Error::Kind::ProposalDropped) return RaftError::not_leader(std::nullopt);
  return RaftError::raft(e.to_string());
}

template <typename T>
ProposalReply as_reply(std::variant<T, RecvFailure> got) {
  if (auto* v = std::get_if<T>(&got)) return std::move(*v);
  if (std::get<RecvFailure>(got) == RecvFailure::TimedOut) {
    return std::unexpected(RaftError::timeout(kProposeTimeoutSecs));
  }
  return std::unexpected(RaftError::proposal_dropped());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

void register_apply_observer(const std::shared_ptr<ApplyObservers>& observers, std::optional<std::string_view> name,
                             ApplyObserver callback) {
  if (!observers) return;
  std::unique_lock lock(observers->mutex);
  auto& items = observers->items;
  if (name) {
    std::erase_if(items, [&](const ApplyObservers::Item& it) { return it.name && *it.name == *name; });
  }
  items.push_back(ApplyObservers::Item{name, std::make_shared<const ApplyObserver>(std::move(callback))});
}

std::optional<PeerAddress> node_address_from_conf_context(std::uint64_t node_id, std::string_view context, bool tls) {
  if (context.empty()) return std::nullopt;
  const std::string text = wire::to_lossy_utf8(context);
  std::string endpoint;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    endpoint = text;
  } else {
    endpoint = (tls ? "https://" : "http://") + text;
  }
  std::string_view rest = endpoint;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  auto [host, port] = transport_primitives::split_host_port(rest);
  PeerAddress out;
  out.host = std::move(host);
  out.port = port;
  out.node_id = node_id;
  out.endpoint = std::move(endpoint);
  return out;
}

std::vector<std::uint64_t> voter_ids_from_raw_node(const consensus::RawNode& node) {
  auto ids = node.voters_incoming();
  auto out = node.voters_outgoing();
  ids.insert(ids.end(), out.begin(), out.end());
  return sorted_unique(std::move(ids));
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// Entries at or below the applied index are not delivered again, yet the lock table (kept only in
// memory) is the snapshot's: the lock commands of the entries after the snapshot are run again,
// against the lock table alone, so a reopened replica answers as its log says.
std::expected<void, RaftError> replay_lock_entries(const RaftStorage& storage, FullStateMachine& sm,
                                                   std::uint64_t locks_at, std::uint64_t applied) {
  if (applied <= locks_at) return {};
  auto first = storage.first_index_impl();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first > locks_at + 1) {
    return std::unexpected(RaftError::storage(fmt::format(
        "cannot rebuild the lock table: entries {}..{} are not in the log (first index {})", locks_at + 1, *first - 1,
        *first)));
  }
  constexpr std::uint64_t kChunkBytes = 4u << 20;
  std::uint64_t next = locks_at + 1;
  while (next <= applied) {
    auto got = storage.entries(next, applied + 1, kChunkBytes);
    if (!got) {
      return std::unexpected(RaftError::storage("cannot rebuild the lock table: " + got.error().to_string()));
    }
    if (got->empty()) {
      return std::unexpected(RaftError::storage(fmt::format("cannot rebuild the lock table: entry {} is missing", next)));
    }
    for (const auto& e : *got) {
      // Only what apply would have run as a lock command; undecodable entries were Noops.
      if (e.entry_type != EntryType::EntryNormal || e.data.size() <= 8) continue;
      auto decoded =
          decode_command(std::span(reinterpret_cast<const std::uint8_t*>(e.data.data()) + 8, e.data.size() - 8));
      if (decoded) sm.replay_lock_command(*decoded);
    }
    next = got->back().index + 1;
  }
  return {};
}

}  // namespace

std::expected<ZoneConsensus::Built, RaftError> ZoneConsensus::create(ZoneRaftConfig config,
                                                                     std::unique_ptr<RaftStorage> storage,
                                                                     FullStateMachine state_machine,
                                                                     std::shared_ptr<ReplicationLog> replication_log,
                                                                     std::uint64_t seed) {
  auto log = node_log();
  auto first = storage->initial_state();
  if (!first) return std::unexpected(RaftError::storage(first.error().to_string()));

  bool bootstrapped = false;
  if (!config.skip_bootstrap) {
    const auto& voters = first->conf_state.voters;
    if (voters.empty()) {
      // Every founder writes the same log: one AddNode per voter in ascending id order. A member
      // added later replays these entries to learn the founding membership.
      std::vector<std::uint64_t> founders = config.peers;
      founders.push_back(config.node_id);
      founders = sorted_unique(std::move(founders));
      ConfState cs;
      cs.voters = founders;
      if (auto w = storage->set_conf_state(cs); !w) {
        return std::unexpected(RaftError::storage("failed to set initial ConfState: " + w.error().to_string()));
      }
      // Alone, the entry carries this node's address; with peers no founder's own address goes into
      // the shared entries (they would differ between founders).
      const std::string context = founders.size() == 1 ? config.self_address : std::string();
      std::vector<Entry> entries;
      for (std::size_t i = 0; i < founders.size(); ++i) {
        ConfChange cc;
        cc.change_type = ConfChangeType::AddNode;
        cc.node_id = founders[i];
        cc.context = context;
        Entry e;
        e.entry_type = EntryType::EntryConfChange;
        e.term = 1;
        e.index = i + 1;
        e.data = cc.encode();
        entries.push_back(std::move(e));
      }
      if (auto w = storage->append(entries); !w) {
        return std::unexpected(RaftError::storage("append bootstrap AddNode entry: " + w.error().to_string()));
      }
      consensus::HardState hs;
      hs.term = 1;
      hs.vote = 0;
      hs.commit = founders.size();
      if (auto w = storage->set_hard_state(hs); !w) {
        return std::unexpected(RaftError::storage("set bootstrap hard state: " + w.error().to_string()));
      }
      // The state machine counts the founding entries as applied too, so a restart does not
      // deliver them again.
      try {
        state_machine.apply(founders.size(), Command::Noop{});
      } catch (const ApplyFatal& f) {
        return std::unexpected(RaftError::storage(f.what()));
      }
      if (founders.size() == 1) {
        log->info(
            "Bootstrapped ConfState with voters: {}; persisted AddNode(self) log entry at index 1, term 1, commit 1",
            list(founders));
      } else {
        log->info("Bootstrapped ConfState with voters: {}; persisted {} AddNode log entries at indexes 1..{}, term 1, "
                  "commit {}",
                  list(founders), founders.size(), founders.size(), founders.size());
      }
      bootstrapped = true;
    } else if (std::find(voters.begin(), voters.end(), config.node_id) == voters.end()) {
      return std::unexpected(RaftError::storage(fmt::format(
          "persisted ConfState voters={} does not contain self id={} — partial wipe detected. Either restore "
          ".node_id or wipe <TORVI_DATA_DIR> entirely and JoinZone fresh.",
          list(voters), config.node_id)));
    } else {
      log->info("Restart with persisted ConfState (voters={}); preserving membership", list(voters));
    }
  }

  auto second = storage->initial_state();
  if (!second) return std::unexpected(RaftError::storage(second.error().to_string()));
  // Entries the state machine already holds are not delivered again: a restart replaying old
  // membership changes would briefly apply (and store) memberships older than the stored one.
  std::uint64_t applied = 0;
  if (bootstrapped) {
    applied = second->hard_state.commit;
  } else {
    // The stored snapshot first: it holds the lock table (which lives only in memory), and a
    // snapshot installed from the leader may have been stored in the log before a crash kept the
    // state machine from taking it.
    auto snap = storage->snapshot(0);
    if (!snap) return std::unexpected(RaftError::storage("read the stored snapshot: " + snap.error().to_string()));
    std::uint64_t locks_at = 0;
    if (!snap->data.empty()) {
      auto at = state_machine.rehydrate_from_snapshot(
          std::span(reinterpret_cast<const std::uint8_t*>(snap->data.data()), snap->data.size()));
      if (!at) return std::unexpected(RaftError::storage("restore the stored snapshot: " + at.error().to_string()));
      locks_at = *at;
    }
    // The commit index is stored lazily (it rides with the next write), so the state machine may
    // hold entries above it. They were committed and are in the log: the stored commit index is
    // raised to them, so nothing is delivered again (memberships older than the stored one included).
    if (state_machine.last_applied() > second->hard_state.commit) {
      auto last = storage->last_index_impl();
      if (!last) return std::unexpected(std::move(last.error()));
      const std::uint64_t to = std::min(state_machine.last_applied(), *last);
      if (to > second->hard_state.commit) {
        second->hard_state.commit = to;
        if (auto w = storage->set_hard_state(second->hard_state); !w) {
          return std::unexpected(RaftError::storage("raise the stored commit index: " + w.error().to_string()));
        }
      }
    }
    applied = std::min(state_machine.last_applied(), second->hard_state.commit);
    if (auto r = replay_lock_entries(*storage, state_machine, locks_at, applied); !r) return std::unexpected(r.error());
  }

  consensus::Config cfg;
  cfg.id = config.node_id;
  cfg.election_tick = config.election_tick;
  cfg.heartbeat_tick = config.heartbeat_tick;
  cfg.applied = applied;
  cfg.max_size_per_msg = config.max_size_per_msg;
  cfg.max_inflight_msgs = config.max_inflight_msgs;
  cfg.min_election_tick = 0;
  cfg.max_election_tick = 0;
  cfg.priority = config.passive ? -1 : 0;
  // A leader that has not heard from a quorum for an election timeout steps down, and a node
  // that cannot win (a voter cut off, or one that cannot reach enough others) asks first instead
  // of raising every peer's term with each timeout. Without these a leader cut off from the others
  // went on answering as leader, and two voters that could not reach each other climbed by
  // hundreds of terms in half a minute.
  cfg.check_quorum = true;
  cfg.pre_vote = true;
  cfg.read_only_option = consensus::ReadOnlyOption::Safe;
  cfg.skip_bcast_commit = false;
  cfg.batch_append = false;
  auto node = consensus::RawNode::create(cfg, *storage, seed);
  if (!node) return std::unexpected(RaftError::raft(node.error().to_string()));

  auto handle = std::shared_ptr<ZoneConsensus>(new ZoneConsensus());
  auto driver = std::unique_ptr<ZoneConsensusDriver>(new ZoneConsensusDriver(std::move(*node), std::move(storage)));

  handle->config_ = config;
  handle->link_ = std::make_shared<DriverChannel>(kDriverChannelCapacity);
  handle->status_ = std::make_shared<CachedStatus>();
  handle->last_applied_ = state_machine.applied_index_cell();
  handle->observers_ = state_machine.observers();
  handle->recent_rows_ = state_machine.recent_rows();
  handle->advisory_ = state_machine.advisory_handle();
  handle->replication_log_ = replication_log;
  handle->status_->removed_ids = committed_removals(state_machine);
  handle->state_machine_ = std::make_shared<LockedStateMachine>(std::move(state_machine));

  driver->config_ = std::move(config);
  driver->created_at_ = std::chrono::steady_clock::now();
  driver->state_machine_ = handle->state_machine_;
  driver->next_proposal_id_ = std::make_shared<std::atomic<std::uint64_t>>(random_proposal_id_start());
  driver->link_ = handle->link_;
  driver->status_ = handle->status_;
  driver->replication_log_ = std::move(replication_log);
  driver->snapshot_threshold_ = snapshot_threshold_from_env();
  driver->lane_ = std::make_shared<ApplyLane>(handle->state_machine_);
  // A finished apply wakes the loop as a message would when a reader waits for the applied index,
  // and a failed one always (the zone must stop); other applies are learnt at the loop's next turn.
  driver->lane_->set_notify([link = std::weak_ptr<DriverChannel>(handle->link_), wanted = driver->applied_wanted_,
                             lane = std::weak_ptr<ApplyLane>(driver->lane_)] {
    if (!wanted->load()) {
      auto l = lane.lock();
      if (!l || !l->failure()) return;
    }
    if (auto l = link.lock()) l->nudge();
  });
  driver->handed_to_lane_ = applied;
  driver->applied_in_line_ = applied;
  auto first_index = driver->storage_->first_index();
  driver->compacted_index_ = first_index && *first_index > 0 ? *first_index - 1 : 0;
  driver->stored_hs_ = second->hard_state;
  driver->refresh_cached_status();
  driver->was_leader_ = driver->raw_node_.role() == consensus::StateRole::Leader;
  driver->waiters_term_ = driver->raw_node_.term();
  return Built{std::move(handle), std::move(driver)};
}

// ---------------------------------------------------------------------------------------------
// The handle

std::expected<void, RaftError> ZoneConsensus::try_send(RaftMsg msg) {
  switch (link_->try_send(std::move(msg))) {
    case DriverChannel::SendResult::Sent: return {};
    case DriverChannel::SendResult::Closed: return std::unexpected(RaftError::channel_closed());
    case DriverChannel::SendResult::Full: break;
  }
  node_log()->warn("raft driver channel full, applying backpressure capacity={}", kDriverChannelCapacity);
  return std::unexpected(RaftError::channel_full(kDriverChannelCapacity));
}

std::expected<OneShotReceiver<ProposalReply>, RaftError> ZoneConsensus::propose_if_leader(const Command& command) {
  if (removed()) return std::unexpected(removed_error());
  if (!is_leader()) return std::unexpected(RaftError::not_leader(leader_address()));
  auto [tx, rx] = make_oneshot<ProposalReply>();
  if (auto sent = try_send(RaftMsg{RaftMsg::Propose{encode_command(command), std::move(tx)}}); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return std::move(rx);
}

std::optional<ProposalReply> ZoneConsensus::propose_here_blocking(const Command& command) {
  auto rx = propose_if_leader(command);
  if (!rx) {
    if (rx.error().kind() == RaftError::Kind::NotLeader) return std::nullopt;
    return ProposalReply(std::unexpected(std::move(rx.error())));
  }
  auto reply = as_reply(rx->receive_blocking(waits_.propose_timeout));
  // Refused unproposed because this node no longer leads: the caller forwards it.
  if (!reply && reply.error().kind() == RaftError::Kind::NotLeader) return std::nullopt;
  return reply;
}

void ZoneConsensus::restore_removed(std::uint64_t index) {
  status_->removed_index.store(index);
  if (!status_->removed.exchange(true)) g_zone_removals_seen.fetch_add(1);
}

std::optional<std::uint64_t> ZoneConsensus::settle_removal(std::optional<std::uint64_t> recorded) {
  const std::uint64_t self = config_.node_id;
  const auto committed = status_->removed_at(self);
  // The applied state removed this node: so is the record, whatever the directory says.
  if (committed && !has_member(self)) {
    restore_removed(*committed);
    return committed;
  }
  if (!recorded) return std::nullopt;
  // The applied state counts this node as a member past the recorded removal (it was added again,
  // and the addition reached it in a snapshot): it serves. A record ahead of the applied state (a
  // member that applied the removal told this node so) stands until the node applies as far.
  if (has_member(self) && !committed && *recorded <= last_applied()) return std::nullopt;
  restore_removed(*recorded);
  return recorded;
}

asio::awaitable<void> ZoneConsensus::close_state_store(std::shared_ptr<vesk::Database> db) {
  {
    auto guard = co_await state_machine_->lock.lock();
    if (db) {
      if (auto closed = db->close(); !closed) {
        node_log()->warn("closing a stopped zone's state database failed: {}", closed.error().to_string());
      }
    }
  }
  status_->stopped.store(true);
}

RaftError ZoneConsensus::removed_error() const {
  auto fwd = forwarding();
  const std::string zone = fwd ? fwd->zone_id : std::string();
  return RaftError::invalid_state(fmt::format(
      "node {} was removed from zone '{}' and no longer serves it; stop it and join the zone again to serve it",
      config_.node_id, zone));
}

asio::awaitable<ProposalReply> ZoneConsensus::propose(Command command) {
  if (removed()) co_return std::unexpected(removed_error());
  auto rx = propose_if_leader(command);
  if (!rx) {
    if (rx.error().kind() == RaftError::Kind::NotLeader) co_return co_await forward_to_leader(std::move(command));
    co_return std::unexpected(std::move(rx.error()));
  }
  auto reply = as_reply(co_await rx->receive(waits_.propose_timeout));
  // Refused unproposed because this node no longer leads: nothing of it can apply, so it goes to
  // the leader as if this node had not led when asked.
  if (!reply && reply.error().kind() == RaftError::Kind::NotLeader) co_return co_await forward_to_leader(std::move(command));
  co_return reply;
}

namespace {

// A forwarded proposal is given up (not leader) once this node follows another leader and the
// call has been out this long; the forward's own deadline is far longer (5 s).
constexpr std::chrono::milliseconds kForwardPatience{500};

// One forwarded call to `leader` at `address`: its reply, or none when this node's view of the
// leader (`status`) moved away from `leader` before the reply came and the call has been out for
// kForwardPatience (the call is then left to end by itself).
asio::awaitable<std::optional<ProposalReply>> forward_watching_leader(const Command& command,
                                                                     const ForwardingContext& fwd,
                                                                     const PeerAddress& address, std::uint64_t leader,
                                                                     std::shared_ptr<CachedStatus> status,
                                                                     std::chrono::steady_clock::duration poll) {
  auto ex = co_await asio::this_coro::executor;
  // The call and a watch on this node's view of the leader race for one answer: the call's
  // reply, or none once the view moved away from `leader` and the call has been out for the
  // forward patience (a leader that was deposed while it answered is still given that long).
  struct Race {
    std::mutex mu;
    std::optional<OneShotSender<std::optional<ProposalReply>>> tx;
    bool finish(std::optional<ProposalReply> v) {
      std::optional<OneShotSender<std::optional<ProposalReply>>> taken;
      {
        std::lock_guard lock(mu);
        taken = std::exchange(tx, std::nullopt);
      }
      if (!taken) return false;
      taken->send(std::move(v));
      return true;
    }
    bool open() {
      std::lock_guard lock(mu);
      return tx.has_value();
    }
  };
  auto [tx, rx] = make_oneshot<std::optional<ProposalReply>>();
  auto race = std::make_shared<Race>();
  race->tx.emplace(std::move(tx));
  auto call = [race, command, zone = fwd.zone_id, address, pool = fwd.client_pool,
               cache = fwd.leader_client]() -> asio::awaitable<void> {
    auto got = co_await RaftApiClient::propose(command, zone, address, pool, *cache);
    race->finish(std::optional<ProposalReply>(std::move(got)));
  };
  asio::co_spawn(ex, std::move(call), asio::detached);
  auto watch = [race, status = std::move(status), leader, poll,
                patient_until = std::chrono::steady_clock::now() + kForwardPatience]() -> asio::awaitable<void> {
    auto wex = co_await asio::this_coro::executor;
    while (race->open()) {
      asio::steady_timer t(wex, std::max<std::chrono::steady_clock::duration>(
                                    poll, patient_until - std::chrono::steady_clock::now()));
      co_await t.async_wait(asio::use_awaitable);
      if (status->leader_id.load() != leader) race->finish(std::nullopt);
    }
  };
  asio::co_spawn(ex, std::move(watch), asio::detached);
  auto got = co_await rx.receive();
  if (auto* v = std::get_if<std::optional<ProposalReply>>(&got)) co_return std::move(*v);
  co_return std::optional<ProposalReply>(std::unexpected(RaftError::proposal_dropped()));
}

}  // namespace

asio::awaitable<ProposalReply> ZoneConsensus::forward_to_leader(Command command) {
  auto fwd = forwarding();
  if (!fwd) co_return std::unexpected(RaftError::not_leader(leader_address()));
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t leader = leader_id();
  if (leader == 0) {
    const auto deadline = std::chrono::steady_clock::now() + waits_.leader_wait;
    while (leader == 0) {
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(RaftError::not_leader(std::nullopt));
      asio::steady_timer t(ex, waits_.leader_poll);
      co_await t.async_wait(asio::use_awaitable);
      leader = leader_id();
    }
  }
  if (leader == config_.node_id) {
    // This node won meanwhile: retry here, without any request.
    const auto deadline = std::chrono::steady_clock::now() + waits_.propose_timeout;
    for (;;) {
      asio::steady_timer t(ex, waits_.retry_poll);
      co_await t.async_wait(asio::use_awaitable);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return std::unexpected(RaftError::timeout(kProposeTimeoutSecs));
      auto rx = propose_if_leader(command);
      if (!rx) {
        if (rx.error().kind() == RaftError::Kind::NotLeader) continue;
        co_return std::unexpected(std::move(rx.error()));
      }
      co_return as_reply(co_await rx->receive(deadline - now));
    }
  }
  auto address = fwd->peer_map->get(leader);
  if (!address) co_return std::unexpected(RaftError::not_leader(std::nullopt));
  const std::string target = address->grpc_target();
  node_log()->debug("Forwarding propose to leader leader_node_id={} leader_addr={} zone={}", leader, target,
                    fwd->zone_id);
  auto sent = co_await forward_watching_leader(command, *fwd, *address, leader, status_, waits_.leader_poll);
  if (!sent) {
    // A leader that hangs keeps its connection open and never answers: without this the call
    // would wait for its own deadline long after the rest of the zone elected another. The
    // caller is told as it is when the leader's connection fails.
    node_log()->warn("Forward to leader given up: this node follows another leader now leader_node_id={} "
                     "leader_addr={} zone={}",
                     leader, target, fwd->zone_id);
    // The leader had the command and may have entered it in its log before it lost its place.
    co_return std::unexpected(RaftError::not_leader(std::nullopt).mark_sent());
  }
  auto got = std::move(*sent);
  if (!got && got.error().kind() == RaftError::Kind::Transport) {
    node_log()->warn("Forward to leader failed (unreachable?): {} leader_node_id={} leader_addr={} zone={}",
                     got.error().to_string(), leader, target, fwd->zone_id);
    auto refused = RaftError::not_leader(std::nullopt);
    if (got.error().sent()) refused.mark_sent();
    co_return std::unexpected(std::move(refused));
  }
  co_return got;
}

asio::awaitable<ConfChangeReply> ZoneConsensus::propose_conf_change(ConfChangeType type, std::uint64_t node_id,
                                                                    std::string context) {
  if (!is_leader()) co_return std::unexpected(RaftError::not_leader(leader_address()));
  ConfChange cc;
  cc.change_type = type;
  cc.node_id = node_id;
  cc.context = std::move(context);
  cc.id = 0;
  auto [tx, rx] = make_oneshot<ConfChangeReply>();
  if (auto sent = try_send(RaftMsg{RaftMsg::ProposeConfChange{std::move(cc), std::move(tx)}}); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto got = co_await rx.receive(waits_.propose_timeout);
  if (auto* v = std::get_if<ConfChangeReply>(&got)) co_return std::move(*v);
  if (std::get<RecvFailure>(got) == RecvFailure::TimedOut) {
    co_return std::unexpected(RaftError::timeout(kProposeTimeoutSecs));
  }
  co_return std::unexpected(RaftError::proposal_dropped());
}

asio::awaitable<CampaignReply> ZoneConsensus::campaign() {
  auto [tx, rx] = make_oneshot<CampaignReply>();
  if (auto sent = try_send(RaftMsg{RaftMsg::Campaign{std::move(tx)}}); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto got = co_await rx.receive();
  if (auto* v = std::get_if<CampaignReply>(&got)) co_return std::move(*v);
  co_return std::unexpected(RaftError::proposal_dropped());
}

asio::awaitable<ReadIndexReply> ZoneConsensus::read_index() {
  if (removed()) co_return std::unexpected(removed_error());
  auto [tx, rx] = make_oneshot<ReadIndexReply>();
  if (auto sent = try_send(RaftMsg{RaftMsg::ReadIndex{std::move(tx)}}); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto got = co_await rx.receive(waits_.propose_timeout);
  if (auto* v = std::get_if<ReadIndexReply>(&got)) co_return std::move(*v);
  if (std::get<RecvFailure>(got) == RecvFailure::TimedOut) co_return std::unexpected(RaftError::timeout(kProposeTimeoutSecs));
  co_return std::unexpected(RaftError::proposal_dropped());
}

asio::awaitable<std::expected<Membership, RaftError>> ZoneConsensus::membership() {
  auto [tx, rx] = make_oneshot<Membership>();
  if (auto sent = try_send(RaftMsg{RaftMsg::GetMembership{std::move(tx)}}); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto got = co_await rx.receive();
  if (auto* v = std::get_if<Membership>(&got)) co_return std::move(*v);
  co_return std::unexpected(RaftError::proposal_dropped());
}

bool ZoneConsensus::try_step(consensus::Message message) {
  return link_->try_send(RaftMsg{RaftMsg::Step{std::move(message)}}) == DriverChannel::SendResult::Sent;
}

asio::awaitable<std::expected<void, RaftError>> ZoneConsensus::send_step(consensus::Message message) {
  RaftMsg msg{RaftMsg::Step{std::move(message)}};
  const bool sent = co_await link_->send(std::move(msg));
  if (!sent) co_return std::unexpected(RaftError::channel_closed());
  co_return std::expected<void, RaftError>{};
}

asio::awaitable<std::expected<void, RaftError>> ZoneConsensus::send_step(
    consensus::Message message, std::shared_ptr<const std::atomic<bool>> abandoned) {
  RaftMsg msg{RaftMsg::Step{std::move(message)}};
  switch (co_await link_->send_unless(std::move(msg), std::move(abandoned))) {
    case DriverChannel::SendResult::Sent:
      co_return std::expected<void, RaftError>{};
    case DriverChannel::SendResult::Full:
      co_return std::unexpected(RaftError::channel_full(link_->capacity()));
    case DriverChannel::SendResult::Closed:
      break;
  }
  co_return std::unexpected(RaftError::channel_closed());
}

std::expected<std::vector<std::pair<std::string, std::string>>, RaftError> ZoneConsensus::iter_dt_mount_entries() {
  auto guard = state_machine_->lock.lock_shared_blocking();
  return state_machine_->sm.iter_dt_mount_entries();
}

asio::awaitable<ProposalReply> ZoneConsensus::apply_ec_with_lww(Command command, std::uint64_t timestamp) {
  auto guard = co_await state_machine_->lock.lock();
  co_return state_machine_->sm.apply_ec_with_lww(command, timestamp);
}

void ZoneConsensus::enable_forwarding(ClientConfig pool, std::shared_ptr<SharedPeerMap> peer_map, std::string zone_id) {
  auto ctx = std::make_shared<ForwardingContext>();
  ctx->zone_id = std::move(zone_id);
  ctx->client_pool = std::move(pool);
  ctx->peer_map = std::move(peer_map);
  std::lock_guard lock(forwarding_mutex_);
  forwarding_ = std::move(ctx);
}

std::shared_ptr<ForwardingContext> ZoneConsensus::forwarding() const {
  std::lock_guard lock(forwarding_mutex_);
  return forwarding_;
}

std::optional<std::string> ZoneConsensus::leader_address() const {
  const std::uint64_t leader = leader_id();
  auto fwd = forwarding();
  if (leader == 0 || !fwd || !fwd->peer_map) return std::nullopt;
  auto address = fwd->peer_map->get(leader);
  if (!address) return std::nullopt;
  return address->grpc_target();
}

// ---------------------------------------------------------------------------------------------
// The driver

ZoneConsensusDriver::ZoneConsensusDriver(consensus::RawNode node, std::unique_ptr<RaftStorage> storage)
    : storage_(std::move(storage)), raw_node_(std::move(node)) {}

ZoneConsensusDriver::~ZoneConsensusDriver() {
  if (!fatal_) stop({});
}

std::expected<void, RaftError> ZoneConsensusDriver::reload_stored_hard_state() {
  auto st = storage_->initial_state_impl();
  if (!st) return std::unexpected(std::move(st.error()));
  stored_hs_ = st->hard_state;
  if (unstored_hs_ && (unstored_hs_->term != stored_hs_.term || unstored_hs_->vote != stored_hs_.vote ||
                       unstored_hs_->commit <= stored_hs_.commit)) {
    unstored_hs_.reset();
  }
  return {};
}

void ZoneConsensusDriver::refresh_cached_status() {
  status_->leader_id.store(raw_node_.leader_id());
  status_->term.store(raw_node_.term());
  status_->commit_index.store(raw_node_.commit());
  status_->last_index.store(raw_node_.last_index());
  auto voters = voter_ids_from_raw_node(raw_node_);
  std::uint32_t in_touch = 0;
  if (raw_node_.role() == consensus::StateRole::Leader) {
    const std::uint64_t self = config_.node_id;
    in_touch = static_cast<std::uint32_t>(
        std::count_if(voters.begin(), voters.end(), [&](std::uint64_t id) {
          if (id == self) return true;
          auto pr = raw_node_.progress(id);
          return pr && pr->state == consensus::ProgressState::Replicate;
        }));
  }
  status_->voters_in_touch.store(in_touch);
  auto learners = raw_node_.learners();
  std::unique_lock lock(status_->voters_mutex);
  status_->voters = std::move(voters);
  status_->learners = std::move(learners);
}

void ZoneConsensusDriver::drop_all_waiters() {
  // Dropping a sender closes its channel: the caller sees ProposalDropped.
  pending_proposals_.clear();
  pending_conf_changes_.clear();
}

void ZoneConsensusDriver::drop_waiters_on_leadership_change() {
  const bool leader = raw_node_.role() == consensus::StateRole::Leader;
  const std::uint64_t term = raw_node_.term();
  if (term != waiters_term_) {
    // A new term loses the read requests not yet confirmed: their readers are told now, not after
    // 10 s. Confirmed reads only wait for the apply and stay.
    pending_reads_.clear();
  }
  if (!leader || term != waiters_term_) {
    if (!pending_proposals_.empty() || !pending_conf_changes_.empty()) {
      node_log()->debug("raft.driver.leadership_changed dropping {} proposal and {} membership waiters term={}",
                        pending_proposals_.size(), pending_conf_changes_.size(), term);
    }
    drop_all_waiters();
  }
  was_leader_ = leader;
  waiters_term_ = term;
}

void ZoneConsensusDriver::stop(std::string fatal_text) {
  if (!fatal_text.empty()) {
    node_log()->error("{}", fatal_text);
    fatal_ = std::move(fatal_text);
  }
  // Queued requests go with their reply channels, so their callers are answered now.
  if (link_) link_->close();
  // What the lane holds already is applied and answered; nothing new reaches it.
  if (lane_) lane_->close();
  drop_all_waiters();
  pending_reads_.clear();
  queued_reads_.clear();
  applied_wanted_->store(false);
}

ZoneConsensusDriver::DrainResult ZoneConsensusDriver::drain_queued() {
  DrainResult result;
  // Proposals queued one after another go to the node together: one append per follower for all
  // of them, where one each would multiply the appends, acknowledgements and commit updates.
  std::vector<RaftMsg::Propose> proposals;
  // Only what is queued now: messages sent meanwhile wait for the next turn.
  const std::size_t queued = link_->size();
  result.found_full = queued >= link_->capacity();
  for (std::size_t left = queued; left > 0 && !fatal_; --left) {
    auto msg = link_->try_receive();
    if (!msg) break;
    ++result.taken;
    if (auto* p = std::get_if<RaftMsg::Propose>(&msg->value)) {
      proposals.push_back(std::move(*p));
      continue;
    }
    propose_together(proposals);
    handle_msg(std::move(*msg));
  }
  propose_together(proposals);
  return result;
}

void ZoneConsensusDriver::propose_together(std::vector<RaftMsg::Propose>& proposals) {
  if (proposals.empty()) return;
  std::vector<std::string> data;
  std::vector<std::uint64_t> ids;
  data.reserve(proposals.size());
  ids.reserve(proposals.size());
  for (const auto& p : proposals) {
    const std::uint64_t id = next_proposal_id_->fetch_add(1);
    ids.push_back(id);
    std::string d(8 + p.command.size(), '\0');
    for (int i = 0; i < 8; ++i) d[i] = static_cast<char>(id >> (56 - 8 * i));
    std::copy(p.command.begin(), p.command.end(), d.begin() + 8);
    data.push_back(std::move(d));
  }
  node_log()->debug("raft.driver.propose proposal_ids={}..{}", ids.front(), ids.back());
  lane_->counters().proposal_groups.fetch_add(1, std::memory_order_relaxed);
  lane_->counters().proposals.fetch_add(ids.size(), std::memory_order_relaxed);
  if (auto r = raw_node_.propose_batch(std::move(data)); !r) {
    for (auto& p : proposals) p.reply.send(std::unexpected(refused_proposal(r.error())));
  } else {
    drop_waiters_on_leadership_change();
    for (std::size_t i = 0; i < proposals.size(); ++i) {
      pending_proposals_.insert_or_assign(ids[i], std::move(proposals[i].reply));
    }
  }
  proposals.clear();
}

asio::awaitable<std::optional<RaftMsg>> ZoneConsensusDriver::receive(
    std::optional<std::chrono::steady_clock::duration> limit) {
  co_return co_await link_->receive(limit);
}

void ZoneConsensusDriver::handle_msg(RaftMsg msg) {
  auto log = node_log();
  if (auto* m = std::get_if<RaftMsg::Step>(&msg.value)) {
    log->trace("raft.driver.step from={} to={} msg_type={}", m->message.from, m->message.to,
               consensus::to_string(m->message.msg_type));
    if (auto r = raw_node_.step(m->message); !r) {
      log->warn("raft step error: {} (msg_type={} from={} to={} term={})", r.error().to_string(),
                consensus::to_string(m->message.msg_type), m->message.from, m->message.to, m->message.term);
    }
    drop_waiters_on_leadership_change();
    return;
  }
  if (auto* m = std::get_if<RaftMsg::Propose>(&msg.value)) {
    const std::uint64_t id = next_proposal_id_->fetch_add(1);
    log->debug("raft.driver.propose proposal_id={}", id);
    ByteString data = be64(id);
    data.insert(data.end(), m->command.begin(), m->command.end());
    if (auto r = raw_node_.propose(std::string(), std::string(data.begin(), data.end())); !r) {
      m->reply.send(std::unexpected(refused_proposal(r.error())));
      return;
    }
    drop_waiters_on_leadership_change();
    pending_proposals_.insert_or_assign(id, std::move(m->reply));
    return;
  }
  if (auto* m = std::get_if<RaftMsg::ProposeConfChange>(&msg.value)) {
    log->debug("raft.driver.propose_conf_change peer_node_id={}", m->change.node_id);
    // A change is judged against the applied index: the lane may have applied entries the node
    // learns only at its next advance(), and a new leader's change must not be refused for that.
    if (auto f = learn_applied()) {
      m->reply.send(std::unexpected(std::move(*f)));
      return;
    }
    if (auto r = raw_node_.propose_conf_change(std::string(), m->change); !r) {
      m->reply.send(std::unexpected(RaftError::raft(r.error().to_string())));
      return;
    }
    drop_waiters_on_leadership_change();
    // An earlier waiter for the same node is dropped (it sees ProposalDropped).
    pending_conf_changes_.insert_or_assign(m->change.node_id, std::move(m->reply));
    return;
  }
  if (auto* m = std::get_if<RaftMsg::Campaign>(&msg.value)) {
    log->debug("raft.driver.campaign");
    auto r = raw_node_.campaign();
    refresh_cached_status();
    drop_waiters_on_leadership_change();
    if (r) {
      m->reply.send(CampaignReply{});
    } else {
      m->reply.send(std::unexpected(RaftError::raft(r.error().to_string())));
    }
    return;
  }
  if (auto* m = std::get_if<RaftMsg::ReadIndex>(&msg.value)) {
    const std::uint64_t id = next_read_id_++;
    const ByteString ctx = be64(id);
    if (auto r = raw_node_.read_index(std::string(ctx.begin(), ctx.end())); !r) {
      m->reply.send(std::unexpected(RaftError::raft(r.error().to_string())));
      return;
    }
    pending_reads_.insert_or_assign(id, std::move(m->reply));
    return;
  }
  auto& m = std::get<RaftMsg::GetMembership>(msg.value);
  Membership out;
  out.voters = voter_ids_from_raw_node(raw_node_);
  out.learners = sorted_unique(raw_node_.learners());
  const std::uint64_t commit = raw_node_.commit();
  for (std::uint64_t id : out.learners) {
    auto pr = raw_node_.progress(id);
    if (pr ? pr->matched >= commit : commit == 0) out.caught_up_learners.push_back(id);
  }
  m.reply.send(std::move(out));
}

void ZoneConsensusDriver::tick() {
  raw_node_.tick();
  drop_waiters_on_leadership_change();
}

asio::awaitable<std::expected<std::vector<consensus::Message>, RaftError>> ZoneConsensusDriver::advance() {
  if (fatal_) co_return std::unexpected(RaftError::invalid_state("zone stopped: " + *fatal_));
  if (auto f = learn_applied()) co_return std::unexpected(std::move(*f));
  if (!raw_node_.has_ready()) {
    refresh_cached_status();
    co_return std::vector<consensus::Message>{};
  }
  // Named locals, not temporaries beside a co_await: g++ 12 can destroy such temporaries twice.
  const auto executor = co_await asio::this_coro::executor;
  consensus::Ready rd = raw_node_.ready();
  lane_->counters().readies.fetch_add(1, std::memory_order_relaxed);
  std::vector<consensus::Message> out;
  auto emit = [&](std::vector<consensus::Message>& msgs) {
    if (msgs.empty()) return;
    if (message_sink_) {
      message_sink_(std::move(msgs));
    } else {
      out.insert(out.end(), std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
    }
    msgs.clear();
  };
  auto all_normal = [](const std::vector<Entry>& entries) {
    return std::all_of(entries.begin(), entries.end(),
                       [](const Entry& e) { return e.entry_type == EntryType::EntryNormal; });
  };
  // The entries this Ready hands out were stored by earlier ones: the lane applies them while this
  // Ready is stored (the node learns from the Ready's own list how far it handed entries out, so
  // the list stays with it). Should the store fail, the Ready comes again and the lane is not
  // handed them twice. They go before the messages are sent, so the lane's task starts on another
  // thread while the sends (network calls, for a zone's loop) run here; behind a snapshot they wait
  // until its image is in. A membership change among them is applied in line after the store.
  const bool hand_early = rd.snapshot.is_empty() && all_normal(rd.committed_entries);
  if (hand_early) hand_to_lane(executor, rd.committed_entries);
  // The leader's appends may leave before its own copy is stored (a persist that fails offers the
  // Ready again, and a peer takes a repeated message as it took the first).
  emit(rd.messages);
  if (!rd.read_states.empty()) promote_read_states(rd.read_states);

  if (!rd.snapshot.is_empty()) {
    // What the lane holds goes in before the image replaces the tables.
    co_await wait_applies();
    if (auto f = learn_applied()) co_return std::unexpected(std::move(*f));
    const auto& md = rd.snapshot.metadata;
    node_log()->info("Applying snapshot from leader index={} term={} voters={}", md.index, md.term,
                     list(md.conf_state.voters));
    if (auto w = storage_->apply_snapshot(rd.snapshot); !w) co_return std::unexpected(std::move(w.error()));
    if (auto w = reload_stored_hard_state(); !w) co_return std::unexpected(std::move(w.error()));
    if (!rd.snapshot.data.empty()) {
      auto guard = co_await state_machine_->lock.lock();
      const auto& d = rd.snapshot.data;
      auto r = state_machine_->sm.restore_snapshot(
          std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
      if (!r) co_return std::unexpected(RaftError::storage("restore snapshot: " + r.error().to_string()));
      auto removed = committed_removals(state_machine_->sm);
      std::unique_lock lock(status_->voters_mutex);
      status_->removed_ids = std::move(removed);
    }
    settle_removal_at_snapshot(md.index, md.conf_state);
    compacted_index_ = md.index;
    handed_to_lane_ = std::max(handed_to_lane_, md.index);
    applied_in_line_ = std::max(applied_in_line_, md.index);
  }
  std::optional<consensus::HardState> hs = rd.hs;
  if (hs && rd.entries.empty() && rd.snapshot.is_empty() && hs->term == stored_hs_.term &&
      hs->vote == stored_hs_.vote) {
    unstored_hs_ = hs;  // only the commit index moved: it rides with the next write
    hs.reset();
  }
  const bool persist = !rd.entries.empty() || hs;
  std::vector<Entry> in_line;
  if (!hand_early) {
    if (all_normal(rd.committed_entries)) {
      hand_to_lane(executor, rd.committed_entries);
    } else {
      in_line = rd.committed_entries;
    }
  }
  if (persist) {
    if (!hs) hs = unstored_hs_;
    const auto t0 = std::chrono::steady_clock::now();
    if (auto w = storage_->persist_ready(rd.entries, hs); !w) co_return std::unexpected(std::move(w.error()));
    auto& c = lane_->counters();
    c.log_writes.fetch_add(1, std::memory_order_relaxed);
    c.log_entries.fetch_add(rd.entries.size(), std::memory_order_relaxed);
    c.log_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(),
        std::memory_order_relaxed);
    if (hs) {
      stored_hs_ = *hs;
      unstored_hs_.reset();
    }
  }
  // Acknowledgements and votes depend on what was just stored: they leave before any apply ends.
  emit(rd.persisted_messages);

  std::optional<RaftError> failure;
  if (!in_line.empty()) {
    failure = co_await apply_in_line(std::move(in_line));
    if (fatal_) co_return std::unexpected(std::move(*failure));
  }
  auto light = raw_node_.advance(rd);
  out.insert(out.end(), std::make_move_iterator(light.messages.begin()),
             std::make_move_iterator(light.messages.end()));
  if (!failure && !light.committed_entries.empty()) {
    // Committed by this very store (a lone voter's entries, or the leader's own store completing
    // the quorum).
    if (all_normal(light.committed_entries)) {
      hand_to_lane(executor, std::move(light.committed_entries));
    } else {
      failure = co_await apply_in_line(std::move(light.committed_entries));
      if (fatal_) co_return std::unexpected(std::move(*failure));
    }
  }
  if (failure) {
    // An entry that was not applied must never be marked applied: the node learns only what the
    // state machine holds, and the zone stops (a replica that skipped an entry would diverge).
    raw_node_.advance_apply_to(state_machine_->sm.last_applied());
    refresh_cached_status();
    stop("Fatal: applying committed entries failed: " + failure->to_string());
    co_return std::unexpected(std::move(*failure));
  }
  if (auto f = learn_applied()) co_return std::unexpected(std::move(*f));
  refresh_cached_status();
  drop_waiters_on_leadership_change();
  co_await maybe_snapshot_and_compact();
  co_return out;
}

void ZoneConsensusDriver::hand_to_lane(const asio::any_io_executor& executor, std::vector<Entry> entries) {
  std::erase_if(entries, [&](const Entry& e) { return e.index <= handed_to_lane_; });
  if (entries.empty()) return;
  // The waiters go with their entries: the lane answers them once applied, whatever this node's
  // leadership does meanwhile (a committed entry's result is its result).
  ProposalWaiters waiters;
  for (const auto& e : entries) {
    auto id = entry_proposal_id(e);
    if (!id) continue;
    auto it = pending_proposals_.find(*id);
    if (it == pending_proposals_.end()) continue;
    waiters.emplace(*id, std::move(it->second));
    pending_proposals_.erase(it);
  }
  handed_to_lane_ = entries.back().index;
  node_log()->debug("raft.apply count={}", entries.size());
  // A stopped lane refuses them (their waiters see ProposalDropped); its failure is learnt next.
  lane_->submit(executor, std::move(entries), std::move(waiters));
}

std::optional<RaftError> ZoneConsensusDriver::learn_applied() {
  const std::uint64_t applied = lane_->applied_to();
  if (applied > lane_seen_) {
    lane_seen_ = applied;
    if (applied > raw_node_.applied()) raw_node_.advance_apply_to(applied);
    release_applied_reads();
  }
  if (auto failed = lane_->failure()) {
    if (!fatal_) {
      refresh_cached_status();
      stop(*failed);
    }
    return RaftError::storage(*failed);
  }
  return std::nullopt;
}

asio::awaitable<void> ZoneConsensusDriver::wait_applies() { co_await lane_->idle(); }

asio::awaitable<std::optional<RaftError>> ZoneConsensusDriver::apply_in_line(std::vector<Entry> entries) {
  // In log order: everything the lane holds is applied first.
  co_await wait_applies();
  if (auto f = learn_applied()) co_return f;
  node_log()->debug("raft.apply count={}", entries.size());
  const std::uint64_t last = entries.back().index;
  auto r = co_await apply_entries(std::move(entries));
  if (!r) co_return std::move(r.error());
  handed_to_lane_ = std::max(handed_to_lane_, last);
  applied_in_line_ = std::max(applied_in_line_, last);
  if (last > raw_node_.applied()) raw_node_.advance_apply_to(last);
  release_applied_reads();
  co_return std::nullopt;
}

asio::awaitable<std::expected<void, RaftError>> ZoneConsensusDriver::apply_entries(std::vector<Entry> entries) {
  if (fatal_) co_return std::unexpected(RaftError::invalid_state("zone stopped: " + *fatal_));
  auto guard = co_await state_machine_->lock.lock();
  std::optional<std::string> fatal_text;
  std::expected<void, RaftError> result;
  try {
    result = apply_locked(entries);
  } catch (const ApplyFatal& f) {
    fatal_text = f.what();
  }
  guard.release();
  if (fatal_text) {
    stop(*fatal_text);
    co_return std::unexpected(RaftError::storage(*fatal_text));
  }
  co_return result;
}

std::expected<void, RaftError> ZoneConsensusDriver::apply_locked(std::vector<Entry>& entries) {
  // Runs without awaiting: the caller holds the write lock. Consecutive normal entries are applied
  // as one batch (one transaction, one sync); each membership change closes the batch before it.
  const std::span<const Entry> all(entries);
  std::size_t start = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.entry_type == EntryType::EntryNormal || e.data.empty()) continue;  // joins the batch
    apply_normal_entries(state_machine_->sm, all.subspan(start, i - start), pending_proposals_);
    start = i + 1;
    // Handed out again (a Ready offered again after its store failed): applied once already.
    if (e.index <= state_machine_->sm.last_applied()) continue;
    if (auto r = apply_conf_entry(e); !r) return std::unexpected(std::move(r.error()));
  }
  apply_normal_entries(state_machine_->sm, all.subspan(start), pending_proposals_);
  return {};
}

std::expected<void, RaftError> ZoneConsensusDriver::apply_conf_entry(const Entry& e) {
  auto log = node_log();
  const bool v2 = e.entry_type == EntryType::EntryConfChangeV2;
  ConfChangeV2 cc;
  if (v2) {
    auto d = ConfChangeV2::decode(e.data);
    if (!d) {
      log->error("Undecodable committed entry at index {} applied as Noop: {}", e.index, d.error().to_string());
      state_machine_->sm.apply(e.index, Command::Noop{});
      return {};
    }
    cc = std::move(*d);
  } else {
    auto d = ConfChange::decode(e.data);
    if (!d) {
      log->error("Undecodable committed entry at index {} applied as Noop: {}", e.index, d.error().to_string());
      state_machine_->sm.apply(e.index, Command::Noop{});
      return {};
    }
    cc = d->into_v2();
  }

  auto cs = raw_node_.apply_conf_change(cc);
  if (!cs) {
    const std::string text = cs.error().to_string();
    if (v2) {
      log->warn("raft.conf_change_v2.rejected — advancing past rejected change index={} num_changes={} error={}",
                e.index, cc.changes.size(), text);
    } else {
      log->warn("raft.conf_change.rejected — advancing past rejected change index={} peer_node_id={} error={}",
                e.index, cc.changes.empty() ? 0 : cc.changes.front().node_id, text);
    }
    for (const auto& c : cc.changes) {
      auto it = pending_conf_changes_.find(c.node_id);
      if (it == pending_conf_changes_.end()) continue;
      auto sender = std::move(it->second);
      pending_conf_changes_.erase(it);
      sender.send(std::unexpected(RaftError::raft(text)));
    }
    state_machine_->sm.apply(e.index, Command::Noop{});
    return {};
  }

  if (auto w = storage_->set_conf_state(*cs); !w) {
    // The node already runs the new membership; a replica that cannot record it would come back
    // with the old one.
    throw ApplyFatal(fmt::format("Fatal: failed to store ConfState at index {}: {}. {}", e.index,
                                 w.error().to_string(), kApplyFatalAdvice),
                     e.index);
  }
  conf_changed_since_snapshot_ = true;
  // The removal is recorded with the entry, in the same transaction: a replica that restarts, or
  // one that catches up from a snapshot, knows it as every other does.
  std::optional<ByteString> removed_row;
  {
    std::unique_lock lock(status_->voters_mutex);
    const auto before = status_->removed_ids;
    for (const auto& c : cc.changes) {
      if (c.change_type == ConfChangeType::RemoveNode) {
        status_->removed_ids[c.node_id] = e.index;
      } else {
        status_->removed_ids.erase(c.node_id);
      }
    }
    if (status_->removed_ids != before) removed_row = encode_removed(status_->removed_ids);
  }
  if (peer_map_) {
    for (const auto& c : cc.changes) {
      if (c.change_type == ConfChangeType::RemoveNode) {
        peer_map_->remove(c.node_id);
      } else if (auto addr = node_address_from_conf_context(c.node_id, cc.context, peer_tls_)) {
        peer_map_->insert(c.node_id, std::move(*addr));
      }
    }
  }
  if (v2) {
    log->info("raft.conf_change_v2.applied index={} num_changes={} voters={}", e.index, cc.changes.size(),
              list(cs->voters));
  } else {
    const auto& c = cc.changes.front();
    log->info("raft.conf_change.applied index={} change_type={} peer_node_id={} voters={}", e.index,
              change_type_name(c.change_type), c.node_id, list(cs->voters));
  }
  if (removed_row) {
    state_machine_->sm.apply(e.index, Command::PutControlState{std::string(kMembershipNamespace),
                                                               std::string(kRemovedKey), std::move(*removed_row)});
  } else {
    state_machine_->sm.apply(e.index, Command::Noop{});
  }
  {
    const auto names_self = [&](const std::vector<std::uint64_t>& ids) {
      return std::find(ids.begin(), ids.end(), config_.node_id) != ids.end();
    };
    const bool member = names_self(cs->voters) || names_self(cs->learners) || names_self(cs->voters_outgoing) ||
                        names_self(cs->learners_next);
    // Only a change that removes this very node: a joiner replays entries from before its own
    // addition, when the membership did not name it yet.
    const bool removes_self = std::any_of(cc.changes.begin(), cc.changes.end(), [&](const auto& c) {
      return c.change_type == ConfChangeType::RemoveNode && c.node_id == config_.node_id;
    });
    if (removes_self && !member && !status_->removed.exchange(true)) {
      status_->removed_index.store(e.index);
      g_zone_removals_seen.fetch_add(1);
      log->error(
          "this node was removed from the zone (index={} voters={}); it no longer serves the zone: its calls on "
          "it fail. Stop it, and join the zone again if it should serve it",
          e.index, list(cs->voters));
      if (removal_cb_ && *removal_cb_) (*removal_cb_)(true, e.index);
    }
    // Added again after its removal (a join): the node serves the zone again. An addition from
    // before the removal, replayed by a replica that learnt of the removal from a peer, is not one.
    const bool adds_self = std::any_of(cc.changes.begin(), cc.changes.end(), [&](const auto& c) {
      return c.change_type != ConfChangeType::RemoveNode && c.node_id == config_.node_id;
    });
    if (adds_self && member && status_->removed.load() && e.index > status_->removed_index.load()) {
      status_->removed.store(false);
      status_->removed_index.store(0);
      log->info("this node was added to the zone again (index={}); it serves the zone again", e.index);
      if (removal_cb_ && *removal_cb_) (*removal_cb_)(false, e.index);
    }
  }
  if (apply_cb_ && *apply_cb_) (*apply_cb_)(*cs, config_.node_id);
  for (const auto& c : cc.changes) {
    auto it = pending_conf_changes_.find(c.node_id);
    if (it == pending_conf_changes_.end()) continue;
    auto sender = std::move(it->second);
    pending_conf_changes_.erase(it);
    sender.send(*cs);
  }
  return {};
}

void ZoneConsensusDriver::settle_removal_at_snapshot(std::uint64_t index, const consensus::ConfState& cs) {
  const std::uint64_t self = config_.node_id;
  const auto names_self = [&](const std::vector<std::uint64_t>& ids) {
    return std::find(ids.begin(), ids.end(), self) != ids.end();
  };
  const bool member =
      names_self(cs.voters) || names_self(cs.learners) || names_self(cs.voters_outgoing) || names_self(cs.learners_next);
  // A snapshot carries no membership entries: this node's record of its removal follows the
  // membership the image holds, as it would have followed the entries the image stands for.
  if (member && status_->removed.load() && index >= status_->removed_index.load()) {
    status_->removed.store(false);
    status_->removed_index.store(0);
    node_log()->info("this node is a member of the zone again (snapshot index={}); it serves the zone again", index);
    if (removal_cb_ && *removal_cb_) (*removal_cb_)(false, index);
    return;
  }
  if (member || status_->removed.load()) return;
  const auto at = status_->removed_at(self);
  if (!at) return;
  status_->removed.store(true);
  status_->removed_index.store(*at);
  g_zone_removals_seen.fetch_add(1);
  node_log()->error(
      "this node was removed from the zone (index={}, as the snapshot at index {} holds); it no longer serves the "
      "zone: its calls on it fail. Stop it, and join the zone again if it should serve it",
      *at, index);
  if (removal_cb_ && *removal_cb_) (*removal_cb_)(true, *at);
}

void ZoneConsensusDriver::learn_removed(std::uint64_t index, std::uint64_t by_peer) {
  // A node whose own configuration does not name it yet (a joiner) has nothing to be removed from.
  if (index == 0 || raw_node_.applied() >= index || !status_->is_member(config_.node_id)) return;
  if (status_->removed.exchange(true)) return;
  status_->removed_index.store(index);
  g_zone_removals_seen.fetch_add(1);
  node_log()->error(
      "this node was removed from the zone (index={}, as node {} answered); it no longer serves the zone: its calls "
      "on it fail. Stop it, and join the zone again if it should serve it",
      index, by_peer);
  if (removal_cb_ && *removal_cb_) (*removal_cb_)(true, index);
}

}  // namespace torvi::raft
