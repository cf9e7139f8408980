// Concurrent first calls to one peer share one dial: the first call that finds no channel dials,
// the others that arrive while it dials wait for its outcome. Without this, every call of a burst
// to a peer not dialled yet opens a connection of its own, and against a peer that hangs in its
// handshake each of them waits out the connect limit on its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/rt/doorbell.h"
#include "lib/transport_primitives/channel.h"

namespace torvi::transport {

class SharedDials {
 public:
  using Result = std::expected<transport_primitives::Channel, std::string>;

  // Runs `dial` (a callable answering an awaitable of Result) unless a dial under `key` is
  // running already; then answers that dial's outcome instead. The key names everything the
  // channel depends on (the peer and, where it changes, the TLS material).
  template <typename Dial>
  asio::awaitable<Result> run(std::string key, Dial dial) {
    std::shared_ptr<Pending> pending;
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = pending_[key];
      if (!slot) {
        slot = std::make_shared<Pending>();
        lead = true;
      }
      pending = slot;
    }
    if (lead) {
      // Ends the waiters even when this frame is dropped before the dial ends (a stopping runtime).
      Finisher finisher{this, key, pending};
      // The awaitable is made in a statement of its own: g++ 12 may destroy temporaries of a
      // co_await's full-expression twice.
      auto dialing = dial();
      Result result = co_await std::move(dialing);
      finisher.finish(result);
      co_return result;
    }
    auto executor = co_await asio::this_coro::executor;
    auto bell = std::make_shared<rt::Doorbell>(executor);
    {
      std::lock_guard lock(pending->mu);
      if (pending->result) co_return *pending->result;
      pending->bells.push_back(bell);
    }
    for (;;) {
      (void)co_await bell->wait(std::nullopt);
      std::lock_guard lock(pending->mu);
      if (pending->result) co_return *pending->result;
    }
  }

  // Dials running now (for tests).
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::mutex mu;
    std::optional<Result> result;
    std::vector<std::shared_ptr<rt::Doorbell>> bells;
  };

  struct Finisher {
    SharedDials* owner;
    std::string key;
    std::shared_ptr<Pending> pending;
    bool done = false;

    void finish(const Result& result) {
      done = true;
      {
        std::lock_guard lock(owner->mu_);
        if (auto it = owner->pending_.find(key); it != owner->pending_.end() && it->second == pending) {
          owner->pending_.erase(it);
        }
      }
      std::vector<std::shared_ptr<rt::Doorbell>> ring;
      {
        std::lock_guard lock(pending->mu);
        pending->result = result;
        ring.swap(pending->bells);
      }
      for (auto& b : ring) b->ring();
    }
    ~Finisher() {
      if (!done) finish(std::unexpected(std::string("dial to ") + key + " abandoned"));
    }
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace torvi::transport
