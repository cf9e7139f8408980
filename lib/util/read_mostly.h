// A shared value that many threads read on every call and that is replaced rarely (hook lists,
// permission rules, checks wired at start-up).
//
// A single std::atomic<std::shared_ptr> serialises its readers: each load takes a lock bit in the
// slot and counts a reference in the value's control block, so every reading thread writes the
// same two cache lines. Here the value is kept in several stripes, each with its own lock bit and
// its own control block (which keeps the one value alive); a thread always reads the stripe it
// was given, so readers on different stripes share no line they write.
//
// A store replaces every stripe before it returns: a load that starts after a store returned
// sees that value (or a later one). A load racing a store sees either value, as with a single
// atomic slot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace torvi::util {

namespace read_mostly_detail {
// The stripe of the calling thread: threads take stripes in turn as they first read.
inline std::size_t thread_stripe(std::size_t stripes) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}
}  // namespace read_mostly_detail

template <typename T>
class ReadMostly {
 public:
  ReadMostly() = default;
  explicit ReadMostly(std::shared_ptr<T> value) { store(std::move(value)); }
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  std::shared_ptr<T> load() const {
    return stripes_[read_mostly_detail::thread_stripe(kStripes)].value.load(
        std::memory_order_acquire);
  }

  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(store_mu_);
    for (auto& stripe : stripes_) {
      // Its own control block, holding a reference to the value for as long as it lives.
      std::shared_ptr<T> own;
      if (value)
        own = std::shared_ptr<T>(value.get(), [keep = value](T*) mutable { keep.reset(); });
      stripe.value.store(std::move(own), std::memory_order_release);
    }
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<std::shared_ptr<T>> value;
  };
  std::array<Stripe, kStripes> stripes_;
  std::mutex store_mu_;  // one store at a time, so that every stripe ends with the same value
};

}  // namespace torvi::util
