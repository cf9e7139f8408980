/*
 * Keeps one connected gRPC client per node id and dials when none is fresh. connect() looks under
 * the state's lock for a client younger than the time-to-live, then for a dial already under way,
 * and only then starts one as a coroutine of its own. dial() opens the channel, stores the client
 * and drops its own record in one locked step, then wakes the waiters through their doorbells. The
 * state's lock and a pending dial's lock are never held together, and neither is held across a
 * co_await.
 */
#include "raft/transport/client_pool.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/rt/doorbell.h"
#include "lib/transport_primitives/channel.h"
#include "raft/proto/messages.h"

namespace torvi::raft {

namespace tp = ::torvi::transport_primitives;
using tp::TransportError;

namespace {

// Looked up on each call, so a logger registered later is picked up; spdlog::get gives null when
// none has that name.
std::shared_ptr<spdlog::logger> pool_log() {
  auto l = spdlog::get("torvi_raft");
  return l ? l : spdlog::default_logger();
}

using DialResult = std::expected<std::shared_ptr<PeerClient>, TransportError>;

// The coroutine methods take the request by value, so it stays alive in their frame while call()
// works on it by reference.
class RaftClient final : public PeerClient {
 public:
  RaftClient(std::string endpoint, tp::Channel channel) : endpoint_(std::move(endpoint)), channel_(std::move(channel)) {}

  const std::string& endpoint() const override { return endpoint_; }

  asio::awaitable<PeerCallResult<StepMessageResponse>> step_message(StepMessageRequest request,
                                                                    PeerCallOptions options) override {
    co_return co_await call<StepMessageResponse>("/torvi.raft.ZoneTransportService/StepMessage", request, options);
  }
  asio::awaitable<PeerCallResult<ReplicateEntriesResponse>> replicate_entries(ReplicateEntriesRequest request,
                                                                              PeerCallOptions options) override {
    co_return co_await call<ReplicateEntriesResponse>("/torvi.raft.ZoneTransportService/ReplicateEntries", request,
                                                      options);
  }
  asio::awaitable<PeerCallResult<SnapshotEcStateResponse>> snapshot_ec_state(SnapshotEcStateRequest request,
                                                                             PeerCallOptions options) override {
    co_return co_await call<SnapshotEcStateResponse>("/torvi.raft.ZoneTransportService/SnapshotEcState", request,
                                                     options);
  }

  // Callback form for a request that is already encoded. True says only that the call was handed
  // to the channel; its outcome, failure included, comes through `done`.
  bool start_step_message(std::string encoded_request, std::chrono::nanoseconds deadline,
                          std::function<void(PeerCallResult<StepMessageResponse>)> done,
                          const std::shared_ptr<tp::CallKeeper>& keeper) override {
    static const std::string method = "/torvi.raft.ZoneTransportService/StepMessage";
    // The cast cuts off part milliseconds: 1,500,000 ns becomes 1 ms, and anything under 1 ms
    // becomes 0.
    channel_.start_unary(
        method, std::move(encoded_request), std::chrono::duration_cast<std::chrono::milliseconds>(deadline),
        [done = std::move(done)](tp::UnaryReply reply) { done(reply_of<StepMessageResponse>(reply)); }, keeper);
    return true;
  }

 private:
  template <typename Reply>
  asio::awaitable<PeerCallResult<Reply>> call(const char* method, const google::protobuf::Message& request,
                                              const PeerCallOptions& options) {
    auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(options.deadline);
    auto reply = co_await channel_.unary(method, proto::encode_message(request), deadline, options.cancel);
    co_return reply_of<Reply>(reply);
  }

  template <typename Reply>
  static PeerCallResult<Reply> reply_of(tp::UnaryReply& reply) {
    // The peer's or gRPC's own code is kept as it is, so a missed deadline reaches the caller as
    // status 4.
    if (!reply.status.ok()) {
      return std::unexpected(
          TransportError::status(static_cast<int>(reply.status.error_code()), reply.status.error_message()));
    }
    auto decoded = proto::decode_message<Reply>(reply.bytes());
    // An OK reply whose bytes do not parse is reported as status 13, gRPC's INTERNAL, so callers
    // handle it like any failed call.
    if (!decoded) return std::unexpected(TransportError::status(13, decoded.error().to_string()));
    return std::move(*decoded);
  }

  std::string endpoint_;
  tp::Channel channel_;
};

// One dial that every concurrent miss for the node waits on.
struct PendingDial {
  std::mutex mu;
  bool done = false;
  // A placeholder until finish() runs; it has meaning only once `done` is true.
  DialResult result = std::unexpected(TransportError::server_not_running());
  std::vector<std::shared_ptr<rt::Doorbell>> bells;

  // Sets the result and takes the bells under one lock. A waiter therefore either sees `done` or
  // has its bell in the list, and no wake-up is lost. Ringing after the unlock spares woken
  // waiters from blocking on `mu`.
  void finish(DialResult r) {
    std::vector<std::shared_ptr<rt::Doorbell>> ring;
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
      ring.swap(bells);
    }
    for (auto& b : ring) b->ring();
  }
};

struct Cached {
  std::shared_ptr<PeerClient> client;
  std::chrono::steady_clock::time_point created_at;
};

}  // namespace

// `mu` guards both maps; config and clock are set before the pool exists and only read afterwards.
// A detached dial shares ownership of the state, so it can finish after the pool is gone.
struct RaftClientPool::State {
  ClientConfig config;
  Clock clock;
  std::mutex mu;
  std::unordered_map<std::uint64_t, Cached> clients;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingDial>> dials;
};

namespace {

asio::awaitable<void> dial(std::shared_ptr<RaftClientPool::State> state, tp::PeerAddress address,
                           std::shared_ptr<PendingDial> pending, std::optional<std::uint64_t> expired_age_secs) {
  // A config without a slot dials in plaintext, as an empty slot does.
  auto tls = state->config.tls_slot ? state->config.tls_slot->get() : std::nullopt;
  pool_log()->debug("dialing raft node endpoint={} tls={}", address.endpoint, tls.has_value());
  tp::ChannelOptions options;
  options.tls = std::move(tls);
  options.connect_timeout = state->config.connect_timeout;
  options.request_timeout = state->config.request_timeout;
  options.keepalive_interval = state->config.keepalive_interval;
  options.keepalive_timeout = state->config.keepalive_timeout;
  options.max_receive_message_bytes = -1;
  options.max_send_message_bytes = -1;
  auto channel = co_await tp::connect_channel(address.endpoint, std::move(options));
  DialResult result = std::unexpected(TransportError::server_not_running());
  if (channel) {
    auto client = std::make_shared<RaftClient>(address.endpoint, std::move(*channel));
    // An age is passed only when an expired entry led to this dial, so routine renewals stay at
    // debug level.
    if (expired_age_secs) {
      pool_log()->debug("raft client pool entry refreshed (TTL expired) phase=refreshed peer_node_id={} age_secs={}",
                        address.node_id, *expired_age_secs);
    } else {
      pool_log()->info("raft client connected phase=connected peer_node_id={} endpoint={}", address.node_id,
                       address.endpoint);
    }
    result = client;
  } else {
    result = std::unexpected(std::move(channel.error()));
  }
  {
    // Storing the client and dropping the dial happen under one lock, before finish(). Were the
    // waiters woken first, one that retried after a failure could join the finished dial and get
    // the old error again.
    std::lock_guard lock(state->mu);
    // The age counts from the end of the dial. On failure the map is left alone.
    if (result) state->clients[address.node_id] = Cached{*result, state->clock()};
    if (auto it = state->dials.find(address.node_id); it != state->dials.end() && it->second == pending) {
      state->dials.erase(it);
    }
  }
  pending->finish(std::move(result));
}

}  // namespace

// The constructor is private, which rules out make_shared here.
std::shared_ptr<RaftClientPool> RaftClientPool::with_config(ClientConfig config, Clock clock) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->clock = std::move(clock);
  return std::shared_ptr<RaftClientPool>(new RaftClientPool(std::move(state)));
}

// The node id alone is the key: the endpoint in `address` matters only to the call that starts a
// dial, and other callers get the client or dial already there.
asio::awaitable<DialResult> RaftClientPool::connect(tp::PeerAddress address, asio::cancellation_slot cancel) {
  const std::uint64_t key = address.node_id;
  std::shared_ptr<PendingDial> pending;
  bool lead = false;
  std::optional<std::uint64_t> expired_age;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->clients.find(key); it != state_->clients.end()) {
      const auto now = state_->clock();
      // A clock reading earlier than the entry counts as age zero, so the age is never negative.
      const auto age = now < it->second.created_at ? std::chrono::steady_clock::duration::zero()
                                                   : now - it->second.created_at;
      // Stored at 100 s and asked for at 105 s, the age is 5 s and the client is reused; at 161 s
      // it is 61 s and a new dial follows. Exactly 60 s counts as expired.
      if (age < kTtl) co_return it->second.client;
      expired_age = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
    }
    if (auto it = state_->dials.find(key); it != state_->dials.end()) {
      pending = it->second;
    } else {
      pending = std::make_shared<PendingDial>();
      state_->dials.emplace(key, pending);
      lead = true;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // The dial runs on its own, so a waiter that is cancelled leaves it to the others.
  if (lead) asio::co_spawn(executor, dial(state_, std::move(address), pending, expired_age), asio::detached);

  // Each waiter has its own bell, registered under the same lock that guards `done`.
  auto bell = std::make_shared<rt::Doorbell>(executor);
  {
    std::lock_guard lock(pending->mu);
    if (pending->done) co_return pending->result;
    pending->bells.push_back(bell);
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  if (cancel.is_connected()) {
    // The handler owns the flag and the bell, so it does not depend on this coroutine's frame.
    cancel.assign([cancelled, bell](asio::cancellation_type) {
      cancelled->store(true);
      bell->ring();
    });
  }
  for (;;) {
    (void)co_await bell->wait(std::nullopt);
    {
      std::lock_guard lock(pending->mu);
      // The result is checked before the flag, so a dial that finished wins over a cancellation
      // arriving at the same time.
      if (pending->done) {
        if (cancel.is_connected()) cancel.clear();
        co_return pending->result;
      }
    }
    if (cancelled->load()) {
      if (cancel.is_connected()) cancel.clear();
      co_return std::unexpected(TransportError::connection("dial to node " + std::to_string(key) + " cancelled"));
    }
  }
}

// Never dials. An expired entry gives null but stays in the map until a later dial replaces it or
// remove() erases it.
std::shared_ptr<PeerClient> RaftClientPool::cached(std::uint64_t node_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->clients.find(node_id);
  if (it == state_->clients.end()) return nullptr;
  const auto now = state_->clock();
  if (now >= it->second.created_at && now - it->second.created_at >= kTtl) return nullptr;
  return it->second.client;
}

void RaftClientPool::remove(std::uint64_t node_id) {
  std::lock_guard lock(state_->mu);
  // Callers that already hold the client keep it alive; an unknown id is a no-op.
  state_->clients.erase(node_id);
}

}  // namespace torvi::raft
