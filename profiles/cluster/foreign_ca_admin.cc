/*
 * Turns one parsed foreign-CA command into one call to the local daemon, and the answer into
 * printed lines or a CliError. The local checks come first (TLS mode, node certificate, daemon
 * target, and for a register the PEM file), so a failure there returns before any call. Each
 * command then tests its result in one order: transport failure, refusal by the daemon, contents
 * of the reply. The order matters because the reply's fields mean something only once the first
 * two are ruled out.
 */
#include "profiles/cluster/foreign_ca_admin.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <string_view>

#include "lib/transport_primitives/channel.h"
#include "profiles/cluster/daemon_call.h"
#include "profiles/cluster/endpoints.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
using raft::transport::ZoneApiClient;

namespace {

// The transport error of a call that did not give a reply, or none.
template <typename Response>
std::optional<std::string> call_failure(const DaemonReply<Response>& r, const char* method) {
  // A connect error passes through in its own words, while a status is wrapped with the method
  // name, giving a cause such as "rpc error: ListForeignCas RPC failed: ...".
  if (r.connect_error) return *r.connect_error;
  if (r.status) {
    return tp::TransportError::rpc(fmt::format("{} RPC failed: {}", method, tp::status_display(*r.status)))
        .to_string();
  }
  return std::nullopt;
}

// For a daemon that answered and said no: its text goes into the message and the causes stay
// empty. With an empty text the message ends in ": ".
CliError refused(const std::string& endpoint, const char* method, const std::string& error) {
  return CliError{fmt::format("{} refused {}: {}", endpoint, method, error), {}};
}

}  // namespace

// Works on a view of the input and falls back to `typed` itself at each mismatch, so a rejected
// text keeps its prefix and its case.
std::string canonical_fingerprint(const std::string& typed) {
  std::string_view rest = typed;
  // Only the typed character is folded, so the prefix must be passed in lower case. `rest` is cut
  // only after a full match, which leaves it whole for the next attempt.
  const auto strip_prefix = [&rest](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      // The cast is needed because std::tolower is undefined for negative values, which a plain
      // char above 127 can have.
      if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
    }
    rest.remove_prefix(prefix.size());
    return true;
  };
  // At most one prefix is removed. In "SHA256 Fingerprint=sha256:..." the second one stays in
  // `rest` and makes the text fail the checks below.
  if (!strip_prefix("sha256 fingerprint=")) (void)strip_prefix("sha256:");
  // 32 bytes of hexadecimal digits, either all together or each pair followed by one colon
  // (but the last), as `openssl x509 -fingerprint -sha256` prints them.
  const bool colons = rest.size() == 32 * 3 - 1;
  if (!colons && rest.size() != 64) return typed;
  std::string out = "sha256:";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // In the 95-character form the colons stand at 2, 5, ..., 92, which is 31 of them, and 93 and
    // 94 hold the last pair.
    if (colons && i % 3 == 2) {
      if (c != ':') return typed;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return typed;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::expected<void, CliError> run_foreign_ca_admin(const CommonArgs& args, const ForeignCaCmd& cmd,
                                                   std::ostream& out, std::ostream& err) {
  // Tested before any path is looked at, so this answer does not depend on the data directory or
  // the PEM file being there.
  if (args.no_tls) {
    return std::unexpected(CliError{"cross-org trust needs mTLS; a --no-tls cluster has no foreign-CA plane", {}});
  }
  // The node's certificate is what the daemon knows it by: without one here, the data directory
  // is not a node's (most often --data-dir was left out).
  if (const auto cert = args.data_dir / "tls" / "node.pem"; !std::filesystem::exists(cert)) {
    return std::unexpected(CliError{"foreign-ca: no node certificate at " + cert.string() +
                                        "; pass --data-dir with the data directory of the node "
                                        "whose daemon runs (the one it was started with)",
                                    {}});
  }
  auto target = local_daemon_target(args);
  if (!target) return std::unexpected(target.error());
  // Refers into `target`, which must stay alive and unmoved until the function returns.
  const std::string& endpoint = target->endpoint;
  const tp::TlsConfig tls = target->tls.config();

  if (const auto* reg = std::get_if<foreign_ca_cmd::Register>(&cmd)) {
    // The daemon gets the file's text, not its path. The text is not parsed here, so a file that
    // holds no certificate is sent all the same.
    auto pem = read_file(reg->ca_pem);
    if (!pem) return std::unexpected(CliError{"read CA PEM " + reg->ca_pem.string(), {pem.error()}});
    raft::RegisterForeignCaRequest request;
    request.set_trust_domain_id(reg->domain);
    request.set_ca_cert_pem(*pem);
    request.set_expected_fingerprint(canonical_fingerprint(reg->fingerprint));
    auto r = call_daemon<raft::RegisterForeignCaResponse>(
        tls, endpoint, "RegisterForeignCa",
        [request](ZoneApiClient& c) { return c.register_foreign_ca(request); });
    // Both kinds of transport failure share this message; the cause tells a failed connection from
    // a failed RPC.
    if (auto failure = call_failure(r, "RegisterForeignCa")) {
      return std::unexpected(CliError{
          fmt::format("RegisterForeignCa: could not reach the local daemon at {} \u2014 is it running?", endpoint),
          {*failure}});
    }
    if (!r.reply.success()) return std::unexpected(refused(endpoint, "RegisterForeignCa", r.reply.error()));
    // Only the fingerprint from the reply goes to `out`, so it can be captured as a bare value.
    // The flush puts it ahead of the confirmation when both streams end in the same place.
    out << r.reply.fingerprint() << "\n";
    out.flush();
    err << "registered foreign CA domain=" << reg->domain << " fingerprint=" << r.reply.fingerprint() << " via "
        << endpoint << "\n";
    return {};
  }
  if (const auto* unreg = std::get_if<foreign_ca_cmd::Unregister>(&cmd)) {
    raft::UnregisterForeignCaRequest request;
    // Needs the same conversion as a register, or a fingerprint pasted from OpenSSL would not
    // match the anchor stored in the lower-case form.
    request.set_fingerprint(canonical_fingerprint(unreg->fingerprint));
    auto r = call_daemon<raft::UnregisterForeignCaResponse>(
        tls, endpoint, "UnregisterForeignCa",
        [request](ZoneApiClient& c) { return c.unregister_foreign_ca(request); });
    if (auto failure = call_failure(r, "UnregisterForeignCa")) {
      return std::unexpected(
          CliError{fmt::format("UnregisterForeignCa: could not reach the local daemon at {}", endpoint), {*failure}});
    }
    if (!r.reply.success()) return std::unexpected(refused(endpoint, "UnregisterForeignCa", r.reply.error()));
    // The call can succeed without having matched an anchor, so success() alone does not prove a
    // removal.
    if (!r.reply.removed()) {
      // A script that unregisters a mistyped fingerprint must not read success.
      return std::unexpected(CliError{"no such anchor (already gone?): no foreign CA is registered with fingerprint " +
                                          request.fingerprint() +
                                          ", so nothing was unregistered; `foreign-ca list` shows the registered ones",
                                      {}});
    }
    out << "unregistered\n";
    out.flush();
    return {};
  }
  // Whatever is neither Register nor Unregister ends up here and is handled as a list.
  auto r = call_daemon<raft::ListForeignCasResponse>(
      tls, endpoint, "ListForeignCas",
      [](ZoneApiClient& c) { return c.list_foreign_cas(raft::ListForeignCasRequest{}); });
  if (auto failure = call_failure(r, "ListForeignCas")) {
    return std::unexpected(
        CliError{fmt::format("ListForeignCas: could not reach the local daemon at {}", endpoint), {*failure}});
  }
  if (!r.reply.success()) return std::unexpected(refused(endpoint, "ListForeignCas", r.reply.error()));
  if (r.reply.anchors().empty()) {
    out << "no foreign CAs registered\n";
  } else {
    // Anchors are printed in the order of the reply, without sorting.
    for (const auto& a : r.reply.anchors()) out << a.trust_domain_id() << "  " << a.fingerprint() << "\n";
  }
  out.flush();
  return {};
}

}  // namespace torvi::profile::cluster
