// Bringing each zone this node serves up at boot: resume a replica that has a log, found a zone
// nobody else runs, or join one through the operator's peers (the zone API's JoinZone) and wait
// until the leader's membership reached this replica. Also the resumability test that the offline
// doctor shares, the peer-list filter that drops this node itself, and the member texts both the
// boot and the coordinator's joiner road hand to the zone manager.
//
// Everything here blocks its caller: call from blocking threads, never from a runtime task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/tls.h"
#include "proto/raft.pb.h"

namespace torvi::raft {

class ZoneManager;

using transport_primitives::PeerAddress;

// Why a replica whose log holds no entry must not be resumed (225 bytes).
inline constexpr std::string_view kNotResumableReason =
    "log_last_index = 0 (no persisted entries); ConfState may exist on disk but no log entry has been "
    "fsynced past it \u2014 the half-installed state that follows a crashed `torvid-cluster join` between "
    "snapshot install and log fsync";

// One JoinZone request as the bring-up sends it.
struct JoinZoneAsk {
  std::optional<transport_primitives::TlsConfig> tls;  // none: plaintext
  std::string endpoint;
  std::string zone_id;
  std::uint64_t node_id = 0;
  std::string self_address;
  bool as_learner = false;
  std::uint64_t timeout_secs = 5;
};

// Sends one JoinZone and waits for it on `runtime`: the peer's reply, or the transport's text.
using JoinZoneCall =
    std::function<std::expected<JoinZoneResponse, std::string>(const rt::Handle& runtime, const JoinZoneAsk& ask)>;

// `request_join_zone` run to completion on `runtime`.
std::expected<JoinZoneResponse, std::string> send_join_zone(const rt::Handle& runtime, const JoinZoneAsk& ask);

// The pauses and limits of the bring-up; the defaults are the system's. Tests shorten them or
// replace the sleep and the call.
struct BringUpOptions {
  std::chrono::milliseconds probe_pause{500};        // after each founder probe
  std::chrono::milliseconds join_retry_pause{2000};  // between joiner passes
  std::chrono::milliseconds conf_state_limit{10000};
  std::chrono::milliseconds conf_state_poll{50};
  std::uint64_t join_call_timeout_secs = 5;
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the calling thread sleeps
  JoinZoneCall join_call;                                // none: send_join_zone
  // A pass in which every peer answered that it does not host the zone ends the joiner's retries
  // at once (an operator's one-shot join); a booting node keeps retrying, since its founder may
  // create the zone a moment later.
  bool stop_when_not_found = false;
  // The options of the `remove-voter` line in the warning about a member left at this node's
  // address (" --data-dir …", with its leading blank): what that command, pasted on this host,
  // needs to find this node's files.
  std::string member_removal_options;
};

// Resume, found or join `zone_id`, blocking until the zone is up or the road failed (unbounded
// when peers are given, `bootstrap_new` is false and `max_attempts` is none). Errors are the
// texts the boot reports for that zone.
std::expected<void, std::string> bootstrap_or_join_zone(const std::shared_ptr<ZoneManager>& zone_manager,
                                                        std::string_view zone_id, std::uint64_t local_node_id,
                                                        std::string_view self_address,
                                                        const std::vector<PeerAddress>& peers, bool bootstrap_new,
                                                        std::optional<std::uint32_t> max_attempts, bool as_learner,
                                                        const BringUpOptions& options = {});

// Founds the zone with this node ("{id}@{self_address}") as its only member. The two flags are
// only logged.
std::expected<void, std::string> create_founder_zone(ZoneManager& zone_manager, std::string_view zone_id,
                                                     std::uint64_t local_node_id, std::string_view self_address,
                                                     bool bootstrap_new, bool peers_empty);

// A member of a zone whose address is this node's own under another id: what a reset and a
// rejoin at the same address leave behind.
struct MemberAtOwnAddress {
  std::uint64_t id = 0;
  std::string role;  // "voter" or "learner"
};
// The voters, then the learners, of `config` at `self_address` (schemes ignored) under an id other
// than `local_node_id`; none when the address is empty.
std::vector<MemberAtOwnAddress> members_at_own_address(std::uint64_t local_node_id,
                                                       std::string_view self_address,
                                                       const ClusterConfig& config);
// What such a member is and the `remove-voter` line, sent to `via`, that removes it; `options`
// (" --data-dir …", with its leading blank) are the line's options for this node's files.
std::string member_at_own_address_text(std::string_view zone_id, const MemberAtOwnAddress& member,
                                       std::string_view self_address, std::string_view via,
                                       std::string_view options = {});

// Warns with member_at_own_address_text of each member of a zone this node joined that sits at
// this node's address under another id; `options` as there.
void warn_of_members_at_own_address(std::string_view zone_id, std::uint64_t local_node_id,
                                    std::string_view self_address, std::string_view via,
                                    const ClusterConfig& config, std::string_view options = {});

// One pass over `peers` in their order: local replica (when none), JoinZone (one redirect to a
// named leader per peer), then the wait for the membership. The last error text when no peer took
// this node (empty for an empty list).
std::expected<void, std::string> join_zone_via_peers(ZoneManager& zone_manager, std::string_view zone_id,
                                                     std::uint64_t local_node_id, std::string_view self_address,
                                                     const std::vector<PeerAddress>& peers,
                                                     const rt::Handle& bootstrap_runtime, bool as_learner,
                                                     const BringUpOptions& options = {},
                                                     bool* all_not_found = nullptr);

// What the membership wait reads of a zone handle; none when the zone has no handle.
struct ZoneProgress {
  std::uint64_t leader_id = 0;
  std::uint64_t last_log_index = 0;
};

// After an accepted JoinZone: polls until a leader is known and the log holds an entry, or the
// limit passes.
std::expected<void, std::string> await_conf_state(std::string_view zone_id, std::string_view endpoint,
                                                  std::uint64_t local_node_id,
                                                  const std::function<std::optional<ZoneProgress>()>& read,
                                                  const BringUpOptions& options = {});

// Success when the log holds an entry, else kNotResumableReason.
std::expected<void, std::string> check_zone_resumable_from_indices(std::uint64_t last_log_index);

// The peers, in order, without those that designate this node (warned about, one by one).
std::vector<PeerAddress> peers_excluding_self(const std::vector<PeerAddress>& peers, std::string_view self_address);

// "{node_id}@{host:port}" per peer, in list order.
std::vector<std::string> format_member_texts(const std::vector<PeerAddress>& peers);
// The peers' "host:port" targets, sorted by byte order.
std::vector<std::string> format_sorted_targets(const std::vector<PeerAddress>& peers);

// `None`, or `Some("text")` with quotes and backslashes escaped.
std::string optional_text_debug(const std::optional<std::string>& text);
// ["a", "b"]
std::string text_list_debug(const std::vector<std::string>& texts);
// A duration as "10s", "1.5s" or "250ms".
std::string duration_debug(std::chrono::milliseconds d);

}  // namespace torvi::raft
