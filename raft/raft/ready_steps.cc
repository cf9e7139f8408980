// The driver's part of the zone loop's Ready handling: read-index answers, snapshot-and-compact,
// and the loop's wake-up on the driver channel.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "raft/raft/log_target.h"
#include "raft/raft/node.h"

namespace torvi::raft {

void ZoneConsensusDriver::set_doorbell(std::shared_ptr<rt::Doorbell> bell) {
  if (bell) {
    link_->set_notifier([bell] { bell->ring(); });
    // Messages queued before the bell was set must not wait for the next one.
    bell->ring();
  } else {
    link_->set_notifier(nullptr);
  }
}

bool ZoneConsensusDriver::channel_closed() const { return link_->is_closed(); }

void ZoneConsensusDriver::promote_read_states(const std::vector<consensus::ReadState>& read_states) {
  // Raised before the applied index is read: an apply that ends after that read sees the flag and
  // wakes the loop, so a read queued below never waits for an unrelated message.
  if (!read_states.empty()) applied_wanted_->store(true);
  const std::uint64_t applied = observed_applied();
  for (const auto& rs : read_states) {
    if (rs.request_ctx.size() != 8) {
      node_log()->warn("raft.read_index: unexpected request_ctx length, dropping ctx_len={}", rs.request_ctx.size());
      continue;
    }
    std::uint64_t id = 0;
    for (unsigned char c : rs.request_ctx) id = (id << 8) | c;
    auto it = pending_reads_.find(id);
    if (it == pending_reads_.end()) continue;  // its reader gave up, or another life of this node asked
    auto reply = std::move(it->second);
    pending_reads_.erase(it);
    if (applied >= rs.index) {
      reply.send(ReadIndexReply{});
    } else {
      queued_reads_.emplace_back(rs.index, std::move(reply));
    }
  }
  applied_wanted_->store(!queued_reads_.empty());
}

std::uint64_t ZoneConsensusDriver::observed_applied() const {
  // The state machine's applied index moves before its observers run (a zone store's row cache
  // lets go of replaced rows in one); a reader told it caught up must find no such row. The lane
  // counts a batch applied once its observers ran too, as do the loop's own applies on return.
  return std::max(lane_->applied_to(), applied_in_line_);
}

void ZoneConsensusDriver::release_applied_reads() {
  if (queued_reads_.empty()) return;
  const std::uint64_t applied = observed_applied();
  std::erase_if(queued_reads_, [&](auto& q) {
    if (q.first > applied) return false;
    q.second.send(ReadIndexReply{});
    return true;
  });
  if (queued_reads_.empty()) applied_wanted_->store(false);
}

asio::awaitable<void> ZoneConsensusDriver::maybe_snapshot_and_compact() {
  if (snapshot_threshold_ == 0) co_return;
  const bool force = conf_changed_since_snapshot_;
  const std::uint64_t last = status_->last_index.load();
  const std::uint64_t grown = last > compacted_index_ ? last - compacted_index_ : 0;
  if (grown < snapshot_threshold_ && !force) co_return;
  auto log = node_log();
  auto failed = [&](std::string text) {
    log->warn("raft SC snapshot+compact failed; log stays, retried next ready error={}", text);
  };

  auto first = storage_->first_index_impl();
  if (!first) {
    failed("first_index: " + first.error().to_string());
    co_return;
  }
  const bool forced = force && *first >= 2;
  std::uint64_t applied = 0;
  std::expected<ByteString, RaftError> image = std::unexpected(RaftError::invalid_state(""));
  {
    auto guard = co_await state_machine_->lock.lock_shared();
    applied = state_machine_->sm.last_applied();
    const bool due = forced ? applied >= *first : applied > *first && applied - *first >= snapshot_threshold_;
    if (!due) co_return;
    if (auto w = state_machine_->sm.store_applied_index(); !w) {
      failed("store applied index: " + w.error().to_string());
      co_return;
    }
    image = state_machine_->sm.snapshot();
  }
  if (!image) {
    failed("sm snapshot: " + image.error().to_string());
    co_return;
  }
  auto term = storage_->term(applied);
  if (!term) co_return;
  auto conf = storage_->conf_state();
  if (!conf) {
    failed("conf_state: " + conf.error().to_string());
    co_return;
  }
  consensus::Snapshot snap;
  snap.data.assign(image->begin(), image->end());
  snap.has_metadata = true;
  snap.metadata.conf_state = std::move(*conf);
  snap.metadata.has_conf_state = true;
  snap.metadata.index = applied;
  snap.metadata.term = *term;
  if (auto w = storage_->store_snapshot(snap); !w) {
    failed("store_snapshot: " + w.error().to_string());
    co_return;
  }
  if (auto w = reload_stored_hard_state(); !w) {
    failed("reload hard state: " + w.error().to_string());
    co_return;
  }
  if (auto w = storage_->compact(applied + 1); !w) {
    failed("compact: " + w.error().to_string());
    co_return;
  }
  conf_changed_since_snapshot_ = false;
  compacted_index_ = applied;
  log->info("raft SC log snapshot+compact index={} first_before={} entries_compacted={}", applied, *first,
            applied + 1 - *first);
}

}  // namespace torvi::raft
