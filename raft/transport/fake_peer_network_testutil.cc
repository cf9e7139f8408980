/*
 * Simulates peer calls in memory by looking up a configured behaviour for each sender and receiver
 * pair. A pool's connect consults the link, then creates and caches a client; each client call
 * records its request, consults the link again, and only then reaches a handler or a default
 * success reply. Pools and clients share one network object, which holds the links, handlers,
 * recordings and counters. Its mutex guards the maps, vectors and handlers, while the in-progress
 * and cancelled counts are atomics. Locks are released before any co_await or handler call.
 */
#include "raft/transport/fake_peer_network_testutil.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvi::raft::testing {

using transport_primitives::PeerAddress;
using transport_primitives::TransportError;

namespace {

// Counts a call as in progress for the lifetime of the coroutine's local variable, so time spent
// suspended is included and every way out, exceptions too, lowers the count.
struct Busy {
  std::atomic<int>& n;
  explicit Busy(std::atomic<int>& c) : n(c) { ++n; }
  ~Busy() { --n; }
};

// Waits for `limit` or a cancel on `slot`; true when cancelled.
asio::awaitable<bool> hang(std::chrono::nanoseconds limit, asio::cancellation_slot slot) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  // redirect_error puts the timer's result in ec instead of throwing, which lets a cancel and a
  // normal expiry be told apart below.
  auto token = asio::bind_cancellation_slot(slot, asio::redirect_error(asio::use_awaitable, ec));
  co_await timer.async_wait(token);
  co_return ec == asio::error::operation_aborted;
}

}  // namespace

class FakeClient : public PeerClient {
 public:
  FakeClient(std::shared_ptr<FakePeerNetwork> net, std::uint64_t from, std::uint64_t to, std::string endpoint)
      : net_(std::move(net)), from_(from), to_(to), endpoint_(std::move(endpoint)) {}

  const std::string& endpoint() const override { return endpoint_; }

  asio::awaitable<PeerCallResult<StepMessageResponse>> step_message(StepMessageRequest request,
                                                                    PeerCallOptions options) override {
    Busy busy(net_->in_progress_);
    {
      std::lock_guard lock(net_->mu_);
      // Recorded before the link is consulted, so steps() also lists messages that the link then
      // refuses or leaves hanging.
      net_->steps_.push_back({from_, to_, request, options.deadline});
    }
    // An empty result means the link delivers; anything else is the final answer and the handler
    // is not run.
    auto early = co_await prelude<StepMessageResponse>(options);
    if (early) co_return std::move(*early);
    FakePeerNetwork::StepHandler h;
    {
      std::lock_guard lock(net_->mu_);
      // The handler is copied so that it runs without the lock. It can then call back into the
      // network, for instance to change a link, without deadlocking on the non-recursive mutex.
      h = net_->step_handler_;
    }
    if (!h) {
      StepMessageResponse ok;
      ok.set_success(true);
      co_return ok;
    }
    co_return h(from_, to_, request);
  }

  asio::awaitable<PeerCallResult<ReplicateEntriesResponse>> replicate_entries(ReplicateEntriesRequest request,
                                                                              PeerCallOptions options) override {
    Busy busy(net_->in_progress_);
    {
      std::lock_guard lock(net_->mu_);
      net_->replications_.emplace_back(to_, request);
    }
    auto early = co_await prelude<ReplicateEntriesResponse>(options);
    if (early) co_return std::move(*early);
    FakePeerNetwork::ReplicateHandler h;
    {
      std::lock_guard lock(net_->mu_);
      h = net_->replicate_handler_;
    }
    if (!h) {
      ReplicateEntriesResponse ok;
      ok.set_success(true);
      // The default reply acknowledges everything sent: entries with seq 5, 6 and 7 give 7. An
      // empty request leaves the field unset.
      if (request.entries_size() > 0) ok.set_applied_up_to(request.entries(request.entries_size() - 1).seq());
      co_return ok;
    }
    co_return h(from_, to_, request);
  }

  asio::awaitable<PeerCallResult<SnapshotEcStateResponse>> snapshot_ec_state(SnapshotEcStateRequest request,
                                                                             PeerCallOptions options) override {
    Busy busy(net_->in_progress_);
    {
      std::lock_guard lock(net_->mu_);
      net_->snapshots_.emplace_back(to_, request);
    }
    auto early = co_await prelude<SnapshotEcStateResponse>(options);
    if (early) co_return std::move(*early);
    FakePeerNetwork::SnapshotHandler h;
    {
      std::lock_guard lock(net_->mu_);
      h = net_->snapshot_handler_;
    }
    if (!h) {
      SnapshotEcStateResponse ok;
      ok.set_success(true);
      // Without a handler, the snapshot is acknowledged up to the very seq it covers.
      ok.set_acked_up_to(request.covering_seq());
      co_return ok;
    }
    co_return h(from_, to_, request);
  }

 private:
  // The link's answer when it is not a delivery.
  template <typename Reply>
  asio::awaitable<std::optional<PeerCallResult<Reply>>> prelude(PeerCallOptions options) {
    // Works on a copy read at each call, so set_link also affects clients that are already
    // connected, but not a call already hanging.
    const auto b = net_->link(from_, to_);
    switch (b.mode) {
      case LinkMode::Status:
        co_return PeerCallResult<Reply>(std::unexpected(TransportError::status(b.status_code, b.text)));
      case LinkMode::Unsuccessful: {
        Reply r;
        r.set_success(false);
        if (b.error) r.set_error(*b.error);
        co_return PeerCallResult<Reply>(std::move(r));
      }
      case LinkMode::Hang: {
        const bool cancelled = co_await hang(options.deadline, options.cancel);
        if (cancelled) {
          ++net_->cancelled_;
          // Codes 1 and 4 are gRPC's CANCELLED and DEADLINE_EXCEEDED; only the first raises the
          // cancelled count.
          co_return PeerCallResult<Reply>(std::unexpected(TransportError::status(1, "Cancelled")));
        }
        co_return PeerCallResult<Reply>(std::unexpected(TransportError::status(4, "Deadline Exceeded")));
      }
      default:
        // The dial modes land here too, so a client connected before its link was set to DialFail
        // or HangDial still delivers.
        co_return std::nullopt;
    }
  }

  std::shared_ptr<FakePeerNetwork> net_;
  std::uint64_t from_;
  std::uint64_t to_;
  std::string endpoint_;
};

class FakePool : public PeerClientPool {
 public:
  FakePool(std::shared_ptr<FakePeerNetwork> net, std::uint64_t from) : net_(std::move(net)), from_(from) {}

  asio::awaitable<std::expected<std::shared_ptr<PeerClient>, TransportError>> connect(
      PeerAddress address, asio::cancellation_slot cancel) override {
    Busy busy(net_->in_progress_);
    const std::uint64_t to = address.node_id;
    {
      std::lock_guard lock(mu_);
      // A cached client is returned without consulting the link or counting a dial, so a new dial
      // behaviour shows only after remove().
      if (auto it = clients_.find(to); it != clients_.end()) co_return it->second;
    }
    const auto b = net_->link(from_, to);
    {
      std::lock_guard lock(net_->mu_);
      // Counted before the outcome is known, so failed and hanging dials are included.
      ++net_->dials_[{from_, to}];
    }
    if (b.mode == LinkMode::DialFail) co_return std::unexpected(TransportError::connection(b.text));
    if (b.mode == LinkMode::HangDial) {
      // The ten seconds bound a dial that nobody cancels. Both endings return the same error, but
      // only a cancel is counted.
      if (co_await hang(std::chrono::seconds(10), cancel)) ++net_->cancelled_;
      co_return std::unexpected(TransportError::connection("dial did not finish"));
    }
    auto client = std::make_shared<FakeClient>(net_, from_, to, address.endpoint);
    {
      std::lock_guard lock(mu_);
      // The pool's own mutex guards clients_ and is never held together with the network's, so no
      // lock order is needed.
      clients_[to] = client;
    }
    {
      std::lock_guard lock(net_->mu_);
      net_->cached_[{from_, to}] = true;
    }
    co_return client;
  }

  void remove(std::uint64_t node_id) override {
    {
      std::lock_guard lock(mu_);
      // Drops only the pool's reference; a caller still holding the client can go on using it.
      clients_.erase(node_id);
    }
    std::lock_guard lock(net_->mu_);
    // Counts every request to remove, even when no client was cached for that node.
    ++net_->removals_[{from_, node_id}];
    net_->cached_[{from_, node_id}] = false;
  }

 private:
  std::shared_ptr<FakePeerNetwork> net_;
  std::uint64_t from_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<PeerClient>> clients_;
};

std::shared_ptr<PeerClientPool> FakePeerNetwork::pool_for(std::uint64_t from) {
  // shared_from_this needs the network to be owned by a shared_ptr, which create() ensures. Each
  // call builds a pool with an empty cache, but pools for the same sender add to the same
  // counters.
  return std::make_shared<FakePool>(shared_from_this(), from);
}

void FakePeerNetwork::set_link(std::uint64_t from, std::uint64_t to, LinkBehaviour behaviour) {
  std::lock_guard lock(mu_);
  // Links are directed: setting 1 to 2 leaves 2 to 1 unchanged. The previous behaviour is replaced
  // whole.
  links_[{from, to}] = std::move(behaviour);
}

LinkBehaviour FakePeerNetwork::link(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(mu_);
  auto it = links_.find({from, to});
  // A pair that was never configured gets the default behaviour, which delivers.
  return it == links_.end() ? LinkBehaviour{} : it->second;
}

void FakePeerNetwork::on_step(StepHandler h) {
  std::lock_guard lock(mu_);
  step_handler_ = std::move(h);
}
void FakePeerNetwork::on_replicate(ReplicateHandler h) {
  std::lock_guard lock(mu_);
  replicate_handler_ = std::move(h);
}
void FakePeerNetwork::on_snapshot(SnapshotHandler h) {
  std::lock_guard lock(mu_);
  snapshot_handler_ = std::move(h);
}

int FakePeerNetwork::dials(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(mu_);
  auto it = dials_.find({from, to});
  return it == dials_.end() ? 0 : it->second;
}
int FakePeerNetwork::removals(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(mu_);
  auto it = removals_.find({from, to});
  return it == removals_.end() ? 0 : it->second;
}
bool FakePeerNetwork::cached(std::uint64_t from, std::uint64_t to) const {
  std::lock_guard lock(mu_);
  auto it = cached_.find({from, to});
  // False both for a pair that never connected and for one whose client was removed.
  return it != cached_.end() && it->second;
}
std::vector<SeenStep> FakePeerNetwork::steps() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can inspect it while calls go on adding more.
  return steps_;
}
std::vector<std::pair<std::uint64_t, ReplicateEntriesRequest>> FakePeerNetwork::replications() const {
  std::lock_guard lock(mu_);
  return replications_;
}
std::vector<std::pair<std::uint64_t, SnapshotEcStateRequest>> FakePeerNetwork::snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}

}  // namespace torvi::raft::testing
