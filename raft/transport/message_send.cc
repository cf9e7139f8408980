#include "raft/transport/message_send.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "lib/rt/return_path.h"
#include "raft/transport/network_task.h"
#include "raft/transport/loop_log.h"
#include "raft/transport/zone_transport_service.h"

namespace torvi::raft {

using transport_primitives::format_duration;
using transport_primitives::TransportError;

bool PeerSendWindow::try_acquire(std::uint64_t peer) {
  std::lock_guard lock(mu_);
  auto& n = counts_[peer];
  if (n >= cap_) return false;
  ++n;
  return true;
}

void PeerSendWindow::release(std::uint64_t peer) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(peer);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
}

std::size_t PeerSendWindow::in_flight(std::uint64_t peer) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(peer);
  return it == counts_.end() ? 0 : it->second;
}

bool HeldPeers::hold(std::uint64_t peer, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = holds_.try_emplace(peer, Hold{address, now + hold_});
  const bool first = fresh || it->second.until <= now || it->second.address != address;
  it->second = Hold{address, now + hold_};
  return first;
}

bool HeldPeers::held(std::uint64_t peer, const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = holds_.find(peer);
  return it != holds_.end() && it->second.address == address && now < it->second.until;
}

namespace {

// grpc::StatusCode::PERMISSION_DENIED, as a peer's status carries it.
constexpr int kPermissionDenied = 7;

struct WindowSlot {
  std::shared_ptr<PeerSendWindow> window;
  std::uint64_t peer;
  void release() {
    if (auto w = std::exchange(window, nullptr)) w->release(peer);
  }
  ~WindowSlot() { release(); }
};

// After a failed or timed-out attempt: one warning, the receiver's client dropped (the next
// message dials afresh), the loop told.
void report_failure(const MessageSend& s, bool expired, bool oversize, const std::string& failure,
                    std::uint64_t removed_at, bool misaddressed = false) {
  const std::uint64_t to = s.address.node_id;
  auto lg = transport_loop_log();
  const std::string peer_addr = s.address.grpc_target();
  if (misaddressed) {
    // The node at that address is another node: nothing sent to this id can reach a member there.
    if (s.held && s.held->hold(to, s.address.endpoint, HeldPeers::Clock::now())) {
      lg->warn("The node at this address is not node {} of the zone; messages to node {} are held back for {} s at "
               "a time. If node {} is gone, remove it from the zone with `torvid-cluster remove-voter --target {} "
               "<leader_addr> {}` zone={} peer_node_id={} peer_addr={} answer={}",
               to, to, kMisaddressedHold.count(), to, to, s.zone_id, s.zone_id, to, peer_addr, failure);
    } else {
      lg->debug("Raft message send failed: {} peer_node_id={} peer_addr={}", failure, to, peer_addr);
    }
  } else if (expired) {
    lg->warn("Raft message send timeout after {} peer_node_id={} peer_addr={}", format_duration(s.settings.send_limit),
             to, peer_addr);
  } else if (oversize) {
    // A message that cannot fit stays too large on every retry: one line per peer.
    if (s.oversize_reported && !s.oversize_reported->first(to)) {
      lg->debug("Raft message send failed: {} peer_node_id={} peer_addr={}", failure, to, peer_addr);
    } else {
      lg->error("Raft message send failed: {} peer_node_id={} peer_addr={}", failure, to, peer_addr);
    }
  } else {
    lg->warn("Raft message send failed: {} peer_node_id={} peer_addr={}", failure, to, peer_addr);
  }
  s.pool->remove(to);
  s.failures.send(TransportFailure{to, s.message.msg_type == consensus::MessageType::MsgSnapshot, removed_at});
}

// The index of the entry that removed this node, when the receiver refused it as no longer a
// member of the zone; 0 otherwise.
std::uint64_t removed_at_in(const TransportError& err) {
  if (err.kind() != TransportError::Kind::Status || err.status_code() != kPermissionDenied) return 0;
  return transport::removed_at_in_refusal(err.text()).value_or(0);
}

// Whether the receiver refused the message as addressed to a node id that is not its own.
bool misaddressed_in(const TransportError& err) {
  return err.kind() == TransportError::Kind::Status && transport::is_not_addressed_refusal(err.status_code(), err.text());
}

// The StepMessage request of a send, encoded.
StepMessageRequest step_request(const MessageSend& s) {
  StepMessageRequest request;
  request.set_message(s.message.encode());
  request.set_zone_id(s.zone_id);
  request.set_sender_address(s.self_address);
  return request;
}

// Past this many bytes of entries a message is encoded by its task, off the loop's thread.
constexpr std::size_t kInPlaceEntryBytes = 64 * 1024;

bool small_enough_in_place(const consensus::Message& m) {
  if (m.msg_type == consensus::MessageType::MsgSnapshot || m.has_snapshot) return false;
  std::size_t bytes = 0;
  for (const auto& e : m.entries) bytes += e.data.size() + e.context.size();
  return bytes <= kInPlaceEntryBytes;
}

// Starts the send as one call on the receiver's cached client, from the calling thread: no task,
// no timer, no hand-off; a delivered message costs nothing more on this side. The call's deadline
// is the shorter of the request deadline and the attempt's limit. False (and `s` untouched) when
// the receiver has no cached client or the message is large; the task handles those.
bool start_on_cached_client(MessageSend& s, const asio::any_io_executor& executor,
                            const std::shared_ptr<transport_primitives::CallKeeper>& keeper) {
  if (!small_enough_in_place(s.message)) return false;
  auto client = s.pool->cached(s.address.node_id);
  if (!client) return false;
  StepMessageRequest request = step_request(s);
  if (request.ByteSizeLong() > s.settings.max_message_bytes) return false;
  std::string bytes = request.SerializeAsString();
  const bool limit_first = s.settings.send_limit <= s.settings.request_deadline;
  const auto deadline = std::min(s.settings.send_limit, s.settings.request_deadline);
  auto slot = std::make_shared<WindowSlot>(WindowSlot{std::exchange(s.window, nullptr), s.address.node_id});
  auto send = std::make_shared<MessageSend>(std::move(s));
  rt::ReturnPath back(executor);
  const bool started = client->start_step_message(
      std::move(bytes), deadline,
      [send, slot, back, executor, limit_first](PeerCallResult<StepMessageResponse> reply) {
        slot->release();
        std::optional<TransportError> err;
        std::uint64_t removed_at = 0;
        bool misaddressed = false;
        if (!reply) {
          err = reply.error();
          removed_at = removed_at_in(*err);
          misaddressed = misaddressed_in(*err);
        } else if (!reply->success()) {
          err = TransportError::rpc(reply->has_error() ? reply->error() : std::string("step_message failed"));
        }
        if (!err) return;
        const bool expired = limit_first && err->kind() == TransportError::Kind::Status &&
                             err->status_code() == static_cast<int>(::grpc::StatusCode::DEADLINE_EXCEEDED);
        std::string failure =
            fmt::format("send to node {} ({}): {}", send->address.node_id, send->address.endpoint, err->to_string());
        back.post(executor, [send, expired, removed_at, misaddressed, failure = std::move(failure)] {
          report_failure(*send, expired, false, failure, removed_at, misaddressed);
        });
      },
      keeper);
  if (started) return true;
  s = std::move(*send);
  s.window = std::exchange(slot->window, nullptr);
  return false;
}

}  // namespace

// g++ 12 reports the coroutine frame's own operator delete as mismatched with its operator new
// (a false positive of its inlining at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> send_message(MessageSend s) {
  const std::uint64_t to = s.address.node_id;
  WindowSlot slot{s.window, to};
  auto strand = co_await asio::this_coro::executor;
  AttemptLimit limit(strand, s.settings.send_limit);
  std::optional<std::string> failure;
  bool oversize = false;
  bool misaddressed = false;
  std::uint64_t removed_at = 0;
  try {
    StepMessageRequest request = step_request(s);
    const std::size_t size = request.ByteSizeLong();
    if (size > s.settings.max_message_bytes) {
      oversize = true;
      failure = fmt::format("serialize error for node {}: encoded message of {} bytes exceeds the limit of {} bytes", to,
                            size, s.settings.max_message_bytes);
    } else {
      auto cancel = limit.slot();
      auto client = co_await s.pool->connect(s.address, cancel);
      if (!limit.expired()) {
        if (!client) {
          failure = fmt::format("connect to node {} ({}): {}", to, s.address.endpoint, client.error().to_string());
        } else {
          PeerCallOptions options{s.settings.request_deadline, limit.slot()};
          auto reply = co_await (*client)->step_message(std::move(request), options);
          if (!limit.expired()) {
            std::optional<TransportError> err;
            if (!reply) {
              err = reply.error();
              removed_at = removed_at_in(*err);
              misaddressed = misaddressed_in(*err);
            } else if (!reply->success()) {
              err = TransportError::rpc(reply->has_error() ? reply->error() : std::string("step_message failed"));
            }
            if (err) failure = fmt::format("send to node {} ({}): {}", to, s.address.endpoint, err->to_string());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    failure = fmt::format("send to node {} ({}): {}", to, s.address.endpoint, e.what());
  }
  limit.finish();
  if (!limit.expired() && !failure) co_return;
  report_failure(s, limit.expired(), oversize, failure.value_or(std::string()), removed_at, misaddressed);
}
#pragma GCC diagnostic pop

bool starts_at_once(const consensus::Message& m) {
  const bool commit_only = m.entries.empty() && (m.msg_type == consensus::MessageType::MsgAppend ||
                                                 m.msg_type == consensus::MessageType::MsgHeartbeat);
  return !commit_only;
}

MessageFanOut::~MessageFanOut() { keeper_->close(); }

void MessageFanOut::start(MessageSend send, const asio::any_io_executor& executor,
                          const std::shared_ptr<transport_primitives::CallKeeper>& keeper) {
  if (start_on_cached_client(send, executor, keeper)) return;
  spawn_on_strand(executor, "Raft message send", &send_message, std::move(send));
}

void MessageFanOut::send_all(std::vector<consensus::Message> messages,
                             const std::unordered_map<std::uint64_t, transport_primitives::PeerAddress>& peers) {
  // Calls finished since the last turn let go of their channels here, on the loop's thread.
  keeper_->release();
  auto lg = transport_loop_log();
  std::vector<MessageSend> later;
  // A turn that sends nothing but heartbeats is a leader's idle beat: nothing is stored or applied
  // after it, so its calls start from here and cost no hand-off to another worker.
  const bool only_heartbeats =
      std::all_of(messages.begin(), messages.end(), [](const consensus::Message& m) {
        return m.msg_type == consensus::MessageType::MsgHeartbeat;
      });
  for (auto& m : messages) {
    auto it = peers.find(m.to);
    if (it == peers.end()) {
      lg->warn("No address for peer — dropping message (peer_map has no entry yet) peer_node_id={}", m.to);
      continue;
    }
    const bool is_snapshot = m.msg_type == consensus::MessageType::MsgSnapshot;
    // A learner's greeting (a heartbeat answer it sends unasked, now and then) still goes: the
    // node there learns from it where this one is.
    if (m.msg_type != consensus::MessageType::MsgHeartbeatResponse &&
        held_->held(m.to, it->second.endpoint, HeldPeers::Clock::now())) {
      failures_.send(TransportFailure{m.to, is_snapshot});
      continue;
    }
    if (!window_->try_acquire(m.to)) {
      if (window_warned_.first(m.to)) {
        lg->warn("Raft message send window full — failing further messages to this peer at once peer_node_id={} "
                 "peer_addr={} in_flight={}",
                 m.to, it->second.grpc_target(), settings_.peer_in_flight_cap);
      }
      failures_.send(TransportFailure{m.to, is_snapshot});
      continue;
    }
    MessageSend send{pool_,  zone_id_,  self_address_, it->second, std::move(m), failures_, window_,
                     oversize_reported_, settings_, held_};
    // The address is filed under its node id; the task keys everything by it.
    send.address.node_id = send.message.to;
    if (only_heartbeats || starts_at_once(send.message)) {
      start(std::move(send), executor_, keeper_);
    } else {
      later.push_back(std::move(send));
    }
  }
  if (later.empty()) return;
  // All of this turn's later messages in one hand-off, taken up by another worker while the loop
  // goes on storing and applying (followers learn a commit while the leader applies it).
  asio::post(executor_, [executor = executor_, keeper = keeper_, later = std::move(later)]() mutable {
    for (auto& send : later) start(std::move(send), executor, keeper);
  });
}

}  // namespace torvi::raft
