// Faults under running zone loops: a state commit that fails stops that zone alone; a log append
// that fails acknowledges and stores nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/rt/block_on.h"
#include "raft/raft/local_cluster.h"
#include "raft/transport/local_peer_network.h"
#include "raft/transport/log_sink_testutil.h"
#include "raft/transport/wait_testutil.h"
#include "raft/transport/transport_loop.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using vesk::testing::CrashBackend;
using vesk::testing::CrashState;

Command set(std::string key, std::string value) {
  return Command::SetMetadata{std::move(key), ByteString(value.begin(), value.end())};
}

// A single-node zone on in-memory byte stores whose failures the test injects, driven by a loop
// on a runtime the test shares between zones.
struct MemoryZone {
  MemoryZone(std::uint64_t id, rt::Handle runtime) : runtime(std::move(runtime)) {
    auto storage = RaftStorage::create(*VeskStore::create(std::make_unique<CrashBackend>(raft_state)));
    EXPECT_TRUE(storage.has_value());
    auto store = VeskStore::create(std::make_unique<CrashBackend>(sm_state));
    auto sm = FullStateMachine::create(*store);
    EXPECT_TRUE(sm.has_value());
    auto rlog = ReplicationLog::open(*store, id);
    EXPECT_TRUE(rlog.has_value());
    ZoneRaftConfig config;
    config.node_id = id;
    config.self_address = LocalZoneCluster::address_of(id);
    auto built = ZoneConsensus::create(config, std::move(*storage), std::move(*sm),
                                       std::make_shared<ReplicationLog>(std::move(*rlog)), id);
    EXPECT_TRUE(built.has_value());
    handle = built->handle;
    auto peers = std::make_shared<SharedPeerMap>(PeerMap(id));
    built->driver->set_peer_map(peers);
    auto loop = std::make_unique<TransportLoop>(std::move(built->driver), peers, net->pool_for(id));
    loop->zone_id = "zone-" + std::to_string(id);
    auto [tx, rx] = rt::make_watch<bool>(false);
    stop = std::move(tx);
    done = spawn_transport_loop(this->runtime, std::move(loop), std::move(rx));
  }
  ~MemoryZone() {
    stop.send(true);
    if (done.wait_for(30s) != std::future_status::ready) std::abort();
  }

  ProposalReply propose(Command c) {
    auto h = handle;
    auto f = runtime.spawn([h, c = std::move(c)]() -> asio::awaitable<ProposalReply> { co_return co_await h->propose(c); });
    if (f.wait_for(30s) != std::future_status::ready) std::abort();
    return f.get();
  }
  bool ended() const { return done.wait_for(0s) == std::future_status::ready; }

  rt::Handle runtime;
  std::shared_ptr<CrashState> raft_state = std::make_shared<CrashState>();
  std::shared_ptr<CrashState> sm_state = std::make_shared<CrashState>();
  std::shared_ptr<LocalPeerNetwork> net = LocalPeerNetwork::create();
  std::shared_ptr<ZoneConsensus> handle;
  rt::WatchSender<bool> stop;
  std::future<void> done;
};

std::unique_ptr<rt::Runtime> shared_runtime() {
  auto r = rt::Runtime::create(rt::RuntimeOptions{.name = "zones", .worker_threads = 2});
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(TransportLoopFaults, AFailedStateCommitEndsThatZoneAlone) {
  testing::LogSink sink;
  auto rt = shared_runtime();
  {
    MemoryZone bad(1, rt->handle());
    MemoryZone good(2, rt->handle());
    ASSERT_TRUE(eventually([&] { return bad.handle->is_leader() && good.handle->is_leader(); }));
    ASSERT_TRUE(bad.propose(set("/before", "1")).has_value());

    bad.sm_state->fail_at = bad.sm_state->calls;  // every later write or sync of its state file fails
    bad.sm_state->fail_sticky = true;
    (void)bad.propose(set("/lost", "1"));
    ASSERT_TRUE(eventually([&] { return bad.ended(); }));
    EXPECT_EQ(sink.count("error Fatal: "), 1) << ::testing::PrintToString(sink.lines());
    EXPECT_EQ(sink.count("info Transport loop shutting down zone=zone-1"), 1);

    auto after = bad.propose(set("/after", "1"));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().to_string(), "raft actor channel closed");

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(good.propose(set("/g" + std::to_string(i), "1")).has_value());
    EXPECT_FALSE(good.ended());
  }
  rt->shutdown();
}

// The zone's log database latches after an I/O error (it must be closed and opened again), so a
// failed append is not retried within the loop's life: the Ready stays un-advanced, nothing of it
// is acknowledged, applied or sent, and the log on disk holds none of it.
TEST(TransportLoopFaults, AFailedAppendAcknowledgesNothingAndStoresNothing) {
  testing::LogSink sink;
  auto rt = shared_runtime();
  std::uint64_t last_before = 0;
  std::vector<std::uint8_t> durable;
  {
    MemoryZone z(1, rt->handle());
    ASSERT_TRUE(eventually([&] { return z.handle->is_leader(); }));
    ASSERT_TRUE(z.propose(set("/a", "1")).has_value());
    // The answer comes from the apply; the handle's cached indexes follow at the loop's next
    // turn, so the log's end is read once they agree with what was applied.
    ASSERT_TRUE(eventually([&] {
      const auto applied = z.handle->last_applied();
      return applied > 0 && z.handle->commit_index() == applied && z.handle->last_index() == applied;
    }));
    last_before = z.handle->last_index();
    z.handle->waits().propose_timeout = 300ms;

    z.raft_state->fail_at = z.raft_state->calls;  // the next write of the log file fails
    auto r = z.propose(set("/b", "2"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), RaftError::timeout(10));
    // The proposal's wait (300 ms) can run out before a busy loop reaches the failing append.
    EXPECT_TRUE(eventually([&] {
      return sink.count("error advance() error: storage error: vesk commit error: I/O error") >= 1;
    })) << ::testing::PrintToString(sink.lines());
    auto h = z.handle;
    auto rows = rt::block_on_via(rt->handle(), [h] {
      return h->with_state_machine([](const FullStateMachine& sm) { return sm.list_metadata(""); });
    });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(z.handle->commit_index(), last_before);
    EXPECT_FALSE(z.ended());  // the zone keeps its loop (and its other waiters) while the error lasts
    std::lock_guard lock(z.raft_state->mutex);
    durable = z.raft_state->durable;
  }
  auto reopened = RaftStorage::create(
      *VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), std::move(durable))));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->last_index_impl(), last_before);
  rt->shutdown();
}

}  // namespace
}  // namespace torvi::raft
