#include "raft/transport/transport_loop.h"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <string>

#include "raft/raft/burst_gather.h"
#include "raft/raft/log_target.h"
#include "raft/transport/ec_tasks.h"
#include "raft/transport/loop_log.h"

namespace torvi::raft {

using Clock = std::chrono::steady_clock;

TransportLoop::TransportLoop(std::unique_ptr<ZoneConsensusDriver> driver, std::shared_ptr<SharedPeerMap> peer_map,
                             std::shared_ptr<PeerClientPool> client_pool, TransportSettings settings)
    : driver_(std::move(driver)),
      peer_map_(std::move(peer_map)),
      pool_(std::move(client_pool)),
      settings_(settings),
      self_node_id_(driver_->config().node_id),
      quorum_health_(settings.quorum_unreachable_after, settings.quorum_run_ends_after),
      ec_(settings, ec_wal_retention_from_env()),
      last_tick_(driver_->created_at()) {}

void TransportLoop::set_ec_wal_retention(std::uint64_t retention) { ec_ = EcScheduler(settings_, retention); }

bool TransportLoop::parked() const {
  const auto& node = driver_->raw_node();
  return node.role() == consensus::StateRole::Leader && node.progress_count() == 1 && !driver_->has_work() &&
         peer_map_->snapshot().empty();
}

std::uint64_t TransportLoop::ticks_ahead(bool storage_failing) const {
  // An idle zone's node is woken for its timeouts, not for every tick: a leader every heartbeat,
  // a follower only when its election is due (a leader's heartbeat comes first and puts it off),
  // a learner only when it would greet, unheard for an election timeout. The ticks slept through
  // are taken at the next wake-up, before anything else. Everything else ticks on time: an
  // election under way, an unheard learner (it greets every few seconds), replication of
  // eventually consistent writes (back-off timers), and a store that fails (tried again each tick).
  const auto& node = driver_->raw_node();
  const auto role = node.role();
  if (role != consensus::StateRole::Leader && role != consensus::StateRole::Follower) return 1;
  if (storage_failing || !ec_.idle()) return 1;
  const std::uint64_t ticks = node.ticks_until_timeout();
  if (ticks == std::numeric_limits<std::uint64_t>::max()) {
    // A follower that never campaigns (a learner, or a replica its configuration does not name
    // yet): a tick only counts towards the greeting (see greet_if_unheard).
    const std::uint64_t elapsed = node.raft().election_elapsed();
    const std::uint64_t greet_at = driver_->config().election_tick;
    if (elapsed >= greet_at) return 1;
    return std::clamp<std::uint64_t>(greet_at - elapsed, 1, kMostTicksAhead);
  }
  return std::clamp<std::uint64_t>(ticks, 1, kMostTicksAhead);
}

void TransportLoop::take_failures(EcClock::time_point now) {
  for (const auto& f : failures_->drain()) {
    driver_->report_unreachable(f.peer_id);
    if (f.removed_at != 0) driver_->learn_removed(f.removed_at, f.peer_id);
    if (f.is_snapshot) driver_->report_snapshot_failure(f.peer_id);
    quorum_health_.record_failure(f.peer_id, now);
  }
}

void TransportLoop::check_quorum(EcClock::time_point now) {
  const auto voters = voter_ids_from_raw_node(driver_->raw_node());
  // A leader that loses its majority steps down within an election timeout and then asks the
  // voters for their votes again and again: while it seeks to lead, the failures of those requests
  // say the same as its heartbeats' did.
  const auto role = driver_->raw_node().role();
  const bool leads_or_seeks = role == consensus::StateRole::Leader ||
                              role == consensus::StateRole::Candidate ||
                              role == consensus::StateRole::PreCandidate;
  for (const auto& [voter, unreachable] :
       quorum_health_.newly_at_risk(voters, leads_or_seeks, now)) {
    auto address = peer_map_->get(voter);
    const std::string voter_addr = address ? address->grpc_target() : std::string("<unknown>");
    transport_loop_log()->warn(
        "voter unreachable long enough to BLOCK QUORUM — this zone cannot commit (safe_commit stalls). Most common "
        "cause: a stale-identity join (a node that changed its node_id after joining, or rejoined a re-founded zone "
        "— identity.json survives data-dir wipes). Fix: `torvid-cluster remove-voter <peer_addr> <zone>` to drop "
        "the dead voter, or re-found with a fresh --identity-dir on EVERY node. zone={} voter={} voter_addr={} "
        "unreachable_secs={} voters={} quorum={}",
        zone_id, voter, voter_addr, std::chrono::duration_cast<std::chrono::seconds>(unreachable).count(),
        voters.size(), voters.size() / 2 + 1);
  }
}

void TransportLoop::filter_witness_messages(std::vector<consensus::Message>& out) const {
  if (!witness) return;
  const auto removed = std::erase_if(out, [](const consensus::Message& m) {
    return m.msg_type == consensus::MessageType::MsgRequestVote ||
           m.msg_type == consensus::MessageType::MsgRequestPreVote;
  });
  if (removed > 0) node_log()->debug("Witness node {} suppressed {} campaign message(s)", self_node_id_, removed);
}

void TransportLoop::spawn_ec_replications(EcClock::time_point now) {
  const auto& log = driver_->replication_log();
  if (!log) return;
  std::vector<std::pair<std::uint64_t, transport_primitives::PeerAddress>> peers;
  for (auto& [id, address] : peer_map_->snapshot()) peers.emplace_back(id, std::move(address));
  const auto voters = voter_ids_from_raw_node(driver_->raw_node());
  auto pass = ec_.plan(*log, peers, voters, self_node_id_, now);
  for (auto& t : pass.sends) {
    spawn_ec_replication(executor_, EcReplicationJob{pool_, zone_id, self_node_id_, t.peer_id, std::move(t.address),
                                                     std::move(t.entries), completions_->sender(), settings_,
                                                     ec_oversize_reported_});
  }
  for (auto& t : pass.snapshots) {
    spawn_ec_snapshot(executor_, EcSnapshotJob{pool_, zone_id, self_node_id_, t.peer_id, std::move(t.address),
                                               driver_->state_machine(), pass.covering_seq, completions_->sender(),
                                               settings_, ec_oversize_reported_});
  }
}

void TransportLoop::keep_member_addresses() {
  const std::uint64_t version = peer_map_->version();
  if (members_version_ && *members_version_ == version) return;
  members_version_ = version;
  const auto conf = driver_->raw_node().conf_state();
  std::set<std::uint64_t> members;
  for (const auto* ids :
       {&conf.voters, &conf.voters_outgoing, &conf.learners, &conf.learners_next}) {
    members.insert(ids->begin(), ids->end());
  }
  // A replica whose membership has not arrived yet knows nobody to record.
  if (members.empty()) return;
  std::map<std::uint64_t, std::string> table;
  // Only members: an operator's peer list may file an address under an id derived from its host.
  for (const auto& [id, address] : peer_map_->snapshot()) {
    if (id == self_node_id_ || !members.contains(id)) continue;
    std::string target = address.grpc_target();
    if (!target.empty()) table.emplace(id, std::move(target));
  }
  auto& storage = driver_->storage();
  if (!stored_members_) {
    auto stored = storage.member_addresses();
    stored_members_ = stored ? std::move(*stored) : std::map<std::uint64_t, std::string>{};
  }
  if (table == *stored_members_) return;
  if (auto w = storage.set_member_addresses(table); !w) {
    // Tried again at the next change of the map; the map itself still serves this run.
    transport_loop_log()->warn("could not record the members' addresses zone={} error={}", zone_id,
                               w.error().to_string());
    return;
  }
  std::string listed;
  for (const auto& [id, target] : table)
    listed += (listed.empty() ? "" : ", ") + std::to_string(id) + "@" + target;
  transport_loop_log()->info("member addresses recorded zone={} members=[{}]", zone_id, listed);
  stored_members_ = std::move(table);
}

void TransportLoop::greet_if_unheard() {
  // A learner never campaigns, so it never speaks first: a leader that restarted without its
  // address, or that learned it before this learner moved, would never reach it. A learner that has
  // not heard from a leader for an election timeout says where it is, now and then; the node server
  // learns a sender's address from any message, and a stale term is ignored by the receiver.
  const auto& node = driver_->raw_node();
  if (node.role() == consensus::StateRole::Leader) return;
  if (node.raft().election_elapsed() < driver_->config().election_tick) return;
  const auto now = Clock::now();
  if (now - last_greeting_ < kGreetingEvery) return;
  const auto learners = node.learners();
  if (std::find(learners.begin(), learners.end(), self_node_id_) == learners.end()) return;
  last_greeting_ = now;
  auto peers = peer_map_->snapshot();
  // An address known only under the id derived from its host (an operator's peer list) names no
  // member: a greeting addressed to it is refused by whoever answers there. When the same address
  // is also known under a member's id, that greeting reaches the node; else the placeholder is all
  // there is, and the receiver still learns where this node is from the refused message.
  const auto conf = node.conf_state();
  std::set<std::uint64_t> members;
  for (const auto* ids :
       {&conf.voters, &conf.voters_outgoing, &conf.learners, &conf.learners_next}) {
    members.insert(ids->begin(), ids->end());
  }
  std::set<std::string> member_endpoints;
  for (const auto& [id, address] : peers) {
    if (members.contains(id)) member_endpoints.insert(address.endpoint);
  }
  std::vector<consensus::Message> greetings;
  for (const auto& [id, address] : peers) {
    if (id == self_node_id_) continue;
    if (!members.contains(id) && member_endpoints.contains(address.endpoint)) continue;
    consensus::Message m;
    m.msg_type = consensus::MessageType::MsgHeartbeatResponse;
    m.to = id;
    m.from = self_node_id_;
    m.term = node.term();
    greetings.push_back(std::move(m));
  }
  if (!greetings.empty()) fan_out_->send_all(std::move(greetings), std::move(peers));
}

asio::awaitable<bool> TransportLoop::gather_queued(const rt::WatchReceiver<bool>& shutdown) {
  const BurstGather limits{settings_.burst_gather_quiet, settings_.burst_gather_limit,
                           settings_.burst_gather_max_messages};
  co_return co_await raft::gather_queued(
      *driver_, *bell_, limits, [&shutdown] { return shutdown.has_changed(); }, gathers_.get());
}

asio::awaitable<void> TransportLoop::run(std::unique_ptr<TransportLoop> loop, rt::WatchReceiver<bool> shutdown) {
  auto lg = transport_loop_log();
  try {
    co_await loop->run_cycles(shutdown);
  } catch (const std::exception& e) {
    // Whatever escaped ends this zone alone; dropping the loop closes its driver channel.
    lg->error("Transport loop stopped by an unexpected error: {} zone={}", e.what(), loop->zone_id);
    *loop->stop_reason_ = std::string("unexpected error: ") + e.what();
  }
  if (loop->stop_reason_->empty() && loop->driver_->fatal_error()) *loop->stop_reason_ = *loop->driver_->fatal_error();
  // An apply still running finishes (and answers its proposers) before the driver goes, so the
  // zone's files are no longer written once the loop has ended.
  co_await loop->driver_->wait_applies();
  // Senders outlive the loop (and maybe its runtime): they stop ringing a bell nobody waits on.
  loop->driver_->set_doorbell(nullptr);
  loop->driver_->set_message_sink(nullptr);
  loop->failures_.reset();
  loop->completions_.reset();
  loop.reset();
}

asio::awaitable<void> TransportLoop::run_cycles(rt::WatchReceiver<bool>& shutdown) {
  auto lg = transport_loop_log();
  executor_ = co_await asio::this_coro::executor;
  bell_ = std::make_shared<rt::Doorbell>(executor_);
  failures_ = std::make_unique<rt::NoticeQueue<TransportFailure>>(bell_);
  completions_ = std::make_unique<rt::NoticeQueue<EcCompletion>>(bell_);
  fan_out_ = std::make_unique<MessageFanOut>(executor_, pool_, failures_->sender(), settings_);
  fan_out_->set_zone(zone_id, self_address);
  shutdown.attach(bell_);
  driver_->set_doorbell(bell_);
  // A Ready's messages leave while it is stored and applied, not after.
  driver_->set_message_sink([this](std::vector<consensus::Message> msgs) {
    filter_witness_messages(msgs);
    if (!msgs.empty()) fan_out_->send_all(std::move(msgs), peer_map_->snapshot());
  });

  const auto interval = driver_->config().tick_interval;
  lg->info("Transport loop started (zone={}, tick_interval={}ms, peers={})", zone_id.empty() ? "<single>" : zone_id,
           std::chrono::duration_cast<std::chrono::milliseconds>(interval).count(), peer_map_->snapshot().size());
  bool channel_open = true;
  // Set when gathering waited on the bell: it may have taken a ring meant for a notice, a finished
  // apply or the shutdown, so the next cycle looks at once instead of waiting.
  bool look_again = false;
  std::optional<Clock::time_point> failing_since;

  for (;;) {
    std::optional<Clock::time_point> deadline;
    // The ticks the next wake-up may take: up to and with the first that acts.
    std::uint64_t tick_budget = 1;
    if (parked()) {
      lg->trace("transport loop parked (no timed work) zone={}", zone_id);
    } else {
      tick_budget = ticks_ahead(failing_since.has_value());
      deadline = last_tick_ + interval * static_cast<std::int64_t>(tick_budget);
    }
    // A finished apply rings the bell too: the loop learns it without waiting for the next tick.
    if (!look_again && (!deadline || Clock::now() < *deadline)) co_await bell_->wait(deadline);
    look_again = false;

    if (shutdown.has_changed()) {
      lg->info("Transport loop shutting down");
      co_return;
    }
    cycles_->fetch_add(1, std::memory_order_relaxed);
    const auto now = Clock::now();
    take_failures(now);
    check_quorum(now);
    for (const auto& c : completions_->drain()) ec_.handle_completion(c, now);
    // The ticks that fell due go first: the requests that woke the loop came after them (a vote
    // request is judged by how long ago the leader was heard). At most the ticks planned before the
    // wait, however long the loop was away: a loop held up (a slow store, a busy runtime) does not
    // make up the ticks it missed, and a node is never ticked past a timeout it slept towards.
    // A witness is ticked too: its election timer only asks first (a pre-vote, held back like its
    // vote requests), so its term stays, and its timer is what ends its lease on a leader that
    // went away; unticked, it would refuse every other voter's vote request for good once its
    // leader was gone.
    const auto since_tick = Clock::now() - last_tick_;
    if (const std::uint64_t due = interval.count() > 0
                                      ? static_cast<std::uint64_t>(since_tick / interval)
                                      : std::uint64_t{1};
        due >= 1) {
      const std::uint64_t ticks = std::min(due, tick_budget);
      for (std::uint64_t i = 0; i < ticks; ++i) driver_->tick();
      last_tick_ =
          ticks == due ? last_tick_ + interval * static_cast<std::int64_t>(ticks) : Clock::now();
      greet_if_unheard();
    }
    if (channel_open) {
      look_again = co_await gather_queued(shutdown);
      if (driver_->channel_closed()) channel_open = false;
    }
    if (driver_->fatal_error()) break;

    const bool has_ready = driver_->raw_node().has_ready();
    const bool appends = has_ready && !driver_->raw_node().raft().log.unstable_entries().empty();
    if (has_ready) readies_->fetch_add(1, std::memory_order_relaxed);
    auto out = co_await driver_->advance();
    if (driver_->fatal_error()) break;
    if (appends && out) appends_->fetch_add(1, std::memory_order_relaxed);
    if (!out) {
      lg->error("advance() error: {}", out.error().to_string());
      const auto failed_at = Clock::now();
      if (!failing_since) failing_since = failed_at;
      if (failed_at - *failing_since >= settings_.storage_failure_limit) {
        lg->error("Transport loop stopping: zone storage has failed for {}ms zone={} error={}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - *failing_since).count(), zone_id,
                  out.error().to_string());
        *stop_reason_ = fmt::format("its storage failed for {}ms: {}",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - *failing_since).count(),
                                    out.error().to_string());
        co_return;
      }
    } else {
      failing_since.reset();
      filter_witness_messages(*out);
      if (!out->empty()) fan_out_->send_all(std::move(*out), peer_map_->snapshot());
    }
    spawn_ec_replications(Clock::now());
    keep_member_addresses();
  }
  // The driver logged the fatal error; this zone ends here, the others go on.
  lg->info("Transport loop shutting down zone={} reason=zone stopped", zone_id);
}

std::future<void> spawn_transport_loop(const rt::Handle& runtime, std::unique_ptr<TransportLoop> loop,
                                       rt::WatchReceiver<bool> shutdown) {
  return runtime.spawn([loop = std::move(loop), shutdown = std::move(shutdown)]() mutable -> asio::awaitable<void> {
    co_await TransportLoop::run(std::move(loop), std::move(shutdown));
  });
}

}  // namespace torvi::raft
