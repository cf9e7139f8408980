// A reader-writer lock for data that every request thread reads on every call and that changes
// far less often. A std::shared_mutex counts its readers in one word, so every reader writes the
// same cache line twice per call, and on a loaded node readers queue on that line. Here a reader
// takes one of several locks, each on its own line, chosen by its thread; a writer takes them all,
// always in the same order. Readers on different stripes share no line they write.
//
// Meets the standard SharedMutex needs used with std::shared_lock, std::unique_lock and
// std::lock_guard; a shared lock must be given back on the thread that took it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace torvi::util {

class StripedSharedMutex {
 public:
  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock_shared() { stripes_[mine()].mu.lock_shared(); }
  void unlock_shared() { stripes_[mine()].mu.unlock_shared(); }

  void lock() {
    for (auto& s : stripes_) s.mu.lock();
  }
  void unlock() {
    for (auto& s : stripes_) s.mu.unlock();
  }

 private:
  static constexpr std::size_t kStripes = 8;
  // The calling thread's stripe: threads take stripes in turn as they first lock.
  static std::size_t mine() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }
  struct alignas(64) Stripe {
    std::shared_mutex mu;
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace torvi::util
