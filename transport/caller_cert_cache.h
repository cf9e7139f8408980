// Verdicts on the client certificates that calls present, kept per distinct certificate.
//
// Every call is named from its certificate, but what a certificate names, and which CA signed it,
// are pure functions of its bytes and of the CAs it is judged against; parsing it and checking its
// signature on every call cost far more than the calls themselves. So the verdict is kept per
// (certificate bytes, CA set), the CA set is parsed once per change, and a lookup touches only the
// text gRPC already holds. What may change while a certificate stands (its revocation, the
// caller's rights) is judged per call by the callers of this cache and never kept here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "transport/peer_identity.h"

namespace grpc {
class AuthContext;
}

namespace torvi::transport {

// The leaf certificate of the call's connection as gRPC holds it (PEM text), without copying;
// valid while `auth` is. Empty when there is none.
std::string_view leaf_certificate_pem(const ::grpc::AuthContext* auth);

class CallerCertCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 1024;

  explicit CallerCertCache(std::size_t max_entries = kDefaultMaxEntries);
  ~CallerCertCache();
  CallerCertCache(const CallerCertCache&) = delete;
  CallerCertCache& operator=(const CallerCertCache&) = delete;

  // The answer of classify_peer_cert for the call's leaf certificate; none without one.
  std::optional<PeerIdentity> classify(const ::grpc::AuthContext* auth,
                                       std::span<const std::uint8_t> cluster_ca_der,
                                       std::span<const transport_primitives::ForeignCaAnchor> anchors);
  // The same for a leaf given as PEM text (its first CERTIFICATE block).
  std::optional<PeerIdentity> classify_pem(std::string_view leaf_pem,
                                           std::span<const std::uint8_t> cluster_ca_der,
                                           std::span<const transport_primitives::ForeignCaAnchor> anchors);

  // The same against the CAs `verifier` has in force. Its foreign set is read (a share of it
  // taken, which every request thread would contend for) only when it has changed since the
  // kept verdicts were judged.
  std::optional<PeerIdentity> classify_pem(
      std::string_view leaf_pem, const transport_primitives::FederatedClientCertVerifier& verifier);

  // The same, for the thread's own use at once: a certificate this thread judged lately against
  // the CA set `verifier` still has in force is answered from the thread's own record, without a
  // lock, a shared write or a copy (every request thread asks on every call). The answer belongs
  // to the calling thread and stays valid until that thread asks again.
  const std::optional<PeerIdentity>& classify_pem_recent(
      std::string_view leaf_pem, const transport_primitives::FederatedClientCertVerifier& verifier);

  std::size_t size() const;
  // How many certificates were parsed and checked (misses), for tests and benches.
  std::uint64_t misses() const;

 private:
  // A certificate's PEM is a kilobyte or more and is hashed on every call: a hash made for
  // long keys (the verdict is kept only after a full comparison of the bytes).
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::optional<PeerIdentity> judge(std::string_view leaf_pem, const ParsedCas& cas) const;

  // Where the CA set in force was read from: a verifier (by id) at a generation of its foreign set.
  struct Source {
    std::uint64_t verifier = 0;
    std::uint64_t generation = 0;
    bool operator==(const Source&) const = default;
  };

  const std::size_t max_entries_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ParsedCas> cas_;  // the CA set the entries were judged against
  std::optional<Source> source_;          // where cas_ was read from, when from a verifier
  std::unordered_map<std::string, std::optional<PeerIdentity>, Hash, Eq> entries_;
  std::uint64_t misses_ = 0;
};

}  // namespace torvi::transport
