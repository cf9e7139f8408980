/*
 * Brings a zone up on this node by one of three roads: resuming what was loaded from disk,
 * creating it with this node as sole voter, or joining it through peers. bootstrap_or_join_zone
 * picks the road from the loaded state, the peer list and the bootstrap flag. Joining runs through
 * join_zone_via_peers, which makes a local replica, sends the JoinZone call and then waits in
 * await_conf_state until the replica has caught up. These functions block the calling thread and
 * report failure as text. The remaining helpers build the wording for logs and operators.
 */
#include "raft/zone_bringup.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/rt/block_on.h"
#include "lib/transport_primitives/channel.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/zone_api_client.h"
#include "raft/transport/zone_transport_service.h"
#include "raft/zone_helpers.h"
#include "raft/zone_manager.h"

namespace torvi::raft {

namespace {

// Looks the logger up on each call, so one registered later is picked up, and falls back to the
// default logger until then.
std::shared_ptr<spdlog::logger> log() {
  if (auto lg = spdlog::get("torvi_raft::distributed_coordinator")) return lg;
  return spdlog::default_logger();
}

using Result = std::expected<void, std::string>;

// The waits between polls, probes and retries go through here, so setting o.sleep replaces them
// all. It does not change the clock that await_conf_state measures its limit with.
void pause(const BringUpOptions& o, std::chrono::milliseconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Quotes a text for logs and errors so that line breaks and control characters stay visible on one
// line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string debug_escape(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, UTF-8 bytes are negative and would count as below 0x20 without the
        // cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Refusal text for a root zone that was given peers. It lists their targets so that the operator
// can see which setting took effect.
std::string root_guard_text(const std::vector<PeerAddress>& peers) {
  std::vector<std::string> targets;
  for (const auto& p : peers) targets.push_back(p.grpc_target());
  return fmt::format(
      "root zone is per-node SOLO by design (each torvi daemon owns its own 1-voter root namespace).  "
      "TORVI_PEERS={} was applied to root, which would JoinZone(root) into the peer's cluster \u2014 that's misuse "
      "for federation.  Fix: leave TORVI_PEERS empty on this node, then federate via a named zone (`torvid-cluster "
      "join <host:port> <named-zone> <mount-path>` sidecar, or `--mount-driver local-connector:<named-zone>:...`).  "
      "See docs/federation-architecture.md \u00a76.3.1.",
      text_list_debug(targets));
}

// The zone id appears several times, so the placeholders carry numbers; fmt does not allow
// numbered and plain ones in the same string.
std::string not_resumable_text(std::string_view zone_id) {
  return fmt::format(
      "loaded {0} state is not safely resumable ({1}).  This typically indicates a previous `torvid-cluster join` "
      "crashed between updating ConfState and fsyncing the log entries that followed.  Daemon restart cannot "
      "self-repair without peer addresses to re-JoinZone against \u2014 to recover, either:\n"
      "  (a) stop the daemon, run `torvid-cluster join <leader_host:port> {0} /<mount> --data-dir <data_dir> "
      "--no-tls`, then restart in restart mode; or\n"
      "  (b) `rm -rf <data_dir>/{0}` (this zone's subdirectory only) and restart in static mode.",
      zone_id, kNotResumableReason);
}

// No value means no limit on attempts, and the log shows that as None.
std::string optional_u32_debug(std::optional<std::uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// ---- small texts ----------------------------------------------------------------------------

std::string optional_text_debug(const std::optional<std::string>& text) {
  // Keeps a missing text apart from an empty one: None for the first, Some("") for the second.
  return text ? "Some(" + debug_escape(*text) + ")" : std::string("None");
}

std::string text_list_debug(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The separator goes before each item but the first, so an empty list gives [] and two items
  // give ["a", "b"].
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + debug_escape(texts[i]);
  return out + "]";
}

// Picks the shortest exact form: 250 gives 250ms, 2000 gives 2s and 1500 gives 1.5s.
std::string duration_debug(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // The padding to three digits keeps the place value: 1050 leaves 050, which is trimmed to 05 and
  // gives 1.05s. Without it the result would read 1.5s. The remainder is not zero here, so
  // trimming leaves at least one digit.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

// Writes each peer as id@target, the form in which members are handed to the zone manager. The
// order of the input is kept.
std::vector<std::string> format_member_texts(const std::vector<PeerAddress>& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(fmt::format("{}@{}", p.node_id, p.grpc_target()));
  return out;
}

// Sorted, so the same set of peers logs the same way in whatever order it was configured.
std::vector<std::string> format_sorted_targets(const std::vector<PeerAddress>& peers) {
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(p.grpc_target());
  return sorted(std::move(out));
}

// A last index of 0 means the log holds no entries, so there is nothing to resume from even if the
// zone itself was loaded. An index of 1 or more passes.
std::expected<void, std::string> check_zone_resumable_from_indices(std::uint64_t last_log_index) {
  if (last_log_index != 0) return {};
  return std::unexpected(std::string(kNotResumableReason));
}

// Keeps the order of the remaining peers. The result is empty when this node is the sole peer
// listed.
std::vector<PeerAddress> peers_excluding_self(const std::vector<PeerAddress>& peers, std::string_view self_address) {
  std::vector<PeerAddress> out;
  for (const auto& p : peers) {
    if (is_self_peer(p, self_address)) continue;
    out.push_back(p);
  }
  return out;
}

// ---- the JoinZone call and the membership wait ------------------------------------------------

std::expected<JoinZoneResponse, std::string> send_join_zone(const rt::Handle& runtime, const JoinZoneAsk& ask) {
  // Makes a blocking call of an asynchronous request: this thread waits while the request runs on
  // the given runtime. The lambda holds its own copy of ask and so does not depend on the caller's
  // object.
  return rt::block_on_via(runtime, [ask]() {
    return transport::request_join_zone(ask.tls, ask.endpoint, ask.zone_id, ask.self_address, ask.node_id,
                                        ask.timeout_secs, ask.as_learner);
  });
}

// Polls the local replica after a leader has accepted the join, until it knows a leader and has
// log entries. Acceptance alone is not enough: leaving with an empty log would put the zone in the
// state that check_zone_resumable_from_indices rejects at the next start.
std::expected<void, std::string> await_conf_state(std::string_view zone_id, std::string_view endpoint,
                                                  std::uint64_t local_node_id,
                                                  const std::function<std::optional<ZoneProgress>()>& read,
                                                  const BringUpOptions& options) {
  log()->info("joined zone via leader — waiting for ConfState install endpoint={} zone={} local_node_id={}", endpoint,
              zone_id, local_node_id);
  // The join has just made the replica, so its absence here is an error and not a reason to wait.
  auto first = read();
  if (!first) {
    return std::unexpected(
        fmt::format("zone '{}' missing from registry after successful JoinZone — internal invariant broken", zone_id));
  }
  // Measured on the real steady clock even when options.sleep replaces the pauses.
  const auto deadline = std::chrono::steady_clock::now() + options.conf_state_limit;
  for (;;) {
    const auto now_read = read();
    // If the zone cannot be read during a later poll, the first reading stands in, so the error
    // text still has numbers to show.
    const ZoneProgress p = now_read.value_or(*first);
    // Comes before the success test, so a replica that catches up just as the limit runs out is
    // still reported as late, and a limit of zero fails at once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "JoinZone RPC succeeded on the leader but joiner's local raft state did not install the resulting "
          "ConfState within {} (leader_id={}, last_log_index={}).  Data dir would be left in a pre-membership "
          "state — daemon restart would treat the zone as a solo cluster of self.  Refusing to exit on stale state.",
          duration_debug(options.conf_state_limit),
          p.leader_id == 0 ? std::string("None") : fmt::format("Some({})", p.leader_id), p.last_log_index));
    }
    // Both are needed. A leader can be known before its entries have arrived, and entries alone do
    // not show that the replica has a leader to follow.
    if (p.leader_id != 0 && p.last_log_index != 0) {
      log()->info("ConfState installed; local raft state caught up to leader zone={} leader_id={} last_log_index={}",
                  zone_id, p.leader_id, p.last_log_index);
      return {};
    }
    pause(options, options.conf_state_poll);
  }
}

// ---- the roads ------------------------------------------------------------------------------

std::expected<void, std::string> create_founder_zone(ZoneManager& zone_manager, std::string_view zone_id,
                                                     std::uint64_t local_node_id, std::string_view self_address,
                                                     bool bootstrap_new, bool peers_empty) {
  log()->info(
      "founder path — creating 1-voter zone. Other nodes JoinZone here. local_node_id={} zone={} self_address={} "
      "bootstrap_new={} peers_empty={}",
      local_node_id, zone_id, self_address, bootstrap_new, peers_empty);
  // This node is the one member listed, so the zone can elect itself without reaching anyone;
  // other nodes come in later through JoinZone. The last two parameters of this function go into
  // the log line and do not affect what is created.
  auto created = zone_manager.create_zone(zone_id, {fmt::format("{}@{}", local_node_id, self_address)});
  if (!created) return std::unexpected(fmt::format("create_zone({}): {}", zone_id, created.error().to_string()));
  return {};
}

namespace {

// Returns a view into its argument, so the caller's text has to outlive the result. The match is
// case-sensitive and strips one scheme at most.
std::string_view without_scheme(std::string_view address) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return address;
}

}  // namespace

// Looks for members that have this node's address but another id. Two ids cannot both answer at
// one address, so such an entry is a leftover. Voters come before learners in the result.
std::vector<MemberAtOwnAddress> members_at_own_address(std::uint64_t local_node_id,
                                                       std::string_view self_address,
                                                       const ClusterConfig& config) {
  std::vector<MemberAtOwnAddress> out;
  const std::string_view self = without_scheme(self_address);
  // Without this, a member recorded with an empty address would match a node whose own address is
  // empty.
  if (self.empty()) return out;
  const auto check = [&](const auto& members, std::string_view role) {
    for (const auto& m : members) {
      if (m.id() == local_node_id || without_scheme(m.address()) != self) continue;
      out.push_back({m.id(), std::string(role)});
    }
  };
  check(config.voters(), "voter");
  check(config.learners(), "learner");
  return out;
}

// Builds the warning together with the command that removes the member. via is the node the
// command should talk to, here the one that accepted the join. The quorum remark is added for a
// voter alone, as a learner has no vote to miss.
std::string member_at_own_address_text(std::string_view zone_id, const MemberAtOwnAddress& member,
                                       std::string_view self_address, std::string_view via,
                                       std::string_view options) {
  // The node that held this address before a reset (or under an id it no longer has): it never
  // answers again, yet a voter still counts towards the zone's quorum.
  return fmt::format(
      "zone '{}' still counts node {} at this node's address {} as a {}: that node is gone (this "
      "address's node before a reset). Remove it with `torvid-cluster remove-voter{} --target {} "
      "{} "
      "{}`{}",
      zone_id, member.id, without_scheme(self_address), member.role, options, member.id,
      without_scheme(via), zone_id,
      member.role == "voter" ? "; until then one more failed voter may cost the zone its quorum"
                             : "");
}

// Just logs, one line per member found; the membership stays as it is until an operator runs the
// command.
void warn_of_members_at_own_address(std::string_view zone_id, std::uint64_t local_node_id,
                                    std::string_view self_address, std::string_view via,
                                    const ClusterConfig& config, std::string_view options) {
  for (const auto& m : members_at_own_address(local_node_id, self_address, config)) {
    log()->warn("{}", member_at_own_address_text(zone_id, m, self_address, via, options));
  }
}

// Asks the peers in order until one accepts, following at most one redirect for each. Once a peer
// has accepted, the outcome of await_conf_state is final: a timeout there is returned and no
// further peer is asked. Otherwise the last error is returned, which is empty if there were no
// peers.
std::expected<void, std::string> join_zone_via_peers(ZoneManager& zone_manager, std::string_view zone_id,
                                                     std::uint64_t local_node_id, std::string_view self_address,
                                                     const std::vector<PeerAddress>& peers,
                                                     const rt::Handle& bootstrap_runtime, bool as_learner,
                                                     const BringUpOptions& options, bool* all_not_found) {
  std::string last_error;
  // Whether every peer asked said that it does not host the zone.
  const std::string not_found = transport::zone_not_found_text(zone_id);
  // Counts calls made, including those after a redirect. A peer skipped because the local setup
  // failed is not counted.
  std::size_t asked = 0;
  std::size_t said_not_found = 0;
  if (all_not_found) *all_not_found = false;
  // The result is a temporary copy in either case, and binding it to a const reference keeps it
  // alive until the function returns.
  const JoinZoneCall& call = options.join_call ? options.join_call : JoinZoneCall(send_join_zone);
  for (const auto& peer : peers) {
    std::string endpoint = peer.endpoint;
    bool redirected = false;
    for (;;) {
      // The replica has to exist before the call, because await_conf_state treats a missing zone
      // as an error once a leader has accepted. It stays after a failed call, so later peers and
      // later rounds reuse it.
      if (!zone_manager.get_zone(zone_id)) {
        auto seeds = sorted(format_member_texts(peers));
        const auto targets = format_sorted_targets(peers);
        log()->info("local join_zone seed peers zone={} seed_count={} seed_peers={}", zone_id, targets.size(),
                    text_list_debug(targets));
        auto joined = zone_manager.join_zone(zone_id, seeds, as_learner);
        if (!joined) {
          last_error = "local join_zone setup failed: " + joined.error().to_string();
          log()->warn("local join_zone setup failed; will retry next peer endpoint={} zone={} error={}", endpoint,
                      zone_id, joined.error().to_string());
          // Leaves the inner loop, so the next peer gets its turn and the setup is tried again
          // there.
          break;
        }
      }
      JoinZoneAsk ask;
      ask.tls = zone_manager.registry()->tls_config();
      ask.endpoint = endpoint;
      ask.zone_id = std::string(zone_id);
      ask.node_id = local_node_id;
      ask.self_address = std::string(self_address);
      ask.as_learner = as_learner;
      ask.timeout_secs = options.join_call_timeout_secs;
      auto reply = call(bootstrap_runtime, ask);
      ++asked;
      if (!reply) {
        // The answer is recognised by its text, so this relies on the peer wording it just as
        // zone_not_found_text does.
        if (reply.error().find(not_found) != std::string::npos) ++said_not_found;
        last_error = fmt::format("{}: {}", endpoint, reply.error());
        log()->debug("JoinZone RPC error; trying next peer endpoint={} zone={} error={}", endpoint, zone_id,
                     reply.error());
        break;
      }
      if (reply->success()) {
        // Comes before the wait, so the operator sees the warning even if the wait then fails.
        warn_of_members_at_own_address(zone_id, local_node_id, self_address, endpoint,
                                       reply->config(), options.member_removal_options);
        // Fetches the zone afresh for each reading and holds no handle between polls, so a zone
        // that disappears is noticed.
        return await_conf_state(zone_id, endpoint, local_node_id, [&]() -> std::optional<ZoneProgress> {
          auto h = zone_manager.get_zone(zone_id);
          if (!h) return std::nullopt;
          return ZoneProgress{h->leader_id(), h->last_index()};
        }, options);
      }
      // Nodes name their leader as "host:port"; the call needs a URI, so the scheme of this
      // node's own TLS setting is put in front (as written, a redirect could never connect).
      const std::string leader = reply->has_leader_address() && !reply->leader_address().empty()
                                     ? transport_primitives::peer_target(reply->leader_address(), ask.tls.has_value())
                                     : std::string();
      // One redirect per peer, so two nodes that name each other as leader cannot keep this loop
      // going. A second redirect, or one back to the same endpoint, is treated as a failure and
      // the next peer is asked.
      if (!leader.empty() && leader != endpoint && !redirected) {
        log()->info("JoinZone redirect to leader from={} to={} zone={}", endpoint, leader, zone_id);
        endpoint = leader;
        redirected = true;
        continue;
      }
      const std::optional<std::string> error =
          reply->has_error() ? std::optional<std::string>(reply->error()) : std::nullopt;
      last_error = fmt::format("{}: {}", endpoint, optional_text_debug(error));
      log()->debug("JoinZone non-success; trying next peer endpoint={} zone={} error={}", endpoint, zone_id,
                   optional_text_debug(error));
      break;
    }
  }
  // With three calls of which two said not found and one timed out, the answer is false, as the
  // silent peer may host the zone. It is also false when no call was made.
  if (all_not_found) *all_not_found = asked > 0 && said_not_found == asked;
  return std::unexpected(std::move(last_error));
}

// The loaded state decides first. With entries in its log the zone resumes, and peers and flags no
// longer matter. Without them, an empty peer list ends in an error for a loaded zone and in a new
// one-voter zone for an absent one. With peers, the bootstrap flag chooses between a short probe
// that may end in founding the zone and a retry loop that does not found one.
std::expected<void, std::string> bootstrap_or_join_zone(const std::shared_ptr<ZoneManager>& zone_manager,
                                                        std::string_view zone_id, std::uint64_t local_node_id,
                                                        std::string_view self_address,
                                                        const std::vector<PeerAddress>& peers, bool bootstrap_new,
                                                        std::optional<std::uint32_t> max_attempts, bool as_learner,
                                                        const BringUpOptions& options) {
  if (!zone_manager) return std::unexpected(std::string("bootstrap_or_join_zone: no zone manager"));
  ZoneManager& zm = *zone_manager;
  // Checked before anything is loaded or created, so a wrong peer setting leaves the root zone as
  // it was.
  if (zone_id == "root" && !peers.empty()) return std::unexpected(root_guard_text(peers));

  if (auto h = zm.get_zone(zone_id)) {
    const std::uint64_t last = h->last_index();
    if (check_zone_resumable_from_indices(last)) {
      log()->info("zone loaded from persisted storage; resuming from ConfState local_node_id={} zone={} last_log_index={}",
                  local_node_id, zone_id, last);
      return {};
    }
    // A join is the way to refill this replica and there is nobody to ask. Creating a fresh zone
    // here could hide that data was lost, so the operator has to decide.
    if (peers.empty()) return std::unexpected(not_resumable_text(zone_id));
    log()->warn(
        "loaded zone state not safely resumable; falling through to JoinZone against the configured peers "
        "(substrate will re-install ConfState + log entries from the leader) local_node_id={} zone={} reason={}",
        local_node_id, zone_id, kNotResumableReason);
  } else if (peers.empty()) {
    return create_founder_zone(zm, zone_id, local_node_id, self_address, bootstrap_new, true);
  }

  // The join calls get a small runtime of their own, which lives until this function returns.
  // Handles to it must not be kept beyond that.
  rt::RuntimeOptions ro;
  ro.name = "torvi-bootstrap-join";
  ro.kind = rt::RuntimeKind::MultiThread;
  ro.worker_threads = 1;
  auto runtime = rt::Runtime::create(std::move(ro));
  if (!runtime) return std::unexpected("bootstrap join runtime: " + runtime.error());
  const rt::Handle bootstrap = (*runtime)->handle();

  // A founder asks first because creating a zone that the peers already run would leave two
  // separate zones with the same name.
  if (bootstrap_new) {
    constexpr int kProbes = 3;
    log()->info(
        "founder path — probing peers for an existing live cluster before creating local root local_node_id={} "
        "zone={} peer_count={} attempts={}",
        local_node_id, zone_id, peers.size(), kProbes);
    std::string last_error;
    for (int i = 0; i < kProbes; ++i) {
      auto joined = join_zone_via_peers(zm, zone_id, local_node_id, self_address, peers, bootstrap, as_learner, options);
      if (joined) return {};
      last_error = std::move(joined.error());
      // Follows the last failed probe as well, so founding starts after three pauses.
      pause(options, options.probe_pause);
    }
    log()->info("founder probe found no existing cluster; creating local 1-voter zone local_node_id={} zone={} last_error={}",
                local_node_id, zone_id, last_error);
    // The probes may have left a replica that was set up to join the peers. It has to go before
    // the zone can be created with this node as sole voter. If the removal fails, that is logged
    // and the creation is still tried.
    if (zm.get_zone(zone_id)) {
      if (auto removed = zm.registry()->remove_zone_blocking(std::string(zone_id), zm.runtime_handle()); !removed) {
        log()->warn("founder rejoin probe cleanup failed before local create zone={} error={}", zone_id,
                    removed.error().to_string());
      }
    }
    return create_founder_zone(zm, zone_id, local_node_id, self_address, true, false);
  }

  log()->info("empty storage with peers, no bootstrap flag — retrying JoinZone local_node_id={} zone={} peer_count={} "
              "max_attempts={}",
              local_node_id, zone_id, peers.size(), optional_u32_debug(max_attempts));
  // Counts rounds through the whole peer list, not single calls.
  std::uint32_t attempts = 0;
  for (;;) {
    bool not_found = false;
    auto joined =
        join_zone_via_peers(zm, zone_id, local_node_id, self_address, peers, bootstrap, as_learner, options, &not_found);
    if (joined) return {};
    // Stops at the largest value, so an endless retry does not wrap round to zero.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    // Without the option a unanimous not-found is retried like other failures, which suits a zone
    // that a peer has yet to create.
    if (not_found && options.stop_when_not_found) {
      // The local replica made for the join would otherwise come back at the next start as a zone of
      // this node alone.
      if (zm.get_zone(zone_id)) {
        if (auto removed = zm.registry()->remove_zone_blocking(std::string(zone_id), zm.runtime_handle()); !removed) {
          log()->warn("cleanup of the local replica of an unknown zone failed zone={} error={}", zone_id,
                      removed.error().to_string());
        }
      }
      return std::unexpected(fmt::format("JoinZone({}): no peer hosts zone '{}'. Last error: {}", zone_id, zone_id,
                                         joined.error()));
    }
    // Tested after a round, so limits of 0 and 1 both give one round. With no limit the loop ends
    // on success, or on the not-found case above.
    if (max_attempts && attempts >= *max_attempts) {
      return std::unexpected(fmt::format(
          "JoinZone({}): no peer accepted after {} attempts; leader unreachable or quorum lost on remote zone. Last "
          "error: {}",
          zone_id, attempts, joined.error()));
    }
    pause(options, options.join_retry_pause);
  }
}

}  // namespace torvi::raft
