/*
 * Serves the credential calls nodes make to the cluster: minting, revoking and listing API keys,
 * minting and revoking agent certificates, and pinning foreign CAs. Each coroutine first hands its
 * caller to require_node_caller together with the cluster CA's DER bytes, and a refusal there ends
 * the call before any store or file is touched. Writes that create an entry are settled by
 * ReadBackStore, which answers a write of unknown outcome by reading the entry back, while deletes
 * and listings go straight to the store. Failures travel back as text in std::expected.
 * install_minters loads the CA once and fills each slot whose inputs are present.
 */
#include "profiles/cluster/minters.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "auth/mint.h"
#include "auth/provider.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/key_records.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/node_guard.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "transport/peer_identity.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;
using kernel::AuthKeyStoreError;
using kernel::AuthResult;

namespace {

std::string store_error(const AuthKeyStoreError& e) { return e.to_string(); }

}  // namespace

// The bytes serve both as the anchor for caller checks and as the value register_ca compares a
// foreign CA with. That comparison is byte for byte, so both sides must come from
// first_certificate_der.
std::expected<std::vector<std::uint8_t>, std::string> cluster_ca_der(const std::filesystem::path& tls_dir) {
  auto pem = read_file(tls_dir / "ca.pem");
  if (!pem) return std::unexpected(fmt::format("read {}: {}", (tls_dir / "ca.pem").string(), pem.error()));
  return tp::first_certificate_der(*pem, "cluster CA");
}

// ---- ReadBackStore ----

AuthResult<bool> ReadBackStore::settle(std::string_view key, const std::string& value, bool only_if_absent,
                                       AuthResult<bool> written) {
  // Only an unknown outcome is worth reading back; a success or a definite failure is returned
  // unchanged, without a wait.
  if (written || !written.error().outcome_unknown) return written;
  // The deadline is tested after each read, so even a zero limit gives one read. The steady clock
  // keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + waits_.limit;
  for (;;) {
    // A failed read and an absent entry are treated alike: neither shows that the write was lost,
    // so both lead to another try until the deadline.
    auto seen = inner_->get(key);
    if (seen && *seen) {
      // Equal bytes count as this write having landed.
      if (**seen == value) return true;
      // Another value under the key settles a put-if-absent, since some other writer came first.
      // For a plain put it may be the old value, about to be replaced, so the loop goes on.
      if (only_if_absent) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // This blocks the calling thread, so a coroutine that gets here holds up its executor's thread
    // for about waits_.limit at the longest, plus the time the reads take.
    std::this_thread::sleep_for(waits_.poll);
  }
  // The new error keeps the unknown-outcome mark, so a caller can still tell it from a write that
  // definitely failed.
  AuthKeyStoreError e{fmt::format("{}; the write may still take effect, so the outcome is unknown: check whether "
                                  "entry {} exists before trying again",
                                  written.error().message, key),
                      true};
  return std::unexpected(std::move(e));
}

// The inner store gets its own copy of the value because settle needs the original to compare
// with. A void success is mapped to true to fit settle, and the bool is then dropped: with
// only_if_absent false, settle yields either true or an error.
AuthResult<void> ReadBackStore::put(std::string_view key, std::string value) {
  auto r = inner_->put(key, value);
  auto settled = settle(key, value, false, r ? AuthResult<bool>(true) : std::unexpected(r.error()));
  if (!settled) return std::unexpected(settled.error());
  return {};
}

// True means this value was stored, false that the key was already taken. If the write's outcome
// is unknown and the entry then reads back as this value, the answer is true; if it reads back as
// another, false.
AuthResult<bool> ReadBackStore::put_if_absent(std::string_view key, std::string value) {
  auto r = inner_->put_if_absent(key, value);
  return settle(key, value, true, std::move(r));
}

// ---- DaemonKeyMinter ----

DaemonKeyMinter::DaemonKeyMinter(std::string secret, std::shared_ptr<kernel::AuthKeyStore> store,
                                 std::vector<std::uint8_t> cluster_ca_der, raft::VisibilityWaits waits)
    : secret_(std::move(secret)), raw_(store), store_(std::move(store), waits), ca_der_(std::move(cluster_ca_der)) {}

// Writes through store_, the read-back wrapper, so that a key whose record did land is not
// reported as failed merely because the reply was lost. The other two methods use raw_, as they
// have no written value to compare.
asio::awaitable<std::expected<std::string, std::string>> DaemonKeyMinter::mint_key(raft::CallerCert caller,
                                                                                   raft::MintKeyRequest request) {
  using Out = std::expected<std::string, std::string>;
  if (auto ok = require_node_caller(caller, "MintKey", ca_der_); !ok) co_return Out(std::unexpected(ok.error()));
  std::vector<std::string> zones(request.zones().begin(), request.zones().end());
  std::optional<std::uint64_t> expiry;
  // Zero in the request stands for no expiry: 0 leaves the optional empty, while 5 is passed on as
  // 5.
  if (request.expires_at_ms() != 0) expiry = request.expires_at_ms();
  auto record = build_key_record(request.subject_type(), request.subject_id(), zones, request.admin(), expiry,
                                 request.name());
  if (!record) co_return Out(std::unexpected(record.error()));
  auto minted = auth::mint_key(store_, secret_, *record, request.allow_existing());
  if (!minted) co_return Out(std::unexpected(auth::mint_error_text(minted.error())));
  co_return Out(std::move(minted->key));
}

asio::awaitable<std::expected<bool, std::string>> DaemonKeyMinter::revoke_key(raft::CallerCert caller,
                                                                              std::optional<std::string> key,
                                                                              std::optional<std::string> key_hash) {
  using Out = std::expected<bool, std::string>;
  if (auto ok = require_node_caller(caller, "RevokeKey", ca_der_); !ok) co_return Out(std::unexpected(ok.error()));
  // Equal presence means both were given or neither was. Past this test exactly one is set, which
  // the dereferences below rely on.
  if (key.has_value() == key_hash.has_value()) {
    co_return Out(std::unexpected(std::string("revoke: pass exactly one of --key or --key-hash")));
  }
  // Entries are keyed by hash, so a plain key is hashed with the same secret minting uses, and a
  // given hash is used as it stands.
  const std::string hash = key ? auth::hash_key(secret_, *key) : *key_hash;
  // The delete is proposed whether or not the entry is there; the answer is whether it was.
  auto before = raw_->get(hash);
  // A failed read stops the call before the delete, since the answer could not be given
  // afterwards.
  if (!before) co_return Out(std::unexpected(store_error(before.error())));
  if (auto removed = raw_->remove(hash); !removed) co_return Out(std::unexpected(store_error(removed.error())));
  // Reports what the read saw before the delete, so revoking an absent key succeeds with false.
  co_return Out(before->has_value());
}

// A store error fails the call instead of passing for an empty list.
asio::awaitable<std::expected<std::vector<raft::KeyMinter::StoredKey>, std::string>> DaemonKeyMinter::list_keys(
    raft::CallerCert caller) {
  using Out = std::expected<std::vector<StoredKey>, std::string>;
  if (auto ok = require_node_caller(caller, "ListKeys", ca_der_); !ok) co_return Out(std::unexpected(ok.error()));
  auto entries = raw_->list();
  if (!entries) co_return Out(std::unexpected(store_error(entries.error())));
  std::vector<StoredKey> out;
  out.reserve(entries->size());
  for (auto& [k, v] : *entries) out.push_back(StoredKey{std::move(k), std::move(v)});
  co_return Out(std::move(out));
}

// ---- FounderAgentMinter ----

FounderAgentMinter::FounderAgentMinter(std::filesystem::path tls_dir,
                                       std::shared_ptr<kernel::AuthKeyStore> store,
                                       std::vector<std::uint8_t> cluster_ca_der,
                                       raft::VisibilityWaits waits, std::function<void()> revoked)
    : tls_dir_(std::move(tls_dir)),
      store_(std::make_shared<ReadBackStore>(std::move(store), waits)),
      ca_der_(std::move(cluster_ca_der)),
      revoked_(std::move(revoked)) {}

// The CA files are read on each call, not kept in memory between calls. The certificate is made
// before the record is written, so a signing failure leaves no record behind.
asio::awaitable<std::expected<raft::AgentMinter::Minted, std::string>> FounderAgentMinter::mint(
    raft::CallerCert caller, std::string subject_id, std::string display_name, bool allow_existing) {
  using Out = std::expected<Minted, std::string>;
  if (auto ok = require_node_caller(caller, "MintAgent", ca_der_); !ok) co_return Out(std::unexpected(ok.error()));
  auto ca_pem = read_file(tls_dir_ / "ca.pem");
  if (!ca_pem) {
    co_return Out(std::unexpected(fmt::format("read {}/ca.pem: {}", tls_dir_.string(), ca_pem.error())));
  }
  auto ca_key = read_file(tls_dir_ / "ca-key.pem");
  if (!ca_key) {
    co_return Out(std::unexpected(fmt::format("read {}/ca-key.pem: {}", tls_dir_.string(), ca_key.error())));
  }
  auto cert = raft::transport::generate_agent_cert(subject_id, *ca_pem, *ca_key);
  if (!cert) co_return Out(std::unexpected("generate agent cert: " + cert.error()));
  auth::AuthKeyRecord record;
  record.key_id = random_uuid();
  record.name = std::move(display_name);
  record.subject_type = auth::SubjectType::Agent;
  record.subject_id = subject_id;
  // Without allow-existing the write applies only when the entry is absent, decided by the
  // replicated state machine, so two concurrent mints of one agent cannot both win.
  if (auto recorded = auth::mint_agent_authz(*store_, record, allow_existing); !recorded) {
    // Returning here discards the new certificate and key, so no one is handed a credential whose
    // record was not confirmed.
    co_return Out(std::unexpected("record agent: " + auth::mint_error_text(recorded.error())));
  }
  co_return Out(Minted{std::move(cert->cert_pem), std::move(cert->key_pem), std::move(*ca_pem)});
}

// Works in a fixed order: check the certificate, list its serial, run the hook, then remove the
// record. Access is thus withdrawn before the agent disappears from the listing, and a call that
// failed part way can be repeated.
asio::awaitable<std::expected<raft::AgentMinter::Revoked, std::string>> FounderAgentMinter::revoke(
    raft::CallerCert caller, std::string subject_id, std::string agent_cert_pem) {
  using Out = std::expected<Revoked, std::string>;
  if (auto ok = require_node_caller(caller, "RevokeAgent", ca_der_); !ok)
    co_return Out(std::unexpected(ok.error()));
  // Only what this CA signed for this agent: a node may not put another node's certificate, or
  // anything else, on the list through this call.
  auto der = tp::first_certificate_der(agent_cert_pem, "agent certificate");
  if (!der) co_return Out(std::unexpected("revoke agent " + subject_id + ": " + der.error()));
  // Our CA is the only one passed in, so a certificate from a pinned foreign CA does not qualify.
  auto named = transport::classify_peer_cert(*der, ca_der_, {});
  if (!named) {
    co_return Out(std::unexpected("revoke agent " + subject_id +
                                  ": the certificate was not signed by this cluster's CA"));
  }
  // Refuses a certificate with no agent name, one that belongs to a trust domain, and one for a
  // different agent: a request for "ci" with a certificate naming "ci2" stops here.
  if (!named->agent_name || named->trust_domain || *named->agent_name != subject_id) {
    co_return Out(std::unexpected("revoke agent " + subject_id + ": the certificate names " +
                                  named->display_id() + ", not agent/" + subject_id));
  }
  const auto path = tls_dir_ / raft::transport::kRevokedSerialsFile;
  // Must be read before the serial is added; afterwards the search would find it every time and
  // `already` would always be true.
  const auto before = raft::transport::read_revoked_serials(path);
  const bool already = std::find(before.begin(), before.end(), named->serial) != before.end();
  // Runs even when the serial is already listed, so a repeated revoke carries on to the record. A
  // failure returns before the record is removed, which keeps an agent whose certificate is not
  // yet listed visible.
  if (auto ok = raft::transport::add_revoked_serial(path, named->serial); !ok) {
    co_return Out(std::unexpected("record revoked serial: " + ok.error()));
  }
  // The default directives show this target from warn up, so this line appears only when TORVI_LOG
  // asks for it. The name comes from the caller and is therefore quoted.
  logging::logger("torvi_cluster")
      ->info("agent certificate revoked agent={} serial_bytes={}", logging::quoted(subject_id),
             named->serial.size());
  // The hook is optional. It runs once the serial is in the file, so a reader it triggers can find
  // it, and before the store call, so a store failure cannot hold it back.
  if (revoked_) revoked_();
  // The agent's record goes with its certificate, as a key's record goes with the key: the
  // listing no longer shows the agent, and the name may be minted again.
  if (auto gone = store_->remove(std::string(auth::kAgentAuthzPrefix) + subject_id); !gone) {
    // The serial stays listed on this path. Running the revoke again passes the same checks,
    // reports `already` as true and retries the removal.
    co_return Out(std::unexpected(
        "revoke agent " + subject_id +
        ": its certificate is revoked, but its record agent:" + subject_id +
        " was not removed, so `auth list` still shows it and a new mint of the name is "
        "refused: " +
        store_error(gone.error()) + ". Run the revoke again"));
  }
  co_return Out(Revoked{std::move(named->serial), already});
}

// ---- DaemonForeignCaRegistrar ----

namespace {

std::string backend(std::string_view text) { return fmt::format("foreign-ca store backend: {}", text); }

}  // namespace

// Both members work on one store: store_ writes, and reader_ reads back to settle. store_ must
// stay declared ahead of reader_, because members are initialised in declaration order and the
// move empties the parameter.
DaemonForeignCaRegistrar::DaemonForeignCaRegistrar(std::shared_ptr<raft::ControlStateStore> store,
                                                   std::vector<std::uint8_t> cluster_ca_der,
                                                   raft::VisibilityWaits waits)
    : store_(store), reader_(std::move(store), waits), ca_der_(std::move(cluster_ca_der)) {}

asio::awaitable<std::expected<std::string, std::string>> DaemonForeignCaRegistrar::register_ca(
    raft::CallerCert caller, std::string trust_domain_id, std::string ca_cert_pem, std::string expected_fingerprint) {
  using Out = std::expected<std::string, std::string>;
  if (auto ok = require_node_caller(caller, "RegisterForeignCa", ca_der_); !ok) {
    co_return Out(std::unexpected(ok.error()));
  }
  auto der = tp::first_certificate_der(ca_cert_pem, "foreign CA");
  if (!der) co_return Out(std::unexpected(der.error()));
  // The cluster's own agents are trusted already: pinned as a foreign domain's, its certificates
  // would also pass as that domain's agents.
  if (*der == ca_der_) {
    co_return Out(std::unexpected(std::string(
        "this is the cluster's own CA (tls/ca.pem), whose agents are trusted already; a foreign CA is "
        "another organisation's cluster CA. Nothing was registered")));
  }
  // Moves the bytes out of der, so the comparison with the cluster's own CA has to come first.
  tp::ForeignCaAnchor anchor{std::move(trust_domain_id), std::move(*der)};
  std::string fingerprint = anchor.fingerprint_hex();
  // Byte for byte: a fingerprint the operator copied wrongly must not pin anything.
  if (fingerprint != expected_fingerprint) {
    // Even a difference in letter case is a mismatch.
    co_return Out(std::unexpected(fmt::format(
        "foreign CA fingerprint mismatch \xe2\x80\x94 computed {}, operator supplied {}; refusing to register",
        fingerprint, expected_fingerprint)));
  }
  std::string json = anchor.encode();
  // The write runs first, as an argument, and settle only judges its result. Both calls must get
  // the same only-if-absent flag; with false in settle, an entry that holds another value would be
  // polled until the limit instead of being reported as taken.
  auto written = reader_.settle(fingerprint, json, true, store_->put_inner(fingerprint, json, true));
  if (!written) co_return Out(std::unexpected(backend(written.error().message)));
  // The existing entry is left as it was, even if it pins the same CA under another trust domain.
  if (!*written) {
    co_return Out(std::unexpected(
        fmt::format("foreign CA {} is already registered (unregister it to re-pin)", fingerprint)));
  }
  co_return Out(std::move(fingerprint));
}

asio::awaitable<std::expected<bool, std::string>> DaemonForeignCaRegistrar::unregister(raft::CallerCert caller,
                                                                                      std::string fingerprint) {
  using Out = std::expected<bool, std::string>;
  if (auto ok = require_node_caller(caller, "UnregisterForeignCa", ca_der_); !ok) {
    co_return Out(std::unexpected(ok.error()));
  }
  auto removed = store_->delete_key(fingerprint);
  if (!removed) co_return Out(std::unexpected(backend(removed.error().message)));
  co_return Out(*removed);
}

asio::awaitable<std::expected<std::vector<raft::ForeignCaRegistrar::Anchor>, std::string>>
DaemonForeignCaRegistrar::list(raft::CallerCert caller) {
  using Out = std::expected<std::vector<Anchor>, std::string>;
  if (auto ok = require_node_caller(caller, "ListForeignCas", ca_der_); !ok) co_return Out(std::unexpected(ok.error()));
  auto entries = store_->list();
  if (!entries) co_return Out(std::unexpected(backend(entries.error().message)));
  std::vector<Anchor> out;
  out.reserve(entries->size());
  for (const auto& [key, value] : *entries) {
    auto anchor = tp::ForeignCaAnchor::decode(std::string_view(value));
    // One entry that does not decode fails the whole listing and is named, so that a pinned CA is
    // not silently left out.
    if (!anchor) {
      co_return Out(std::unexpected(
          fmt::format("foreign-ca anchor did not decode: {}: {}", key, anchor.error().to_string())));
    }
    // The fingerprint is computed from the decoded anchor, not copied from the entry's key.
    out.push_back(Anchor{anchor->trust_domain_id, anchor->fingerprint_hex()});
  }
  co_return Out(std::move(out));
}

// ---- installation ----

std::expected<void, std::string> install_minters(const MinterInstall& in, raft::AgentMinterSlot& agents,
                                                 raft::KeyMinterSlot& keys, raft::ForeignCaRegistrarSlot& cas) {
  // Without TLS all slots stay unset and the call still succeeds.
  if (!in.tls_on) return {};
  auto ca_der = cluster_ca_der(in.tls_dir);
  // Returns before any slot is set, so an unreadable CA leaves none of them half installed.
  if (!ca_der) return std::unexpected(ca_der.error());
  std::error_code ec;
  // Holding the CA key is what makes a node able to sign agents. With ec passed, an error while
  // looking counts as no key instead of throwing.
  if (std::filesystem::exists(in.tls_dir / "ca-key.pem", ec) && in.agent_store) {
    agents.set(std::make_shared<FounderAgentMinter>(in.tls_dir, in.agent_store, *ca_der, in.waits,
                                                    in.agent_revoked));
    logging::logger("torvi_cluster")->info("CA holder armed MintAgent RPC (remote agent-cert mint)");
  }
  // Without a secret, keys could not be hashed, so the slot stays unset. key_admin_store takes
  // precedence when both stores are given.
  if (in.api_key_secret && (in.key_admin_store || in.auth_store)) {
    keys.set(std::make_shared<DaemonKeyMinter>(*in.api_key_secret,
                                               in.key_admin_store ? in.key_admin_store : in.auth_store, *ca_der,
                                               in.waits));
  }
  if (in.foreign_ca_verifier && (in.credential_zone || in.credential_source)) {
    constexpr auto reads = raft::ControlStateStore::Reads::OnceLeaderKnown;
    // These default waits are for the store itself; the registrar's read-back uses in.waits.
    const raft::VisibilityWaits waits{};
    // credential_source wins over credential_zone when both are set.
    auto store = in.credential_source
                     ? std::make_shared<raft::ControlStateStore>(in.zone_runtime, in.credential_source, "foreign-ca",
                                                                 waits, reads)
                     : std::make_shared<raft::ControlStateStore>(in.zone_runtime, in.credential_zone, "foreign-ca",
                                                                 waits, reads);
    cas.set(std::make_shared<DaemonForeignCaRegistrar>(std::move(store), *ca_der, in.waits));
  }
  return {};
}

}  // namespace torvi::profile::cluster
