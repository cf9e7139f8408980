// How many calls each client has on the blocking pool at once, against a fixed share per client.
//
// Every call of every client claims and gives back one place, so the count must cost little and
// let calls of different clients pass each other: the clients are spread over shards, each with
// its own lock, and a client's count stays in its shard while it is zero, so that a client with
// one call at a time neither allocates nor rehashes per call. Idle counts go once a shard holds
// more of them than `kIdleKept`.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace torvi::transport {

class PoolShares {
 public:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kIdleKept = 64;

  // A claimed place, given back by release. Moved, not copied, so that it goes back once.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : shard_(other.shard_), count_(other.count_) {
      other.count_ = nullptr;
    }
    Claim& operator=(Claim&& other) noexcept {
      std::swap(shard_, other.shard_);
      std::swap(count_, other.count_);
      return *this;
    }
    explicit operator bool() const { return count_ != nullptr; }

   private:
    friend class PoolShares;
    Claim(std::size_t shard, std::size_t* count) : shard_(shard), count_(count) {}
    std::size_t shard_ = 0;
    std::size_t* count_ = nullptr;
  };

  explicit PoolShares(std::size_t per_caller) : per_caller_(per_caller) {}
  PoolShares(const PoolShares&) = delete;
  PoolShares& operator=(const PoolShares&) = delete;

  // A place for one more call of `caller`; an empty claim when the caller holds its whole share.
  Claim claim(std::string_view caller);
  // Gives a claimed place back; an empty claim is ignored.
  void release(Claim& claim);

  // Places `caller` holds now.
  std::size_t held(std::string_view caller) const;
  // Clients whose counts are kept, idle ones included.
  std::size_t kept() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts;
    std::size_t idle = 0;  // counts at zero
  };
  static std::size_t shard_of(std::string_view caller);

  const std::size_t per_caller_;
  std::array<Shard, kShards> shards_;
};

}  // namespace torvi::transport
