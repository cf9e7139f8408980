/*
 * Mints and revokes agent certificates by asking daemons, with the node's own TLS material, until
 * one that holds the cluster CA gives an answer. Both commands check the name first, then hand a
 * request to ask_ca_holders, which builds the candidate list and walks it in order. Its
 * HolderAnswer either ends the command or carries the reply, so a caller must look at ended before
 * it reads the reply. Minting writes the returned bundle to disk after the walk; revoking reads
 * the bundle before it, since the certificate is part of the request.
 */
#include "profiles/cluster/agent_mint.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "contracts/agent_name.h"
#include "lib/crypto/hex.h"
#include "lib/transport_primitives/channel.h"
#include "profiles/cluster/agent_bundle.h"
#include "profiles/cluster/daemon_call.h"
#include "profiles/cluster/endpoints.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
using Kind = OnlineOutcome::Kind;

namespace {

OnlineOutcome failed(std::string message) { return OnlineOutcome{Kind::Failed, CliError{std::move(message), {}}, {}}; }

// How a walk over the CA-holder candidates ended: the first that answered other than "I do not
// hold the CA" (its reply, a success or another refusal), or the outcome that ends the command
// (node material unreadable, no candidate, none answered).
template <typename Response>
struct HolderAnswer {
  // When set, the walk gave no usable reply: via is empty and reply is default-built, so neither
  // may be read.
  std::optional<OnlineOutcome> ended;
  std::string via;
  Response reply;
};

// The members' addresses as this node's running daemon holds them now (committed in the control
// zone, current after any move); none when it does not answer.
std::vector<std::string> members_known_to_local_daemon(const tp::TlsConfig& tls, const DaemonReach& reach) {
  std::vector<std::string> out;
  // No endpoint, a failed connection and an RPC error all give the same empty list; the walk then
  // depends on the candidates that the arguments and the reach supply.
  if (!reach.local_endpoint) return out;
  raft::GetClusterInfoRequest request;
  request.set_zone_id("__control__");
  auto r = call_daemon<raft::GetClusterInfoResponse>(
      tls, *reach.local_endpoint, "GetClusterInfo",
      [request](raft::transport::ZoneApiClient& c) { return c.get_cluster_info(request); });
  if (r.connect_error || r.status) return out;
  for (const auto* list : {&r.reply.config().voters(), &r.reply.config().learners()}) {
    for (const auto& m : *list) out.push_back(m.address());
  }
  return out;
}

// Asks the candidates one at a time and stops at the first final answer. An unreachable daemon, a
// failed RPC and a refusal for want of the CA move the walk on; another refusal is returned as the
// reply, for the caller to report. With candidates A, B and C, where A is down and B refuses
// because the name is taken, C is not asked.
template <typename Response, typename Call>
HolderAnswer<Response> ask_ca_holders(const CommonArgs& args, const DaemonReach& reach,
                                      const char* label, const char* no_candidate, Call call) {
  HolderAnswer<Response> a;
  auto node_tls = load_node_tls(args.data_dir);
  if (!node_tls) {
    a.ended = OnlineOutcome{Kind::Failed, node_tls.error(), {}};
    return a;
  }
  const tp::TlsConfig tls = node_tls->config();
  auto candidates = ca_holder_candidates(args, reach, members_known_to_local_daemon(tls, reach));
  if (!candidates) {
    a.ended = OnlineOutcome{Kind::Failed, candidates.error(), {}};
    return a;
  }
  // Unlike the two failures above, an empty list is Unreachable and not Failed, because no daemon
  // has refused anything.
  if (candidates->empty()) {
    a.ended = OnlineOutcome{Kind::Unreachable, {}, no_candidate};
    return a;
  }
  std::string last_error;
  for (const std::string& candidate : *candidates) {
    auto r = call_daemon<Response>(tls, candidate, label, call);
    if (r.connect_error) {
      last_error = candidate + ": " + *r.connect_error;
      continue;
    }
    if (r.status) {
      last_error = candidate + ": " +
                   tp::TransportError::rpc(
                       fmt::format("{} RPC failed: {}", label, tp::status_display(*r.status)))
                       .to_string();
      continue;
    }
    // The refusal text is what tells the two kinds apart, so the daemon's wording and this search
    // string must stay in step; with other words a joiner's daemon would end the walk before the
    // founder is asked.
    if (!r.reply.success() &&
        r.reply.error().find("does not hold the cluster CA") != std::string::npos) {
      last_error = candidate + ": " + r.reply.error();
      continue;
    }
    a.via = candidate;
    a.reply = std::move(r.reply);
    return a;
  }
  // Reached only when every candidate has failed, so the whole list was tried, while last_error
  // keeps just the final one.
  std::string tried;
  for (const auto& c : *candidates) tried += (tried.empty() ? "" : ", ") + c;
  a.ended = OnlineOutcome{
      Kind::Unreachable,
      {},
      fmt::format("no reachable CA-holder daemon (last: {}); tried: {}", last_error, tried)};
  return a;
}

}  // namespace

OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const auth_cmd::Mint& mint,
                                     std::ostream& out, std::ostream& err) {
  return mint_agent_via_founder(args, reach_of(args), mint, out, err);
}

OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const DaemonReach& reach,
                                     const auth_cmd::Mint& mint, std::ostream& out,
                                     std::ostream& err) {
  if (!mint.zones.empty() || mint.admin) {
    return failed(
        "an agent cert is a pure identity and carries no authorization; --zone / --admin do not "
        "apply. Mint a "
        "--subject-type user or service key for a principal that needs zone grants.");
  }
  // The subject id names the bundle directory; a bad one is refused before any daemon is asked.
  if (auto ok = contracts::validate_agent_name(mint.subject_id); !ok)
    return failed("mint agent: " + ok.error());
  raft::MintAgentRequest request;
  request.set_subject_id(mint.subject_id);
  request.set_display_name(mint.name.empty() ? mint.subject_id : mint.name);
  request.set_allow_existing(mint.allow_existing);
  auto a = ask_ca_holders<raft::MintAgentResponse>(
      args, reach, "MintAgent", "no local daemon or peer known to mint the agent through",
      [request](raft::transport::ZoneApiClient& c) { return c.mint_agent(request); });
  if (a.ended) return *a.ended;
  if (!a.reply.success())
    return failed(fmt::format("{} refused agent mint: {}", a.via, a.reply.error()));
  // The private key comes with the reply, so this is where it first reaches the node's disk. The
  // directory takes the subject id, not the display name.
  auto dir = write_agent_bundle(args.data_dir, mint.subject_id, a.reply.agent_cert_pem(),
                                a.reply.agent_key_pem(), a.reply.ca_pem());
  if (!dir) return failed(dir.error());
  out << dir->string() << "\n";
  out.flush();
  err << "minted agent cert subject=agent:" << mint.subject_id << " via " << a.via << " -> "
      << dir->string()
      << "\nThe agent presents agent.pem + agent-key.pem and trusts the server via ca.pem.\n";
  return {};
}

std::string revoke_agent_elsewhere_hint(const std::string& name) {
  return "run `torvid-cluster auth revoke --agent " + name +
         "` on the CA holder (the founder, whose data directory holds tls/ca-key.pem) with this "
         "node's agents/" +
         name + "/agent.pem copied to agents/" + name +
         "/ in its data directory, or here again once its daemon answers";
}

OnlineOutcome revoke_agent_via_ca_holder(const CommonArgs& args, const DaemonReach& reach,
                                         const std::string& name, std::ostream& out,
                                         std::ostream& err) {
  // The name becomes a path component when the bundle is read, so it is checked before that.
  if (auto ok = contracts::validate_agent_name(name); !ok)
    return failed("revoke agent: " + ok.error());
  // Read before any daemon is asked, so a missing bundle fails without network traffic.
  auto bundle = read_agent_bundle_cert(args.data_dir, name);
  if (!bundle) return OnlineOutcome{Kind::Failed, bundle.error(), {}};
  raft::RevokeAgentRequest request;
  request.set_subject_id(name);
  request.set_agent_cert_pem(bundle->cert_pem);
  auto a = ask_ca_holders<raft::RevokeAgentResponse>(
      args, reach, "RevokeAgent", "no local daemon or peer known to reach the CA holder through",
      [request](raft::transport::ZoneApiClient& c) { return c.revoke_agent(request); });
  if (a.ended) return *a.ended;
  if (!a.reply.success())
    return failed(fmt::format("{} refused agent revoke: {}", a.via, a.reply.error()));
  // The serial arrives as raw bytes in a protobuf string, so it is viewed as unsigned bytes and
  // printed in hex: the two bytes 01 and ab read 01ab.
  const auto& serial = a.reply.serial();
  err << "revoked agent cert subject=agent:" << name << " serial="
      << crypto::to_hex(
             std::span(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()))
      << " via " << a.via << (a.reply.already_revoked() ? " (it was already on the list)" : "")
      << "\nThe CA holder serves it to every node, which refuses the certificate from its next "
         "revocation-list "
         "refresh (within 10 s).\n";
  out << "revoked\n";
  out.flush();
  return {};
}

}  // namespace torvi::profile::cluster
