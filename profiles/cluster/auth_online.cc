/*
 * Decides whether an `auth` command runs against a daemon over RPC or through the caller's offline
 * function, and carries out the RPC side of minting, revoking and listing keys. run_auth works out
 * one DaemonReach, sends agent commands to their own daemon calls and hands the rest to
 * run_auth_online, which finds the endpoint, makes the call and folds the result into an
 * OnlineOutcome. Its Kind steers what follows: Done and Failed end the command through settled,
 * while Unreachable leads to the offline function or to an error, depending on the CA key and on
 * who holds the data directory.
 */
#include "profiles/cluster/auth_online.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "lib/transport_primitives/channel.h"
#include "profiles/cluster/agent_mint.h"
#include "profiles/cluster/daemon_call.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/key_records.h"
#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
using Kind = OnlineOutcome::Kind;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

std::uint64_t expires_at_ms(const std::optional<std::uint64_t>& days) {
  // Without a number of days the request carries 0 rather than a time.
  if (!days) return 0;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, since a negative count would become a huge value in the
  // unsigned cast below.
  const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Milliseconds since the epoch: 2 days add 172,800,000 to the current time.
  return static_cast<std::uint64_t>(ms) + *days * 86'400'000ULL;
}

// Unreachable only when no connection was made; a status from the daemon is a failure.
template <typename Response>
std::optional<OnlineOutcome> transport_outcome(const DaemonReply<Response>& r, const std::string& endpoint,
                                               const char* method) {
  // The text goes into reason, not error, because the caller may still go offline and then only
  // logs it.
  if (r.connect_error) return OnlineOutcome{Kind::Unreachable, {}, endpoint + ": " + *r.connect_error};
  if (r.status) {
    auto e = tp::TransportError::rpc(fmt::format("{} RPC failed: {}", method, tp::status_display(*r.status)));
    return OnlineOutcome{Kind::Failed, CliError{endpoint + ": " + e.to_string(), {}}, {}};
  }
  return std::nullopt;
}

// The command's result for an attempt that reached a daemon (Done or Failed).
std::expected<void, CliError> settled(const OnlineOutcome& o) {
  // Callers must rule out Unreachable first, as it would pass for success here.
  if (o.kind == Kind::Failed) return std::unexpected(o.error);
  return {};
}

// For a reply that arrived with success unset. The daemon's text is appended as it is, so an empty
// one leaves the message ending in "refused mint: ".
OnlineOutcome refused(const std::string& endpoint, const char* action, const std::string& error) {
  return OnlineOutcome{Kind::Failed, CliError{fmt::format("{} refused {}: {}", endpoint, action, error), {}}, {}};
}

}  // namespace

OnlineOutcome run_auth_online(const CommonArgs& args, const AuthCmd& cmd, std::ostream& out, std::ostream& err) {
  return run_auth_online(args, reach_of(args), cmd, out, err);
}

OnlineOutcome run_auth_online(const CommonArgs& args, const DaemonReach& reach, const AuthCmd& cmd,
                              std::ostream& out, std::ostream& err) {
  auto target = local_daemon_target(args, reach);
  // Failed rather than Unreachable: TLS material that can't be read must end the command, not send
  // it offline.
  if (!target) return OnlineOutcome{Kind::Failed, target.error(), {}};
  const std::string& endpoint = target->endpoint;
  const tp::TlsConfig tls = target->tls.config();
  using raft::transport::ZoneApiClient;

  if (const auto* m = std::get_if<auth_cmd::Mint>(&cmd)) {
    raft::MintKeyRequest request;
    request.set_subject_type(m->subject_type);
    request.set_subject_id(m->subject_id);
    for (const auto& z : m->zones) request.add_zones(z);
    request.set_admin(m->admin);
    request.set_expires_at_ms(expires_at_ms(m->expires_in_days));
    request.set_name(m->name);
    request.set_allow_existing(m->allow_existing);
    auto r = call_daemon<raft::MintKeyResponse>(tls, endpoint, "MintKey",
                                                [request](ZoneApiClient& c) { return c.mint_key(request); });
    // The reply is looked at only once both a connection error and a status are ruled out.
    if (auto o = transport_outcome(r, endpoint, "MintKey")) return *o;
    if (!r.reply.success()) return refused(endpoint, "mint", r.reply.error());
    // The key is alone on stdout so that a script can capture it; the explanation goes to err. The
    // flush sends the key out ahead of that text.
    out << r.reply.key() << "\n";
    out.flush();
    err << "minted " << kApiKeyPrefix << " key via the local daemon " << endpoint
        << " (replicated to the cluster control zone)\n"
        << "This key will not be shown again - it is stored only as an HMAC.\n"
        << kTlsNodesTakeNoKeys;
    return {};
  }
  if (const auto* v = std::get_if<auth_cmd::Revoke>(&cmd)) {
    // The form of a hash is checked before any call, so a malformed one fails with the same
    // message whatever state the daemon is in.
    if (v->key_hash) {
      if (auto ok = check_key_hash_text(*v->key_hash); !ok) return OnlineOutcome{Kind::Failed, CliError{ok.error(), {}}, {}};
    }
    raft::RevokeKeyRequest request;
    if (v->key) request.set_key(*v->key);
    if (v->key_hash) request.set_key_hash(*v->key_hash);
    auto r = call_daemon<raft::RevokeKeyResponse>(tls, endpoint, "RevokeKey",
                                                  [request](ZoneApiClient& c) { return c.revoke_key(request); });
    if (auto o = transport_outcome(r, endpoint, "RevokeKey")) return *o;
    if (!r.reply.success()) return refused(endpoint, "revoke", r.reply.error());
    // The call succeeded but matched no key. This fails the command, so that a mistyped key or
    // hash isn't taken for a revocation.
    if (!r.reply.removed()) {
      return OnlineOutcome{Kind::Failed,
                           CliError{no_such_key_text(v->key_hash), {}},
                           {}};
    }
    out << "revoked\n";
    out.flush();
    return {};
  }
  // Whatever is neither Mint nor Revoke ends up here, so a new AuthCmd alternative needs its own
  // branch above.
  auto r = call_daemon<raft::ListKeysResponse>(tls, endpoint, "ListKeys",
                                               [](ZoneApiClient& c) { return c.list_keys(raft::ListKeysRequest{}); });
  if (auto o = transport_outcome(r, endpoint, "ListKeys")) return *o;
  if (!r.reply.success()) return refused(endpoint, "list", r.reply.error());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& k : r.reply.keys()) entries.emplace_back(k.key_hash(), k.record());
  print_key_records(entries, out);
  out.flush();
  return {};
}

std::expected<void, CliError> run_auth(const AuthCmd& cmd, const CommonArgs& args,
                                       const std::function<std::expected<void, CliError>()>& offline,
                                       std::ostream& out, std::ostream& err) {
  // Worked out once and passed on, so the routing below and the call itself act on the same view
  // of the node.
  const DaemonReach reach = reach_of(args);
  // At most one of these two pointers is set; both null means a listing.
  const auto* mint = std::get_if<auth_cmd::Mint>(&cmd);
  const auto* revoke = std::get_if<auth_cmd::Revoke>(&cmd);
  if (revoke && revoke->agent) {
    // The CA holder's own list is the one served to the cluster. Its running daemon is asked, as
    // it refuses the certificate from the next call, while an edit on file would reach its own
    // refusals only at its next refresh; a stopped (or silent) holder's file is edited in place.
    // Elsewhere the holder is asked; the offline road refuses a node that can't ask.
    if (!reach.node_cert) return offline();
    // A lock holder that isn't a daemon doesn't count, as it can't answer a call.
    const bool holder_daemon_runs = reach.holder && reach.holder->daemon;
    if (reach.ca_key && !holder_daemon_runs) return offline();
    auto outcome = revoke_agent_via_ca_holder(args, reach, *revoke->agent, out, err);
    if (outcome.kind != Kind::Unreachable) return settled(outcome);
    // The daemon held the directory but gave no connection; with the CA key here the list can
    // still be edited on file.
    if (reach.ca_key) return offline();
    return std::unexpected(CliError{"revoke agent " + *revoke->agent + ": " + outcome.reason +
                                        "; nothing was revoked. " +
                                        revoke_agent_elsewhere_hint(*revoke->agent),
                                    {}});
  }
  if (!reach.node_cert) return offline();

  // Agents are signed with the CA key rather than stored as API keys, so they take their own call.
  // Other subject types go on to run_auth_online.
  if (mint && mint->subject_type == "agent") {
    auto outcome = mint_agent_via_founder(args, reach, *mint, out, err);
    if (outcome.kind != Kind::Unreachable) return settled(outcome);
    // Signing offline needs the CA key, so a node without it has no fallback and reports why the
    // daemon was unreachable.
    if (!reach.ca_key) {
      return std::unexpected(
          CliError{outcome.reason + "; and this node holds no CA key to sign the agent offline", {}});
    }
    log()->info("no reachable cluster daemon; signing the agent offline as the CA holder (cold-start) reason={}",
                outcome.reason);
    return offline();
  }

  const std::string what = mint ? fmt::format("minting {} key", kApiKeyPrefix)
                           : revoke ? fmt::format("revoking {} key", kApiKeyPrefix)
                                    : std::string("listing keys");
  // Offline only when no daemon holds the data directory: the stores are that daemon's, and an
  // offline write beside it would be lost or refused.
  const auto& holder = reach.holder;
  auto outcome = run_auth_online(args, reach, cmd, out, err);
  if (outcome.kind != Kind::Unreachable) return settled(outcome);
  // The lock decides, not the failed connection alone: a daemon may hold the directory while still
  // starting or while serving on another address.
  if (!holder || !holder->daemon) {
    log()->info("no reachable local daemon; {} offline reason={}", what, outcome.reason);
    return offline();
  }
  // The connection error is passed as a detail beside the main message, which names the address
  // the daemon serves on when that is known.
  return std::unexpected(CliError{
      "the daemon of " + args.data_dir.string() + " runs but did not answer" +
          (holder->bind_addr ? " (it serves on " + *holder->bind_addr + ")" : std::string()) +
          "; `auth` talks to it rather than writing beside it: check --bind-addr, or wait until it is ready",
      {outcome.reason}});
}

}  // namespace torvi::profile::cluster
