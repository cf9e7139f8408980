#include "transport/caller_cert_cache.h"

#include <grpcpp/security/auth_context.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "lib/crypto/pem.h"

namespace torvi::transport {

std::string_view leaf_certificate_pem(const ::grpc::AuthContext* auth) {
  if (auth == nullptr) return {};
  // Walked in place: a connection has a handful of properties, and collecting the matches into
  // a list would cost an allocation on every call.
  for (auto it = auth->begin(); it != auth->end(); ++it) {
    const auto& [name, value] = *it;
    if (std::string_view(name.data(), name.size()) == "x509_pem_cert") {
      return {value.data(), value.size()};
    }
  }
  return {};
}

namespace {

// A verdict is a function of the certificate's bytes and of the CA set it was judged against,
// and a verifier's set is named by the verifier's id and the generation of its foreign set, so
// a verdict remembered under (id, generation, bytes) holds whichever cache judged it.
struct RecentVerdict {
  std::uint64_t verifier = 0;  // 0: empty (verifier ids start at 1)
  std::uint64_t generation = 0;
  std::string pem;
  std::optional<PeerIdentity> verdict;
};

// A request thread serves all connections, so it keeps a few callers, not one.
struct RecentVerdicts {
  std::array<RecentVerdict, 4> slots;
  std::size_t next = 0;
};

thread_local RecentVerdicts t_recent;

}  // namespace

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

const std::optional<PeerIdentity>& CallerCertCache::classify_pem_recent(
    std::string_view leaf_pem, const transport_primitives::FederatedClientCertVerifier& verifier) {
  // The generation before the verdict: a verdict judged against a newer set than the one
  // remembered here is then at worst the newer one's, as classify_pem itself answers.
  const std::uint64_t id = verifier.id();
  const std::uint64_t generation = verifier.anchors_generation();
  for (const RecentVerdict& r : t_recent.slots) {
    if (r.verifier == id && r.generation == generation && r.pem == leaf_pem) return r.verdict;
  }
  auto verdict = classify_pem(leaf_pem, verifier);
  RecentVerdict& slot = t_recent.slots[t_recent.next];
  t_recent.next = (t_recent.next + 1) % t_recent.slots.size();
  slot.verifier = id;
  slot.generation = generation;
  slot.pem.assign(leaf_pem);
  slot.verdict = std::move(verdict);
  return slot.verdict;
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
