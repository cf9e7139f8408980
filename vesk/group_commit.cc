#include "vesk/group_commit.h"

#include <algorithm>
#include <vector>

namespace torvi::vesk {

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

std::expected<bool, TransactionError> GroupCommit::run(const Operation& op, const AfterCommit& after) {
  Pending me{&op, &after, false, false, std::nullopt};
  std::unique_lock l(mu_);
  // An operation that calls back in would wait for its own group forever.
  if (leading_ && leader_ == std::this_thread::get_id()) return std::unexpected(TransactionError::write_in_progress());
  queue_.push_back(&me);
  arrivals_.notify_one();
  while (!me.done) {
    if (leading_) {
      cv_.wait(l);
      continue;
    }
    leading_ = true;
    leader_ = std::this_thread::get_id();
    const std::size_t expect = std::min(last_group_, options_.max_group);
    const auto bound = gather_bound(options_, last_group_time_);
    if (queue_.size() < expect && bound.count() > 0)
      arrivals_.wait_for(l, bound, [&] { return queue_.size() >= expect; });
    std::vector<Pending*> group;
    while (!queue_.empty() && group.size() < options_.max_group) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    l.unlock();
    const auto started = std::chrono::steady_clock::now();
    run_group(group);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    l.lock();
    last_group_time_ = took;
    for (Pending* p : group) p->done = true;
    ++stats_.groups;
    stats_.operations += group.size();
    last_group_ = group.size();
    leading_ = false;
    leader_ = {};
    cv_.notify_all();
  }
  if (me.error) return std::unexpected(*me.error);
  return !me.failed;
}

void GroupCommit::run_group(std::vector<Pending*>& group) {
  while (true) {
    auto tx = db_.begin_write();
    if (!tx) {
      for (Pending* p : group)
        if (!p->failed) p->error = tx.error();
      return;
    }
    bool rerun = false;
    for (Pending* p : group) {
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
    for (Pending* p : group) any = any || !p->failed;
    if (!any) {
      (*tx)->abort();
      return;
    }
    auto c = (*tx)->commit();
    if (!c) {
      for (Pending* p : group)
        if (!p->failed) p->error = TransactionError::storage(c.error().storage_error());
      return;
    }
    for (Pending* p : group)
      if (!p->failed && *p->after) (*p->after)();
    return;
  }
}

}  // namespace torvi::vesk
