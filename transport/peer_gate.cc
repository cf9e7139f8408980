/*
 * Limits the calls in flight to each peer address, lines up the calls over that limit, and refuses
 * calls to peers that have stopped answering. The coroutine, blocking and callback ways in all
 * start with try_enter() and join the peer's line only if it can't decide at once. A call let in
 * holds a Pass, and finishing the Pass runs leave(), which records the outcome and hands free
 * places to the line. State is per peer under that peer's mutex. Waiters are woken with a string,
 * empty for a place and otherwise the reason for refusal, after that mutex is released.
 */
#include "transport/peer_gate.h"

#include <fmt/format.h>

#include <condition_variable>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvi::transport {

namespace {
// Cuts off fractions: 1.9 ms is reported as 1.
long long ms(PeerGate::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

std::shared_ptr<PeerGate> PeerGate::make(PeerGateOptions options) {
  // With a limit of 0 no ordinary call could enter, and refusal() would ask an empty on_wire for
  // its oldest call.
  if (options.max_in_flight == 0) options.max_in_flight = 1;
  return std::shared_ptr<PeerGate>(new PeerGate(options));
}

PeerGate::Pass& PeerGate::Pass::operator=(Pass&& o) noexcept {
  if (this != &o) {
    // The place already held is given back before the new one is taken over, otherwise it would
    // stay counted on the wire for good.
    finish(Outcome::Unknown);
    gate_ = std::move(o.gate_);
    peer_ = std::move(o.peer_);
    id_ = o.id_;
    probe_ = o.probe_;
  }
  return *this;
}

void PeerGate::Pass::finish(Outcome outcome) {
  // Emptying gate_ first makes a second finish() do nothing, so a place is given back once and
  // only the first outcome counts.
  if (auto gate = std::exchange(gate_, nullptr)) {
    gate->leave(peer_, id_, probe_, outcome);
    peer_.reset();
  }
}

// Looks up first and creates only on a miss. The slot is checked again inside compute(), so two
// threads meeting a new address end up sharing one Peer, and with it one mutex and one count.
std::shared_ptr<PeerGate::Peer> PeerGate::peer(const std::string& address) {
  if (auto found = peers_.get(address)) return *found;
  return peers_.compute(address, [](std::optional<std::shared_ptr<Peer>>& slot) {
    if (!slot) slot = std::make_shared<Peer>();
    return *slot;
  });
}

// Call with p.mu held. Text means refused. Empty text with probe set means the caller must go out
// as the one trial call and set probing itself, even if every place is taken. Empty text without
// probe means enter or wait: the caller still has to check for a free place and an empty line.
std::string PeerGate::refusal(const Peer& p, Clock::time_point now, bool& probe) const {
  probe = false;
  if (p.down) {
    if (now < p.down_until) {
      return fmt::format("peer not answering: passed over for another {} ms", ms(p.down_until - now));
    }
    if (p.probing) return "peer not answering: passed over while one call tries it again";
    probe = true;
    return {};
  }
  if (p.on_wire.size() < options_.max_in_flight) return {};
  // Every place is taken: calls that went out long ago with no answer from the peer since mean
  // that it does not answer, and a call waiting behind them would only wait for their deadline.
  const Clock::time_point oldest = p.on_wire.oldest();
  // With stall_after at 1000 ms and the oldest call out for 1500 ms, a last answer 2000 ms ago
  // refuses the call, while one 500 ms ago shows the peer is alive and lets it wait.
  if (now - oldest >= options_.stall_after && p.last_answer < oldest) {
    return fmt::format("peer not answering: {} calls unanswered for {} ms", p.on_wire.size(), ms(now - oldest));
  }
  // With max_waiting at 0 nobody lines up: a call is refused as soon as the places are full.
  if (p.waiters.size() >= options_.max_waiting) {
    return fmt::format("peer busy: {} calls in flight and {} waiting", p.on_wire.size(), p.waiters.size());
  }
  return {};
}

// Returns nullopt when the call would have to wait. Nothing is reserved then, so the caller must
// look again under the lock before it joins the line.
std::optional<std::expected<PeerGate::Pass, std::string>> PeerGate::try_enter(
    const std::string& address) {
  auto p = peer(address);
  const std::uint64_t id = next_id_.fetch_add(1);
  bool probe = false;
  std::string refused;
  {
    std::lock_guard lock(p->mu);
    const auto now = Clock::now();
    refused = refusal(*p, now, probe);
    // A free place isn't enough: while others wait, a newcomer must go behind them. A probe skips
    // both checks.
    if (refused.empty() && (probe || (p->on_wire.size() < options_.max_in_flight && p->waiters.empty()))) {
      if (probe) p->probing = true;
      p->on_wire.emplace(id, now);
      return Pass(shared_from_this(), p, id, probe);
    }
  }
  if (!refused.empty()) return std::unexpected(std::move(refused));
  return std::nullopt;
}

asio::awaitable<std::expected<PeerGate::Pass, std::string>> PeerGate::enter(
    const std::string& address) {
  if (auto decided = try_enter(address)) co_return std::move(*decided);
  auto p = peer(address);
  auto self = shared_from_this();
  const std::uint64_t id = next_id_.fetch_add(1);
  bool probe = false;

  // In line for a place, for at most max_wait. Whoever takes the waiter out of the line (a
  // leaving call that hands it its place, a pass-over, or the timer) resumes it, exactly once.
  auto ex = co_await asio::this_coro::executor;
  std::string outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [&](auto handler) {
        // std::function needs a copyable target and the coroutine's handler can only be moved, so
        // it is shared.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(std::string)> wake = [h](std::string why) {
          auto hex = asio::get_associated_executor(*h);
          // Posting resumes the coroutine on its own executor, not inside the leaving call or the
          // timer that woke it.
          asio::post(hex, [h, why = std::move(why)]() mutable { std::move (*h)(std::move(why)); });
        };
        // The peer may have changed since try_enter() let go of the lock, so the decision is made
        // afresh, in the same locked section that joins the line.
        std::unique_lock lock(p->mu);
        const auto now = Clock::now();
        bool again = false;
        std::string why = refusal(*p, now, again);
        if (why.empty() && (again || (p->on_wire.size() < options_.max_in_flight && p->waiters.empty()))) {
          if (again) {
            // Passed over meanwhile and its time is up: this call tries it.
            p->probing = true;
            probe = true;
          }
          p->on_wire.emplace(id, now);
          lock.unlock();
          wake({});
          return;
        }
        if (!why.empty()) {
          lock.unlock();
          wake(std::move(why));
          return;
        }
        p->waiters.push_back(Waiter{id, std::move(wake)});
        time_out_locked(p, ex);
      },
      asio::use_awaitable);
  if (!outcome.empty()) co_return std::unexpected(std::move(outcome));
  // The place is already booked in on_wire under this id, either above or by leave(), so the Pass
  // only takes charge of it.
  co_return Pass(self, p, id, probe);
}

std::expected<PeerGate::Pass, std::string> PeerGate::wait_enter(const std::string& address) {
  if (auto decided = try_enter(address)) return std::move(*decided);
  auto p = peer(address);
  const std::uint64_t id = next_id_.fetch_add(1);
  struct Turn {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> outcome;
  };
  // Shared with the waiter's callback, which may still be using it on another thread as this one
  // returns.
  auto turn = std::make_shared<Turn>();
  {
    std::lock_guard lock(p->mu);
    const auto now = Clock::now();
    bool probe = false;
    std::string why = refusal(*p, now, probe);
    if (!why.empty()) return std::unexpected(std::move(why));
    if (probe || (p->on_wire.size() < options_.max_in_flight && p->waiters.empty())) {
      // A place came free (or the pass-over ran out) since the first look.
      if (probe) p->probing = true;
      p->on_wire.emplace(id, now);
      return Pass(shared_from_this(), p, id, probe);
    }
    p->waiters.push_back(Waiter{id, [turn](std::string told) {
                                  std::lock_guard lk(turn->mu);
                                  turn->outcome = std::move(told);
                                  turn->cv.notify_one();
                                }});
  }
  const auto until = Clock::now() + options_.max_wait;
  std::unique_lock lk(turn->mu);
  if (!turn->cv.wait_until(lk, until, [&] { return turn->outcome.has_value(); })) {
    // The wait ran out: refused now unless a place was handed over meanwhile.
    lk.unlock();
    // expire() may call this waiter's own callback, which locks turn->mu, so that lock must be
    // released first.
    expire(p, id);
    lk.lock();
    // If expire() found the waiter gone, someone else has taken it and is about to report. Waiting
    // for that report keeps a place handed over at the last moment from being lost.
    turn->cv.wait(lk, [&] { return turn->outcome.has_value(); });
  }
  if (!turn->outcome->empty()) return std::unexpected(std::move(*turn->outcome));
  return Pass(shared_from_this(), p, id, false);
}

// The callback may run before this returns, or later on the thread of the leaving call or timer
// that takes the waiter. It runs with the peer's mutex released, so it may use the gate again.
void PeerGate::enter_then(const std::string& address, const asio::any_io_executor& timer,
                          std::function<void(std::expected<Pass, std::string>)> then) {
  if (auto decided = try_enter(address)) {
    then(std::move(*decided));
    return;
  }
  auto p = peer(address);
  auto self = shared_from_this();
  const std::uint64_t id = next_id_.fetch_add(1);
  std::unique_lock lock(p->mu);
  const auto now = Clock::now();
  bool probe = false;
  std::string why = refusal(*p, now, probe);
  if (why.empty() && (probe || (p->on_wire.size() < options_.max_in_flight && p->waiters.empty()))) {
    // A place came free (or the pass-over ran out) since the first look.
    if (probe) p->probing = true;
    p->on_wire.emplace(id, now);
    lock.unlock();
    then(Pass(self, p, id, probe));
    return;
  }
  if (!why.empty()) {
    lock.unlock();
    then(std::unexpected(std::move(why)));
    return;
  }
  // Whoever takes the waiter out of the line (a leaving call that hands it its place, a
  // pass-over, or the timer) calls it, exactly once.
  p->waiters.push_back(Waiter{id, [self, p, id, then = std::move(then)](std::string told) mutable {
                                if (!told.empty()) {
                                  then(std::unexpected(std::move(told)));
                                } else {
                                  then(Pass(self, p, id, false));
                                }
                              }});
  time_out_locked(p, timer);
}

// Does nothing if the id has already left the line, so a timer that fires late is harmless.
void PeerGate::expire(const std::shared_ptr<Peer>& p, std::uint64_t id) {
  std::function<void(std::string)> wake;
  std::string why;
  {
    std::lock_guard lock(p->mu);
    for (auto it = p->waiters.begin(); it != p->waiters.end(); ++it) {
      if (it->id != id) continue;
      wake = std::move(it->wake);
      p->waiters.erase(it);
      why = busy_locked(*p);
      break;
    }
  }
  if (wake) wake(std::move(why));
}

std::string PeerGate::busy_locked(const Peer& p) const {
  return fmt::format("peer busy: no call of {} in flight ended within {} ms", p.on_wire.size(),
                     options_.max_wait.count());
}

// Call with p->mu held, right after push_back: it sets the deadline of the last waiter. One sweep
// timer serves the peer's line. With max_wait at 200 ms, waiters joining at 0 and 50 ms are
// refused by a sweep at 200 that then sets itself for 250.
void PeerGate::time_out_locked(const std::shared_ptr<Peer>& p, const asio::any_io_executor& on) {
  Waiter& w = p->waiters.back();
  w.until = Clock::now() + options_.max_wait;
  if (p->sweeping) {
    if (p->sweep_on == on) return;
    // Timed on another runtime than the sweep: it keeps its own timer there, so that it is
    // refused in time even when the sweep's runtime has stopped.
    auto timer = std::make_shared<asio::steady_timer>(on, w.until);
    timer->async_wait([timer, self = shared_from_this(), p, id = w.id](std::error_code) { self->expire(p, id); });
    return;
  }
  p->sweeping = true;
  p->sweep_on = on;
  arm(p, std::make_shared<asio::steady_timer>(on), w.until);
}

void PeerGate::arm(const std::shared_ptr<Peer>& p, std::shared_ptr<asio::steady_timer> timer,
                   Clock::time_point at) {
  timer->expires_at(at);
  // The handler takes ownership of the timer, so the pointer is fetched before the move. The
  // handler also keeps the gate and the peer alive until it runs.
  auto* t = timer.get();
  t->async_wait([timer = std::move(timer), self = shared_from_this(), p](std::error_code) mutable {
    self->sweep(p, std::move(timer));
  });
}

// The error code isn't needed to get here: deadlines are compared with the clock, so an early run
// refuses nobody and just sets the timer again.
void PeerGate::sweep(const std::shared_ptr<Peer>& p, std::shared_ptr<asio::steady_timer> timer) {
  std::vector<std::function<void(std::string)>> refused;
  std::string why;
  {
    std::lock_guard lock(p->mu);
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = p->waiters.begin(); it != p->waiters.end();) {
      if (it->until <= now) {
        refused.push_back(std::move(it->wake));
        it = p->waiters.erase(it);
      } else {
        next = std::min(next, it->until);
        ++it;
      }
    }
    if (!refused.empty()) why = busy_locked(*p);
    if (next != Clock::time_point::max()) {
      arm(p, std::move(timer), next);
    } else {
      // Nobody is left to time, so the timer is let go and the next waiter to join starts a new
      // sweep.
      p->sweeping = false;
    }
  }
  for (auto& wake : refused) wake(why);
}

// Takes the call off the wire, updates what is known of the peer, then settles the line, all under
// one lock so that no newcomer can slip in between.
void PeerGate::leave(const std::shared_ptr<Peer>& p, std::uint64_t id, bool probe, Pass::Outcome outcome) {
  std::vector<std::pair<std::function<void(std::string)>, std::string>> wakes;
  {
    std::lock_guard lock(p->mu);
    const auto now = Clock::now();
    Clock::time_point went_out = now;
    if (auto at = p->on_wire.take(id)) went_out = *at;
    if (probe) p->probing = false;
    switch (outcome) {
      case Pass::Outcome::Answered:
        p->last_answer = now;
        p->down = false;
        break;
      case Pass::Outcome::Unanswered:
        // A call that went out before the peer's latest answer says nothing new when it fails.
        if (probe || p->last_answer < went_out) {
          p->down = true;
          p->down_until = now + options_.pass_over_for;
        }
        break;
      case Pass::Outcome::Unknown:
        break;
    }
    // While a peer is down, refusal() either refuses or picks a probe, so nobody joins the line.
    // Emptying it here keeps it empty until an answer clears down.
    if (p->down) {
      const std::string why = fmt::format("peer not answering: passed over for another {} ms",
                                          ms(p->down_until - now));
      for (auto& w : p->waiters) wakes.emplace_back(std::move(w.wake), why);
      p->waiters.clear();
    } else {
      while (!p->waiters.empty() && p->on_wire.size() < options_.max_in_flight) {
        auto w = std::move(p->waiters.front());
        p->waiters.pop_front();
        // The place is booked before the waiter wakes, so nobody else can take it, and its time on
        // the wire counts from now, not from when it joined the line.
        p->on_wire.emplace(w.id, now);
        wakes.emplace_back(std::move(w.wake), std::string());
      }
    }
  }
  // A callback may run right here and finish its Pass, which enters leave() again and would
  // deadlock on a mutex still held.
  for (auto& [wake, why] : wakes) wake(std::move(why));
}

std::size_t PeerGate::in_flight(const std::string& address) const {
  // Uses get() and not peer(), so asking about an unknown address creates no entry for it.
  auto p = peers_.get(address);
  if (!p) return 0;
  std::lock_guard lock((*p)->mu);
  return (*p)->on_wire.size();
}

std::size_t PeerGate::waiting(const std::string& address) const {
  auto p = peers_.get(address);
  if (!p) return 0;
  std::lock_guard lock((*p)->mu);
  return (*p)->waiters.size();
}

// Stays true after the pass-over time has run out, until some call to the peer is answered.
bool PeerGate::passed_over(const std::string& address) const {
  auto p = peers_.get(address);
  if (!p) return false;
  std::lock_guard lock((*p)->mu);
  return (*p)->down;
}

}  // namespace torvi::transport
