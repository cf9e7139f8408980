#include "raft/zone_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "lib/rt/block_on.h"
#include "proto/raft.grpc.pb.h"
#include "proto/raft.pb.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/storage/closed_file_testutil.h"
#include "lib/transport_primitives/loopback_testutil.h"

namespace torvi::raft {
namespace {

using torvi::testutil::free_port;
using torvi::testutil::accepts_connections;

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;



template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Opened {
  std::shared_ptr<ZoneManager> mgr;
  int port = 0;
};

std::expected<std::shared_ptr<ZoneManager>, RaftError> open_manager(
    const std::filesystem::path& dir, std::uint64_t node_id = 1, std::vector<std::string> peers = {},
    std::optional<std::vector<std::string>> startup = std::nullopt, ZoneManagerTuning tuning = {},
    std::string bind = "127.0.0.1:0", std::optional<std::string> advertise = std::nullopt) {
  if (!tuning.identity_dir) tuning.identity_dir = dir / "identity";
  return ZoneManager::with_node_id_opts("host-" + std::to_string(node_id), node_id, dir / "data", std::move(peers),
                                        std::move(bind), std::nullopt, std::move(advertise), std::nullopt,
                                        std::move(startup), std::move(tuning));
}

std::shared_ptr<ZoneManager> must_open(const std::filesystem::path& dir, std::uint64_t node_id = 1,
                                       std::optional<std::string> advertise = std::nullopt) {
  auto m = open_manager(dir, node_id, {}, std::nullopt, {}, "127.0.0.1:0", std::move(advertise));
  if (!m) ADD_FAILURE() << m.error().to_string();
  return m ? *m : nullptr;
}

// A zone founded here alone, led by this node.
std::shared_ptr<ZoneHandle> solo_zone(ZoneManager& m, std::string_view id) {
  auto h = m.create_zone(id, {});
  if (!h) {
    ADD_FAILURE() << h.error().to_string();
    return nullptr;
  }
  EXPECT_TRUE((*h)->wait_for_leader(10s)) << id;
  return *h;
}

std::optional<FileMetadata> row(ZoneManager& m, std::string_view zone, std::string_view key) {
  auto h = m.get_zone(zone);
  if (!h) return std::nullopt;
  auto bytes = read_mount_entry(m.runtime_handle(), *h->node(), key);
  if (!bytes || !*bytes) return std::nullopt;
  auto decoded = proto::decode_message<FileMetadata>(**bytes);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::int64_t links(ZoneManager& m, std::string_view zone) {
  auto n = m.get_links_count(zone);
  EXPECT_TRUE(n.has_value());
  return n && *n ? **n : -999;
}

void put_row(ZoneManager& m, std::string_view zone, std::string_view key, std::int32_t type, std::string_view target = "") {
  auto h = m.get_zone(zone);
  ASSERT_TRUE(h);
  ASSERT_TRUE(propose_entry_row(m.runtime_handle(), *h->node(), std::string(key), make_entry_row(key, type, zone, target)));
}

// ---- construction -------------------------------------------------------------------------

TEST(ZoneManagerConstruction, BadBindAddressesFailBeforeAnythingIsBuilt) {
  TempDir dir("zm-bind");
  for (const std::string bind : {"127.0.0.1", "localhost:2126", "[::1]", "127.0.0.1:65536", ":2126", "127.0.0.1:x"}) {
    auto m = open_manager(dir.path, 1, {}, std::nullopt, {}, bind);
    ASSERT_FALSE(m) << bind;
    EXPECT_EQ(m.error().to_string(), "config error: Invalid bind address '" + bind + "': invalid socket address syntax");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity"));
  for (const std::string bind : {"127.0.0.1:0", "[::1]:0"}) {
    EXPECT_TRUE(open_manager(dir.path, 1, {}, std::nullopt, {}, bind)) << bind;
  }
}

TEST(ZoneManagerConstruction, WorkersAreTheProcessorsButAtLeastFour) {
  struct Case {
    std::optional<long> processors;
    std::size_t workers;
  };
  for (const auto& c : {Case{2, 4}, Case{4, 4}, Case{8, 8}, Case{std::nullopt, 4}}) {
    TempDir dir("zm-workers");
    ZoneManagerTuning t;
    t.online_processors = [p = c.processors] { return p; };
    auto m = open_manager(dir.path, 1, {}, std::nullopt, t);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->worker_threads(), c.workers);
  }
}

TEST(ZoneManagerConstruction, PeerTexts) {
  TempDir dir("zm-peers");
  auto m = open_manager(dir.path, 1, {" 2@127.0.0.1:7001 ", "127.0.0.2:7002"});
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ((*m)->boot_peers(), (std::vector<std::string>{" 2@127.0.0.1:7001 ", "127.0.0.2:7002"}));
  auto bad = open_manager(dir.path, 1, {"127.0.0.1:7001", " no-port "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RaftError::Kind::Config);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid peer ' no-port ': ")) << bad.error().text();
}

TEST(ZoneManagerConstruction, RootOpensAtStartAndOtherZonesOnFirstUse) {
  TempDir dir("zm-root");
  {
    auto m = must_open(dir.path);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->registry()->resident_zones().empty());  // empty data directory: nothing to open
    solo_zone(*m, "root");
    solo_zone(*m, "alpha");
    put_row(*m, "alpha", "/kept", kEntryDir);
  }
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->registry()->resident_zones(), std::vector<std::string>{"root"});
  auto alpha = m->get_zone("alpha");  // opened by the lookup
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(row(*m, "alpha", "/kept"));
  // A second manager in the same process, beside the first.
  TempDir other("zm-second");
  EXPECT_TRUE(must_open(other.path, 2));
}

TEST(ZoneManagerConstruction, CaWithoutCertificateFailsAfterTheStartupZonesOpened) {
  TempDir dir("zm-ca");
  {
    auto m = must_open(dir.path);
    solo_zone(*m, "root");
  }
  std::ofstream(dir.path / "node.pem") << "not a certificate\n";
  std::ofstream(dir.path / "node-key.pem") << "not a key\n";
  std::ofstream(dir.path / "ca.pem") << "no certificate block here\n";
  LogCapture logs;
  auto m = ZoneManager::with_node_id_opts("h", 1, dir.path / "data", {}, "127.0.0.1:0",
                                          TlsFilePaths{dir.path / "node.pem", dir.path / "node-key.pem", dir.path / "ca.pem"},
                                          std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().to_string().starts_with("config error: build client-cert verifier: ")) << m.error().to_string();
  EXPECT_EQ(logs.count("Zone 'root' registered"), 1);

  auto missing = ZoneManager::with_node_id_opts("h", 1, dir.path / "data", {}, "127.0.0.1:0",
                                                TlsFilePaths{dir.path / "nope.pem", dir.path / "node-key.pem", dir.path / "ca.pem"},
                                                std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "config error: Failed to read TLS cert '" + (dir.path / "nope.pem").string() + "': No such file or directory");
}

// ---- creation -----------------------------------------------------------------------------

TEST(ZoneManagerCreate, SameMembersGiveTheExistingZoneOtherMembersAreRefused) {
  TempDir dir("zm-create");
  auto m = must_open(dir.path, 1, std::string("127.0.0.1:7000"));
  ASSERT_TRUE(m);
  const std::vector<std::string> founding{"2@127.0.0.2:7002", "3@127.0.0.3:7003"};
  auto first = m->create_zone("zed", founding);
  ASSERT_TRUE(first) << first.error().to_string();
  struct Case {
    const char* what;
    std::vector<std::string> peers;
    std::optional<std::string> refused;  // the display text when refused
  };
  const std::vector<Case> cases{
      {"reordered", {"3@127.0.0.3:7003", "2@127.0.0.2:7002"}, std::nullopt},
      {"repeated", {"2@127.0.0.2:7002", "3@127.0.0.3:7003", "2@127.0.0.2:7002"}, std::nullopt},
      {"other scheme", {"https://127.0.0.2:7002", "http://127.0.0.3:7003"}, std::nullopt},
      {"self by address", {"9@127.0.0.1:7000", "2@127.0.0.2:7002", "3@127.0.0.3:7003"}, std::nullopt},
      {"self by id", {"1@127.0.0.9:7009", "3@127.0.0.3:7003", "2@127.0.0.2:7002"}, std::nullopt},
      {"one more",
       {"2@127.0.0.2:7002", "3@127.0.0.3:7003", "4@127.0.0.0:7004"},
       "zone already exists with different membership: actual=[\"127.0.0.2:7002\", \"127.0.0.3:7003\"] "
       "requested=[\"127.0.0.0:7004\", \"127.0.0.2:7002\", \"127.0.0.3:7003\"]"},
      {"one less",
       {"3@127.0.0.3:7003"},
       "zone already exists with different membership: actual=[\"127.0.0.2:7002\", \"127.0.0.3:7003\"] "
       "requested=[\"127.0.0.3:7003\"]"},
  };
  for (const auto& c : cases) {
    auto again = m->create_zone("zed", c.peers);
    if (c.refused) {
      ASSERT_FALSE(again) << c.what;
      EXPECT_EQ(again.error().kind(), RaftError::Kind::ZoneAlreadyExistsWithDifferentMembership) << c.what;
      EXPECT_EQ(again.error().to_string(), *c.refused) << c.what;
    } else {
      ASSERT_TRUE(again) << c.what << ": " << again.error().to_string();
      EXPECT_EQ((*again)->node(), (*first)->node()) << c.what;
      EXPECT_NE(again->get(), first->get()) << c.what;  // a new handle per lookup
    }
  }
  // Founded with this node and both peers as voters.
  EXPECT_EQ(m->cluster_status("zed").voter_count, 3u);
  auto bad = m->create_zone("other", {"2@127.0.0.2:7002", " not a peer "});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid peer ' not a peer ': "));
  EXPECT_EQ(m->get_zone("other"), nullptr);
}

TEST(ZoneManagerCreate, EmptyPeersFoundASoloZoneAndJoinOpensAnEmptyReplica) {
  TempDir dir("zm-solo");
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  auto z = solo_zone(*m, "solo");
  ASSERT_TRUE(z);
  const auto st = m->cluster_status("solo");
  EXPECT_EQ(st.voter_count, 1u);
  EXPECT_TRUE(st.is_leader);
  EXPECT_EQ(st.leader_id, 1u);
  EXPECT_TRUE(st.hosted);

  auto joined = m->join_zone("elsewhere", {"2@127.0.0.2:7002"}, true);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_FALSE((*joined)->wait_for_leader(0s));
  EXPECT_TRUE(m->cluster_status("elsewhere").hosted);
  EXPECT_EQ(m->cluster_status("elsewhere").voter_count, 0u);
}

// ---- queries ------------------------------------------------------------------------------

TEST(ZoneManagerQueries, PeersStatusAndWitnesses) {
  TempDir dir("zm-query");
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->zone_peers("nowhere").empty());
  EXPECT_EQ(m->cluster_status("nowhere"), (ClusterStatus{.zone_id = "nowhere", .node_id = 1}));
  EXPECT_EQ(m->get_zone("nowhere"), nullptr);

  auto w = m->create_zone("wit", {"7@WITNESS-1:7001", "8@witnes:7002"});
  ASSERT_TRUE(w) << w.error().to_string();
  auto peers = m->zone_peers("wit");
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (ZonePeerInfo{"WITNESS-1", "http://WITNESS-1:7001", 7, true}));
  EXPECT_EQ(peers[1], (ZonePeerInfo{"witnes", "http://witnes:7002", 8, false}));
  const auto st = m->cluster_status("wit");
  EXPECT_EQ(st.voter_count, 2u);  // this node and the six-letter host
  EXPECT_EQ(st.witness_count, 1u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*w)->wait_for_leader(0s));
  EXPECT_FALSE((*w)->wait_for_leader(120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
}

TEST(ZoneManagerQueries, CurrentPeerStringsOfRoot) {
  TempDir dir("zm-peerstr");
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->current_peer_strings().empty());
  ASSERT_TRUE(m->create_zone("root", {"3@10.0.0.3:2126", "4@[::1]:2127"}));
  auto got = m->current_peer_strings();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"3@10.0.0.3:2126", "4@[::1]:2127"}));
}

// ---- removal ------------------------------------------------------------------------------

TEST(ZoneManagerRemove, LinksCountGuardsAndLocalRemoval) {
  TempDir dir("zm-remove");
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  solo_zone(*m, "root");
  // Mounted once, with an unreachable peer: refused before anyone is asked.
  ASSERT_TRUE(m->create_zone("mounted", {}));
  ASSERT_TRUE(m->get_zone("mounted")->wait_for_leader(10s));
  ASSERT_TRUE(m->mount("root", "/m", "mounted", true));
  EXPECT_EQ(links(*m, "mounted"), 1);
  auto refused = m->remove_zone("mounted", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid state: Zone 'mounted' still has 1 reference(s) (i_links_count > 0); unmount all references first, "
            "or pass force=true.");
  EXPECT_TRUE(m->get_zone("mounted"));
  EXPECT_TRUE(m->remove_zone("mounted", true));
  EXPECT_EQ(m->get_zone("mounted"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "mounted"));

  // A stored count that reads negative does not hold the zone.
  solo_zone(*m, "negative");
  ASSERT_TRUE(propose_entry_row(m->runtime_handle(), *m->get_zone("negative")->node(), std::string(kLinksCountKey),
                                std::string(8, '\xff')));
  EXPECT_EQ(links(*m, "negative"), -1);
  EXPECT_TRUE(m->remove_zone("negative", false));

  // Not hosted: no peer to ask, the registry's refusal.
  auto missing = m->remove_zone("ghost", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "raft error: Failed to remove zone: connection error: Zone 'ghost' not found");
  EXPECT_EQ(m->get_links_count("ghost").value(), std::nullopt);

  // Only witnesses besides this node: removed locally, no call.
  ASSERT_TRUE(m->create_zone("witnessed", {"7@witness-a:7001", "8@Witness-b:7002"}));
  EXPECT_TRUE(m->remove_zone("witnessed", false));
  EXPECT_EQ(m->get_zone("witnessed"), nullptr);
}

// Every deleted mount entry gives back the link its writer counted; the count never drops below
// 0, and the zone can go without force once nothing holds it.
TEST(ZoneManagerRemove, ReleasedLinksLetTheZoneGo) {
  TempDir dir("zm-release");
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  solo_zone(*m, "root");
  solo_zone(*m, "shared");
  ASSERT_TRUE(m->mount("root", "/a", "shared", true));
  ASSERT_TRUE(m->mount("root", "/b", "shared", true));
  ASSERT_EQ(links(*m, "shared"), 2);
  struct Step {
    std::uint64_t released;
    std::int64_t count_after;
    bool removable;
  };
  for (const auto& step : {Step{1, 1, false}, Step{0, 1, false}, Step{5, 0, true}, Step{1, 0, true}}) {
    SCOPED_TRACE(step.released);
    ASSERT_TRUE(m->release_links("shared", step.released));
    EXPECT_EQ(links(*m, "shared"), step.count_after);
    if (!step.removable) {
      auto refused = m->remove_zone("shared", false);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().to_string().find("still has 1 reference(s)"), std::string::npos);
    }
  }
  EXPECT_TRUE(m->release_links("ghost", 1));  // not hosted here: nothing to lower
  ASSERT_TRUE(m->remove_zone("shared", false));
  EXPECT_EQ(m->get_zone("shared"), nullptr);
}

TEST(ZoneManagerRemove, PeersDeleteTheirReplicasFirst) {
  TempDir dir("zm-remove-peers");
  const int pa = free_port();
  const int pb = free_port();
  const std::string a_addr = "127.0.0.1:" + std::to_string(pa);
  const std::string b_addr = "127.0.0.1:" + std::to_string(pb);
  ZoneManagerTuning t;
  t.delete_zone_timeout = 3s;
  auto a = open_manager(dir.path / "a", 1, {}, std::nullopt, t, a_addr, a_addr);
  auto b = open_manager(dir.path / "b", 2, {}, std::nullopt, t, b_addr, b_addr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->create_zone("duo", {"2@" + b_addr}));
  ASSERT_TRUE((*b)->create_zone("duo", {"1@" + a_addr}));
  ASSERT_TRUE(eventually([&] { return (*a)->cluster_status("duo").leader_id != 0; }));

  // A peer that does not answer stops the removal; this node keeps its replica.
  const std::string gone = "127.0.0.1:" + std::to_string(free_port());
  ASSERT_TRUE((*a)->create_zone("lone", {"3@" + gone}));
  auto stopped = (*a)->remove_zone("lone", false);
  ASSERT_FALSE(stopped);
  const std::string prefix = "raft error: Failed to remove zone 'lone' from peer http://" + gone +
                             ": connection error: DeleteZone connect to http://" + gone + " failed: ";
  EXPECT_TRUE(stopped.error().to_string().starts_with(prefix)) << stopped.error().to_string();
  EXPECT_TRUE((*a)->get_zone("lone"));

  ASSERT_TRUE((*a)->remove_zone("duo", false));
  EXPECT_EQ((*a)->get_zone("duo"), nullptr);
  EXPECT_EQ((*b)->get_zone("duo"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "b" / "data" / "duo"));
}

// After a restart a zone is on disk but opened only on first use. Removing it, with or without
// force, opens it first: its peers delete their replicas and its own directory goes.
TEST(ZoneManagerRemove, AZoneNotOpenedSinceTheStartIsRemovedWithOrWithoutForce) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "no force");
    TempDir dir("zm-remove-restart");
    const std::string a_addr = "127.0.0.1:" + std::to_string(free_port());
    const std::string b_addr = "127.0.0.1:" + std::to_string(free_port());
    ZoneManagerTuning t;
    t.delete_zone_timeout = 5s;
    {
      auto a = open_manager(dir.path / "a", 1, {}, std::nullopt, t, a_addr, a_addr);
      auto b = open_manager(dir.path / "b", 2, {}, std::nullopt, t, b_addr, b_addr);
      ASSERT_TRUE(a && b);
      ASSERT_TRUE((*a)->create_zone("beta", {"2@" + b_addr}));
      ASSERT_TRUE((*b)->create_zone("beta", {"1@" + a_addr}));
      ASSERT_TRUE(eventually([&] { return (*a)->cluster_status("beta").leader_id != 0; }));
      (*a)->shutdown();
      (*b)->shutdown();
    }
    // Restarted as a daemon restarts, with its peers named.
    auto a = open_manager(dir.path / "a", 1, {"2@" + b_addr}, std::nullopt, t, a_addr, a_addr);
    auto b = open_manager(dir.path / "b", 2, {"1@" + a_addr}, std::nullopt, t, b_addr, b_addr);
    ASSERT_TRUE(a && b);
    ASSERT_EQ((*a)->registry()->resident_zones(), std::vector<std::string>{});  // on disk only
    auto removed = (*a)->remove_zone("beta", force);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "a" / "data" / "beta"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "b" / "data" / "beta"));
    EXPECT_EQ((*a)->get_zone("beta"), nullptr);
    EXPECT_EQ((*b)->get_zone("beta"), nullptr);
  }
}

// ---- shut-down ----------------------------------------------------------------------------

TEST(ZoneManagerShutdown, StopsTheServerAndRepeats) {
  TempDir dir("zm-stop");
  const int port = free_port();
  auto opened = open_manager(dir.path, 1, {}, std::nullopt, {}, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(opened);
  auto m = *opened;
  ASSERT_TRUE(eventually([&] { return accepts_connections(port); }));
  solo_zone(*m, "root");
  LogCapture logs;
  m->shutdown();
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  EXPECT_TRUE(m->registry()->resident_zones().empty());
  m->shutdown();
  EXPECT_EQ(logs.count("ZoneManager local_node_id=1 shut down"), 2);
  EXPECT_TRUE(m->runtime_handle().is_running());
}

TEST(ZoneManagerShutdown, SignalCompletesOnFalseAndOnClose) {
  auto rt = rt::Runtime::create({.name = "zm-signal", .worker_threads = 1});
  ASSERT_TRUE(rt);
  for (const bool close : {false, true}) {
    auto [tx, rx] = rt::make_watch<bool>(false);
    auto done = (*rt)->handle().spawn([rx = std::move(rx)]() mutable { return server_shutdown_signal(std::move(rx)); });
    EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
    if (close) {
      auto gone = std::move(tx);
    } else {
      tx.send(false);
    }
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << close;
  }
}

// A manager stopped and dropped right after it started, with its server maybe still starting and
// a zone still electing, must end every time; a hang shows as a drop that never returns.
TEST(ZoneManagerShutdown, StopRightAfterStartNeverHangs) {
  TempDir dir("zm-quick-stop");
  for (int round = 0; round < 8; ++round) {
    const auto sub = dir.path / std::to_string(round);
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // The body runs on its own thread so that a hang fails the test instead of blocking it.
    std::thread([sub, done, round] {
      // Half the rounds found "root" with a second manager, so the two servers carry each other's
      // zone traffic while they stop.
      const bool pair = round % 2 == 1;
      const std::string a_addr = "127.0.0.1:" + std::to_string(free_port());
      const std::string b_addr = "127.0.0.1:" + std::to_string(free_port());
      std::string error;
      auto a = open_manager(sub / "a", 1, {}, std::nullopt, {}, a_addr, a_addr);
      std::shared_ptr<ZoneManager> other;
      if (pair) {
        auto b = open_manager(sub / "b", 2, {}, std::nullopt, {}, b_addr, b_addr);
        if (b) {
          other = std::move(*b);
        } else {
          error = b.error().to_string();
        }
      }
      if (!a) {
        error = a.error().to_string();
      } else if (error.empty()) {
        auto m = std::move(*a);
        a = std::shared_ptr<ZoneManager>();  // the last reference is m's
        // Without a partner, some rounds name peers nobody serves: the zone keeps dialling them.
        std::vector<std::string> peers;
        if (pair) {
          peers = {"2@" + b_addr};
        } else if (round % 4 == 2) {
          peers = {"2@127.0.0.1:" + std::to_string(free_port()), "3@127.0.0.1:" + std::to_string(free_port())};
        }
        if (round % 3 != 2 || !peers.empty()) (void)m->create_zone("root", peers);
        if (other) (void)other->create_zone("root", {"1@" + a_addr});
        if (round % 3 == 1) (void)m->cluster_status("root");
        if (round % 4 < 2) m->shutdown();
        m.reset();
        other.reset();
      }
      done->set_value(error);
    }).detach();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "round " << round << " hangs";
    EXPECT_EQ(result.get(), "") << round;
  }
}

// Calls whose handlers run on the manager's runtime keep arriving while a manager that has just
// started is stopped and dropped. The stop answers the calls in flight (or cuts them off) while the
// runtime still runs their handlers, and returns, every round: a call left unanswered until its
// own deadline is a handler the stop stranded on a runtime it stopped first (the stop then waits
// on that call, or for ever when it carries no deadline); a hang shows as a stop that never
// returns.
TEST(ZoneManagerShutdown, StopWithCallsInFlightRightAfterStartEnds) {
  TempDir dir("zm-stop-busy");
  for (int round = 0; round < 6; ++round) {
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    auto opened = open_manager(dir.path / std::to_string(round), 1, {}, std::nullopt, {}, addr, addr);
    ASSERT_TRUE(opened);
    auto m = std::move(*opened);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        auto stub = torvi::raft::ZoneApiService::NewStub(::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
        while (!stop.load()) {
          ::grpc::ClientContext ctx;
          // Far beyond what the call costs on a loaded machine, and short of the server's grace
          // for calls in flight at its stop, which would otherwise end a stranded call first.
          ctx.set_deadline(std::chrono::system_clock::now() + 4s);
          DiscoverZonesRequest req;
          DiscoverZonesResponse resp;
          const auto status = stub->DiscoverZones(&ctx, req, &resp);
          if (status.ok()) ++answered;
          if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) ++unanswered;
        }
      });
    }
    // Some calls are being answered: the server is up and busy.
    ASSERT_TRUE(eventually([&] { return answered.load() > 4 * (round % 3); }));
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    std::thread([m = std::move(m), done, round]() mutable {
      if (round % 2 == 0) m->shutdown();
      m.reset();
      done->set_value();
    }).detach();
    const bool ended = stopped.wait_for(30s) == std::future_status::ready;
    stop = true;
    for (auto& t : callers) t.join();
    ASSERT_TRUE(ended) << "round " << round << ": the stop hangs";
    EXPECT_EQ(unanswered.load(), 0) << "round " << round << ": calls left unanswered until their deadline";
  }
}

// Threads of this process whose name says they belong to a zone manager's runtime. Threads that
// others start from a runtime thread inherit its name (gRPC's own), so tests compare sets.
std::set<std::string> manager_threads() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("torvi-zone-mgr")) out.insert(e.path().filename().string());
  }
  return out;
}

TEST(ZoneManagerShutdown, LastReferenceDroppedOnItsOwnRuntime) {
  TempDir dir("zm-drop");
  const auto earlier = manager_threads();
  auto m = must_open(dir.path);
  ASSERT_TRUE(m);
  solo_zone(*m, "root");
  EXPECT_GE(manager_threads().size(), earlier.size() + 4);
  auto handle = m->runtime_handle();
  std::promise<void> dropped;
  handle.post([&dropped, m = std::move(m)]() mutable {
    m.reset();  // the destructor runs on a worker of the manager's own runtime
    dropped.set_value();
  });
  m.reset();
  ASSERT_EQ(dropped.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually(
      [&] {
        auto now = manager_threads();
        return !handle.is_running() && std::includes(earlier.begin(), earlier.end(), now.begin(), now.end());
      },
      20s));
}

// A command's main thread has entered the process's runtime, and drops its manager there: once
// shutdown or the drop of the last reference returns on such a thread, as on a plain one, every
// zone's loop has ended and both its databases are closed, each with its closing commit.
TEST(ZoneManagerShutdown, ZonesAreClosedOnceAThreadThatMayWaitReturns) {
  struct Case {
    const char* name;
    bool entered;   // the caller entered another runtime's handle
    bool drop;      // the last reference is dropped (else shutdown is called)
  };
  auto process_runtime = rt::Runtime::create({.name = "zm-process", .worker_threads = 1});
  ASSERT_TRUE(process_runtime);
  for (const auto& c : std::vector<Case>{{"plain thread, shutdown", false, false},
                                         {"entered thread, shutdown", true, false},
                                         {"plain thread, last reference", false, true},
                                         {"entered thread, last reference", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("zm-close");
    auto m = must_open(dir.path);
    ASSERT_TRUE(m);
    {
      auto root = solo_zone(*m, "root");
      ASSERT_TRUE(root);
      put_row(*m, "root", "/", kEntryDir);
    }
    const auto zone_dir = dir.path / "data" / "root";
    std::vector<std::string> failures;
    std::thread caller([&] {
      auto stop = [&] {
        if (c.drop) {
          m.reset();
        } else {
          m->shutdown();
        }
        for (const auto& file : {zone_dir / "sm", zone_dir / "raft" / "raft.vesk"}) {
          if (auto f = torvi::testutil::reopen_failure(file); !f.empty()) failures.push_back(file.string() + ": " + f);
        }
      };
      if (c.entered) {
        auto entered = (*process_runtime)->handle().enter();
        stop();
      } else {
        stop();
      }
    });
    caller.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    if (m) {
      // Stopped, the manager no longer opens a hosted zone on first use.
      EXPECT_EQ(m->get_zone("root"), nullptr);
      EXPECT_TRUE(m->registry()->resident_zones().empty());
      EXPECT_EQ(torvi::testutil::reopen_failure(zone_dir / "sm"), "");
    }
    m.reset();
  }
}

// ---- declared topology -------------------------------------------------------------------

struct TopologyNode {
  TempDir dir{"zm-topo"};
  std::shared_ptr<ZoneManager> m = must_open(dir.path);
};

TEST(ZoneManagerTopology, RootEntryAndNothingPending) {
  TopologyNode n;
  auto& m = *n.m;
  ASSERT_TRUE(m.bootstrap_static({}, {}, {{"/a", "zna"}}));
  EXPECT_EQ(m.apply_topology("root").value(), false);  // root not hosted here
  EXPECT_EQ(m.pending_mounts().size(), 1u);
  ASSERT_TRUE(m.bootstrap_static({}, {}, {}));
  solo_zone(m, "root");
  LogCapture logs;
  EXPECT_EQ(m.apply_topology("root").value(), true);
  auto root = row(m, "root", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entry_type(), kEntryDir);
  EXPECT_EQ(root->zone_id(), "root");
  EXPECT_EQ(logs.count("Root '/' created in zone 'root'"), 1);
  EXPECT_EQ(logs.count("Static topology applied"), 0);  // nothing pending: nothing logged

  // A root row of any content is left as it is.
  TopologyNode other;
  solo_zone(*other.m, "root");
  put_row(*other.m, "root", "/", kEntryRegular, "odd");
  EXPECT_EQ(other.m->apply_topology("root").value(), true);
  EXPECT_EQ(row(*other.m, "root", "/")->entry_type(), kEntryRegular);
}

TEST(ZoneManagerTopology, NestedMountsLandInTheirParentZones) {
  TopologyNode n;
  auto& m = *n.m;
  for (const char* z : {"root", "zna", "znb", "zzz"}) solo_zone(m, z);
  put_row(m, "root", "/dir", kEntryDir);
  put_row(m, "root", "/taken", kEntryMount, "znb");
  ASSERT_TRUE(m.bootstrap_static({"zna"}, {}, {{"/a", "zna"}, {"/a/b", "znb"}, {"/dir", "zzz"}, {"/taken", "zzz"}}));
  EXPECT_EQ(m.apply_topology("root").value(), true);
  const auto a = row(m, "root", "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::make_tuple(a->entry_type(), a->zone_id(), a->target_zone_id()), std::make_tuple(kEntryMount, std::string("root"), std::string("zna")));
  const auto b = row(m, "zna", "/b");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::make_tuple(b->entry_type(), b->zone_id(), b->target_zone_id()), std::make_tuple(kEntryMount, std::string("zna"), std::string("znb")));
  EXPECT_FALSE(row(m, "root", "/a/b"));
  EXPECT_EQ(row(m, "root", "/dir")->entry_type(), kEntryMount);       // a directory becomes the mount
  EXPECT_EQ(row(m, "root", "/taken")->target_zone_id(), "zzz");       // another zone's mount is replaced
  EXPECT_EQ(links(m, "zna"), 1);
  EXPECT_EQ(links(m, "znb"), 1);
  EXPECT_EQ(links(m, "zzz"), 2);  // two mounts target it
  EXPECT_TRUE(m.pending_mounts().empty());
}

TEST(ZoneManagerTopology, ARetriedNestedMountStillLandsInItsAncestorsZone) {
  TopologyNode n;
  auto& m = *n.m;
  for (const char* z : {"root", "zna"}) solo_zone(m, z);
  ASSERT_TRUE(m.bootstrap_static({}, {}, {{"/a", "zna"}, {"/a/b", "znb"}}));
  EXPECT_EQ(m.apply_topology("root").value(), false);  // znb is not hosted yet
  EXPECT_EQ(m.pending_mounts(), (std::map<std::string, std::string>{{"/a/b", "znb"}}));
  EXPECT_TRUE(row(m, "zna", "/b"));
  solo_zone(m, "znb");
  EXPECT_EQ(m.apply_topology("root").value(), true);
  EXPECT_FALSE(row(m, "root", "/a/b"));  // never written into root under its full path
  EXPECT_EQ(row(m, "zna", "/b")->target_zone_id(), "znb");
  EXPECT_EQ(links(m, "znb"), 1);
  EXPECT_EQ(links(m, "zna"), 1);
}

TEST(ZoneManagerTopology, BootstrapDuringAPassLosesNothing) {
  TopologyNode n;
  auto& m = *n.m;
  solo_zone(m, "root");
  // A target whose links step is slow: a replica with no leader.
  auto slow = m.join_zone("zsl", {"7@witness-x:7001"}, false);
  ASSERT_TRUE(slow);
  (*slow)->node()->waits().leader_wait = 800ms;
  ASSERT_TRUE(m.bootstrap_static({}, {}, {{"/slow", "zsl"}}));
  LogCapture logs;
  auto pass = std::async(std::launch::async, [&] { return m.apply_topology("root"); });
  ASSERT_TRUE(eventually([&] { return logs.count("Root '/' created in zone 'root'") == 1; }));
  ASSERT_TRUE(m.bootstrap_static({}, {}, {{"/new", "znw"}}));
  EXPECT_EQ(pass.get().value(), false);
  EXPECT_EQ(m.pending_mounts(), (std::map<std::string, std::string>{{"/new", "znw"}}));
}

TEST(ZoneManagerTopology, BootstrapCreatesZonesOnce) {
  TopologyNode n;
  auto& m = *n.m;
  ASSERT_TRUE(m.bootstrap_static({"zc1", "zc2"}, {}, {}));
  EXPECT_TRUE(m.get_zone("zc1"));
  EXPECT_TRUE(m.get_zone("zc2"));
  LogCapture logs;
  ASSERT_TRUE(m.bootstrap_static({"zc1"}, {"2@127.0.0.2:7002"}, {}));  // hosted: skipped, no membership check
  auto bad = m.bootstrap_static({"zc3", "x"}, {}, {{"/k", "zc3"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to create zone: ")) << bad.error().to_string();
  EXPECT_TRUE(m.pending_mounts().empty());  // left untouched by the failed call
}

// ---- explicit mounts ----------------------------------------------------------------------

TEST(ZoneManagerMount, Table) {
  TopologyNode n;
  auto& m = *n.m;
  for (const char* z : {"root", "tgt", "oth"}) solo_zone(m, z);
  put_row(m, "root", "/isdir", kEntryDir);
  put_row(m, "root", "/other", kEntryMount, "oth");
  put_row(m, "root", "/file", kEntryRegular);
  auto root = m.get_zone("root")->node();
  struct Case {
    const char* what;
    std::string parent, point, target;
    bool increment;
    std::optional<std::string> error;
    std::uint64_t proposals;  // on the parent zone
    std::int64_t links_after;
  };
  const std::vector<Case> cases{
      {"absent point", "root", "/new", "tgt", true, std::nullopt, 2, 1},
      {"directory point", "root", "/isdir", "tgt", false, std::nullopt, 1, 1},
      {"same target", "root", "/new", "tgt", true, std::nullopt, 0, 1},
      {"another zone's mount", "root", "/other", "tgt", true,
       "invalid state: Mount point '/other' is already a DT_MOUNT in zone 'root'. Unmount first.", 0, 1},
      {"a file", "root", "/file", "tgt", true,
       "invalid state: Mount point '/file' is not a directory (type=0) in zone 'root'. Mount points must be directories.",
       0, 1},
      {"parent elsewhere", "nowhere", "/x", "tgt", true, "invalid state: Parent zone 'nowhere' not found", 0, 1},
      {"target elsewhere", "root", "/x", "nowhere", true, "invalid state: Target zone 'nowhere' not found", 0, 1},
  };
  for (const auto& c : cases) {
    const auto before = root->last_applied();
    auto r = m.mount(c.parent, c.point, c.target, c.increment);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    }
    EXPECT_EQ(root->last_applied() - before, c.proposals) << c.what;
    EXPECT_EQ(links(m, "tgt"), c.links_after) << c.what;
  }
  EXPECT_EQ(row(m, "root", "/new")->entry_type(), kEntryMount);
  EXPECT_EQ(row(m, "root", "/isdir")->target_zone_id(), "tgt");
}

TEST(ZoneManagerMount, ARetryAfterAFailedLinksStepCountsTheMount) {
  TopologyNode n;
  auto& m = *n.m;
  solo_zone(m, "root");
  // The target's links step fails: its replica has no leader yet.
  auto joined = m.join_zone("late", {"7@witness-x:7001"}, false);
  ASSERT_TRUE(joined);
  (*joined)->node()->waits().leader_wait = 200ms;
  auto failed = m.mount("root", "/late", "late", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(row(m, "root", "/late")->target_zone_id(), "late");  // the mount row stays
  // The target comes up for real; the retry finds the mount row in place.
  ASSERT_TRUE(m.remove_zone("late", true));
  solo_zone(m, "late");
  EXPECT_EQ(links(m, "late"), 0);
  ASSERT_TRUE(m.mount("root", "/late", "late", true));
  EXPECT_EQ(links(m, "late"), 1);
  ASSERT_TRUE(m.mount("root", "/late", "late", true));
  EXPECT_EQ(links(m, "late"), 1);  // never raised twice for one mount
  auto refused = m.remove_zone("late", false);
  ASSERT_FALSE(refused);  // a mounted zone is not removed without force
}

// ---- shared subtrees ----------------------------------------------------------------------

TEST(ZoneManagerShare, SubtreeCopies) {
  TopologyNode n;
  auto& m = *n.m;
  solo_zone(m, "root");
  put_row(m, "root", "/projects", kEntryDir);
  put_row(m, "root", "/projects/a", kEntryRegular);
  put_row(m, "root", "/projects/sub/b", kEntryRegular);
  put_row(m, "root", "/projectsX", kEntryDir);
  solo_zone(m, "zpr");
  EXPECT_EQ(m.share_subtree_core("root", "/projects/", "zpr").value(), 3u);
  const auto top = row(m, "zpr", "/");
  ASSERT_TRUE(top);
  EXPECT_EQ(std::make_tuple(top->entry_type(), top->zone_id(), top->path()), std::make_tuple(kEntryDir, std::string("zpr"), std::string("/")));
  const auto a = row(m, "zpr", "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::make_tuple(a->entry_type(), a->zone_id(), a->path()), std::make_tuple(kEntryRegular, std::string("zpr"), std::string("/a")));
  EXPECT_TRUE(row(m, "zpr", "/sub/b"));
  EXPECT_FALSE(row(m, "zpr", "X"));
  EXPECT_FALSE(row(m, "zpr", "/X"));
  EXPECT_TRUE(row(m, "root", "/projects/a"));  // the parent keeps its rows

  // No row of its own: every row copied and a directory root written.
  solo_zone(m, "zsb");
  EXPECT_EQ(m.share_subtree_core("root", "/projects/sub", "zsb").value(), 1u);
  EXPECT_EQ(row(m, "zsb", "/")->entry_type(), kEntryDir);

  // The whole zone: every row under its own key, then the new root over "/".
  put_row(m, "root", "/", kEntryRegular, "odd");
  solo_zone(m, "zall");
  EXPECT_EQ(m.share_subtree_core("root", "/", "zall").value(), 5u);
  EXPECT_EQ(row(m, "zall", "/projects/sub/b")->zone_id(), "zall");
  EXPECT_EQ(row(m, "zall", "/")->entry_type(), kEntryDir);
  EXPECT_EQ(row(m, "zall", "/")->target_zone_id(), "");
}

TEST(ZoneManagerShare, RefusalsAndTheLeaderWait) {
  TempDir dir("zm-share-wait");
  ZoneManagerTuning t;
  t.share_leader_wait = 150ms;
  t.share_leader_poll = 10ms;
  auto opened = open_manager(dir.path, 1, {}, std::nullopt, t);
  ASSERT_TRUE(opened);
  auto& m = **opened;
  solo_zone(m, "root");
  solo_zone(m, "fresh");
  for (const std::string prefix : {"", "//"}) {
    auto r = m.share_subtree_core("root", prefix, "fresh");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid state: share_subtree: empty prefix (got '" + prefix + "')");
  }
  EXPECT_EQ(m.share_subtree_core("nowhere", "/p", "fresh").error().to_string(),
            "invalid state: Parent zone 'nowhere' not found");
  EXPECT_EQ(m.share_subtree_core("root", "/p", "nowhere").error().to_string(),
            "invalid state: Target zone 'nowhere' not found (was create_zone called?)");
  ASSERT_TRUE(m.join_zone("led-elsewhere", {"7@witness-x:7001"}, false));
  put_row(m, "root", "/p", kEntryDir);
  auto r = m.share_subtree_core("root", "/p", "led-elsewhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "raft error: share_subtree_core: new zone 'led-elsewhere' did not elect self as leader within 10s (leader "
            "hint: None); raft tick driver may not be running");
}

TEST(ZoneManagerShare, CopiedMountsCountOncePerRow) {
  TopologyNode n;
  auto& m = *n.m;
  for (const char* z : {"root", "zmt"}) solo_zone(m, z);
  put_row(m, "root", "/p", kEntryDir);
  put_row(m, "root", "/p/m", kEntryMount, "zmt");
  put_row(m, "root", "/p/n", kEntryMount, "zgh");  // not hosted here: nothing to raise
  solo_zone(m, "zsh");
  EXPECT_EQ(m.share_subtree_core("root", "/p", "zsh").value(), 3u);
  EXPECT_EQ(links(m, "zmt"), 1);
  EXPECT_EQ(m.share_subtree_core("root", "/p", "zsh").value(), 3u);  // a re-run
  EXPECT_EQ(links(m, "zmt"), 1);
  EXPECT_EQ(row(m, "zsh", "/m")->target_zone_id(), "zmt");
}

TEST(ZoneManagerShare, Registry) {
  TopologyNode n;
  auto& m = *n.m;
  const std::string no_root = "invalid state: root zone not found \u2014 share registry requires a live root raft group";
  EXPECT_EQ(m.register_share("/s", "zsz").error().to_string(), no_root);
  EXPECT_EQ(m.lookup_share("/s").error().to_string(), no_root);
  solo_zone(m, "root");
  EXPECT_EQ(m.lookup_share("/s").value(), std::nullopt);
  ASSERT_TRUE(m.register_share("/s", "zsz"));
  EXPECT_EQ(m.lookup_share("/s").value(), std::optional<std::string>("zsz"));
  const auto stored = row(m, "root", "/__shares__/s");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::make_tuple(stored->entry_type(), stored->zone_id(), stored->target_zone_id()),
            std::make_tuple(kEntryRegular, std::string("root"), std::string("zsz")));
  ASSERT_TRUE(m.register_share("/s", "zs2"));  // replaced
  EXPECT_EQ(m.lookup_share("/s").value(), std::optional<std::string>("zs2"));
}

}  // namespace
}  // namespace torvi::raft

namespace torvi::raft {
namespace {

// In a child of its own (the fallback is once per process): standard output to a file, the
// log-filter variable set, a zone manager built with no logging of the process's own. Exits 0 only
// when the fallback filtered, escaped and left colour out of the file.
[[noreturn]] void child_with_fallback(const char* filter, bool want_info) {
  const std::string path = "/tmp/torvi-zm-fallback-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::_Exit(10);
  ::dup2(::fileno(f), 1);
  ::setenv("TORVI_LOG", filter, 1);
  ::unsetenv("NO_COLOR");
  testing::TempDir dir("zm-fallback");
  {
    auto m = ZoneManager::with_node_id_opts("h", 7, dir.path / "data", {}, "127.0.0.1:0", std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    if (!m) std::_Exit(11);
    spdlog::info("info-line");
    spdlog::warn("warn-line peer=\"a\nforged\"");
    (*m)->shutdown();
  }
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path.c_str());
  const std::string out = ss.str();
  const bool info_shown = out.find("info-line") != std::string::npos;
  if (info_shown != want_info) std::_Exit(12);
  if (out.find("warn-line peer=\"a\\nforged\"") == std::string::npos) std::_Exit(13);
  if (out.find("\nforged") != std::string::npos) std::_Exit(14);
  if (out.find("\x1b[") != std::string::npos) std::_Exit(15);  // a file is no terminal
  std::_Exit(0);
}

TEST(ZoneManagerLogging, FallbackFollowsTheFilterVariableAndEscapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_with_fallback("warn", false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child_with_fallback("info", true), ::testing::ExitedWithCode(0), "");
  // An unusable variable leaves the default "info".
  EXPECT_EXIT(child_with_fallback("not=a=filter", true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvi::raft
