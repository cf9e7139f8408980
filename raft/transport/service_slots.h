// The four service slots of the node server: key minting, agent minting, foreign-CA registration
// and blob reads are plugged in after the server started (and some never are). A slot is shared by
// the owner, who fills or replaces it, and the zone API service, which takes the implementation
// in force at each call and holds it only for that call.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/util/read_mostly.h"
#include "proto/raft.pb.h"

namespace torvi::raft {

template <typename T>
class ServiceSlot {
 public:
  // Read on every call by every request thread (the blob reader, the revocation check): kept in
  // stripes, so that readers write no line they all share.
  std::shared_ptr<T> get() const { return impl_.load(); }
  // Replaces what the slot holds (null empties it); calls already running keep their copy, and
  // a get that starts after this returned sees the new one.
  void set(std::shared_ptr<T> impl) { impl_.store(std::move(impl)); }

 private:
  util::ReadMostly<T> impl_;
};

template <typename T>
std::shared_ptr<ServiceSlot<T>> new_service_slot() {
  return std::make_shared<ServiceSlot<T>>();
}

// Whether a certificate serial (its INTEGER's content bytes) is revoked. The owner fills the slot
// once it keeps a revocation list; an empty slot revokes nothing.
using RevocationCheck = std::function<bool(const std::vector<std::uint8_t>& serial)>;
using RevocationSlot = ServiceSlot<RevocationCheck>;

// Told of each call that came with a node certificate the cluster CA signed: the node's id, the
// certificate's serial and the zone its URI names. The CA holder fills it to record the
// certificates it finds no record of (nodes enrolled before it kept one).
using NodeCertSeen =
    std::function<void(std::uint64_t node_id, const std::vector<std::uint8_t>& serial, const std::string& zone)>;
using NodeCertSeenSlot = ServiceSlot<NodeCertSeen>;

// The caller's own certificate (DER) as its TLS connection presented it; none over plaintext.
using CallerCert = std::optional<std::vector<std::uint8_t>>;

// The implementations decide who may do what from the caller's certificate and the request.
class KeyMinter {
 public:
  struct StoredKey {
    std::string key_hash;
    std::string record;  // the stored record's JSON bytes
  };
  virtual ~KeyMinter() = default;
  // The new key in clear.
  virtual asio::awaitable<std::expected<std::string, std::string>> mint_key(CallerCert caller,
                                                                           MintKeyRequest request) = 0;
  // Whether a key was revoked.
  virtual asio::awaitable<std::expected<bool, std::string>> revoke_key(CallerCert caller,
                                                                      std::optional<std::string> key,
                                                                      std::optional<std::string> key_hash) = 0;
  virtual asio::awaitable<std::expected<std::vector<StoredKey>, std::string>> list_keys(CallerCert caller) = 0;
};

class AgentMinter {
 public:
  struct Minted {
    std::string agent_cert_pem;
    std::string agent_key_pem;
    std::string ca_pem;
  };
  virtual ~AgentMinter() = default;
  virtual asio::awaitable<std::expected<Minted, std::string>> mint(CallerCert caller, std::string subject_id,
                                                                  std::string display_name, bool allow_existing) = 0;
  struct Revoked {
    std::vector<std::uint8_t> serial;
    bool already = false;  // it was on the list before this call
  };
  // Puts the serial of `agent_cert_pem` on the cluster's revocation list; only a certificate the
  // cluster CA signed for the agent `subject_id` is taken.
  virtual asio::awaitable<std::expected<Revoked, std::string>> revoke(
      CallerCert caller, std::string subject_id, std::string agent_cert_pem) = 0;
};

class ForeignCaRegistrar {
 public:
  struct Anchor {
    std::string trust_domain_id;
    std::string fingerprint;
  };
  virtual ~ForeignCaRegistrar() = default;
  // The registered certificate's fingerprint.
  virtual asio::awaitable<std::expected<std::string, std::string>> register_ca(CallerCert caller,
                                                                              std::string trust_domain_id,
                                                                              std::string ca_cert_pem,
                                                                              std::string expected_fingerprint) = 0;
  // Whether an anchor was removed.
  virtual asio::awaitable<std::expected<bool, std::string>> unregister(CallerCert caller, std::string fingerprint) = 0;
  virtual asio::awaitable<std::expected<std::vector<Anchor>, std::string>> list(CallerCert caller) = 0;
};

using KeyMinterSlot = ServiceSlot<KeyMinter>;
using AgentMinterSlot = ServiceSlot<AgentMinter>;
using ForeignCaRegistrarSlot = ServiceSlot<ForeignCaRegistrar>;

// The revocation list a node serves to the other members: any holder may pass it on, since the
// cluster CA's signature is what a reader checks. Only current members are answered.
struct CrlServer {
  // Whether a node id is a member of this cluster now.
  std::function<bool(std::uint64_t node_id)> is_member;
  // The list (PEM) this node holds, or why it holds none.
  std::function<std::expected<std::string, std::string>()> list;
};
using CrlServerSlot = ServiceSlot<CrlServer>;

}  // namespace torvi::raft
