/*
 * Keeps a count of held places per caller in mutex-guarded shards. A claim carries its shard index
 * and a pointer to the count, so release needs no lookup; unordered_map rehashing leaves that
 * pointer valid, and only zero counts are erased.
 */
#include "transport/grpc/pool_shares.h"

#include <iterator>

namespace torvi::transport {

// A top hash byte of 42 lands in shard 10.
std::size_t PoolShares::shard_of(std::string_view caller) {
  // The high bits: the shard's own table places by the low ones.
  return (Hash{}(caller) >> 56) % kShards;
}

PoolShares::Claim PoolShares::claim(std::string_view caller) {
  const std::size_t index = shard_of(caller);
  Shard& shard = shards_[index];
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(caller);
  if (it == shard.counts.end()) {
    // Refused before the insert, so a zero share leaves no entry behind.
    if (per_caller_ == 0) return {};
    if (shard.idle >= kIdleKept) {
      // Only idle counts go: a held claim points at a count above zero.
      std::erase_if(shard.counts, [](const auto& entry) { return entry.second == 0; });
      shard.idle = 0;
    }
    it = shard.counts.emplace(std::string(caller), 1).first;
    return Claim(index, &it->second);
  }
  if (it->second >= per_caller_) return {};
  if (it->second == 0) --shard.idle;
  ++it->second;
  return Claim(index, &it->second);
}

void PoolShares::release(Claim& claim) {
  if (claim.count_ == nullptr) return;
  Shard& shard = shards_[claim.shard_];
  {
    std::lock_guard lock(shard.mu);
    if (--*claim.count_ == 0) ++shard.idle;
  }
  claim.count_ = nullptr;
}

std::size_t PoolShares::held(std::string_view caller) const {
  const Shard& shard = shards_[shard_of(caller)];
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(caller);
  return it == shard.counts.end() ? 0 : it->second;
}

std::size_t PoolShares::kept() const {
  std::size_t n = 0;
  // Locks one shard at a time, so under concurrent claims the total may match no single moment.
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.counts.size();
  }
  return n;
}

}  // namespace torvi::transport
