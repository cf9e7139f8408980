/*
 * Carries out the replication and snapshot tasks that the scheduler hands out, each as a detached
 * coroutine on its own strand. A task builds its request, checks the size, dials the peer and
 * calls it under a time limit, then sends one EcCompletion with the acknowledged sequence or the
 * failure's text. The scheduler keeps the peer in flight until that message arrives, so errors and
 * time-outs are turned into outcomes instead of leaving the coroutine. The snapshot task first
 * reads the state under a shared lock and releases it before any network work.
 */
#include "raft/transport/ec_tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

#include "raft/transport/attempt_limit.h"
#include "raft/transport/loop_log.h"

namespace torvi::raft {

using transport_primitives::format_duration;
using transport_primitives::TransportError;

namespace {

// Shared by both requests so that log entries and snapshot entries have the same form on the wire.
void fill_entry(EcReplicationEntry& out, std::uint64_t seq, const ByteString& command, std::uint64_t timestamp,
                std::uint64_t node_id) {
  out.set_seq(seq);
  out.set_command(std::string(command.begin(), command.end()));
  out.set_timestamp(timestamp);
  out.set_node_id(node_id);
}

// The size check shared by both tasks: the request must fit what a peer's transport routes accept.
std::optional<std::string> oversize(std::size_t size, const TransportSettings& settings, std::uint64_t peer) {
  // A message of exactly the limit still passes.
  if (size <= settings.max_message_bytes) return std::nullopt;
  return fmt::format("serialize error for node {}: encoded message of {} bytes exceeds the limit of {} bytes", peer,
                     size, settings.max_message_bytes);
}

// The scheduler tries a failed peer again after its back-off, so the same refusal would otherwise
// be logged on every attempt. Without a `once` object each refusal is logged.
void report_oversize_once(const std::shared_ptr<ReportedOnce>& once, std::uint64_t peer, const std::string& text) {
  if (once && !once->first(peer)) return;
  transport_loop_log()->error("EC transfer refused: {} peer_node_id={}", text, peer);
}

// Dials and calls under the limit; the reply's acknowledged sequence, or the failure's text
// (`verb` "replicate" or "snapshot"), or none when the limit passed first.
template <typename Request, typename Call, typename Ack>
asio::awaitable<std::optional<std::expected<std::uint64_t, std::string>>> call_peer(
    PeerClientPool& pool, const transport_primitives::PeerAddress& address, Request request, AttemptLimit& limit,
    std::chrono::nanoseconds deadline, const char* verb, const char* failed_text, Call call, Ack ack) {
  const std::uint64_t id = address.node_id;
  auto cancel = limit.slot();
  auto client = co_await pool.connect(address, cancel);
  // Checked after each wait and before the result is looked at: once the limit has passed, an
  // error may be just the effect of the cancellation. Returning none leaves it to the caller to
  // report the time-out.
  if (limit.expired()) co_return std::nullopt;
  if (!client) {
    co_return std::unexpected(fmt::format("connect to {} ({}): {}", id, address.endpoint, client.error().to_string()));
  }
  // Takes a new slot from the limit for the call, as the first one was handed to the connect.
  PeerCallOptions options{deadline, limit.slot()};
  auto reply = co_await call(**client, std::move(request), options);
  if (limit.expired()) co_return std::nullopt;
  // Joins two kinds of failure: no reply at all, and a reply that says it did not succeed. The
  // second uses the peer's own text if there is one and `failed_text` otherwise, so both end in
  // the same message format.
  std::optional<TransportError> err;
  if (!reply) {
    err = reply.error();
  } else if (!reply->success()) {
    err = TransportError::rpc(reply->has_error() ? reply->error() : std::string(failed_text));
  }
  if (err) co_return std::unexpected(fmt::format("{} to {} ({}): {}", verb, id, address.endpoint, err->to_string()));
  co_return ack(*reply);
}

}  // namespace

// g++ 12 reports the coroutine frame's own operator delete as mismatched with its operator new
// (a false positive of its inlining at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> run_ec_replication(EcReplicationJob job) {
  // Holds an empty error until a step replaces it. When call_peer returns none it stays as it is,
  // and the expiry check near the end supplies the text.
  std::expected<std::uint64_t, std::string> outcome = std::unexpected(std::string());
  // The strand this task was spawned on. The limit gets the same one, so work it runs there cannot
  // overlap with the coroutine.
  auto strand = co_await asio::this_coro::executor;
  AttemptLimit limit(strand, job.settings.ec_replication_limit);
  try {
    ReplicateEntriesRequest request;
    request.set_zone_id(job.zone_id);
    request.set_sender_node_id(job.self_id);
    for (const auto& e : job.entries) fill_entry(*request.add_entries(), e.seq, e.command, e.timestamp, e.node_id);
    // Measured before dialling, so a request that is too large costs no connection and becomes an
    // ordinary failure with back-off.
    if (auto big = oversize(request.ByteSizeLong(), job.settings, job.peer_id)) {
      outcome = std::unexpected(fmt::format("replicate to {} ({}): {}", job.peer_id, job.address.endpoint, *big));
      report_oversize_once(job.oversize_reported, job.peer_id, outcome.error());
    } else {
      auto call = [](PeerClient& c, ReplicateEntriesRequest r, PeerCallOptions o) {
        return c.replicate_entries(std::move(r), o);
      };
      auto ack = [](const ReplicateEntriesResponse& r) { return r.applied_up_to(); };
      auto r = co_await call_peer(*job.pool, job.address, std::move(request), limit, job.settings.request_deadline,
                                  "replicate", "replicate_entries failed", call, ack);
      if (r) outcome = std::move(*r);
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("replicate to {} ({}): {}", job.peer_id, job.address.endpoint, e.what()));
  }
  limit.finish();
  // Looked at last, so that a time-out replaces whatever the steps left behind, including the text
  // of an exception caused by the cancellation.
  if (limit.expired()) {
    outcome = std::unexpected(
        fmt::format("{} timed out after {}", "EC replication", format_duration(job.settings.ec_replication_limit)));
  }
  // Reached after success, refusal, exception and time-out alike. Without this message the peer
  // would stay in flight and the scheduler would pass it over from then on.
  job.completions.send(EcCompletion{job.peer_id, std::move(outcome)});
}

asio::awaitable<void> run_ec_snapshot(EcSnapshotJob job) {
  std::expected<std::uint64_t, std::string> outcome = std::unexpected(std::string());
  // The state is collected before the limit starts; writers wait meanwhile.
  SnapshotEcStateRequest request;
  request.set_zone_id(job.zone_id);
  request.set_covering_seq(job.covering_seq);
  request.set_sender_node_id(job.self_id);
  bool collected = false;
  try {
    // The guard lives only as long as this try block, so the shared lock is released before the
    // peer is dialled and a slow peer does not hold up writers.
    auto guard = co_await job.state_machine->lock.lock_shared();
    auto commands = job.state_machine->sm.ec_state_snapshot();
    if (!commands) {
      outcome = std::unexpected(
          fmt::format("snapshot to {} ({}): {}", job.peer_id, job.address.endpoint, commands.error().to_string()));
    } else {
      for (const auto& c : *commands) {
        // The commands rebuild the state and have no sequences of their own, so each carries the
        // covering sequence, a timestamp of 0 and this node's id. With a covering sequence of 199,
        // all entries are numbered 199.
        fill_entry(*request.add_entries(), job.covering_seq, encode_command(c), 0, job.self_id);
      }
      collected = true;
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("snapshot to {} ({}): {}", job.peer_id, job.address.endpoint, e.what()));
  }
  // No state was read, so there is nothing to send. The failure is still reported, as the peer is
  // already marked in flight.
  if (!collected) {
    job.completions.send(EcCompletion{job.peer_id, std::move(outcome)});
    co_return;
  }
  auto strand = co_await asio::this_coro::executor;
  // Starts here, so the limit covers the size check, the dial and the call, but not the wait for
  // the lock.
  AttemptLimit limit(strand, job.settings.ec_snapshot_limit);
  try {
    if (auto big = oversize(request.ByteSizeLong(), job.settings, job.peer_id)) {
      outcome = std::unexpected(fmt::format("snapshot to {} ({}): {}", job.peer_id, job.address.endpoint, *big));
      report_oversize_once(job.oversize_reported, job.peer_id, outcome.error());
    } else {
      auto call = [](PeerClient& c, SnapshotEcStateRequest r, PeerCallOptions o) {
        return c.snapshot_ec_state(std::move(r), o);
      };
      auto ack = [](const SnapshotEcStateResponse& r) { return r.acked_up_to(); };
      auto r = co_await call_peer(*job.pool, job.address, std::move(request), limit, job.settings.request_deadline,
                                  "snapshot", "snapshot_ec_state failed", call, ack);
      if (r) outcome = std::move(*r);
    }
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("snapshot to {} ({}): {}", job.peer_id, job.address.endpoint, e.what()));
  }
  // The same closing order as in run_ec_replication: end the limit, let a time-out override the
  // outcome, then report.
  limit.finish();
  if (limit.expired()) {
    outcome = std::unexpected(
        fmt::format("{} timed out after {}", "EC snapshot", format_duration(job.settings.ec_snapshot_limit)));
  }
  job.completions.send(EcCompletion{job.peer_id, std::move(outcome)});
}

#pragma GCC diagnostic pop

// The strand keeps the task's handlers from running at the same time when several threads serve
// the executor. The lambda owns the job and is `mutable` so that it can move it into the
// coroutine. asio::detached discards an exception that escapes, so it is caught and logged here.
void spawn_ec_replication(const asio::any_io_executor& executor, EcReplicationJob job) {
  auto task = [job = std::move(job)]() mutable -> asio::awaitable<void> {
    try {
      co_await run_ec_replication(std::move(job));
    } catch (const std::exception& e) {
      transport_loop_log()->error("EC replication task ended with an error: {}", e.what());
    }
  };
  asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
}

// Starts the snapshot task in the same way, on a strand of its own, so a long transfer does not
// block the tasks of other peers.
void spawn_ec_snapshot(const asio::any_io_executor& executor, EcSnapshotJob job) {
  auto task = [job = std::move(job)]() mutable -> asio::awaitable<void> {
    try {
      co_await run_ec_snapshot(std::move(job));
    } catch (const std::exception& e) {
      transport_loop_log()->error("EC snapshot task ended with an error: {}", e.what());
    }
  };
  asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
}

}  // namespace torvi::raft
