// `remove-voter`: asks any live member to drop a dead voter from a zone, following one redirect
// to the zone's leader. The default node server admits membership calls only from this cluster's
// node certificates, so the command speaks TLS with the node material of a data directory (see
// node_material_dir), also after a redirect; plaintext only with --no-tls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/transport_primitives/tls.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"
#include "proto/raft.pb.h"

namespace torvi::profile::cluster {

// One RemoveVoter exchange against `endpoint`: the reply, or the error text the command shows.
using RemoveVoterRpc = std::function<std::expected<raft::RemoveVoterResponse, std::string>(
    const std::string& endpoint, const std::string& zone_id, std::uint64_t target)>;

// The endpoint a redirect leads to: a leader address with a scheme is kept, a bare one gets the
// command's scheme; with TLS a plain "http://" address is raised to "https://", never lowered.
std::string redirect_endpoint(const std::string& leader_address, bool use_tls);

// One GetClusterInfo exchange against `endpoint` for the zone.
using ClusterInfoRpc = std::function<std::expected<raft::GetClusterInfoResponse, std::string>(
    const std::string& endpoint, const std::string& zone_id)>;

// How many files of the zone, asked of `endpoint`, were last written by the node at
// `writer_address` and have their bytes held by none of the members at `member_endpoints`; or why
// that could not be told.
using FilesAtRiskProbe = std::function<std::expected<std::size_t, std::string>(
    const std::string& endpoint, const std::string& zone_id, const std::string& writer_address,
    const std::vector<std::string>& member_endpoints)>;

// The command's steps over `rpc`; prints the success line on `out`. With `info`, the zone's
// members are read first: the removal is proposed all the same, but when the target was not among
// them the operator is told so on `err` ("nothing changed") instead of the success line. With
// `at_risk` as well, a removal is followed by a warning on `err` naming how many of the zone's
// files only the removed node holds.
std::expected<void, CliError> remove_voter_with(const std::string& peer_addr, const std::string& zone_id,
                                                std::uint64_t target, bool use_tls, const RemoveVoterRpc& rpc,
                                                std::ostream& out, const ClusterInfoRpc& info = {},
                                                std::ostream* err = nullptr, const FilesAtRiskProbe& at_risk = {});

// The real probe: the zone's rows from `endpoint` (Query), then ReadBlob of each file the writer
// wrote from each member in turn, with `tls` (none: plaintext).
FilesAtRiskProbe files_at_risk_probe(std::optional<transport_primitives::TlsConfig> tls);

ClusterInfoRpc cluster_info_rpc(std::optional<transport_primitives::TlsConfig> tls);

// What a node's daemon, and the zone's leader it names, know of the zone's members: where to look
// for a member left at this node's address by a reset, and where to send its removal.
struct ZoneMembersSeen {
  std::uint64_t own_id = 0;
  std::string own_address;  // empty: neither knows it
  // The daemon's members; an address it lacks is taken from the leader's answer (empty when
  // neither knows it).
  raft::ClusterConfig config;
  std::string via;  // the leader's address, else the daemon's
};
// The members of one zone as seen from the daemon of a data directory; the error says why nothing
// could be learned.
using ZoneMembersLookup =
    std::function<std::expected<ZoneMembersSeen, std::string>(const std::string& zone_id)>;

// Asks `endpoint` (the daemon whose bind address is `bind_addr`), then the leader it names when
// that is another node. This node's address is the one the leader maps its id to, else the bind
// address when that names a host.
std::expected<ZoneMembersSeen, std::string> zone_members_seen(const std::string& endpoint,
                                                              const std::string& bind_addr,
                                                              const std::string& zone_id,
                                                              bool use_tls,
                                                              const ClusterInfoRpc& info);

// The lookup for the daemon running on `data_dir`, called with the node material of the
// directory when it has any, in plaintext otherwise.
ZoneMembersLookup daemon_members_lookup(const std::filesystem::path& data_dir);

// The real exchange: a fresh connection with `tls` (none: plaintext), 15 s for the connect and
// for the call.
RemoveVoterRpc remove_voter_rpc(std::optional<transport_primitives::TlsConfig> tls);

// The data directory whose node certificate the command presents: --data-dir when it holds one.
// The default directory, when it holds none, gives way to the data directory of the daemon that
// runs on this host with the identity directory in effect: an operator on a node whose daemon
// keeps its files elsewhere need not retype where. Otherwise an error naming the options to pass.
std::expected<std::filesystem::path, CliError> node_material_dir(const CommonArgs& common);

// The command body: the node material of node_material_dir unless --no-tls (a missing file
// fails before any connection), then remove_voter_with over the real exchange.
std::expected<void, CliError> run_remove_voter(const CommonArgs& common, const std::string& peer_addr,
                                               const std::string& zone_id, std::uint64_t target,
                                               std::ostream& out, std::ostream* err = nullptr);

}  // namespace torvi::profile::cluster
