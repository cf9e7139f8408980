#include "vesk/group_commit.h"

#include <algorithm>
#include <vector>

#include "lib/platform/platform.h"
#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {

// A caller of a group waits about as long as a sync takes, so it goes straight to sleep on its
// state: the standard library's wait first spins and then yields the processor a dozen times, and
// on a busy machine each yield is a switch to another thread and back, per waiting caller and
// group. Whoever ends the wait makes the system call only for a caller that went to sleep.
int GroupCommit::Pending::wait() {
  int s = state.load(std::memory_order_acquire);
  while (s == kWaiting || s == kAsleep) {
    if (s == kWaiting && !state.compare_exchange_strong(s, kAsleep, std::memory_order_acquire)) continue;
    platform::sleep_while_equal(state, kAsleep);
    s = state.load(std::memory_order_acquire);
  }
  return s;
}

void GroupCommit::Pending::end_wait(int outcome) {
  if (state.exchange(outcome, std::memory_order_acq_rel) == kAsleep) platform::wake_one(state);
}

GroupCommit::Stats GroupCommit::stats() const {
  std::lock_guard l(mu_);
  return stats_;
}

std::size_t GroupCommit::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

std::chrono::microseconds GroupCommit::gather_bound(const Options& o,
                                                    std::chrono::microseconds last_group_time) {
  using us = std::chrono::microseconds;
  if (o.gather.count() <= 0) return us(0);
  const double share = std::clamp(o.gather_share, 0.0, 1.0);
  const auto scaled = us(static_cast<std::int64_t>(static_cast<double>(last_group_time.count()) * share));
  const auto cap = std::max(o.gather, o.max_gather);
  return std::clamp(scaled, o.gather, cap);
}

std::expected<bool, TransactionError> GroupCommit::run(const Operation& op, const AfterCommit& after,
                                                       bool frees_space) {
  auto me = std::make_shared<Pending>();
  me->op = &op;
  me->frees_space = frees_space;
  me->after = &after;
  me->caller = std::this_thread::get_id();
  std::unique_lock l(mu_);
  // An operation that calls back in would wait for its own group forever.
  if (leading_ && leader_ == me->caller) return std::unexpected(TransactionError::write_in_progress());
  queue_.push_back(me);
  if (queue_.size() >= gather_target_) arrivals_.notify_one();
  if (leading_) {
    l.unlock();
    const int s = me->wait();
    if (s == Pending::kDone) {
      if (me->error) return std::unexpected(*me->error);
      return !me->failed;
    }
    // The last leader handed the lead over (leading_ stayed set, leader_ names this thread).
    l.lock();
  } else {
    leading_ = true;
    leader_ = me->caller;
  }
  return lead(l, me);
}

std::expected<bool, TransactionError> GroupCommit::lead(std::unique_lock<std::mutex>& l, const PendingPtr& me) {
  while (true) {
    // The writers known to be about: the last group's callers, who come back right after it
    // ended, and those that queued while it committed. Without counting the latter, writers that
    // once fell into two groups stay split for good, each group the size of the last, and every
    // sync carries half of them.
    const std::size_t expect = std::min(last_group_ + queued_behind_last_, options_.max_group);
    const auto bound = gather_bound(options_, last_group_time_);
    if (queue_.size() < expect && bound.count() > 0) {
      gather_target_ = expect;
      arrivals_.wait_for(l, bound, [&] { return queue_.size() >= expect; });
      gather_target_ = SIZE_MAX;
    }
    std::vector<PendingPtr> group;
    bool mine = false;
    while (!queue_.empty() && group.size() < options_.max_group &&
           (group.empty() || queue_.front()->frees_space == group.front()->frees_space)) {
      mine = mine || queue_.front() == me;
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    l.unlock();
    const auto started = std::chrono::steady_clock::now();
    run_group(group);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    l.lock();
    last_group_time_ = took;
    ++stats_.groups;
    stats_.operations += group.size();
    last_group_ = group.size();
    queued_behind_last_ = queue_.size();
    // The next leader wakes first, so that it gathers while this group's callers come back. While
    // this caller's own operation still waits further back in the queue, it leads on itself.
    PendingPtr next;
    if (mine && !queue_.empty()) {
      next = queue_.front();
      leader_ = next->caller;
    } else if (mine) {
      leading_ = false;
      leader_ = {};
    }
    l.unlock();
    if (next) next->end_wait(Pending::kLead);
    for (const PendingPtr& p : group) {
      if (p == me) continue;
      p->end_wait(Pending::kDone);
    }
    if (!mine) {
      l.lock();
      continue;
    }
    if (me->error) return std::unexpected(*me->error);
    return !me->failed;
  }
}

void GroupCommit::run_group(std::vector<PendingPtr>& group) {
  // Every operation of a group runs and commits on this thread.
  ReserveScope reserve(group.front()->frees_space);
  while (true) {
    auto tx = db_.begin_write();
    if (!tx) {
      for (const PendingPtr& p : group)
        if (!p->failed) p->error = tx.error();
      return;
    }
    bool rerun = false;
    for (const PendingPtr& p : group) {
      if (p->failed) continue;
      if (!(*p->op)(**tx)) {
        // Its changes (and possibly a poisoned transaction) go with this transaction; the others
        // run again in a fresh one.
        p->failed = true;
        rerun = true;
        break;
      }
    }
    if (rerun) {
      (*tx)->abort();
      continue;
    }
    bool any = false;
    for (const PendingPtr& p : group) any = any || !p->failed;
    if (!any) {
      (*tx)->abort();
      return;
    }
    auto c = (*tx)->commit();
    if (!c) {
      for (const PendingPtr& p : group)
        if (!p->failed) p->error = TransactionError::storage(c.error().storage_error());
      return;
    }
    for (const PendingPtr& p : group)
      if (!p->failed && *p->after) (*p->after)();
    return;
  }
}

}  // namespace torvi::vesk
