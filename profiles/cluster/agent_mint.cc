#include "profiles/cluster/agent_mint.h"

#include <fmt/format.h>

#include <algorithm>

#include "contracts/agent_name.h"
#include "lib/transport_primitives/channel.h"
#include "profiles/cluster/agent_bundle.h"
#include "profiles/cluster/daemon_call.h"
#include "profiles/cluster/endpoints.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
using Kind = OnlineOutcome::Kind;

namespace {

OnlineOutcome failed(std::string message) { return OnlineOutcome{Kind::Failed, CliError{std::move(message), {}}, {}}; }

}  // namespace

OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const auth_cmd::Mint& mint, std::ostream& out,
                                     std::ostream& err) {
  if (!mint.zones.empty() || mint.admin) {
    return failed(
        "an agent cert is a pure identity and carries no authorization; --zone / --admin do not apply. Mint a "
        "--subject-type user or service key for a principal that needs zone grants.");
  }
  // The subject id names the bundle directory; a bad one is refused before any daemon is asked.
  if (auto ok = contracts::validate_agent_name(mint.subject_id); !ok) return failed("mint agent: " + ok.error());
  const std::string display_name = mint.name.empty() ? mint.subject_id : mint.name;
  auto node_tls = load_node_tls(args.data_dir);
  if (!node_tls) return OnlineOutcome{Kind::Failed, node_tls.error(), {}};
  const tp::TlsConfig tls{node_tls->node_cert_pem, node_tls->node_key_pem, node_tls->ca_pem};

  std::vector<std::string> candidates;
  if (auto self = self_daemon_endpoint(args)) candidates.push_back(*self);
  auto founders = founder_candidate_endpoints(args);
  if (!founders) return OnlineOutcome{Kind::Failed, founders.error(), {}};
  for (auto& f : *founders) {
    if (std::find(candidates.begin(), candidates.end(), f) == candidates.end()) candidates.push_back(std::move(f));
  }
  if (candidates.empty()) {
    return OnlineOutcome{Kind::Unreachable, {}, "no local daemon or peer known to mint the agent through"};
  }

  raft::MintAgentRequest request;
  request.set_subject_id(mint.subject_id);
  request.set_display_name(display_name);
  request.set_allow_existing(mint.allow_existing);
  std::string last_error;
  for (const std::string& candidate : candidates) {
    auto r = call_daemon<raft::MintAgentResponse>(
        tls, candidate, "MintAgent",
        [request](raft::transport::ZoneApiClient& c) { return c.mint_agent(request); });
    if (r.connect_error) {
      last_error = candidate + ": " + *r.connect_error;
      continue;
    }
    if (r.status) {
      last_error = candidate + ": " +
                   tp::TransportError::rpc(fmt::format("MintAgent RPC failed: {}", tp::status_display(*r.status)))
                       .to_string();
      continue;
    }
    if (!r.reply.success()) {
      const std::string& why = r.reply.error();
      if (why.find("does not hold the cluster CA") != std::string::npos) {
        last_error = candidate + ": " + why;
        continue;
      }
      return failed(fmt::format("{} refused agent mint: {}", candidate, why));
    }
    auto dir = write_agent_bundle(args.data_dir, mint.subject_id, r.reply.agent_cert_pem(), r.reply.agent_key_pem(),
                                  r.reply.ca_pem());
    if (!dir) return failed(dir.error());
    out << dir->string() << "\n";
    out.flush();
    err << "minted agent cert subject=agent:" << mint.subject_id << " via " << candidate << " -> " << dir->string()
        << "\nThe agent presents agent.pem + agent-key.pem and trusts the server via ca.pem.\n";
    return {};
  }
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  return OnlineOutcome{Kind::Unreachable, {},
                       fmt::format("no reachable CA-holder daemon (last: {}); tried: {}", last_error, tried)};
}

}  // namespace torvi::profile::cluster
