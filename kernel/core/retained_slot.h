// A late-wired value that every call reads and that is set only a few times in a kernel's life
// (the daemon's zone checks, set once at boot). An `std::atomic<std::shared_ptr>` load takes a
// lock bit and a reference count that every request thread writes: on a loaded node each read
// spins on those two cache lines. Here a reader takes a plain pointer with one atomic load;
// every value ever set is kept until the slot goes, so a pointer a reader took stays valid
// however the slot changes meanwhile. Only for values set a bounded number of times whose
// destruction may wait for the slot's owner (nothing that lives in code a plugin could unload).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace torvi::kernel {

template <typename T>
class RetainedSlot {
 public:
  RetainedSlot() = default;
  RetainedSlot(const RetainedSlot&) = delete;
  RetainedSlot& operator=(const RetainedSlot&) = delete;

  // The value in force, or null; valid for as long as the slot lives.
  const T* get() const { return current_.load(std::memory_order_acquire); }

  // Puts `value` in force (null empties the slot); readers that took the previous value may go
  // on using it.
  void set(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    const T* raw = value.get();
    if (value) kept_.push_back(std::move(value));
    current_.store(raw, std::memory_order_release);
  }

  // How many values the slot keeps alive.
  std::size_t kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const T>> kept_;
  std::atomic<const T*> current_{nullptr};
};

}  // namespace torvi::kernel
