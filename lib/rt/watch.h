// A watch cell: one sender publishes values, receivers learn that the value changed since they
// last looked. Dropping the sender counts as a change too, so a stop signal fires both when it is
// raised and when its owner goes. Receivers wake through an attached doorbell or wait_changed().
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/rt/doorbell.h"

namespace torvi::rt {

namespace watch_detail {

template <typename T>
struct State {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<Doorbell>> bells;

  // Called with the lock released.
  void ring_all(std::vector<std::shared_ptr<Doorbell>> bells_to_ring) {
    for (auto& b : bells_to_ring) b->ring();
  }
  std::vector<std::shared_ptr<Doorbell>> live_bells_locked() {
    std::vector<std::shared_ptr<Doorbell>> out;
    std::erase_if(bells, [&](const std::weak_ptr<Doorbell>& w) {
      auto b = w.lock();
      if (!b) return true;
      out.push_back(std::move(b));
      return false;
    });
    return out;
  }
};

}  // namespace watch_detail

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<watch_detail::State<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  void send(T value) {
    if (!state_) return;
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      bells = state_->live_bells_locked();
    }
    state_->ring_all(std::move(bells));
  }

 private:
  void drop() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      bells = s->live_bells_locked();
    }
    s->ring_all(std::move(bells));
  }
  std::shared_ptr<watch_detail::State<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<watch_detail::State<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }

  // A value was sent since this receiver last marked one seen, or the sender is gone.
  bool has_changed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->version != seen_ || !state_->sender_alive;
  }
  // The current value; marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  bool sender_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->sender_alive;
  }

  // Rings `bell` on every later change; rings it at once when a change is already pending.
  void attach(const std::shared_ptr<Doorbell>& bell) {
    if (!state_) {
      bell->ring();
      return;
    }
    bool pending = false;
    {
      std::lock_guard lock(state_->mu);
      state_->bells.push_back(bell);
      pending = state_->version != seen_ || !state_->sender_alive;
    }
    if (pending) bell->ring();
  }

  // Returns once has_changed() holds.
  asio::awaitable<void> wait_changed() {
    auto bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
    attach(bell);
    while (!has_changed()) co_await bell->wait(std::nullopt);
  }

 private:
  std::shared_ptr<watch_detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<watch_detail::State<T>>();
  s->value = std::move(initial);
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace torvi::rt
