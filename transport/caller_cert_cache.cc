#include "transport/caller_cert_cache.h"

#include <grpcpp/security/auth_context.h>
#include <xxhash.h>

#include <algorithm>
#include <mutex>

#include "lib/crypto/pem.h"

namespace torvi::transport {

std::string_view leaf_certificate_pem(const ::grpc::AuthContext* auth) {
  if (auth == nullptr) return {};
  auto values = auth->FindPropertyValues("x509_pem_cert");
  if (values.empty()) return {};
  return {values.front().data(), values.front().size()};
}

std::size_t CallerCertCache::Hash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
}

CallerCertCache::CallerCertCache(std::size_t max_entries) : max_entries_(std::max<std::size_t>(1, max_entries)) {}

CallerCertCache::~CallerCertCache() = default;

std::optional<PeerIdentity> CallerCertCache::classify(
    const ::grpc::AuthContext* auth, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors) {
  const std::string_view pem = leaf_certificate_pem(auth);
  if (pem.empty()) return std::nullopt;
  return classify_pem(pem, cluster_ca_der, anchors);
}

std::optional<PeerIdentity> CallerCertCache::judge(std::string_view leaf_pem,
                                                   const ParsedCas& cas) const {
  auto blocks = crypto::parse_pem_blocks(leaf_pem);
  if (!blocks) return std::nullopt;
  for (const auto& block : *blocks) {
    if (block.label == "CERTIFICATE") return classify_peer_cert(block.contents, cas);
  }
  return std::nullopt;
}

std::optional<PeerIdentity> CallerCertCache::classify_pem(
    std::string_view leaf_pem, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors) {
  std::shared_ptr<const ParsedCas> cas;
  {
    std::shared_lock lock(mu_);
    if (cas_ && cas_->same_as(cluster_ca_der, anchors)) {
      if (auto it = entries_.find(leaf_pem); it != entries_.end()) return it->second;
      cas = cas_;
    }
  }
  // A CA set seen for the first time is parsed here, once; the verdicts kept for the one before
  // it go with it.
  if (!cas) cas = std::make_shared<const ParsedCas>(cluster_ca_der, anchors);
  auto verdict = judge(leaf_pem, *cas);
  std::unique_lock lock(mu_);
  ++misses_;
  if (cas_ != cas) {
    if (cas_ && cas_->same_as(cluster_ca_der, anchors)) {
      cas = cas_;  // another call installed the same set meanwhile
    } else {
      cas_ = cas;
      source_.reset();
      entries_.clear();
    }
  }
  // Bounded: a cluster has few certificates, and a flood of distinct ones (each of which passed
  // the handshake) only empties the cache.
  if (entries_.size() >= max_entries_) entries_.clear();
  entries_.emplace(std::string(leaf_pem), verdict);
  return verdict;
}

std::optional<PeerIdentity> CallerCertCache::classify_pem(
    std::string_view leaf_pem, const transport_primitives::FederatedClientCertVerifier& verifier) {
  {
    std::shared_lock lock(mu_);
    if (cas_ && source_ == Source{verifier.id(), verifier.anchors_generation()}) {
      if (auto it = entries_.find(leaf_pem); it != entries_.end()) return it->second;
    }
  }
  // The generation first, the set after it: the set is then that generation's or a newer one,
  // and a source that names an older generation than its set only costs a lookup by the set.
  const Source source{verifier.id(), verifier.anchors_generation()};
  const auto anchors = verifier.anchor_set();
  auto verdict = classify_pem(leaf_pem, verifier.cluster_ca_der(), *anchors);
  std::unique_lock lock(mu_);
  if (cas_ && source_ != source && cas_->same_as(verifier.cluster_ca_der(), *anchors))
    source_ = source;
  return verdict;
}

std::size_t CallerCertCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::uint64_t CallerCertCache::misses() const {
  std::shared_lock lock(mu_);
  return misses_;
}

}  // namespace torvi::transport
