// What one peer may cost the callers of a peer client. A peer that stops answering (a hung
// process keeps its sockets open, so calls to it neither fail nor end until their deadline) must
// cost its callers a short wait, not a thread each for the whole deadline:
//  - at most `max_in_flight` calls are on the wire to one peer at once;
//  - a call that finds them all taken waits at most `max_wait` for one, and is refused at once
//    when `max_waiting` calls wait already or when the calls on the wire have gone unanswered for
//    `stall_after` (the peer is not answering, waiting would only add to the pile);
//  - a peer that let a call go unanswered (its deadline passed, or no connection came up in time)
//    is passed over: calls to it are refused at once for `pass_over_for`, and so are those that
//    were waiting; then one call at a time may try it again, and the first answer lets every
//    call through again.
// Peers are told apart by the address text their callers pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "lib/util/sharded_map.h"

namespace torvi::transport {

struct PeerGateOptions {
  std::size_t max_in_flight = 8;
  std::size_t max_waiting = 64;
  std::chrono::milliseconds max_wait{2'000};
  std::chrono::milliseconds stall_after{2'000};
  std::chrono::milliseconds pass_over_for{2'000};
};

class PeerGate : public std::enable_shared_from_this<PeerGate> {
  struct Peer;

 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<PeerGate> make(PeerGateOptions options = {});

  // A place on the wire to one peer, given back when the pass goes. The caller tells how the
  // call ended before that: answered() when the peer replied with anything, unanswered() when it
  // did not; a pass dropped without either teaches the gate nothing.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept { *this = std::move(o); }
    Pass& operator=(Pass&& o) noexcept;
    ~Pass() { finish(Outcome::Unknown); }
    void answered() { finish(Outcome::Answered); }
    void unanswered() { finish(Outcome::Unanswered); }

   private:
    friend class PeerGate;
    enum class Outcome { Unknown, Answered, Unanswered };
    Pass(std::shared_ptr<PeerGate> gate, std::shared_ptr<Peer> peer, std::uint64_t id, bool probe)
        : gate_(std::move(gate)), peer_(std::move(peer)), id_(id), probe_(probe) {}
    void finish(Outcome outcome);

    std::shared_ptr<PeerGate> gate_;
    std::shared_ptr<Peer> peer_;
    std::uint64_t id_ = 0;
    bool probe_ = false;
  };

  // A pass for a call to `peer`, or why the call is refused without being made (a text that
  // does not name the peer: callers put it after their own prefix).
  asio::awaitable<std::expected<Pass, std::string>> enter(const std::string& peer);
  // What enter() decides without waiting: a pass or a refusal, or nothing (and nothing taken)
  // when the call would have to wait in line for a place.
  std::optional<std::expected<Pass, std::string>> try_enter(const std::string& peer);
  // As enter(), waiting on the calling thread (which blocks for at most max_wait) in the same
  // line as the calls that wait in enter().
  std::expected<Pass, std::string> wait_enter(const std::string& peer);
  // As enter(), without a coroutine: `then` gets the pass or the refusal once, on the calling
  // thread when decided at once, else on the thread whose call gives the place back (or that
  // passes the peer over), or on `timer` once max_wait has run out. It must not block.
  void enter_then(const std::string& peer, const asio::any_io_executor& timer,
                  std::function<void(std::expected<Pass, std::string>)> then);

  // For tests and diagnostics.
  std::size_t in_flight(const std::string& peer) const;
  std::size_t waiting(const std::string& peer) const;
  bool passed_over(const std::string& peer) const;
  const PeerGateOptions& options() const { return options_; }

 private:
  explicit PeerGate(PeerGateOptions options) : options_(options) {}

  struct Waiter {
    std::uint64_t id;
    // Resumes the waiting call on its own executor: an empty text hands it the place taken for
    // it, any other text refuses it.
    std::function<void(std::string)> wake;
    // When the peer's sweep refuses it; never for a waiter that keeps its own time (wait_enter).
    Clock::time_point until = Clock::time_point::max();
  };
  // The calls on the wire to one peer, by id, with when each went out: a handful (at most
  // max_in_flight, one more while a passed-over peer is tried again), kept in one block that
  // grows once, not a node per call.
  class OnWire {
   public:
    std::size_t size() const { return calls_.size(); }
    void emplace(std::uint64_t id, Clock::time_point at) { calls_.emplace_back(id, at); }
    // When call `id` went out, and it is no longer on the wire; nothing when it was not.
    std::optional<Clock::time_point> take(std::uint64_t id) {
      for (auto& c : calls_) {
        if (c.first != id) continue;
        const auto at = c.second;
        c = calls_.back();
        calls_.pop_back();
        return at;
      }
      return std::nullopt;
    }
    Clock::time_point oldest() const {
      Clock::time_point out = Clock::time_point::max();
      for (const auto& c : calls_) out = std::min(out, c.second);
      return out;
    }

   private:
    std::vector<std::pair<std::uint64_t, Clock::time_point>> calls_;
  };
  struct Peer {
    mutable std::mutex mu;
    OnWire on_wire;
    std::list<Waiter> waiters;
    Clock::time_point last_answer{};
    bool down = false;
    Clock::time_point down_until{};
    bool probing = false;
    // One timer per peer refuses the waiters whose time is up: every wait is max_wait long and
    // the line is in arrival order, so it is armed for the oldest waiter's end only.
    bool sweeping = false;
    asio::any_io_executor sweep_on;
  };

  std::shared_ptr<Peer> peer(const std::string& address);
  // Why a call to `p` is refused now, or empty; `probe` is set when the call may go as the one
  // that tries a passed-over peer again. Under p.mu.
  std::string refusal(const Peer& p, Clock::time_point now, bool& probe) const;
  // Called when the wait of waiter `id` runs out: refuses it if it still waits.
  void expire(const std::shared_ptr<Peer>& p, std::uint64_t id);
  // Under p->mu: the waiter just put at the back of the line waits at most max_wait, timed on
  // `on`.
  void time_out_locked(const std::shared_ptr<Peer>& p, const asio::any_io_executor& on);
  void arm(const std::shared_ptr<Peer>& p, std::shared_ptr<asio::steady_timer> timer, Clock::time_point at);
  // Refuses the waiters whose time is up, and arms `timer` for the next one's.
  void sweep(const std::shared_ptr<Peer>& p, std::shared_ptr<asio::steady_timer> timer);
  std::string busy_locked(const Peer& p) const;
  void leave(const std::shared_ptr<Peer>& p, std::uint64_t id, bool probe, Pass::Outcome outcome);

  const PeerGateOptions options_;
  util::ShardedMap<std::string, std::shared_ptr<Peer>> peers_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace torvi::transport
