// Who a client certificate says the caller is: a node of this cluster (zone and node id from its
// node identity URI), an agent (from its agent URI), or an agent of a foreign trust domain.
// Nothing here fails a request: a certificate that cannot be read yields no identity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/transport_primitives/foreign_ca.h"

namespace grpc {
class AuthContext;
}

namespace torvi::transport {

struct PeerIdentity {
  std::optional<std::uint64_t> node_id;  // present together with zone_id
  std::optional<std::string> zone_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> trust_domain;  // foreign agents only
  std::string common_name;                  // empty when absent or not readable text
  std::vector<std::uint8_t> serial;         // content bytes of the certificate's serial INTEGER

  // "<domain>/agent/<name>", "agent/<name>", "node/<id>", else the common name.
  std::string display_id() const;
  // The same text written over `out`, whose buffer it reuses.
  void display_id_into(std::string& out) const;
  // Whether the certificate names a caller at all (a node or an agent).
  bool names_caller() const { return node_id.has_value() || agent_name.has_value(); }

  bool operator==(const PeerIdentity&) const = default;
};

// "torvi://zone/<zone>/node/<decimal id>" -> (zone, id).
std::optional<std::pair<std::string, std::uint64_t>> parse_node_identity_uri(std::string_view uri);

// The identity a certificate names, without looking at its signer.
std::optional<PeerIdentity> from_der(std::span<const std::uint8_t> cert_der);

// The identity of a certificate signed by the cluster CA, or (agents only) by the first anchor
// whose CA signed it, with that anchor's trust domain. None when no known CA signed it.
std::optional<PeerIdentity> classify_peer_cert(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors);

// The public keys of a set of CAs, the cluster CA first and then the anchors in order, parsed
// once so that many certificates can be judged against them. A CA that does not parse signs
// nothing. Shared read-only across threads.
class ParsedCas {
 public:
  ParsedCas(std::span<const std::uint8_t> cluster_ca_der,
            std::span<const transport_primitives::ForeignCaAnchor> anchors);
  ~ParsedCas();
  ParsedCas(const ParsedCas&) = delete;
  ParsedCas& operator=(const ParsedCas&) = delete;

  // Whether these are the CAs given (same bytes, same trust domains, same order).
  bool same_as(std::span<const std::uint8_t> cluster_ca_der,
               std::span<const transport_primitives::ForeignCaAnchor> anchors) const;

  struct Ca;

 private:
  friend std::optional<PeerIdentity> classify_peer_cert(std::span<const std::uint8_t>,
                                                        const ParsedCas&);
  std::vector<Ca> cas_;  // [0]: the cluster CA
};

// classify_peer_cert against CAs parsed beforehand.
std::optional<PeerIdentity> classify_peer_cert(std::span<const std::uint8_t> cert_der,
                                               const ParsedCas& cas);

// Whether `ca_der`'s key verifies the signature of `cert_der`; no dates, usages or names looked at.
bool is_signed_by(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> ca_der);

// The leaf certificate (DER) the client presented on this call's connection, if any.
std::optional<std::vector<std::uint8_t>> leaf_certificate(const ::grpc::AuthContext* auth);

std::optional<PeerIdentity> from_extensions(const ::grpc::AuthContext* auth);
std::optional<PeerIdentity> classify_from_extensions(
    const ::grpc::AuthContext* auth, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors);

}  // namespace torvi::transport
