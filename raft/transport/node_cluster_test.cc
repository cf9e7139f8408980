// Three node servers on 127.0.0.1 with mutual TLS, each over a registry of real zones whose
// loops reach the others through the node server's own transport: forwarding, queries on
// every copy, a fourth node joining as learner then voter, a zone joined on its first message,
// and the hold-off after a zone was deleted.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lib/transport_primitives/channel.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/transport/certgen.h"
#include "raft/transport/node_server.h"
#include "raft/transport/node_server_testutil.h"
#include "raft/transport/zone_api_client.h"
#include "raft/transport/zone_api_service.h"
#include "raft/transport/zone_registry_testutil.h"
#include "raft/transport/zone_transport_service.h"

namespace torvi::raft::transport {
namespace {

namespace tp = ::torvi::transport_primitives;
using namespace std::chrono_literals;
using ::torvi::raft::testing::TestZoneRegistry;
using testutil::pki;

// Runs `f` on `runtime` and waits for it; a hang guard, not a speed limit: `limit` lies far past
// what the work takes on a busy machine.
// `on_hang` tells what the work had done when it outlasts the guard.
template <typename F>
auto run(const rt::Handle& runtime, F f, std::chrono::seconds limit = 60s,
         const std::function<void()>& on_hang = {}) {
  auto future = runtime.spawn(std::move(f));
  if (future.wait_for(limit) != std::future_status::ready) {
    if (on_hang) on_hang();
    std::abort();
  }
  return future.get();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The test's clock: real time plus what the test added.
struct TestClock {
  std::atomic<std::int64_t> offset_s{0};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load());
  }
};

// One node: a node server over mutual TLS and either the test registry or the zone registry.
struct ClusterNode {
  std::uint64_t id;
  bool real;
  ::torvi::raft::testing::TempDir dir{"cluster"};
  tp::TlsConfig tls;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<TestZoneRegistry> test_registry;
  std::shared_ptr<ZoneRaftRegistry> zone_registry;
  std::unique_ptr<RunningNodeServer> server;

  ClusterNode(std::uint64_t node_id, const std::shared_ptr<TestClock>& clock, bool real_registry)
      : id(node_id), real(real_registry) {
    auto cert = generate_node_cert(id, "root", pki().ca.cert_pem, pki().ca.key_pem, {}, "n" + std::to_string(id));
    EXPECT_TRUE(cert);
    tls = tp::TlsConfig{cert->cert_pem, cert->key_pem, pki().ca.cert_pem};
    runtime = *rt::Runtime::create({.name = "node-" + std::to_string(id), .worker_threads = 3});
    std::shared_ptr<ZoneServiceRegistry> services;
    if (real) {
      zone_registry = ZoneRaftRegistry::with_tls(dir.path, id, tls);
      services = zone_service_registry(zone_registry, runtime->handle());
    } else {
      test_registry = std::make_shared<TestZoneRegistry>(TestZoneRegistry::Options{
          .dir = dir.path, .node_id = id, .runtime = runtime->handle(), .tls = tls, .clock = [clock] {
            return clock->now();
          }});
      services = test_registry;
    }
    auto transport = std::make_shared<ZoneTransportServiceImpl>(services, runtime->handle(),
                                                                [clock] { return clock->now(); });
    auto api = std::make_shared<ZoneApiServiceImpl>(services, runtime->handle());
    auto started =
        RaftGrpcServer(tls, "127.0.0.1:0", NodeServices{transport, api, [services] { return services->zone_count(); }})
            .start();
    EXPECT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    if (real) {
      zone_registry->set_self_address(address());
    } else {
      test_registry->set_self_address(address());
    }
  }
  ~ClusterNode() {
    server->shutdown(1s);
    if (real) {
      zone_registry->shutdown_all();
      zone_registry->await_stopped_loops(20s);
    } else {
      test_registry->stop_all();
    }
    runtime->shutdown();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string target() const { return "https://" + address(); }

  // Founds `zone_id` here with `peers` (id -> "host:port") as fellow voters.
  bool found(const std::string& zone_id, const std::map<std::uint64_t, std::string>& peers) {
    if (!real) return test_registry->open_zone(zone_id, peers, true).has_value();
    std::vector<tp::PeerAddress> addresses;
    for (const auto& [peer, address] : peers) {
      addresses.push_back(*tp::PeerAddress::parse(std::to_string(peer) + "@" + address, true, true));
    }
    auto made = zone_registry->create_zone(zone_id, addresses, runtime->handle());
    EXPECT_TRUE(made) << made.error().to_string();
    return made.has_value();
  }
  std::shared_ptr<ZoneConsensus> zone(const std::string& zone_id) {
    return real ? zone_registry->get_node(zone_id) : test_registry->zone(zone_id);
  }

  // A zone API client to `other` presenting this node's certificate.
  ZoneApiClient client_to(const ClusterNode& other) {
    auto c = run(runtime->handle(), [t = other.target(), tls = tls] { return connect_zone_api(tls, t, "test", 10); });
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
};

std::map<std::uint64_t, std::string> others(const std::vector<ClusterNode*>& nodes, std::uint64_t self) {
  std::map<std::uint64_t, std::string> out;
  for (auto* n : nodes) {
    if (n->id != self) out[n->id] = n->address();
  }
  return out;
}

// A JoinZone answered in a moment between leaders, to be asked again: a change of leader answers
// "not leader" or drops the membership proposal, and a leader just elected takes no membership
// change until it has applied the first entry of its term (the daemon asks again too).
bool between_leaders(const std::expected<JoinZoneResponse, std::string>& reply) {
  if (!reply) return false;
  const std::string& e = reply->error();
  return e == "not leader" || e.find("proposal dropped") != std::string::npos ||
         e.find("another membership change is pending") != std::string::npos;
}

class NodeCluster : public ::testing::TestWithParam<bool> {};

TEST_P(NodeCluster, ForwardsQueriesJoinsAndHoldsOffARemovedZone) {
  const bool real = GetParam();
  auto clock = std::make_shared<TestClock>();
  ClusterNode n1(1, clock, real), n2(2, clock, real), n3(3, clock, real);
  std::vector<ClusterNode*> nodes{&n1, &n2, &n3};
  for (auto* n : nodes) {
    ASSERT_TRUE(n->found("alpha", others(nodes, n->id)));
  }
  // The node that leads the zone now (elections may move it while the machine is busy).
  auto current_leader = [&]() -> ClusterNode* {
    ClusterNode* found = nullptr;
    eventually([&] {
      for (auto* n : nodes) {
        if (auto z = n->zone("alpha"); z && z->is_leader()) found = n;
      }
      return found != nullptr;
    });
    return found;
  };
  ClusterNode* leader = current_leader();
  ASSERT_NE(leader, nullptr);
  ClusterNode* follower = leader == &n1 ? &n2 : &n1;
  const std::uint64_t term_before = leader->zone("alpha")->term();

  // 500 proposals sent to a follower all reach the leader over one forwarding connection. A
  // proposal caught in an election is sent again (bounded); the caller owns retries.
  ::torvi::raft::testing::LogCapture logs;
  // Info and above: the consensus traffic's trace lines would push the line out of the buffer.
  spdlog::default_logger()->set_level(spdlog::level::info);
  ZoneApiClient to_follower = follower->client_to(*follower);
  constexpr int kProposals = 500;
  // Where the time goes. Alone the phase takes about 5 s; six copies of this test pinned to two
  // cores took 21-27 s each, every proposal accepted at its first attempt and none slower than
  // 0.42 s: the phase's time is its share of the CPU, not a stalled or repeated proposal.
  struct Timings {
    std::atomic<int> done{0};
    std::chrono::steady_clock::duration total{}, slowest{};
    int slowest_at = -1, retried = 0, attempts = 0;
  } timings;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto failures = run(
      follower->runtime->handle(),
      [&to_follower, &timings]() -> asio::awaitable<int> {
        int failed = 0;
        auto ex = co_await asio::this_coro::executor;
        const auto phase_start = std::chrono::steady_clock::now();
        for (int i = 0; i < kProposals; ++i) {
          const auto start = std::chrono::steady_clock::now();
          ProposeRequest r;
          r.set_zone_id("alpha");
          FileMetadata m;
          m.set_path("/p/" + std::to_string(i));
          m.set_size(static_cast<std::uint64_t>(i));
          *r.mutable_command()->mutable_put_metadata()->mutable_metadata() = m;
          bool done = false;
          int attempt = 0;
          for (; attempt < 50 && !done; ++attempt) {
            auto reply = co_await to_follower.propose(r);
            done = reply && reply->success();
            if (!done) {
              asio::steady_timer t(ex, 100ms);
              co_await t.async_wait(asio::use_awaitable);
            }
          }
          if (!done) ++failed;
          ++timings.done;
          timings.attempts += attempt;
          timings.retried += attempt > 1;
          if (const auto took = std::chrono::steady_clock::now() - start; took > timings.slowest) {
            timings.slowest = took;
            timings.slowest_at = i;
          }
        }
        timings.total = std::chrono::steady_clock::now() - phase_start;
        co_return failed;
      },
      300s, [&] {  // a hang guard: far past what the phase takes on a busy machine
        std::cerr << "hung after " << timings.done.load() << " of " << kProposals << " proposals\n";
      });
  EXPECT_EQ(failures, 0);
  std::cerr << kProposals << " proposals in " << ms(timings.total) << " ms, " << timings.attempts
            << " attempts, " << timings.retried << " retried; slowest #" << timings.slowest_at
            << " " << ms(timings.slowest) << " ms\n";
  const bool leader_moved = current_leader() != leader || leader->zone("alpha")->term() != term_before;
  if (leader_moved) {
    // Each leader the follower forwarded to costs one dial.
    EXPECT_GE(logs.count("Connecting to Raft API at"), 1);
  } else {
    EXPECT_EQ(logs.count("Connecting to Raft API at"), 1);
  }

  // Every copy answers the same rows.
  for (auto* n : nodes) {
    SCOPED_TRACE(n->id);
    ZoneApiClient c = n->client_to(*n);
    QueryRequest q;
    q.set_zone_id("alpha");
    q.mutable_query()->mutable_list_metadata()->set_prefix("/p/");
    EXPECT_TRUE(eventually([&] {
      auto got = run(n->runtime->handle(), [&c, q] { return c.query(q); });
      return got && got->success() && got->result().list_result().entries_size() == kProposals;
    }));
  }

  // A fourth node: learner first, voter once it caught up. A reply "not leader" (an election in
  // between) is asked again of the node that leads then.
  ClusterNode n4(4, clock, real);
  ASSERT_TRUE(n4.found("root", {}));
  auto join = [&]() -> std::expected<JoinZoneResponse, std::string> {
    std::expected<JoinZoneResponse, std::string> reply = std::unexpected(std::string("no leader"));
    for (int attempt = 0; attempt < 50; ++attempt) {
      ClusterNode* now = current_leader();
      if (now == nullptr) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      reply = run(n4.runtime->handle(), [tls = n4.tls, t = now->target(), a = n4.address()] {
        return request_join_zone(tls, t, "alpha", a, 4, 10, false);
      });
      if (!between_leaders(reply)) return reply;
      std::this_thread::sleep_for(100ms);
    }
    return reply;
  };
  auto first = join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->success());
  EXPECT_EQ(first->error(), "added as learner in zone 'alpha' \u2014 catching up; re-join to promote to voter once the "
                            "leader has replicated to advertise-addr " + n4.address());
  bool listed_as_learner = false;
  for (const auto& l : first->config().learners()) listed_as_learner |= l.id() == 4 && l.role() == 1;
  EXPECT_TRUE(listed_as_learner);
  std::optional<JoinZoneResponse> promoted;
  EXPECT_TRUE(eventually([&] {
    auto again = join();
    if (again && again->success()) promoted = *again;
    return promoted.has_value();
  }));
  ASSERT_TRUE(promoted);
  bool voter = false;
  for (const auto& v : promoted->config().voters()) voter |= v.id() == 4;
  EXPECT_TRUE(voter);
  EXPECT_NE(n4.zone("alpha"), nullptr);  // joined on the leader's first message

  // A consensus message for a zone the fourth node does not host joins it; after DeleteZone the
  // zone refuses such messages for 60 s.
  auto channel = run(n1.runtime->handle(), [t = n4.target(), tls = n1.tls] {
    tp::ChannelOptions o;
    o.tls = tls;
    o.connect_timeout = 10s;
    o.request_timeout = 10s;
    return tp::connect_channel(t, o);
  });
  ASSERT_TRUE(channel);
  auto step_beta = [&]() -> ::grpc::Status {
    consensus::Message m;
    m.msg_type = consensus::MessageType::MsgHeartbeat;
    m.from = 1;
    m.to = 4;
    m.term = 1;
    StepMessageRequest r;
    r.set_zone_id("beta");
    r.set_message(m.encode());
    r.set_sender_address(n1.address());
    auto reply = run(n1.runtime->handle(), [&channel, r] {
      return channel->unary(std::string(proto::kZoneTransportPrefix) + "StepMessage", proto::encode_message(r));
    });
    return reply.status;
  };
  EXPECT_TRUE(step_beta().ok());
  EXPECT_NE(n4.zone("beta"), nullptr);
  ZoneApiClient to_n4 = n1.client_to(n4);
  DeleteZoneRequest d;
  d.set_zone_id("beta");
  auto deleted = run(n1.runtime->handle(), [&to_n4, d] { return to_n4.delete_zone(d); });
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->success()) << deleted->error();
  EXPECT_EQ(n4.zone("beta"), nullptr);
  clock->offset_s = 30;
  auto held_off = step_beta();
  EXPECT_EQ(held_off.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(held_off.error_message(), "zone 'beta' was recently removed on this node");
  EXPECT_EQ(n4.zone("beta"), nullptr);
  clock->offset_s = 61;
  EXPECT_TRUE(step_beta().ok());
  EXPECT_NE(n4.zone("beta"), nullptr);
}

// A member back at another address has it committed: every member dials it there afterwards.
// Only the node itself may ask, only a member has an address to move, and a removed node is not
// taken back by asking to join.
TEST(NodeClusterAddresses, AMemberPublishesItsOwnAddressAndNoOneElses) {
  auto clock = std::make_shared<TestClock>();
  ClusterNode n1(1, clock, true), n2(2, clock, true), n3(3, clock, true), n4(4, clock, true);
  std::vector<ClusterNode*> nodes{&n1, &n2, &n3};
  for (auto* n : nodes) ASSERT_TRUE(n->found("alpha", others(nodes, n->id)));
  ASSERT_TRUE(n4.found("root", {}));
  // Asked of n1, whichever node leads: a follower names the leader, which is asked next.
  auto ask = [&](ClusterNode& from, std::uint64_t as_id, const std::string& address,
                 bool publish) -> std::expected<JoinZoneResponse, std::string> {
    std::expected<JoinZoneResponse, std::string> reply = std::unexpected(std::string("not asked"));
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string target = n1.target();
      for (auto* n : nodes) {
        if (auto z = n->zone("alpha"); z && z->is_leader()) target = n->target();
      }
      reply = run(from.runtime->handle(), [tls = from.tls, target, address, as_id, publish] {
        return request_join_zone(tls, target, "alpha", address, as_id, 10, false, publish);
      });
      if (!between_leaders(reply)) return reply;
      std::this_thread::sleep_for(100ms);
    }
    return reply;
  };
  auto address_of_3 = [&](ClusterNode& at) -> std::string {
    auto peers = at.zone_registry->get_peers("alpha");
    if (!peers || !peers->contains(3)) return "";
    return peers->at(3).grpc_target();
  };

  // Another node cannot move n3: the message must name its caller.
  auto forged = ask(n2, 3, "127.0.0.1:9", true);
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().find("PERMISSION_DENIED"), std::string::npos) << forged.error();
  for (auto* n : {&n1, &n2}) EXPECT_EQ(address_of_3(*n), n3.address());

  // n3 itself publishes: the change is committed, so it is applied on every replica (the
  // address a member hears from n3's own messages may take over afterwards; here it is the same).
  ::torvi::raft::testing::LogCapture logs;
  spdlog::default_logger()->set_level(spdlog::level::info);
  auto published = ask(n3, 3, n3.address(), true);
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(published->success()) << published->error();
  EXPECT_TRUE(eventually([&] { return logs.count("change_type=AddNode peer_node_id=3 voters=[1, 2, 3]") >= 3; }))
      << logs.count("change_type=AddNode peer_node_id=3");
  for (auto* n : {&n1, &n2}) EXPECT_EQ(address_of_3(*n), n3.address());

  // A node that is no member has no address to publish: nothing is added.
  auto stranger = ask(n4, 4, n4.address(), true);
  ASSERT_TRUE(stranger) << stranger.error();
  EXPECT_FALSE(stranger->success());
  EXPECT_NE(stranger->error().find("node 4 is not a member of zone 'alpha'"), std::string::npos)
      << stranger->error();
  EXPECT_FALSE(n1.zone("alpha")->has_member(4));

  // A member removed (n3, or n2 when n3 leads: the leader is not the one removed here): asking to
  // join again under its id is refused by the members that saw the removal.
  ClusterNode* leader = nullptr;
  ASSERT_TRUE(eventually([&] {
    leader = nullptr;
    for (auto* n : nodes) {
      if (auto z = n->zone("alpha"); z && z->is_leader()) leader = n;
    }
    return leader != nullptr;
  }, 60s));
  ClusterNode& removed_node = leader == &n3 ? n2 : n3;
  std::vector<ClusterNode*> staying;
  for (auto* n : nodes) {
    if (n != &removed_node) staying.push_back(n);
  }
  RemoveVoterRequest remove;
  remove.set_zone_id("alpha");
  remove.set_target_node_id(removed_node.id);
  ZoneApiClient to_leader = leader->client_to(*leader);
  auto removed = run(leader->runtime->handle(), [&to_leader, remove] { return to_leader.remove_voter(remove); });
  ASSERT_TRUE(removed && removed->success());
  ASSERT_TRUE(eventually([&] {
    for (auto* n : staying) {
      if (n->zone("alpha")->has_member(removed_node.id)) return false;
    }
    return true;
  }));
  nodes = staying;  // asked from now on: a removed node leads nothing
  for (bool publish : {false, true}) {
    auto again = ask(removed_node, removed_node.id, removed_node.address(), publish);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->success());
    EXPECT_NE(again->error().find("node " + std::to_string(removed_node.id) +
                                  " is not a member of zone 'alpha' (removed at index"),
              std::string::npos)
        << again->error();
  }
  EXPECT_FALSE(staying.front()->zone("alpha")->has_member(removed_node.id));
}

INSTANTIATE_TEST_SUITE_P(Registries, NodeCluster, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ZoneRaftRegistry" : "TestRegistry";
                         });

}  // namespace
}  // namespace torvi::raft::transport
