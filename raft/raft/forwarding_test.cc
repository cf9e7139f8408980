// Leader forwarding against a zone API server on 127.0.0.1 that plays the leader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "lib/rt/block_on.h"
#include "raft/raft/local_cluster.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/transport/zone_server_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;

PeerAddress at(const std::string& endpoint, std::uint64_t id) {
  PeerAddress a;
  a.host = "127.0.0.1";
  a.port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  a.node_id = id;
  a.endpoint = endpoint;
  return a;
}

Command set(std::string key) { return Command::SetMetadata{std::move(key), ByteString{9}}; }

// Node 1 follows node 2, which is played by `server`; node 1 forwards through a counted dialer.
struct Follower {
  Follower() {
    LocalZoneCluster::Options o;
    o.dir = dir.path;
    cluster = std::move(*LocalZoneCluster::create(o));
    EXPECT_TRUE(cluster->found({1, 2}).has_value());
    auto h2 = cluster->replica(2).handle;
    auto won = cluster->runtime().spawn([h2] { return h2->campaign(); });
    EXPECT_TRUE(cluster->run_until([&] { return cluster->leader() == 2u && won.wait_for(0s) == std::future_status::ready; }));
    handle = cluster->replica(1).handle;
    EXPECT_EQ(handle->leader_id(), 2u);
    pool.dialer = [dials = dials, inner = grpc_api_dialer()](std::string e, ApiChannelOptions o) {
      ++*dials;
      return inner(std::move(e), std::move(o));
    };
    peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(1, {{2, at(server.endpoint(), 2)}}));
    handle->enable_forwarding(pool, peers, "zone-a");
  }
  ProposalReply propose(Command c) {
    return rt::block_on_via(cluster->runtime(), [h = handle, c] { return h->propose(c); });
  }

  TempDir dir;
  testing::ZoneApiTestServer server;
  std::unique_ptr<LocalZoneCluster> cluster;
  std::shared_ptr<ZoneConsensus> handle;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  ClientConfig pool;
  std::shared_ptr<SharedPeerMap> peers;
};

TEST(LeaderForwarding, FollowerSendsOneForwardedRequestAndReturnsTheLeadersResult) {
  testing::LogCapture log;
  Follower f;
  f.server.on_propose([](const ProposeRequest&) {
    ProposeResponse r;
    r.set_success(true);
    r.mutable_result()->set_value("from-leader");
    return r;
  });
  auto got = f.propose(set("/a"));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, CommandResult(CommandResult::Value{ByteString{'f', 'r', 'o', 'm', '-', 'l', 'e', 'a', 'd', 'e', 'r'}}));
  auto seen = f.server.proposals();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].forwarded());
  EXPECT_EQ(seen[0].zone_id(), "zone-a");
  const auto enc = encode_command(set("/a"));
  EXPECT_EQ(seen[0].raw_command(), std::string(enc.begin(), enc.end()));
  EXPECT_EQ(log.count("Forwarding propose to leader leader_node_id=2 leader_addr=" + f.server.address + " zone=zone-a"),
            1);
  // The handle's hint names the leader's target.
  EXPECT_EQ(f.handle->leader_address(), f.server.address);

  // A second proposal shares the connection; a new address for the leader dials anew.
  ASSERT_TRUE(f.propose(set("/b")).has_value());
  EXPECT_EQ(f.dials->load(), 1);
  testing::ZoneApiTestServer moved;
  f.peers->insert(2, at(moved.endpoint(), 2));
  ASSERT_TRUE(f.propose(set("/c")).has_value());
  EXPECT_EQ(f.dials->load(), 2);
  EXPECT_EQ(moved.proposals().size(), 1u);
  EXPECT_EQ(f.server.proposals().size(), 2u);
}

TEST(LeaderForwarding, EveryLeadershipMissIsNotLeaderWithoutHint) {
  struct Case {
    const char* what;
    std::function<void(Follower&)> arrange;
    int requests;  // reaching the server
    int warnings;  // "Forward to leader failed (unreachable?): "
  };
  const std::vector<Case> cases = {
      {"the leader answers it no longer leads",
       [](Follower& f) {
         f.server.on_propose([](const ProposeRequest&) {
           ProposeResponse r;
           r.set_success(false);
           r.set_error("Not the leader");
           r.set_leader_address("10.9.9.9:1");
           return r;
         });
       },
       1, 0},
      {"the leader is not in the peer map", [](Follower& f) { f.peers->remove(2); }, 0, 0},
      {"the leader is unreachable", [](Follower& f) { f.server.stop(); }, 0, 1},
      {"no forwarding context",
       [](Follower& f) {
         // A handle that was never given one: node 1 reopened without forwarding.
         f.handle.reset();
         f.cluster->close_replica(1);
         ASSERT_TRUE(f.cluster->open_replica(1).has_value());
         f.handle = f.cluster->replica(1).handle;
       },
       0, 0},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Follower f;
    c.arrange(f);
    auto got = f.propose(set("/x"));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), RaftError::not_leader(std::nullopt)) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(static_cast<int>(f.server.proposals().size()), c.requests) << c.what;
    EXPECT_EQ(log.count("Forward to leader failed (unreachable?): "), c.warnings) << c.what;
  }
}

// A leader that takes the forwarded call and never answers (a hung process keeps its connection
// open): once this node follows another leader, the proposal is given up as not leader instead of
// waiting for the call's own deadline. The hung leader can no longer commit it.
TEST(LeaderForwarding, AHungLeaderIsGivenUpOnceAnotherLeads) {
  testing::LogCapture log;
  Follower f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.server.on_propose([released](const ProposeRequest&) {
    released.wait_for(60s);
    ProposeResponse r;
    r.set_success(true);
    return r;
  });
  auto pending = f.cluster->runtime().spawn([h = f.handle] { return h->propose(set("/x")); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (f.server.proposals().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.server.proposals().size(), 1u);

  // Node 1 wins an election while the call is out.
  auto won = f.cluster->runtime().spawn([h = f.handle] { return h->campaign(); });
  ASSERT_TRUE(f.cluster->run_until([&] { return f.cluster->leader() == 1u && won.wait_for(0s) == std::future_status::ready; }));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  // The hung leader holds the command and may still propose it: the refusal says so.
  auto given_up = pending.get();
  EXPECT_EQ(given_up, std::unexpected(RaftError::not_leader(std::nullopt).mark_sent()));
  EXPECT_TRUE(!given_up && outcome_unknown(given_up.error()));
  EXPECT_EQ(log.count("Forward to leader given up: this node follows another leader now leader_node_id=2"), 1)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("Forward to leader failed (unreachable?)"), 0);
  release.set_value();
}

TEST(LeaderForwarding, NoLeaderWithinTheWaitIsNotLeaderWithoutARequest) {
  TempDir dir;
  testing::ZoneApiTestServer server;
  LocalZoneCluster::Options o;
  o.dir = dir.path;
  auto cluster = std::move(*LocalZoneCluster::create(o));
  ASSERT_TRUE(cluster->found({1, 2}).has_value());
  auto h = cluster->replica(1).handle;
  ASSERT_EQ(h->leader_id(), 0u);
  h->enable_forwarding(ClientConfig{}, std::make_shared<SharedPeerMap>(PeerMap::with_peers(1, {{2, at(server.endpoint(), 2)}})),
                       "zone-a");
  h->waits().leader_wait = 60ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = rt::block_on_via(cluster->runtime(), [h] { return h->propose(set("/x")); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(got, std::unexpected(RaftError::not_leader(std::nullopt)));
  EXPECT_TRUE(server.proposals().empty());
}

TEST(LeaderForwarding, NodeThatWinsMeanwhileProposesLocally) {
  TempDir dir;
  testing::ZoneApiTestServer server;
  LocalZoneCluster::Options o;
  o.dir = dir.path;
  auto cluster = std::move(*LocalZoneCluster::create(o));
  ASSERT_TRUE(cluster->found({1}).has_value());
  auto h = cluster->replica(1).handle;
  ASSERT_EQ(h->leader_id(), 0u);
  h->enable_forwarding(ClientConfig{}, std::make_shared<SharedPeerMap>(PeerMap::with_peers(1, {{2, at(server.endpoint(), 2)}})),
                       "zone-a");
  // The proposal waits for a leader to appear. The election persists the vote and the leader's
  // first entry, each a sync, and a busy machine's disk can hold those past the handle's 5 s:
  // the wait here is the test's own bound.
  h->waits().leader_wait = 30s;
  auto pending = cluster->runtime().spawn([h] { return h->propose(set("/mine")); });
  cluster->start();  // elects itself after its election timeout, then applies
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  cluster->stop();
  auto got = pending.get();
  EXPECT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_TRUE(server.proposals().empty());
  EXPECT_TRUE(h->is_leader());
}

}  // namespace
}  // namespace torvi::raft
