#include "raft/raft/apply_lane.h"

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <exception>
#include <utility>

#include "raft/raft/log_target.h"

namespace torvi::raft {

using consensus::Entry;
using consensus::EntryType;

std::optional<std::uint64_t> entry_proposal_id(const Entry& e) {
  if (e.entry_type != EntryType::EntryNormal || e.data.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(e.data[i]);
  return v;
}

void apply_normal_entries(FullStateMachine& sm, std::span<const Entry> entries, ProposalWaiters& waiters,
                          ProposalAnswers* answers) {
  std::vector<IndexedCommand> batch;
  std::vector<std::optional<std::uint64_t>> ids;
  std::vector<std::optional<RaftError>> failures;
  batch.reserve(entries.size());
  auto log = node_log();
  const std::uint64_t applied = sm.last_applied();
  std::uint64_t last = applied;
  for (const auto& e : entries) {
    // Handed out again (a Ready offered again after its store failed): applied once already.
    if (e.index <= last) continue;
    last = e.index;
    if (e.data.empty()) {
      batch.push_back(IndexedCommand{e.index, Command::Noop{}});
      ids.emplace_back();
      failures.emplace_back();
      continue;
    }
    if (e.data.size() < 8) {
      log->warn("Entry at index {} has data shorter than 8 bytes, skipping", e.index);
      continue;
    }
    auto decoded =
        decode_command(std::span(reinterpret_cast<const std::uint8_t*>(e.data.data()) + 8, e.data.size() - 8));
    if (decoded) {
      batch.push_back(IndexedCommand{e.index, std::move(*decoded)});
      failures.emplace_back();
    } else {
      // Every replica meets the same bytes: recording the index as a Noop keeps them together,
      // where stopping here would leave this one behind while the node moves on.
      log->error("Undecodable committed entry at index {} applied as Noop: {}", e.index, decoded.error().to_string());
      batch.push_back(IndexedCommand{e.index, Command::Noop{}});
      failures.emplace_back(RaftError::from(decoded.error()));
    }
    ids.push_back(entry_proposal_id(e));
  }
  if (batch.empty()) return;
  auto results = sm.apply_batch(batch);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!ids[i]) continue;
    auto it = waiters.find(*ids[i]);
    if (it == waiters.end()) continue;  // proposed elsewhere, or the proposer left
    auto sender = std::move(it->second);
    waiters.erase(it);
    ProposalReply reply = failures[i] ? ProposalReply(std::unexpected(std::move(*failures[i])))
                                      : ProposalReply(std::move(results[i]));
    if (answers) {
      answers->emplace_back(std::move(sender), std::move(reply));
    } else {
      sender.send(std::move(reply));
    }
  }
}

bool ApplyLane::submit(const asio::any_io_executor& executor, std::vector<Entry> entries, ProposalWaiters waiters) {
  if (entries.empty()) return true;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || failure_) return false;  // `waiters` go with this frame: ProposalDropped
    queue_.push_back(Batch{std::move(entries), std::move(waiters)});
    if (!running_) {
      running_ = true;
      start = true;
    }
  }
  if (start) {
    // Posted, not spawned here: co_spawn dispatches, so on one of the runtime's own threads the
    // task would start inline and run the whole apply, sync included, on the caller's stack: the
    // loop would store its Ready only after the apply ended. A plain posted handler runs on
    // another thread while the caller goes on.
    asio::post(executor, [executor, self = shared_from_this()] {
      asio::co_spawn(executor, [self]() -> asio::awaitable<void> { co_await self->run(); }, asio::detached);
    });
  }
  return true;
}

void ApplyLane::set_notify(std::function<void()> notify) {
  auto n = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
  std::lock_guard lock(mu_);
  notify_ = std::move(n);
}

void ApplyLane::close() {
  std::shared_ptr<LockedStateMachine> released;  // goes after the lock: it may close the database
  std::lock_guard lock(mu_);
  closed_ = true;
  if (!running_) released = std::move(sm_);
}

std::uint64_t ApplyLane::applied_to() const {
  std::lock_guard lock(mu_);
  return applied_to_;
}

std::optional<std::string> ApplyLane::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool ApplyLane::busy() const {
  std::lock_guard lock(mu_);
  return running_;
}

asio::awaitable<void> ApplyLane::idle() {
  std::optional<OneShotReceiver<bool>> rx;
  {
    std::lock_guard lock(mu_);
    if (!running_) co_return;
    auto [tx, r] = make_oneshot<bool>();
    idle_waiters_.push_back(std::move(tx));
    rx.emplace(std::move(r));
  }
  // Answered (or closed, should the lane's task be dropped with its runtime) when the lane goes idle.
  co_await rx->receive();
}

asio::awaitable<void> ApplyLane::run() {
  for (;;) {
    std::vector<Entry> entries;
    ProposalWaiters waiters;
    std::vector<OneShotSender<bool>> idle_waiters;
    std::shared_ptr<const std::function<void()>> notify;
    std::shared_ptr<LockedStateMachine> released;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || failure_) {
        running_ = false;
        if (closed_) released = std::move(sm_);
        idle_waiters = std::exchange(idle_waiters_, {});
        notify = notify_;
      } else {
        // Everything queued meanwhile goes into one transaction: one sync for all of it.
        for (auto& b : queue_) {
          entries.insert(entries.end(), std::make_move_iterator(b.entries.begin()),
                         std::make_move_iterator(b.entries.end()));
          waiters.merge(b.waiters);
        }
        queue_.clear();
      }
    }
    if (entries.empty()) {
      // Let go before the idle waiters hear of it: the zone's loop, woken by them, ends at once.
      released.reset();
      for (auto& w : idle_waiters) w.send(true);
      if (notify) (*notify)();
      co_return;
    }
    std::optional<std::string> failed;
    ProposalAnswers answers;
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto guard = co_await sm_->lock.lock();
      try {
        apply_normal_entries(sm_->sm, entries, waiters, &answers);
      } catch (const ApplyFatal& f) {
        failed = f.what();
      } catch (const std::exception& e) {
        failed = std::string("Fatal: applying committed entries failed: ") + e.what();
      }
    }
    counters_.apply_batches.fetch_add(1, std::memory_order_relaxed);
    counters_.apply_entries.fetch_add(entries.size(), std::memory_order_relaxed);
    counters_.apply_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(),
        std::memory_order_relaxed);
    // Answered once the lock is free: a proposer woken straight away reads its own write in place
    // instead of finding the writer still there and queueing its read on the runtime.
    for (auto& [sender, reply] : answers) sender.send(std::move(reply));
    std::vector<Batch> dropped;
    {
      std::lock_guard lock(mu_);
      if (failed) {
        failure_ = std::move(failed);
        dropped = std::exchange(queue_, {});
      } else {
        applied_to_ = std::max(applied_to_, entries.back().index);
      }
      notify = notify_;
    }
    // The waiters of a failed batch and of the batches behind it go here, unanswered: their
    // callers see ProposalDropped.
    waiters.clear();
    dropped.clear();
    if (notify) (*notify)();
  }
}

}  // namespace torvi::raft
