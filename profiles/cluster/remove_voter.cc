/*
 * Asks a cluster member to drop a node from a zone and reports what came of it. run_remove_voter
 * picks the TLS material, binds it into three callables (member list, removal, file count) and
 * hands them to remove_voter_with, which holds the sequence and reaches the network only through
 * them. The member list has to be read before the removal is proposed, because a later one would
 * no longer show the target or its address; the file count comes last and needs that address. A
 * second path, daemon_members_lookup, finds the local daemon through its data directory and merges
 * its view of a zone with the leader's. Both paths build endpoints with redirect_endpoint and pass
 * failures on as std::expected values.
 */
#include "profiles/cluster/remove_voter.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "kernel/kernel/errors.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/transport_error.h"
#include "profiles/cluster/daemon_call.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlain = "http://";
constexpr std::string_view kSecure = "https://";

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// Keeps an absent field apart from an empty one: a present field is shown inside Some(...) even
// when its text is empty. quote_debug escapes quotes and newlines, so a reply's text cannot break
// the one-line message.
std::string debug_opt(bool present, const std::string& text) {
  return present ? "Some(" + kernel::quote_debug(text) + ")" : "None";
}

fs::path node_cert_of(const fs::path& data_dir) { return data_dir / "tls" / "node.pem"; }

std::string_view without_scheme(std::string_view address) {
  for (std::string_view scheme : {kSecure, kPlain}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return address;
}

// Any error reading the file's metadata counts as absent.
bool present(const fs::path& p) {
  // The error_code overload reports a failed lookup through ec instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string redirect_endpoint(const std::string& leader_address, bool use_tls) {
  if (leader_address.starts_with(kSecure)) return leader_address;
  if (leader_address.starts_with(kPlain)) {
    if (!use_tls) return leader_address;
    return std::string(kSecure) + leader_address.substr(kPlain.size());
  }
  return std::string(use_tls ? kSecure : kPlain) + leader_address;
}

std::expected<void, CliError> remove_voter_with(const std::string& peer_addr, const std::string& zone_id,
                                                std::uint64_t target, bool use_tls, const RemoveVoterRpc& rpc,
                                                std::ostream& out, const ClusterInfoRpc& info, std::ostream* err,
                                                const FilesAtRiskProbe& at_risk) {
  // Parsing comes first, so a mistyped address fails before any call is made.
  auto parsed = tp::PeerAddress::parse(peer_addr, use_tls, false);
  if (!parsed) {
    return std::unexpected(CliError{fmt::format("--peer-addr parse '{}': {}", peer_addr, parsed.error().to_string()), {}});
  }
  const std::string first = parsed->endpoint;
  // The members before the proposal; none when they could not be read.
  std::optional<std::vector<std::uint64_t>> members;
  // Where the target and the members that stay are, as the zone maps them.
  std::string target_address;
  std::vector<std::string> staying;
  if (info) {
    // A failed read, or an answer without a config, does not stop the command: members stays unset
    // and the removal goes on without the membership check.
    if (auto cluster = info(first, zone_id); cluster && cluster->has_config()) {
      // Set even if the three lists turn out empty. An empty list is a known answer, under which
      // the target was no member; an unset one means that nothing is known.
      members.emplace();
      for (const auto* list : {&cluster->config().voters(), &cluster->config().learners(),
                               &cluster->config().witnesses()}) {
        for (const auto& n : *list) {
          // The id is kept for every entry, but a member without an address is left out of
          // staying, since there is nowhere to call it.
          members->push_back(n.id());
          if (n.id() == target) {
            target_address = n.address();
          } else if (!n.address().empty()) {
            staying.push_back(redirect_endpoint(n.address(), use_tls));
          }
        }
      }
    }
  }
  auto reply = rpc(first, zone_id, target);
  if (!reply) return std::unexpected(CliError{reply.error(), {}});
  // The redirect is followed once. The second reply replaces the first, and if it names yet
  // another leader it ends in the refusal at the bottom, so two members that name each other
  // cannot keep the command going in circles.
  if (!reply->success() && reply->has_leader_address()) {
    log()->info("RemoveVoter: follower redirect -- retrying on leader initial_peer={} leader={}", first,
                reply->leader_address());
    // Copied out because the next line overwrites reply, and the error text below still needs the
    // address.
    const std::string leader = reply->leader_address();
    reply = rpc(redirect_endpoint(leader, use_tls), zone_id, target);
    if (!reply) {
      // The operator typed one address and the failure is another's: say whose, and what it means
      // for the zone. A call that never connected changed nothing; one that reached the leader
      // may still be carried out there.
      const bool reached = reply.error().find("RemoveVoter RPC failed:") != std::string::npos;
      return std::unexpected(CliError{
          fmt::format("{} does not lead zone '{}' and named {} as its leader, {} ({}); {}", peer_addr, zone_id,
                      leader, reached ? "whose answer failed" : "which did not answer", reply.error(),
                      reached ? "the removal may still take effect there: look at the zone's members before running "
                                "the command again"
                              : "nothing changed: run the command again once the zone's leader answers, or "
                                "against the leader's address"),
          {}});
    }
  }
  if (reply->success()) {
    // A successful reply alone does not show that a member was dropped. With members [1, 2, 9] and
    // target 7 the call may succeed, yet the operator is told that nothing changed. Without a
    // member list this check is skipped and the success line is printed.
    if (members && std::find(members->begin(), members->end(), target) == members->end()) {
      std::string ids;
      for (std::size_t i = 0; i < members->size(); ++i) ids += (i ? ", " : "") + std::to_string((*members)[i]);
      if (err) {
        *err << fmt::format("node_id={} was not a member of zone '{}' (its members: [{}]); nothing changed\n", target,
                            zone_id, ids);
        err->flush();
      }
      // Still a success for the caller: out stays empty and the note went to err, if one was
      // given.
      return {};
    }
    // Names the address as typed, also when the removal went through the leader after a redirect.
    out << fmt::format("Removed voter node_id={} from zone '{}' via {}\n", target, zone_id, peer_addr);
    out.flush();
    // The bytes of a file stay with the node that wrote them, and with the members that read them
    // since: the operator learns what the removal leaves no copy of.
    // The member asked first holds no address of its own in its map: it is one that stays, unless
    // it is the removed node itself.
    if (without_scheme(first) != without_scheme(target_address) &&
        std::none_of(staying.begin(), staying.end(),
                     [&](const std::string& m) { return without_scheme(m) == without_scheme(first); })) {
      staying.push_back(first);
    }
    // Files are matched to their writer by address, so without an address for the target there is
    // nothing to count. That is also the case when the member list could not be read.
    if (at_risk && err && !target_address.empty()) {
      auto count = at_risk(first, zone_id, target_address, staying);
      // The removal has already been accepted at this point, so a failed count becomes a warning
      // and the function still returns success.
      if (!count) {
        *err << fmt::format("warning: could not count the files of zone '{}' only node_id={} holds: {}\n", zone_id,
                            target, count.error());
      } else if (*count > 0) {
        *err << fmt::format(
            "warning: {} file(s) of zone '{}' were written by node_id={} and no remaining member holds a copy of "
            "their bytes: they cannot be read while that node is gone\n",
            *count, zone_id, target);
      }
      err->flush();
    }
    return {};
  }
  // Reached when the last reply refused: either the first one, naming no leader, or the one that
  // came after the redirect, whatever it names.
  return std::unexpected(CliError{fmt::format("RemoveVoter refused: error={}, leader_address={}",
                                              debug_opt(reply->has_error(), reply->error()),
                                              debug_opt(reply->has_leader_address(), reply->leader_address())),
                                  {}});
}

ClusterInfoRpc cluster_info_rpc(std::optional<tp::TlsConfig> tls) {
  // The TLS settings are copied into the callable, so it does not depend on the caller's variable
  // staying alive.
  return [tls](const std::string& endpoint,
               const std::string& zone_id) -> std::expected<raft::GetClusterInfoResponse, std::string> {
    raft::GetClusterInfoRequest request;
    request.set_zone_id(zone_id);
    auto r = call_daemon<raft::GetClusterInfoResponse>(
        tls, endpoint, "GetClusterInfo",
        [request](raft::transport::ZoneApiClient& c) { return c.get_cluster_info(request); });
    // A failed connect is looked at before the status of the call, and the reply is used only when
    // neither is set.
    if (r.connect_error) return std::unexpected(*r.connect_error);
    if (r.status) return std::unexpected(tp::status_display(*r.status));
    // The reply is a member of r rather than a local variable of its own, so without the move it
    // would be copied.
    return std::move(r.reply);
  };
}

std::expected<ZoneMembersSeen, std::string> zone_members_seen(const std::string& endpoint,
                                                              const std::string& bind_addr,
                                                              const std::string& zone_id,
                                                              bool use_tls,
                                                              const ClusterInfoRpc& info) {
  // The daemon's answer is required and the leader's is not: without the first the function fails,
  // without the second it returns what the daemon said.
  auto local = info(endpoint, zone_id);
  if (!local)
    return std::unexpected(
        fmt::format("the daemon at {} did not answer: {}", endpoint, local.error()));
  ZoneMembersSeen seen;
  seen.own_id = local->node_id();
  seen.config = local->config();
  seen.via = endpoint;
  // A node maps the others, never itself: the leader knows where this node is, and it also maps
  // members this node never heard from.
  if (!local->is_leader() && local->has_leader_address() && !local->leader_address().empty()) {
    const std::string leader = redirect_endpoint(local->leader_address(), use_tls);
    // Set before the leader is asked, so via names the leader even when the call below fails.
    seen.via = leader;
    if (auto led = info(leader, zone_id); led && led->has_config()) {
      // emplace keeps the first address found for an id, so the voters, read first, win over the
      // learners.
      std::unordered_map<std::uint64_t, std::string> where;
      for (const auto* list : {&led->config().voters(), &led->config().learners()}) {
        for (const auto& n : *list) {
          if (!n.address().empty()) where.emplace(n.id(), n.address());
        }
      }
      for (auto* list : {seen.config.mutable_voters(), seen.config.mutable_learners()}) {
        for (auto& n : *list) {
          // Only gaps are filled: an address the daemon has is kept, and a member that only the
          // leader lists is not added.
          if (auto it = where.find(n.id()); n.address().empty() && it != where.end())
            n.set_address(it->second);
        }
      }
      // Looked up by id in the leader's map, so it works even if the daemon's own lists lack this
      // node.
      if (auto it = where.find(seen.own_id); it != where.end()) seen.own_address = it->second;
    }
  }
  // A wildcard bind names no host the others could know this node by.
  if (seen.own_address.empty() && dial_address_for_bind(bind_addr) == bind_addr)
    seen.own_address = bind_addr;
  return seen;
}

// The holder of the directory and the certificate are read anew at each call of the returned
// function, not when it is built, so a daemon started in between is found.
ZoneMembersLookup daemon_members_lookup(const std::filesystem::path& data_dir) {
  return [data_dir](const std::string& zone_id) -> std::expected<ZoneMembersSeen, std::string> {
    const auto holder = data_dir_holder(data_dir);
    if (!holder || !holder->daemon || !holder->bind_addr) {
      return std::unexpected(
          std::string("no daemon runs on this data directory to ask it and the zone's leader "
                      "which address each member has now; run doctor again while the daemon runs"));
    }
    std::optional<tp::TlsConfig> tls;
    std::error_code ec;
    // The certificate file decides between TLS and plaintext. Once it exists, material that does
    // not load is an error, not a reason to fall back to plaintext.
    if (std::filesystem::exists(data_dir / "tls" / "node.pem", ec)) {
      auto material = load_node_tls(data_dir);
      if (!material) {
        std::string why = material.error().message;
        // The lookup's error is a plain string, so the causes are appended to the message as
        // "message: cause: cause".
        for (const auto& cause : material.error().causes) why += ": " + cause;
        return std::unexpected(why);
      }
      tls = material->config();
    }
    const bool use_tls = tls.has_value();
    // The dialable form of the bind address is what gets called; the bind address itself is passed
    // along unchanged so that zone_members_seen can compare the two.
    return zone_members_seen(redirect_endpoint(dial_address_for_bind(*holder->bind_addr), use_tls),
                             *holder->bind_addr, zone_id, use_tls, cluster_info_rpc(tls));
  };
}

FilesAtRiskProbe files_at_risk_probe(std::optional<tp::TlsConfig> tls) {
  return [tls](const std::string& endpoint, const std::string& zone_id, const std::string& writer_address,
               const std::vector<std::string>& member_endpoints) -> std::expected<std::size_t, std::string> {
    raft::QueryRequest request;
    request.set_zone_id(zone_id);
    // Calling the mutable accessor is what marks the list query as present; no field of it is set
    // here.
    request.mutable_query()->mutable_list_metadata();
    auto rows = call_daemon<raft::QueryResponse>(
        tls, endpoint, "Query", [request](raft::transport::ZoneApiClient& c) { return c.query(request); });
    if (rows.connect_error) return std::unexpected(*rows.connect_error);
    if (rows.status) return std::unexpected(tp::status_display(*rows.status));
    // A call that went through can still carry a refusal. Without this check its empty list would
    // read as no files at risk.
    if (!rows.reply.success()) return std::unexpected(rows.reply.error());
    const std::string_view writer = without_scheme(writer_address);
    std::size_t at_risk = 0;
    for (const auto& row : rows.reply.result().list_result().entries()) {
      // A row with an empty content id names nothing to read, and a row last written by another
      // address is not this node's. The scheme plays no part in that comparison.
      if (row.content_id().empty() || without_scheme(row.last_writer_address()) != writer) continue;
      raft::ReadBlobRequest blob;
      blob.set_content_id(row.content_id());
      // any_of stops at the first member that has the bytes, so a file costs at most one ReadBlob
      // per member.
      const bool held = std::any_of(member_endpoints.begin(), member_endpoints.end(), [&](const std::string& m) {
        auto got = call_daemon<raft::ReadBlobResponse>(
            tls, m, "ReadBlob", [blob](raft::transport::ZoneApiClient& c) { return c.read_blob(blob); });
        // A member that cannot be reached counts like one without the bytes, so the total can
        // include a file whose other holder did not answer.
        return !got.connect_error && !got.status && got.reply.error().empty();
      });
      // Counted per row: two rows with the same content id are looked up twice and add two.
      if (!held) ++at_risk;
    }
    return at_risk;
  };
}

RemoveVoterRpc remove_voter_rpc(std::optional<tp::TlsConfig> tls) {
  return [tls](const std::string& endpoint, const std::string& zone_id,
               std::uint64_t target) -> std::expected<raft::RemoveVoterResponse, std::string> {
    raft::RemoveVoterRequest request;
    request.set_zone_id(zone_id);
    request.set_target_node_id(target);
    auto r = call_daemon<raft::RemoveVoterResponse>(
        tls, endpoint, "RemoveVoter",
        [request](raft::transport::ZoneApiClient& c) { return c.remove_voter(request); });
    // remove_voter_with shows this text as it stands when the first call fails, so the operation
    // is named here.
    if (r.connect_error) return std::unexpected("RemoveVoter RPC: " + *r.connect_error);
    if (r.status) {
      // remove_voter_with searches for "RemoveVoter RPC failed:" to tell a call that reached the
      // leader from one that never connected. The wording here and that search have to change
      // together, or the operator gets the wrong advice about whether the removal may still
      // happen.
      return std::unexpected(
          "RemoveVoter RPC: " +
          tp::TransportError::rpc("RemoveVoter RPC failed: " + tp::status_display(*r.status)).to_string());
    }
    return std::move(r.reply);
  };
}

std::expected<fs::path, CliError> node_material_dir(const CommonArgs& common) {
  if (present(node_cert_of(common.data_dir))) return common.data_dir;
  std::string seen;
  // Compared as paths, without resolving them, so a directory given explicitly with the default's
  // spelling is treated as the default. For other directories the running daemon is not consulted.
  if (common.data_dir == fs::path(std::string(kDefaultDataDir))) {
    const fs::path identity_dir = identity_dir_of(common);
    const auto running = identity_dir.empty() ? std::nullopt : identity_holder(identity_dir);
    // The text "unknown" is not taken for a path; the search then ends as if no daemon had been
    // found.
    if (running && *running != "unknown") {
      const fs::path dir(*running);
      if (present(node_cert_of(dir))) {
        log()->info(
            "remove-voter: no --data-dir given; using the node certificate of the daemon running "
            "with identity directory {} data_dir={}",
            identity_dir.string(), dir.string());
        return dir;
      }
      // Kept for the error below, which then names both places that were looked at.
      seen = fmt::format(
          " nor at {}, where the daemon running with identity directory {} keeps its files",
          node_cert_of(dir).string(), identity_dir.string());
    }
  }
  return std::unexpected(CliError{
      fmt::format("remove-voter: no node certificate at {}{}; pass --data-dir with the data "
                  "directory of a node of this cluster (the one its daemon was started with), or "
                  "--no-tls when the cluster's nodes run without TLS",
                  node_cert_of(common.data_dir).string(), seen),
      {}});
}

std::expected<void, CliError> run_remove_voter(const CommonArgs& common, const std::string& peer_addr,
                                               const std::string& zone_id, std::uint64_t target,
                                               std::ostream& out, std::ostream* err) {
  std::optional<tp::TlsConfig> tls;
  // With no_tls neither the certificate search nor the loading runs, so the command needs no node
  // files on this host.
  if (!common.no_tls) {
    auto dir = node_material_dir(common);
    if (!dir) return std::unexpected(dir.error());
    auto material = load_node_tls(*dir);
    if (!material) return std::unexpected(material.error());
    tls = material->config();
  }
  // Derived from the same value the callables get, so the scheme of the endpoints and the
  // connection settings agree.
  const bool use_tls = tls.has_value();
  return remove_voter_with(peer_addr, zone_id, target, use_tls, remove_voter_rpc(tls), out, cluster_info_rpc(tls),
                           err, files_at_risk_probe(tls));
}

}  // namespace torvi::profile::cluster
