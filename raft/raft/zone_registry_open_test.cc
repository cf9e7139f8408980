// The registry with real zones in one process: opening, lookups, lazy opening, removal and the
// zone manager's blocking writes and reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include "lib/rt/block_on.h"
#include "raft/identity.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_persistence.h"
#include "raft/raft/zone_registry.h"
#include "raft/storage/closed_file_testutil.h"
#include "raft/transport/wait_testutil.h"
#include "raft/zone_helpers.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LogCapture;
using transport_primitives::PeerAddress;

constexpr std::uint64_t kSelf = 0x0102030405060708ULL;

PeerAddress addr(std::string_view text) { return PeerAddress::parse(text, false, true).value(); }

// Every entry under `dir`, for checking that a refused call created nothing.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "zone-reg", .worker_threads = 2}));
    base_ = tmp_.path / "data";
    registry_ = ZoneRaftRegistry::with_tls(base_, kSelf, std::nullopt);
    registry_->set_self_address("127.0.0.1:7001");
    RegistryTimings t;
    t.catch_up = CatchUpTiming{std::chrono::seconds(5), std::chrono::milliseconds(1)};
    registry_->set_timings(t);
  }
  void TearDown() override {
    registry_.reset();
    runtime_->shutdown();
  }
  rt::Handle rt() const { return runtime_->handle(); }

  // A zone that elected itself and can take writes.
  ZoneNode create_leader(const std::string& zone) {
    auto h = registry_->create_zone(zone, {}, rt());
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    if (!h) return nullptr;
    EXPECT_TRUE(eventually([&] { return (*h)->is_leader(); }, std::chrono::seconds(20)));
    return *h;
  }

  // A fresh registry over the same directory (as after a restart), the old one gone.
  void restart() {
    registry_->shutdown_all();
    ASSERT_TRUE(registry_->await_stopped_loops(std::chrono::seconds(20)));
    registry_.reset();
    registry_ = ZoneRaftRegistry::with_tls(base_, kSelf, std::nullopt);
  }

  testing::TempDir tmp_{"zreg"};
  fs::path base_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<ZoneRaftRegistry> registry_;
};

TEST_F(RegistryFixture, CreateRegistersOnceAndRunsCallbacksOnce) {
  std::atomic<int> calls{0};
  registry_->add_on_materialized([&](const std::string& id, const ZoneNode& h) {
    // The zone is visible from inside its callback.
    EXPECT_EQ(registry_->get_node(id), h);
    if (id == "alpha") ++calls;
  });
  LogCapture log;
  auto a = registry_->create_zone("alpha", {addr("2@127.0.0.1:7002")}, rt());
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  auto again = registry_->create_zone("alpha", {}, rt());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(registry_->get_node("alpha"), *a);
  EXPECT_EQ(registry_->resident_zones(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(registry_->list_zones(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(log.count("Zone 'alpha' registered (local_node_id=72623859790382856, peers=1)"), 1);
  struct stat st{};
  ASSERT_EQ(::stat((base_ / "alpha").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(base_ / "alpha" / "raft" / "raft.vesk"));
  EXPECT_TRUE(fs::exists(base_ / "alpha" / "sm"));
  // This node's own id among the founders stays out of its voters and its peer map.
  auto peers = registry_->get_peers("alpha");
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->size(), 1u);
  EXPECT_TRUE(peers->contains(2));
  auto self_too = registry_->create_zone("beta", {addr("72623859790382856@127.0.0.1:7001")}, rt());
  ASSERT_TRUE(self_too.has_value());
  EXPECT_TRUE(registry_->get_peers("beta")->empty());
  EXPECT_TRUE((*self_too)->config().peers.empty());
  EXPECT_TRUE(eventually([&] { return (*self_too)->is_leader(); }, std::chrono::seconds(20)));
}

TEST_F(RegistryFixture, EntryRowsAndLinksCountThroughTheZone) {
  ZoneNode zone = create_leader("root");
  ASSERT_TRUE(zone);
  EXPECT_EQ(read_root_entry(rt(), *zone).value(), std::nullopt);
  const std::string row = make_entry_row("/", kEntryDir, "root", "");
  ASSERT_TRUE(propose_entry_row(rt(), *zone, "/", row).has_value());
  EXPECT_EQ(read_root_entry(rt(), *zone).value(), row);
  const std::string mount = make_entry_row("/m", kEntryMount, "root", "alpha");
  ASSERT_TRUE(propose_entry_row(rt(), *zone, "/m", mount).has_value());
  EXPECT_EQ(read_mount_entry(rt(), *zone, "/m").value(), mount);
  EXPECT_EQ(read_mount_entry(rt(), *zone, "/m/").value(), std::nullopt);
  EXPECT_EQ(increment_links_count(rt(), *zone, 1).value(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(increment_links_count(rt(), *zone, 2).value(), std::optional<std::uint64_t>(3));
  // The same calls from a thread of the runtime itself.
  auto from_worker = rt().spawn([&]() -> asio::awaitable<bool> {
    co_return read_root_entry(rt(), *zone).value() == std::optional<std::string>(row);
  });
  EXPECT_TRUE(from_worker.get());

  // A zone that stopped answers the propose error unchanged.
  registry_->shutdown_all();
  ASSERT_TRUE(eventually([&] {
    auto r = propose_entry_row(rt(), *zone, "/x", row);
    return !r && r.error().kind() == RaftError::Kind::ChannelClosed;
  }, std::chrono::seconds(20)));
}

// Callbacks hung on a zone that hold the zone itself (as the daemon's hooks do, through the stores
// they call) must not keep it, or its databases, open once the registry stopped it; until then
// they run for every applied entry.
TEST_F(RegistryFixture, AStoppedZoneClosesEvenWhenItsCallbacksHoldIt) {
  enum class Stop { ShutDown, Removed, RegistryGone };
  struct Case {
    const char* zone;
    bool held_by_restore_callback;  // else by the apply observer itself
    Stop stop;
  };
  for (const auto& c : std::vector<Case>{{"held-observer", false, Stop::ShutDown},
                                         {"held-restore", true, Stop::ShutDown},
                                         {"held-removed", false, Stop::Removed},
                                         {"held-dropped", false, Stop::RegistryGone}}) {
    SCOPED_TRACE(c.zone);
    registry_ = ZoneRaftRegistry::with_tls(base_, kSelf, std::nullopt);
    ZoneNode zone = create_leader(c.zone);
    ASSERT_TRUE(zone);
    auto observed = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<ZoneConsensus> weak = zone;
    if (c.held_by_restore_callback) {
      register_apply_observer(zone->observers(), "counts", [observed](const AppliedEntry&) { ++*observed; });
      std::unique_lock lock(zone->observers()->mutex);
      zone->observers()->on_restore.push_back(std::make_shared<const std::function<void()>>([zone] {}));
    } else {
      register_apply_observer(zone->observers(), "counts",
                              [observed, zone](const AppliedEntry&) { ++*observed; });
    }
    ASSERT_TRUE(propose_entry_row(rt(), *zone, "/", make_entry_row("/", kEntryDir, "root", "")).has_value());
    EXPECT_GE(observed->load(), 1);

    switch (c.stop) {
      case Stop::ShutDown:
        registry_->shutdown_all();
        ASSERT_TRUE(registry_->await_stopped_loops(std::chrono::seconds(20)));
        break;
      case Stop::Removed:
        ASSERT_TRUE(registry_->remove_zone_blocking(c.zone, rt()).has_value());
        break;
      case Stop::RegistryGone:
        registry_.reset();
        break;
    }
    zone.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, std::chrono::seconds(10)));
    if (c.stop == Stop::Removed) {
      EXPECT_FALSE(fs::exists(base_ / c.zone));
      continue;
    }
    for (const auto& file : {base_ / c.zone / "sm", base_ / c.zone / "raft" / "raft.vesk"}) {
      std::string failure;
      EXPECT_TRUE(eventually([&] { return (failure = torvi::testutil::reopen_failure(file)).empty(); },
                             std::chrono::seconds(10)))
          << file << ": " << failure;
    }
  }
}

TEST_F(RegistryFixture, PersistedZonesAreIndexedAndOpenedOnFirstUse) {
  {
    ZoneNode zone = create_leader("alpha");
    ASSERT_TRUE(zone);
    ASSERT_TRUE(propose_entry_row(rt(), *zone, "/a", "row-a").has_value());
    ASSERT_TRUE(registry_->create_zone("beta", {}, rt()).has_value());
  }
  fs::create_directories(base_ / "notazone");  // no raft entry
  std::ofstream(base_ / "plainfile") << "x";
  fs::create_directory_symlink(base_ / "alpha", base_ / "linked");
  restart();
  EXPECT_EQ(registry_->get_node("alpha"), nullptr);  // nothing indexed yet: not even looked for
  auto n = registry_->index_persisted_zones();
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 3u);  // every directory; "notazone" fails its test at the listing below
  auto listed = registry_->list_zones();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(registry_->resident_zones().empty());

  // Unarmed: hosted zones read as absent.
  EXPECT_EQ(registry_->get_node("alpha"), nullptr);
  {
    LogCapture log;
    registry_->arm_materialization({}, rt(), std::vector<std::string>{"beta"});
    EXPECT_EQ(registry_->get_node("alpha"), nullptr);
    EXPECT_EQ(log.count("zone is hosted but this process may not materialize it (load policy)"), 1);
  }
  LogCapture log;
  registry_->arm_materialization({}, rt(), std::nullopt);
  ZoneNode alpha = registry_->get_node("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(log.count("Zone materialized on first access"), 1);
  // Reopened, it applied its own log before it was handed out.
  EXPECT_EQ(read_mount_entry(rt(), *alpha, "/a").value(), std::optional<std::string>("row-a"));
  EXPECT_EQ(registry_->get_node("gamma"), nullptr);

  // After shutdown_all the zones stay listed and open again on use.
  alpha.reset();
  registry_->shutdown_all();
  EXPECT_TRUE(registry_->resident_zones().empty());
  EXPECT_EQ(registry_->list_zones().size(), 2u);
  ASSERT_TRUE(registry_->await_stopped_loops(std::chrono::seconds(20)));
  EXPECT_TRUE(registry_->get_node("alpha") != nullptr);
}

TEST_F(RegistryFixture, EightThreadsOnAHostedZoneGetOneNode) {
  ASSERT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  restart();
  ASSERT_TRUE(registry_->index_persisted_zones().has_value());
  registry_->arm_materialization({}, rt(), std::nullopt);
  std::atomic<int> calls{0};
  registry_->add_on_materialized([&](const std::string&, const ZoneNode&) { ++calls; });
  std::latch go(8);
  std::vector<ZoneNode> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = registry_->get_node("alpha");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_TRUE(got[0]);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(RegistryFixture, ConcurrentCreatesOfANewZoneMakeOneZone) {
  std::atomic<int> calls{0};
  registry_->add_on_materialized([&](const std::string&, const ZoneNode&) { ++calls; });
  std::latch go(4);
  std::vector<ZoneNode> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = registry_->create_zone("fresh", {}, rt());
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
  EXPECT_EQ(calls.load(), 1);
}

// A zone reopened over a log compacted behind a snapshot restores its state from that snapshot.
TEST_F(RegistryFixture, ReopenRestoresFromTheStoredSnapshot) {
  ::setenv(kSnapshotThresholdEnv, "4", 1);
  ZoneNode zone = create_leader("alpha");
  ::unsetenv(kSnapshotThresholdEnv);
  ASSERT_TRUE(zone);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(propose_entry_row(rt(), *zone, "/r" + std::to_string(i), std::to_string(i)).has_value());
  }
  // A last-writer-wins row is in no log: only the stored tables keep it.
  const std::uint64_t now_s = static_cast<std::uint64_t>(::time(nullptr));
  auto lww = rt::block_on_via(rt(), [&]() {
    return zone->apply_ec_with_lww(entry_row_command("/lww", "kept"), now_s);
  });
  ASSERT_TRUE(lww.has_value()) << lww.error().to_string();
  zone.reset();
  restart();
  LogCapture log;
  auto reopened = registry_->open_persisted_zone("alpha", {}, rt());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(log.count("Rehydrated advisory lock state from stored snapshot on startup"), 1);
  // The stored tables are past the snapshot, so they are not rewound to it: every row reads back
  // before any leader exists, the last-writer-wins one included.
  EXPECT_EQ(read_mount_entry(rt(), **reopened, "/lww").value(), std::optional<std::string>("kept"));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(read_mount_entry(rt(), **reopened, "/r" + std::to_string(i)).value(),
              std::optional<std::string>(std::to_string(i)));
  }
  ASSERT_TRUE(eventually([&] { return (*reopened)->is_leader(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return (*reopened)->last_applied() >= (*reopened)->commit_index(); },
                         std::chrono::seconds(20)));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(read_mount_entry(rt(), **reopened, "/r" + std::to_string(i)).value(),
              std::optional<std::string>(std::to_string(i)));
  }
  EXPECT_EQ(read_mount_entry(rt(), **reopened, "/lww").value(), std::optional<std::string>("kept"));
  // A zone that never stored a snapshot restores nothing and says nothing.
  ASSERT_TRUE(registry_->create_zone("beta", {}, rt()).has_value());
  restart();
  LogCapture quiet;
  ASSERT_TRUE(registry_->open_persisted_zone("beta", {}, rt()).has_value());
  EXPECT_EQ(quiet.count("Rehydrated"), 0);
}

TEST_F(RegistryFixture, AFailedOpenRemovesOnlyADirectoryItCreated) {
  registry_->set_setup_fault([](std::string_view, SetupStep step) -> std::optional<std::string> {
    if (step == SetupStep::CreateStateMachine) return "injected";
    return std::nullopt;
  });
  std::atomic<int> calls{0};
  registry_->add_on_materialized([&](const std::string&, const ZoneNode&) { ++calls; });
  {
    LogCapture log;
    auto r = registry_->create_zone("alpha", {}, rt());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "connection error: Failed to create state machine: injected");
    EXPECT_FALSE(fs::exists(base_ / "alpha"));
    int warnings = 0;
    for (const auto& l : log.lines()) warnings += l.starts_with("warn") ? 1 : 0;
    EXPECT_EQ(warnings, 1) << ::testing::PrintToString(log.lines());
  }
  registry_->set_setup_fault({});
  ASSERT_TRUE(registry_->create_zone("beta", {}, rt()).has_value());
  restart();
  registry_->set_setup_fault([](std::string_view, SetupStep step) -> std::optional<std::string> {
    if (step == SetupStep::CreateStateMachine) return "injected";
    return std::nullopt;
  });
  const auto before = tree_of(base_ / "beta");
  auto r = registry_->open_persisted_zone("beta", {}, rt());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tree_of(base_ / "beta"), before);
  EXPECT_TRUE(registry_->resident_zones().empty());
  EXPECT_EQ(calls.load(), 1);  // beta's creation only
}

TEST_F(RegistryFixture, MaterializeNowStopsAtTheFirstFailure) {
  for (const char* z : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(registry_->create_zone(z, {}, rt()).has_value());
  restart();
  std::vector<std::string> tried;
  std::mutex mu;
  registry_->set_setup_fault([&](std::string_view zone, SetupStep step) -> std::optional<std::string> {
    if (step != SetupStep::OpenStore) return std::nullopt;
    std::lock_guard lock(mu);
    tried.emplace_back(zone);
    if (zone == "bbb") return "injected";
    return std::nullopt;
  });
  auto n = registry_->materialize_now({"aaa", "missing", "bbb", "ccc"}, {}, rt());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().to_string(), "connection error: Failed to open store: injected");
  EXPECT_EQ(tried, (std::vector<std::string>{"aaa", "bbb"}));
  EXPECT_EQ(registry_->resident_zones(), std::vector<std::string>{"aaa"});
  auto hosted = registry_->list_zones();
  std::sort(hosted.begin(), hosted.end());
  EXPECT_EQ(hosted, (std::vector<std::string>{"aaa", "bbb"}));
  registry_->set_setup_fault({});
  EXPECT_EQ(registry_->materialize_now({"bbb", "ccc"}, {}, rt()).value(), 2u);
}

TEST_F(RegistryFixture, TombstonesBlockOpeningUntilIndexingDeletesThem) {
  ASSERT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  restart();
  std::ofstream(base_ / "alpha" / ".removed").flush();
  const auto before = tree_of(base_ / "alpha");
  for (int open = 0; open < 2; ++open) {
    auto r = open == 0 ? registry_->open_persisted_zone("alpha", {}, rt()) : registry_->create_zone("alpha", {}, rt());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "connection error: Zone 'alpha' has a pending tombstone; cleanup before recreate");
  }
  EXPECT_EQ(tree_of(base_ / "alpha"), before);
  LogCapture log;
  // Indexed untested; the creation below tests it first, which deletes it.
  EXPECT_EQ(registry_->index_persisted_zones().value(), 1u);
  EXPECT_EQ(log.count("Cleaned up tombstoned zone dir at startup"), 0);
  EXPECT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  EXPECT_EQ(log.count("Cleaned up tombstoned zone dir at startup"), 1);
  EXPECT_FALSE(fs::exists(base_ / "alpha" / ".removed"));
}

TEST_F(RegistryFixture, ASetupWaitsForTheZonesOtherOperation) {
  RegistryTimings t;
  t.op_slot = OpSlotTiming{std::chrono::milliseconds(5), std::chrono::seconds(0)};
  registry_->set_timings(t);
  std::latch entered(1);
  std::latch release(1);
  registry_->set_setup_fault([&](std::string_view zone, SetupStep step) -> std::optional<std::string> {
    if (zone == "slow" && step == SetupStep::OpenStore) {
      entered.count_down();
      release.wait();
    }
    return std::nullopt;
  });
  std::thread first([&] { EXPECT_TRUE(registry_->create_zone("slow", {}, rt()).has_value()); });
  entered.wait();
  // A second open gives up once the slot stayed taken past the limit.
  auto r = registry_->create_zone("slow", {}, rt());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "connection error: Zone 'slow' concurrent op in progress");
  auto removal = registry_->remove_zone_blocking("slow", rt());
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error().to_string(), "connection error: Zone 'slow' concurrent op in progress; retry remove shortly");
  release.count_down();
  first.join();
  // Registered meanwhile: a waiting open returns it.
  EXPECT_TRUE(registry_->create_zone("slow", {}, rt()).has_value());
}

TEST_F(RegistryFixture, RefusedZoneIdsCreateNothingAnywhere) {
  fs::create_directories(base_);
  const auto before_base = tree_of(tmp_.path);
  for (const std::string id : {"../x", "", "ab", "a/b", ".", "..", "/abs"}) {
    SCOPED_TRACE("id '" + id + "'");
    auto created = registry_->create_zone(id, {}, rt());
    auto opened = registry_->open_persisted_zone(id, {}, rt());
    auto joined = registry_->join_zone(id, {}, rt(), false);
    auto removed = registry_->remove_zone_blocking(id, rt());
    for (const auto* r : {&created.error(), &opened.error(), &joined.error(), &removed.error()}) {
      EXPECT_EQ(r->kind(), transport_primitives::TransportError::Kind::Connection);
      EXPECT_EQ(r->to_string(), check_zone_id(id).error().to_string());
    }
    EXPECT_EQ(registry_->get_node(id), nullptr);
  }
  EXPECT_EQ(tree_of(tmp_.path), before_base);
  EXPECT_TRUE(registry_->list_zones().empty());
}

TEST_F(RegistryFixture, LearningPeerAddresses) {
  ASSERT_TRUE(registry_->create_zone("alpha", {addr("2@127.0.0.1:7002")}, rt()).has_value());
  struct Row {
    std::string zone;
    std::uint64_t id;
    std::string address;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"alpha", 0, "127.0.0.1:7009", false},              // no id
      {"alpha", 3, "", false},                            // no address
      {"gamma", 3, "127.0.0.1:7009", false},              // not resident
      {"alpha", kSelf, "127.0.0.1:7009", false},          // this node
      {"alpha", 2, "127.0.0.1:7002", false},              // already known
      {"alpha", 3, "not an address", false},              // unreadable
      {"alpha", 3, "127.0.0.1:7003", true},               // a new node
      {"alpha", 3, "http://127.0.0.1:7003", false},       // the same again
      {"alpha", 2, "127.0.0.1:7012", true},               // moved
      {"alpha", 4, "99@127.0.0.1:7004", true},            // the given id wins over the text's
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone + " " + std::to_string(row.id) + " " + row.address);
    EXPECT_EQ(registry_->learn_peer_address(row.zone, row.id, row.address), row.changed);
  }
  auto peers = registry_->get_peers("alpha").value();
  EXPECT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers.at(2).endpoint, "http://127.0.0.1:7012");
  EXPECT_EQ(peers.at(3).endpoint, "http://127.0.0.1:7003");
  EXPECT_EQ(peers.at(4).node_id, 4u);
  EXPECT_FALSE(peers.contains(99));
  EXPECT_FALSE(registry_->get_peers("gamma").has_value());
}

TEST_F(RegistryFixture, RemovalLeavesNothingAndTheZoneStaysGone) {
  ASSERT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  LogCapture log;
  ASSERT_TRUE(registry_->remove_zone_blocking("alpha", rt()).has_value());
  EXPECT_EQ(log.count("Zone 'alpha' removed"), 1);
  EXPECT_FALSE(fs::exists(base_ / "alpha"));
  EXPECT_TRUE(registry_->removed_at("alpha").has_value());
  EXPECT_TRUE(registry_->list_zones().empty());
  registry_->arm_materialization({}, rt(), std::nullopt);
  EXPECT_EQ(registry_->get_node("alpha"), nullptr);
  auto again = registry_->remove_zone_blocking("alpha", rt());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "connection error: Zone 'alpha' not found");
  // Created again, the removal record goes.
  ASSERT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  EXPECT_FALSE(registry_->removed_at("alpha").has_value());
}

// A lookup that saw the zone hosted can reach the open only after a removal ran to its end (it
// waited for the zone's slot meanwhile): opening from disk then finds nothing and founds nothing.
TEST_F(RegistryFixture, AnOpenFromDiskAfterTheRemovalFoundsNoZone) {
  struct Case {
    const char* what;
    std::function<bool(ZoneRaftRegistry&, const rt::Handle&)> open;
  };
  const std::vector<Case> cases{
      {"open_persisted_zone", [](ZoneRaftRegistry& r, const rt::Handle& h) {
         return r.open_persisted_zone("gamma", {}, h).has_value();
       }},
      {"materialize_now", [](ZoneRaftRegistry& r, const rt::Handle& h) {
         return r.materialize_now({"gamma"}, {}, h).value_or(0) != 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(registry_->create_zone("gamma", {}, rt()).has_value());
    restart();
    // Indexed at start, opened by a first use, then removed by a peer's request.
    ASSERT_EQ(registry_->index_persisted_zones().value(), 1u);
    ASSERT_TRUE(registry_->open_persisted_zone("gamma", {}, rt()).has_value());
    ASSERT_TRUE(registry_->remove_zone_blocking("gamma", rt()).has_value());
    EXPECT_FALSE(c.open(*registry_, rt()));
    EXPECT_FALSE(registry_->is_hosted("gamma"));
    EXPECT_FALSE(fs::exists(base_ / "gamma"));
    EXPECT_TRUE(registry_->resident_zones().empty());
    // The removal stays on record, so a peer's traffic for the zone does not bring it back.
    EXPECT_TRUE(registry_->removed_at("gamma").has_value());
    registry_->forget_removal("gamma");
  }
}

TEST_F(RegistryFixture, RemovalWhenTheDiskRefuses) {
  ZoneNode zone = create_leader("alpha");
  ASSERT_TRUE(zone);
  // A tombstone that cannot be written (a directory stands in its place): the zone keeps running.
  fs::create_directories(base_ / "alpha" / ".removed" / "x");
  auto r = registry_->remove_zone_blocking("alpha", rt());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("connection error: Failed to write tombstone for zone 'alpha': "))
      << r.error().to_string();
  EXPECT_EQ(registry_->get_node("alpha"), zone);
  EXPECT_EQ(registry_->list_zones(), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(registry_->removed_at("alpha").has_value());
  EXPECT_TRUE(propose_entry_row(rt(), *zone, "/still", "x").has_value());
  fs::remove_all(base_ / "alpha" / ".removed");
  zone.reset();
  // Permission bits do not bind root.
  if (::geteuid() == 0) return;
  // A file inside that cannot go: removed from the registry, the tombstone stays for start-up.
  fs::permissions(base_ / "alpha" / "raft", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log;
  ASSERT_TRUE(registry_->remove_zone_blocking("alpha", rt()).has_value());
  fs::permissions(base_ / "alpha" / "raft", fs::perms::owner_all);
  EXPECT_EQ(log.count("Failed to delete zone dir; tombstone preserved for startup cleanup"), 1);
  EXPECT_TRUE(fs::exists(base_ / "alpha" / ".removed"));
  EXPECT_EQ(registry_->get_node("alpha"), nullptr);
  EXPECT_EQ(registry_->index_persisted_zones().value(), 1u);
  EXPECT_EQ(registry_->verify_indexed_zones(), 1u);
  EXPECT_FALSE(fs::exists(base_ / "alpha"));
  EXPECT_TRUE(registry_->list_zones().empty());
}

// Indexing lists the directories without testing them; whatever uses a name first runs its test,
// so no use ever sees a directory that fails it, and a tombstoned one is gone before it is used.
TEST_F(RegistryFixture, IndexedNamesAreTestedBeforeTheirFirstUse) {
  ASSERT_TRUE(registry_->create_zone("alpha", {}, rt()).has_value());
  ASSERT_TRUE(registry_->create_zone("gone", {}, rt()).has_value());
  restart();
  std::ofstream(base_ / "gone" / ".removed").flush();
  fs::create_directories(base_ / "nolog");
  struct Use {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Use> uses{
      {"lookup", [&] { (void)registry_->get_node("gone"), (void)registry_->get_node("nolog"); }},
      {"hosted test", [&] { (void)registry_->is_hosted("gone"), (void)registry_->is_hosted("nolog"); }},
      {"listing", [&] { (void)registry_->list_zones(); }},
      {"eager open", [&] { (void)registry_->materialize_now({"gone", "nolog"}, {}, rt()); }},
      {"sweep", [&] { EXPECT_EQ(registry_->verify_indexed_zones(), 3u); }},
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.what);
    fs::create_directories(base_ / "gone" / "raft");
    std::ofstream(base_ / "gone" / ".removed").flush();
    restart();
    EXPECT_EQ(registry_->index_persisted_zones().value(), 3u);
    EXPECT_TRUE(fs::exists(base_ / "gone"));
    use.run();
    EXPECT_FALSE(fs::exists(base_ / "gone"));
    EXPECT_TRUE(fs::exists(base_ / "nolog"));  // no zone, but not ours to delete
    EXPECT_FALSE(registry_->is_hosted("gone"));
    EXPECT_FALSE(registry_->is_hosted("nolog"));
    EXPECT_TRUE(registry_->is_hosted("alpha"));
    auto listed = registry_->list_zones();
    EXPECT_EQ(listed, std::vector<std::string>{"alpha"});
  }
  // A name nobody indexed is tested by the open itself, as before.
  registry_->arm_materialization({}, rt(), std::nullopt);
  EXPECT_TRUE(registry_->get_node("alpha"));
  EXPECT_EQ(registry_->get_node("nolog"), nullptr);
}

// A database of the zone refuses every write after an I/O error until it is opened again: the
// zone stops (at once when its apply failed, once the failure has lasted when its log did), the
// registry lets it go and closes its files although handles of it are still held, and its next
// use opens it from disk with what was durable.
TEST_F(RegistryFixture, AZoneWhoseStorageKeepsFailingIsReopenedOnNextUse) {
  using vesk::testing::CrashBackend;
  using vesk::testing::CrashState;
  struct Row {
    const char* zone;
    const char* failing_file;
  };
  for (const Row& r : std::vector<Row>{{"log-fails", "raft.vesk"}, {"apply-fails", "sm"}}) {
    SCOPED_TRACE(r.failing_file);
    auto state = std::make_shared<CrashState>();
    std::mutex mu;
    registry_->set_store_opener([&](const fs::path& file) -> StorageResult<VeskStore> {
      if (file.filename() != r.failing_file) return VeskStore::open(file);
      std::lock_guard lock(mu);
      return VeskStore::create(std::make_unique<CrashBackend>(state));
    });
    TransportSettings settings;
    settings.storage_failure_limit = std::chrono::milliseconds(200);
    registry_->set_transport_settings(settings);
    registry_->arm_materialization({}, rt(), std::nullopt);

    ZoneNode zone = create_leader(r.zone);
    ASSERT_TRUE(zone);
    ASSERT_TRUE(propose_entry_row(rt(), *zone, "/kept", "1").has_value());
    zone->waits().propose_timeout = std::chrono::milliseconds(300);
    LogCapture log;
    {
      std::lock_guard lock(state->mutex);
      state->fail_at = state->calls;
      state->fail_sticky = true;
    }
    EXPECT_FALSE(propose_entry_row(rt(), *zone, "/lost", "2").has_value());
    ASSERT_TRUE(eventually([&] { return registry_->resident_zones().empty(); }, std::chrono::seconds(20)));
    // The registry lets the zone go first and says so right after, on the loop's thread.
    EXPECT_TRUE(eventually([&] { return log.count(std::string("Zone '") + r.zone + "' stopped on its own") == 1; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(log.count("restored from snapshot"), 0);
    EXPECT_EQ(registry_->list_zones(), std::vector<std::string>{r.zone});
    // Handles of the stopped zone stay held elsewhere in a node (stores, locks, hooks): they must
    // not keep its files open, and they say that the zone stopped.
    ZoneNode held = std::move(zone);
    EXPECT_TRUE(held->stopped());
    EXPECT_TRUE(fs::exists(base_ / r.zone / kStoppedRecordFile));

    // Opened again: a fresh database over what the failed one had made durable.
    {
      std::lock_guard lock(mu);
      std::vector<std::uint8_t> durable;
      {
        std::lock_guard state_lock(state->mutex);
        durable = state->durable;
      }
      state = std::make_shared<CrashState>();
      state->durable = durable;
      state->current = durable;
    }
    ASSERT_TRUE(eventually([&] { return (zone = registry_->get_node(r.zone)) != nullptr; }, std::chrono::seconds(20)));
    EXPECT_NE(zone, held);
    EXPECT_FALSE(zone->stopped());
    EXPECT_FALSE(fs::exists(base_ / r.zone / kStoppedRecordFile));
    EXPECT_EQ(read_mount_entry(rt(), *zone, "/kept").value(), std::optional<std::string>("1"));
    ASSERT_TRUE(eventually([&] { return zone->is_leader(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(propose_entry_row(rt(), *zone, "/new", "3").has_value());
    // The old handle reads nothing any more: its database is closed.
    EXPECT_FALSE(read_mount_entry(rt(), *held, "/kept").has_value());
    zone.reset();
    held.reset();
    registry_->shutdown_all();
    ASSERT_TRUE(registry_->await_stopped_loops(std::chrono::seconds(20)));
    registry_ = ZoneRaftRegistry::with_tls(base_, kSelf, std::nullopt);
    registry_->set_self_address("127.0.0.1:7001");
  }
}

// A replica whose directory records that the zone removed this node refuses the zone when it is
// opened again, until an applied change names the node a member again.
TEST_F(RegistryFixture, ARecordedRemovalHoldsAcrossARestart) {
  ZoneNode zone = create_leader("alpha");
  ASSERT_TRUE(zone);
  EXPECT_FALSE(zone->removed());
  zone.reset();
  ASSERT_TRUE(write_removal_record(base_, "alpha", 42).has_value());
  EXPECT_EQ(read_removal_record(base_, "alpha"), std::optional<std::uint64_t>(42));
  restart();
  auto opened = registry_->open_persisted_zone("alpha", {}, rt());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE((*opened)->removed());
  EXPECT_NE((*opened)->removed_error().text().find("was removed from zone 'alpha'"), std::string::npos);
  opened->reset();

  // A record that does not read still counts; a cleared one does not.
  std::ofstream(base_ / "alpha" / kRemovalRecordFile) << "garbled";
  EXPECT_EQ(read_removal_record(base_, "alpha"), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(clear_removal_record(base_, "alpha").has_value());
  ASSERT_TRUE(clear_removal_record(base_, "alpha").has_value());
  EXPECT_EQ(read_removal_record(base_, "alpha"), std::nullopt);
  restart();
  auto again = registry_->open_persisted_zone("alpha", {}, rt());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE((*again)->removed());
}

TEST_F(RegistryFixture, IdentityIntentRoleAndMembers) {
  const fs::path id_dir = tmp_.path / "identity";
  registry_->set_identity_dir(id_dir);
  ZoneNode zone = create_leader("alpha");
  ASSERT_TRUE(zone);
  // Founding records the intent only; the next membership change records its members, voters
  // first, then learners.
  ASSERT_EQ(identity::load(id_dir)->zones.size(), 1u);
  EXPECT_TRUE(identity::load(id_dir)->zones[0].members.empty());
  // A new leader refuses membership changes until it has applied its own term's first entry.
  ASSERT_TRUE(eventually([&] { return zone->last_applied() >= zone->commit_index() && zone->commit_index() >= 2; },
                         std::chrono::seconds(10)));
  auto added = rt::block_on_via(rt(), [&] {
    return zone->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, 3, "127.0.0.1:7003");
  });
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_TRUE(eventually([&] {
    auto got = identity::load(id_dir);
    return got && got->zones.size() == 1 &&
           got->zones[0].members == std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7003"};
  }, std::chrono::seconds(10)));
  zone.reset();
  EXPECT_EQ(identity::load(id_dir)->zones[0].as_role, identity::Role::Voter);

  // Recorded as a learner: reopened as one, and the record keeps saying so.
  restart();
  registry_->set_identity_dir(id_dir);
  auto changed = identity::update(id_dir, [&](const identity::Identity& cur) {
    return identity::persist_zone_intent(id_dir, cur, "alpha", identity::Role::Learner);
  });
  ASSERT_TRUE(changed.has_value()) << changed.error();
  ASSERT_TRUE(registry_->open_persisted_zone("alpha", {}, rt()).has_value());
  EXPECT_EQ(identity::load(id_dir)->zones[0].as_role, identity::Role::Learner);

  // An unreadable identity file: setup warns and goes on.
  restart();
  registry_->set_identity_dir(id_dir);
  std::ofstream(id_dir / "identity.json", std::ios::trunc) << "{not json";
  LogCapture log;
  ASSERT_TRUE(registry_->open_persisted_zone("alpha", {}, rt()).has_value());
  EXPECT_EQ(log.count("identity load failed before intent persist — setup continues"), 1);
}

// Where the members listen is kept in the zone's own storage: a reopen with no peer given (the
// operator's list names only the node this one joined through) reaches every member again, at
// the address it last learned; what a non-member said is not kept.
TEST_F(RegistryFixture, MembersAddressesSurviveAReopenWithoutPeers) {
  LogCapture log;
  ZoneNode zone = create_leader("alpha");
  ASSERT_TRUE(zone);
  ASSERT_TRUE(eventually(
      [&] { return zone->last_applied() >= zone->commit_index() && zone->commit_index() >= 2; },
      std::chrono::seconds(10)));
  auto added = rt::block_on_via(rt(), [&] {
    return zone->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, 3,
                                     "127.0.0.1:7003");
  });
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_TRUE(eventually(
      [&] {
        return log.count("member addresses recorded zone=alpha members=[3@127.0.0.1:7003]") == 1;
      },
      std::chrono::seconds(10)));
  // The member moved and said so itself; a node that is no member says where it is too.
  EXPECT_TRUE(registry_->learn_peer_address("alpha", 3, "127.0.0.1:7013"));
  EXPECT_TRUE(registry_->learn_peer_address("alpha", 5, "127.0.0.1:7005"));
  ASSERT_TRUE(eventually(
      [&] {
        return log.count("member addresses recorded zone=alpha members=[3@127.0.0.1:7013]") == 1;
      },
      std::chrono::seconds(10)));
  zone.reset();

  restart();
  ASSERT_TRUE(registry_->open_persisted_zone("alpha", {}, rt()).has_value());
  auto peers = registry_->get_peers("alpha").value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers.at(3).endpoint, "http://127.0.0.1:7013");
  EXPECT_EQ(peers.at(3).node_id, 3u);

  // Given the operator's list besides, the record wins for the members it names.
  restart();
  ASSERT_TRUE(
      registry_
          ->open_persisted_zone("alpha", {addr("3@127.0.0.1:7003"), addr("127.0.0.1:7999")}, rt())
          .has_value());
  peers = registry_->get_peers("alpha").value();
  EXPECT_EQ(peers.at(3).endpoint, "http://127.0.0.1:7013");
}

// A node killed at a random point while writing: a new registry indexes the zone and reads every
// row that was acknowledged before the kill.
TEST(ZoneRegistryCrash, KilledWriterLeavesAZoneANewRegistryReads) {
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 3; ++trial) {
    testing::TempDir t("zreg-crash");
    const fs::path base = t.path / "data";
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      auto runtime = rt::Runtime::create(rt::RuntimeOptions{.name = "crash", .worker_threads = 2});
      if (!runtime) ::_exit(2);
      auto registry = ZoneRaftRegistry::with_tls(base, kSelf, std::nullopt);
      auto zone = registry->create_zone("alpha", {}, (*runtime)->handle());
      if (!zone) ::_exit(3);
      // Bounded: a child that never leads exits, its pipe closes and the parent's reads end.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(*zone)->is_leader()) {
        if (std::chrono::steady_clock::now() >= give_up) ::_exit(6);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0;; ++i) {
        if (!propose_entry_row((*runtime)->handle(), **zone, "/r" + std::to_string(i), "v" + std::to_string(i))) {
          ::_exit(4);
        }
        const char done = 1;
        if (::write(pipefd[1], &done, 1) != 1) ::_exit(5);
      }
    }
    ::close(pipefd[1]);
    const int wait_for = 1 + static_cast<int>(rng() % 40);
    int seen = 0;
    char c;
    while (seen < wait_for && ::read(pipefd[0], &c, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    ASSERT_EQ(seen, wait_for);

    auto runtime = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "after", .worker_threads = 2}));
    {
      auto registry = ZoneRaftRegistry::with_tls(base, kSelf, std::nullopt);
      ASSERT_EQ(registry->index_persisted_zones().value(), 1u);
      registry->arm_materialization({}, runtime->handle(), std::nullopt);
      ZoneNode zone = registry->get_node("alpha");
      ASSERT_TRUE(zone);
      for (int i = 0; i < wait_for; ++i) {
        auto got = read_mount_entry(runtime->handle(), *zone, "/r" + std::to_string(i));
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, std::optional<std::string>("v" + std::to_string(i))) << "row " << i;
      }
      // And it goes on taking writes.
      ASSERT_TRUE(eventually([&] { return zone->is_leader(); }, std::chrono::seconds(20)));
      EXPECT_TRUE(propose_entry_row(runtime->handle(), *zone, "/after", "x").has_value());
    }
    runtime->shutdown();
  }
}

}  // namespace
}  // namespace torvi::raft
