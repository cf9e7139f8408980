// The daemon's answers to the zone API's key, agent and foreign-CA calls. Records live in the
// credential-store zone and change only through its consensus; every call is admitted only for
// a node certificate of this cluster. The calls block their worker in place while the store
// proposes and reads.
//
// A write whose proposal timed out may still commit. Rather than report a failure that may be
// false, the minters look for their own entry for a bounded time: found, the call succeeded;
// not found, the error says the outcome is unknown and names the entry to check (a key's hash,
// never the key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/hal/auth_key_store.h"
#include "raft/control_state_store.h"
#include "raft/transport/service_slots.h"
#include "raft/zone_meta_store.h"

namespace torvi::profile::cluster {

// A store whose writes settle an unknown outcome by reading the entry back (bounded by `waits`).
// Reads, lists and deletes pass through unchanged.
class ReadBackStore final : public kernel::AuthKeyStore {
 public:
  ReadBackStore(std::shared_ptr<kernel::AuthKeyStore> inner, raft::VisibilityWaits waits = {})
      : inner_(std::move(inner)), waits_(waits) {}

  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override { return inner_->get(key); }
  kernel::AuthResult<void> put(std::string_view key, std::string value) override;
  kernel::AuthResult<bool> put_if_absent(std::string_view key, std::string value) override;
  kernel::AuthResult<void> remove(std::string_view key) override { return inner_->remove(key); }
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override { return inner_->list(); }

  // What a write answered, `written` being its result when it succeeded; an unknown outcome is
  // looked up: true when `value` is stored under `key`, false when another value is (only for
  // only-if-absent writes), else the error naming the entry.
  kernel::AuthResult<bool> settle(std::string_view key, const std::string& value, bool only_if_absent,
                                  kernel::AuthResult<bool> written);

 private:
  std::shared_ptr<kernel::AuthKeyStore> inner_;
  raft::VisibilityWaits waits_;
};

class DaemonKeyMinter final : public raft::KeyMinter {
 public:
  // `store` is the "auth" namespace of the credential-store zone; `cluster_ca_der` judges callers.
  DaemonKeyMinter(std::string secret, std::shared_ptr<kernel::AuthKeyStore> store,
                  std::vector<std::uint8_t> cluster_ca_der, raft::VisibilityWaits waits = {});

  asio::awaitable<std::expected<std::string, std::string>> mint_key(raft::CallerCert caller,
                                                                   raft::MintKeyRequest request) override;
  asio::awaitable<std::expected<bool, std::string>> revoke_key(raft::CallerCert caller,
                                                              std::optional<std::string> key,
                                                              std::optional<std::string> key_hash) override;
  asio::awaitable<std::expected<std::vector<StoredKey>, std::string>> list_keys(raft::CallerCert caller) override;

 private:
  std::string secret_;
  std::shared_ptr<kernel::AuthKeyStore> raw_;
  ReadBackStore store_;
  std::vector<std::uint8_t> ca_der_;
};

class FounderAgentMinter final : public raft::AgentMinter {
 public:
  // `tls_dir` holds ca.pem and ca-key.pem, read at every call, and the revocation list;
  // `store` is the kernel's key store. `revoked` is told after a serial was added to the list,
  // so that this node refuses the certificate at once rather than at its next list refresh.
  FounderAgentMinter(std::filesystem::path tls_dir, std::shared_ptr<kernel::AuthKeyStore> store,
                     std::vector<std::uint8_t> cluster_ca_der, raft::VisibilityWaits waits = {},
                     std::function<void()> revoked = {});

  asio::awaitable<std::expected<Minted, std::string>> mint(raft::CallerCert caller, std::string subject_id,
                                                          std::string display_name, bool allow_existing) override;
  asio::awaitable<std::expected<Revoked, std::string>> revoke(raft::CallerCert caller,
                                                              std::string subject_id,
                                                              std::string agent_cert_pem) override;

 private:
  std::filesystem::path tls_dir_;
  std::shared_ptr<ReadBackStore> store_;
  std::vector<std::uint8_t> ca_der_;
  std::function<void()> revoked_;
};

class DaemonForeignCaRegistrar final : public raft::ForeignCaRegistrar {
 public:
  // `store` is the "foreign-ca" namespace of the credential-store zone.
  DaemonForeignCaRegistrar(std::shared_ptr<raft::ControlStateStore> store, std::vector<std::uint8_t> cluster_ca_der,
                           raft::VisibilityWaits waits = {});

  asio::awaitable<std::expected<std::string, std::string>> register_ca(raft::CallerCert caller,
                                                                      std::string trust_domain_id,
                                                                      std::string ca_cert_pem,
                                                                      std::string expected_fingerprint) override;
  asio::awaitable<std::expected<bool, std::string>> unregister(raft::CallerCert caller,
                                                              std::string fingerprint) override;
  asio::awaitable<std::expected<std::vector<Anchor>, std::string>> list(raft::CallerCert caller) override;

 private:
  std::shared_ptr<raft::ControlStateStore> store_;
  ReadBackStore reader_;
  std::vector<std::uint8_t> ca_der_;
};

// The cluster CA certificate's DER from tls/ca.pem of `tls_dir`.
std::expected<std::vector<std::uint8_t>, std::string> cluster_ca_der(const std::filesystem::path& tls_dir);

// What the daemon has when it fills the zone API service's slots.
struct MinterInstall {
  std::filesystem::path tls_dir;  // the data directory's "tls"
  bool tls_on = false;
  bool foreign_ca_verifier = false;  // mutual TLS with a foreign-CA client-certificate verifier
  std::optional<std::string> api_key_secret;
  rt::Handle zone_runtime;  // the credential-store zone's
  std::shared_ptr<raft::ZoneConsensus> credential_zone;
  // The zone's current handle, when it must be followed across a reopening (preferred).
  raft::ControlStateStore::ZoneSource credential_source = {};
  std::shared_ptr<kernel::AuthKeyStore> auth_store;  // the "auth" store the kernel is given
  // The same records for the key calls, whose reads wait for a known leader; auth_store when none.
  std::shared_ptr<kernel::AuthKeyStore> key_admin_store = nullptr;
  std::shared_ptr<kernel::AuthKeyStore> agent_store;  // the kernel's slot store over it
  raft::VisibilityWaits waits = {};
  // Called after an agent certificate was revoked here (see FounderAgentMinter).
  std::function<void()> agent_revoked = {};
};

// Fills each slot whose conditions hold: the agent minter on a CA holder with TLS, the key
// minter with TLS and an API-key secret, the registrar with a foreign-CA verifier. Slots whose
// conditions fail stay as they are. The registrar lists anchors only once the zone knows its leader.
std::expected<void, std::string> install_minters(const MinterInstall& in, raft::AgentMinterSlot& agents,
                                                 raft::KeyMinterSlot& keys, raft::ForeignCaRegistrarSlot& cas);

}  // namespace torvi::profile::cluster
