/*
 * Runs the client pool against real servers and raw sockets on the loopback address. The fixture
 * gives the pool a hand-set clock, so expiry is tested without waiting, and runs its coroutines on
 * a small runtime while the test thread blocks on futures. One fake service answers at once and
 * another holds its replies, which lets the tests watch reuse, expiry, deadlines and cancellation.
 * Where the tests bound real time, they do so to show which of several limits ended a wait.
 */
#include "raft/transport/client_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "lib/rt/runtime.h"
#include "raft/transport/node_server.h"
#include "raft/transport/node_server_testutil.h"

namespace torvi::raft {
namespace {

namespace tp = ::torvi::transport_primitives;
using transport::NodeServices;
using transport::RaftGrpcServer;

struct Answering final : proto::ZoneTransportService {
  // Atomic because the server's side raises it while the test thread reads it.
  std::atomic<int> calls{0};
  void step_message(const StepMessageRequest&, proto::Reply<StepMessageResponse> reply) override {
    ++calls;
    StepMessageResponse r;
    r.set_success(true);
    reply.ok(r);
  }
  void replicate_entries(const ReplicateEntriesRequest&, proto::Reply<ReplicateEntriesResponse> reply) override {
    reply.ok({});
  }
  void snapshot_ec_state(const SnapshotEcStateRequest&, proto::Reply<SnapshotEcStateResponse> reply) override {
    reply.ok({});
  }
};

// Takes StepMessage calls and answers none of them until told to.
struct Silent final : proto::ZoneTransportService {
  // Guards `held`, which the server's side fills and the test thread empties.
  std::mutex mu;
  std::vector<proto::Reply<StepMessageResponse>> held;
  std::atomic<int> calls{0};
  void step_message(const StepMessageRequest&, proto::Reply<StepMessageResponse> reply) override {
    std::lock_guard lock(mu);
    // Keeping the reply object leaves the call open, so the client's deadline or cancellation has
    // to end it.
    held.push_back(std::move(reply));
    ++calls;
  }
  void replicate_entries(const ReplicateEntriesRequest&, proto::Reply<ReplicateEntriesResponse> reply) override {
    reply.ok({});
  }
  void snapshot_ec_state(const SnapshotEcStateRequest&, proto::Reply<SnapshotEcStateResponse> reply) override {
    reply.ok({});
  }
  // Tests call this last, so that no call is left unanswered when the server goes.
  void answer_all() {
    std::lock_guard lock(mu);
    for (auto& r : held) r.ok(StepMessageResponse{});
    held.clear();
  }
};

tp::PeerAddress address(std::uint64_t id, int port, bool tls = false) {
  return *tp::PeerAddress::parse(std::to_string(id) + "@127.0.0.1:" + std::to_string(port), tls, true);
}

struct Fixture {
  std::unique_ptr<rt::Runtime> runtime = *rt::Runtime::create({.name = "pool-test", .worker_threads = 2});
  // The pool's clock in seconds. Atomic, because the pool reads it on runtime threads while a test
  // moves it.
  std::atomic<std::int64_t> now_s{100};
  std::shared_ptr<RaftClientPool> pool;

  explicit Fixture(ClientConfig config = {}) {
    // The clock captures `this`, so the fixture must stay where it is and outlive the pool's work.
    pool = RaftClientPool::with_config(std::move(config), [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load()));
    });
  }
  // Comes before the members are destroyed, since a dial on the runtime may still read `now_s`.
  ~Fixture() { runtime->shutdown(); }

  std::expected<std::shared_ptr<PeerClient>, tp::TransportError> connect(tp::PeerAddress a) {
    auto f = runtime->handle().spawn([this, a]() { return pool->connect(a, asio::cancellation_slot()); });
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; get() below still
    // waits for the result.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
  }
};

// The clock goes from 100 to 105 to 161 s: an age of 5 s reuses the client, and an age of 61 s
// dials anew.
TEST(RaftClientPool, CachesForSixtySecondsAndRedialsAfterRemoval) {
  auto service = std::make_shared<Answering>();
  auto server = RaftGrpcServer(std::nullopt, "127.0.0.1:0", NodeServices{service, nullptr, {}}).start();
  ASSERT_TRUE(server);
  Fixture f;
  const auto peer = address(5, (*server)->port());
  auto first = f.connect(peer);
  ASSERT_TRUE(first) << first.error().to_string();
  f.now_s += 5;
  auto second = f.connect(peer);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  f.now_s += 56;  // 61 s after the dial
  auto third = f.connect(peer);
  ASSERT_TRUE(third);
  // `first` still owns the old client, so its address cannot have been reused and different
  // pointers do mean different clients.
  EXPECT_NE(first->get(), third->get());
  f.pool->remove(5);
  auto fourth = f.connect(peer);
  ASSERT_TRUE(fourth);
  EXPECT_NE(third->get(), fourth->get());

  // The client speaks the transport service.
  auto client = *fourth;
  auto reply = f.runtime->handle()
                   .spawn([client]() { return client->step_message(StepMessageRequest{}, PeerCallOptions{}); })
                   .get();
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE(reply->success());
  // One call in all: the four connects and the removal sent no StepMessage.
  EXPECT_EQ(service->calls.load(), 1);
}

// A cached client starts a StepMessage call from the calling thread: its outcome comes to `done`
// once, the finished call waits in the keeper, and the pool hands out only what connect() would.
TEST(RaftClientPool, CachedClientsStartCallsInPlace) {
  auto answering = std::make_shared<Answering>();
  auto silent = std::make_shared<Silent>();
  auto up = RaftGrpcServer(std::nullopt, "127.0.0.1:0", NodeServices{answering, nullptr, {}}).start();
  auto mute = RaftGrpcServer(std::nullopt, "127.0.0.1:0", NodeServices{silent, nullptr, {}}).start();
  ASSERT_TRUE(up && mute);
  Fixture f;
  EXPECT_EQ(f.pool->cached(5), nullptr);
  ASSERT_TRUE(f.connect(address(5, (*up)->port())));
  ASSERT_TRUE(f.connect(address(6, (*mute)->port())));
  auto keeper = std::make_shared<tp::CallKeeper>(f.runtime->handle().executor());

  struct Case {
    std::uint64_t node;
    bool delivered;
  };
  // Node 5 answers at once; node 6 holds its reply, so the 300 ms deadline decides.
  for (const Case c : {Case{5, true}, Case{6, false}}) {
    auto client = f.pool->cached(c.node);
    ASSERT_NE(client, nullptr) << c.node;
    std::promise<PeerCallResult<StepMessageResponse>> outcome;
    // Counts deliveries, since a second set_value on the promise would throw. The callback refers
    // to this iteration's locals, so the future is awaited before the iteration ends.
    std::atomic<int> runs{0};
    StepMessageRequest request;
    request.set_zone_id("z");
    ASSERT_TRUE(client->start_step_message(
        request.SerializeAsString(), std::chrono::milliseconds(300),
        [&](PeerCallResult<StepMessageResponse> r) {
          if (++runs == 1) outcome.set_value(std::move(r));
        },
        keeper));
    // Taking the future after the start is fine: the promise keeps a value that was set earlier.
    auto fut = outcome.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.node;
    auto r = fut.get();
    if (c.delivered) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->success());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), tp::TransportError::Kind::Status);
      EXPECT_EQ(r.error().status_code(), 4) << r.error().to_string();  // DEADLINE_EXCEEDED
    }
    keeper->release();
    // Checked again after the release, to show that it did not bring a second delivery.
    EXPECT_EQ(runs.load(), 1);
  }
  EXPECT_EQ(answering->calls.load(), 1);
  // This answer comes after the client's deadline has already ended the call.
  silent->answer_all();
  keeper->close();

  // Past the time-to-live, or removed, nothing is handed out in place.
  f.now_s += 61;
  EXPECT_EQ(f.pool->cached(5), nullptr);
  // Back at 100 s the entry for node 5 is fresh again, which works because cached() leaves expired
  // entries in place. The last check relies on this, and also shows that removing node 6 leaves
  // node 5 alone.
  f.now_s -= 61;
  f.pool->remove(6);
  EXPECT_EQ(f.pool->cached(6), nullptr);
  EXPECT_NE(f.pool->cached(5), nullptr);
}

TEST(RaftClientPool, FailedDialCachesNothing) {
  // A port on which nothing listens, so the connection is refused.
  const int port = transport::testutil::loopback_socket(false).port;
  ASSERT_NE(port, 0);
  ClientConfig config;
  config.connect_timeout = std::chrono::seconds(60);  // a refusal must not wait for it
  Fixture f(config);
  const auto started = std::chrono::steady_clock::now();
  auto dialled = f.connect(address(9, port));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind(), tp::TransportError::Kind::GrpcTransport) << dialled.error().to_string();
  // Well under the 60 s connect time-out, so the failure came from the refusal and not from the
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Still nothing cached: a server there now is dialled.
  auto service = std::make_shared<Answering>();
  auto server = RaftGrpcServer(std::nullopt, "127.0.0.1:" + std::to_string(port), NodeServices{service, nullptr, {}})
                    .start();
  // Another process may have taken the port meanwhile; the server then does not start and this
  // part is passed over.
  if (server) {
    EXPECT_TRUE(f.connect(address(9, port)));
  }
}

// A peer that accepts TCP but never finishes TLS: concurrent misses share one dial.
TEST(RaftClientPool, ConcurrentMissesShareOneDial) {
  const auto [listener, port] = transport::testutil::loopback_socket(true);
  ASSERT_NE(port, 0);

  ClientConfig config;
  const auto& p = transport::testutil::pki();
  config.tls_slot->set(tp::TlsConfig{p.node7.cert_pem, p.node7.key_pem, p.ca.cert_pem});
  // Bounds the stalled handshake, so all six waiters get their failure after about 2 s.
  config.connect_timeout = std::chrono::seconds(2);
  Fixture f(config);
  std::vector<std::future<std::expected<std::shared_ptr<PeerClient>, tp::TransportError>>> dials;
  // Six misses for the same node, spawned without waiting for one another.
  for (int i = 0; i < 6; ++i) {
    dials.push_back(f.runtime->handle().spawn(
        [&f, port]() { return f.pool->connect(address(3, port, true), asio::cancellation_slot()); }));
  }
  for (auto& d : dials) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The one failed dial is reported to each waiter.
    EXPECT_FALSE(d.get());
  }
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  int accepted = 0;
  // The kernel completes TCP connections into the listener's queue without an accept(), so they
  // can be counted afterwards. Being non-blocking, accept() returns -1 once the queue is empty,
  // which ends the loop.
  for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0; ++accepted) ::close(c);
  ::close(listener);
  EXPECT_EQ(accepted, 1);
}

// A call the peer never answers ends when its slot emits (the send task's overall limit does
// that), long before its own deadline, and leaves no handler in the slot.
TEST(RaftClientPool, ACallEndsWhenItsSlotEmits) {
  auto service = std::make_shared<Silent>();
  auto server = RaftGrpcServer(std::nullopt, "127.0.0.1:0", NodeServices{service, nullptr, {}}).start();
  ASSERT_TRUE(server);
  Fixture f;
  auto client = f.connect(address(5, (*server)->port()));
  ASSERT_TRUE(client) << client.error().to_string();

  // The signal is touched only on the call's strand.
  auto strand = asio::make_strand(f.runtime->handle().executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The 60 s deadline lies far beyond the 30 s checked below, so ending in time must be the slot's
  // doing.
  PeerCallOptions options{std::chrono::seconds(60), signal->slot()};
  const auto started = std::chrono::steady_clock::now();
  auto call = asio::co_spawn(
      strand, [c = *client, options]() { return c->step_message(StepMessageRequest{}, options); }, asio::use_future);
  // Waits up to 2000 x 5 ms = 10 s for the call to reach the server, so the signal hits a call in
  // flight and not one still being set up.
  for (int i = 0; i < 2000 && service->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(service->calls.load(), 1);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The posted handler shares ownership of the signal, which keeps it alive until the emit has
  // run.
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(reply);
  // Code 1 is gRPC's CANCELLED, as opposed to the 4 of a missed deadline.
  EXPECT_EQ(reply.error().to_string(), tp::TransportError::status(1, "CANCELLED").to_string());
  // The slot is read on the strand too, as it has no locking of its own.
  auto cleared = asio::co_spawn(
      strand, [signal]() -> asio::awaitable<bool> { co_return signal->slot().has_handler(); }, asio::use_future);
  EXPECT_FALSE(cleared.get());
  service->answer_all();
}

}  // namespace
}  // namespace torvi::raft
