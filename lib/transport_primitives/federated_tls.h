// Mutual TLS of the node's gRPC server. A client is admitted when its certificate chains to the
// cluster CA or to one of the foreign CAs this cluster federates with; the foreign set is
// replaced at run time without restarting the listener.
//
// gRPC performs the handshake itself (it owns accepting connections), asks the client for a
// certificate and requires one, and hands the presented chain to our verifier, which judges it
// against the anchors in force at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/transport_primitives/foreign_ca.h"

namespace grpc {
class ServerCredentials;
}

namespace torvi::transport_primitives {

class FederatedClientCertVerifier {
 public:
  // Trusts the first certificate of `cluster_ca_pem` and no foreign CA. Errors: the PEM reader's
  // ("cluster CA PEM has no CERTIFICATE block", ...), "cluster CA is not a valid root: {}",
  // "client verifier build failed: {}".
  static std::expected<std::shared_ptr<FederatedClientCertVerifier>, std::string> create(
      std::string_view cluster_ca_pem);

  ~FederatedClientCertVerifier();
  FederatedClientCertVerifier(const FederatedClientCertVerifier&) = delete;
  FederatedClientCertVerifier& operator=(const FederatedClientCertVerifier&) = delete;

  // Replaces the whole foreign set: handshakes verified after this returns use the new set. On
  // error ("foreign CA #{i} is not a valid root: {}") nothing changes.
  std::expected<void, std::string> set_foreign_cas(const std::vector<ForeignCaAnchor>& anchors);

  // Judges a client chain, leaf first then any intermediates (DER), against the verifier in force.
  std::expected<void, std::string> verify_client_cert(
      std::span<const std::vector<std::uint8_t>> chain) const;

  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  // The acceptable-issuer names sent in the certificate request (DER distinguished names): only
  // the cluster CA's subject, also while foreign CAs are trusted.
  const std::vector<std::vector<std::uint8_t>>& root_hint_subjects() const { return base_hints_; }

  const std::vector<std::uint8_t>& cluster_ca_der() const { return cluster_ca_der_; }
  std::vector<ForeignCaAnchor> anchors() const;
  // The same without a copy: the set in force, which a replacement leaves untouched.
  std::shared_ptr<const std::vector<ForeignCaAnchor>> anchor_set() const { return anchors_.load(); }
  // Moves on each time the foreign set is replaced, once the new set is in force: a reader that
  // read a generation and then anchor_set() holds that set or a newer one. Reading it costs no
  // shared write, where anchor_set() takes a share of the set.
  std::uint64_t anchors_generation() const {
    return anchors_generation_.load(std::memory_order_acquire);
  }
  // Tells this verifier from every other of the process, also from one created later at the
  // same address.
  std::uint64_t id() const { return id_; }
  std::string debug_string() const;

  struct VerifierCell;

 private:
  FederatedClientCertVerifier() = default;

  std::vector<std::uint8_t> cluster_ca_der_;
  std::vector<std::vector<std::uint8_t>> base_hints_;
  std::atomic<std::shared_ptr<const VerifierCell>> inner_;
  std::atomic<std::shared_ptr<const std::vector<ForeignCaAnchor>>> anchors_;
  std::atomic<std::uint64_t> anchors_generation_{0};
  std::uint64_t id_ = 0;
};

// The server credentials of a node: the certificate chain of `cert_pem` with the PKCS#8 key of
// `key_pem`, client certificates required and judged by `verifier`. Errors: "server cert PEM: {}",
// "server cert PEM has no CERTIFICATE block", "server key PEM: {}", "server key must be a PKCS#8
// `PRIVATE KEY` block, found `{}`", "server config: {}".
std::expected<std::shared_ptr<grpc::ServerCredentials>, std::string> server_config(
    std::shared_ptr<FederatedClientCertVerifier> verifier, std::string_view cert_pem,
    std::string_view key_pem);

}  // namespace torvi::transport_primitives
