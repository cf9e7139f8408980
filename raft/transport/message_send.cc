#include "raft/transport/message_send.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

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

namespace {

// grpc::StatusCode::PERMISSION_DENIED, as a peer's status carries it.
constexpr int kPermissionDenied = 7;

struct WindowSlot {
  std::shared_ptr<PeerSendWindow> window;
  std::uint64_t peer;
  ~WindowSlot() {
    if (window) window->release(peer);
  }
};

}  // namespace

// g++ 12 reports the coroutine frame's own operator delete as mismatched with its operator new
// (a false positive of its inlining at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> send_message(MessageSend s) {
  const std::uint64_t to = s.address.node_id;
  WindowSlot slot{s.window, to};
  const bool is_snapshot = s.message.msg_type == consensus::MessageType::MsgSnapshot;
  auto strand = co_await asio::this_coro::executor;
  AttemptLimit limit(strand, s.settings.send_limit);
  std::optional<std::string> failure;
  bool oversize = false;
  std::uint64_t removed_at = 0;
  try {
    StepMessageRequest request;
    request.set_message(s.message.encode());
    request.set_zone_id(s.zone_id);
    request.set_sender_address(s.self_address);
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
              if (err->kind() == TransportError::Kind::Status && err->status_code() == kPermissionDenied) {
                removed_at = transport::removed_at_in_refusal(err->text()).value_or(0);
              }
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

  auto lg = transport_loop_log();
  const std::string peer_addr = s.address.grpc_target();
  if (limit.expired()) {
    lg->warn("Raft message send timeout after {} peer_node_id={} peer_addr={}", format_duration(s.settings.send_limit),
             to, peer_addr);
  } else if (oversize) {
    // A message that cannot fit stays too large on every retry: one line per peer.
    if (s.oversize_reported && !s.oversize_reported->first(to)) {
      lg->debug("Raft message send failed: {} peer_node_id={} peer_addr={}", *failure, to, peer_addr);
    } else {
      lg->error("Raft message send failed: {} peer_node_id={} peer_addr={}", *failure, to, peer_addr);
    }
  } else {
    lg->warn("Raft message send failed: {} peer_node_id={} peer_addr={}", *failure, to, peer_addr);
  }
  s.pool->remove(to);
  s.failures.send(TransportFailure{to, is_snapshot, removed_at});
}
#pragma GCC diagnostic pop

bool starts_at_once(const consensus::Message& m) {
  const bool commit_only = m.entries.empty() && (m.msg_type == consensus::MessageType::MsgAppend ||
                                                 m.msg_type == consensus::MessageType::MsgHeartbeat);
  return !commit_only;
}

void MessageFanOut::send_all(std::vector<consensus::Message> messages,
                             const std::unordered_map<std::uint64_t, transport_primitives::PeerAddress>& peers) {
  auto lg = transport_loop_log();
  for (auto& m : messages) {
    auto it = peers.find(m.to);
    if (it == peers.end()) {
      lg->warn("No address for peer — dropping message (peer_map has no entry yet) peer_node_id={}", m.to);
      continue;
    }
    const bool is_snapshot = m.msg_type == consensus::MessageType::MsgSnapshot;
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
                     oversize_reported_, settings_};
    // The address is filed under its node id; the task keys everything by it.
    send.address.node_id = send.message.to;
    if (starts_at_once(send.message)) {
      spawn_on_strand(executor_, "Raft message send", &send_message, std::move(send));
    } else {
      asio::post(executor_, [executor = executor_, send = std::move(send)]() mutable {
        spawn_on_strand(executor, "Raft message send", &send_message, std::move(send));
      });
    }
  }
}

}  // namespace torvi::raft
