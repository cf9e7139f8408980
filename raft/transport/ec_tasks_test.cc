/*
 * Runs the EC tasks on a two-worker runtime against a fake peer network. A test sets limits and
 * link behaviour on a Harness, builds a job from it, spawns the job and calls settle, which drains
 * the completion queue until the task has reported and the network is idle. Jobs copy the settings
 * when they are built, so settings have to change before that. The checks cover the outcome text,
 * the requests the network recorded, its dial and cancel counts, and the log.
 */
#include "raft/transport/ec_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/runtime.h"
#include "raft/transport/fake_peer_network_testutil.h"
#include "raft/transport/log_sink_testutil.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::LinkBehaviour;
using testing::LinkMode;
using transport_primitives::PeerAddress;

constexpr std::uint64_t kSelf = 1;

PeerAddress addr(std::uint64_t id) {
  return PeerAddress{"node" + std::to_string(id), 2126, id, "http://node" + std::to_string(id) + ":2126"};
}

// Polls about every millisecond for up to 20 s, so a passing test waits only as long as it must.
// The predicate runs many times and may have side effects, as the one in settle does; the call
// after the deadline gives it one last chance.
template <typename P>
bool eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Holds node 1's side of a transfer to peer 2. Both job builders pass the same completion queue
// and the same ReportedOnce, so two jobs from one harness share the memory of what was already
// logged.
struct Harness {
  Harness() {
    auto r = rt::Runtime::create(rt::RuntimeOptions{.name = "ec-test", .worker_threads = 2});
    EXPECT_TRUE(r.has_value());
    runtime = std::move(*r);
    bell = std::make_shared<rt::Doorbell>(runtime->handle().executor());
    completions = std::make_unique<rt::NoticeQueue<EcCompletion>>(bell);
    auto store = VeskStore::create(std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>()));
    auto sm = FullStateMachine::create(*store);
    EXPECT_TRUE(sm.has_value());
    state_machine = std::make_shared<LockedStateMachine>(std::move(*sm));
  }
  // Members are destroyed in reverse order of declaration, so the queue, bell and network would go
  // before the runtime. The shutdown comes here, while they still exist.
  ~Harness() { runtime->shutdown(); }

  EcReplicationJob replication(std::vector<std::uint64_t> seqs) {
    EcReplicationJob j{net->pool_for(kSelf), "z1", kSelf, 2, addr(2), {}, completions->sender(), settings, once};
    // The values differ so that a mix-up shows: sequence 6 has timestamp 106, and the entry's
    // origin, node 7, is not the sender, node 1.
    for (auto s : seqs) j.entries.push_back(ReplicationEntry{s, ByteString{1, 2}, 100 + s, 7});
    return j;
  }
  EcSnapshotJob snapshot(std::uint64_t covering) {
    return EcSnapshotJob{net->pool_for(kSelf), "z1", kSelf, 2, addr(2), state_machine, covering,
                         completions->sender(), settings, once};
  }
  // Collects completions across polls until at least n have come and no dial or call is in
  // progress. Waiting for the idle network too lets the cancel counts be read afterwards. On a
  // time-out it returns what it has, so callers assert the size before indexing.
  std::vector<EcCompletion> settle(std::size_t n) {
    std::vector<EcCompletion> got;
    EXPECT_TRUE(eventually([&] {
      for (auto& c : completions->drain()) got.push_back(std::move(c));
      return got.size() >= n && net->in_progress() == 0;
    }));
    return got;
  }

  TransportSettings settings;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<testing::FakePeerNetwork> net = testing::FakePeerNetwork::create();
  std::shared_ptr<rt::Doorbell> bell;
  std::unique_ptr<rt::NoticeQueue<EcCompletion>> completions;
  std::shared_ptr<LockedStateMachine> state_machine;
  std::shared_ptr<ReportedOnce> once = std::make_shared<ReportedOnce>();
};

TEST(EcTasks, OneCompletionPerTask) {
  struct Case {
    std::string name;
    bool snapshot;
    LinkBehaviour link;
    std::expected<std::uint64_t, std::string> want;
  };
  // A batch is acknowledged with its last sequence, 12 of {10, 11, 12}, and a snapshot with its
  // covering sequence, 30. A refusal without text falls back to the name of the call, while a
  // given text such as "zone gone" is passed on.
  const std::vector<Case> cases = {
      {"batch acknowledged", false, LinkBehaviour{}, 12u},
      {"batch status", false, LinkBehaviour::status(14, "unavailable"),
       std::unexpected(std::string("replicate to 2 (http://node2:2126): status: UNAVAILABLE (14): unavailable"))},
      {"batch success false", false, LinkBehaviour::unsuccessful(std::nullopt),
       std::unexpected(std::string("replicate to 2 (http://node2:2126): rpc error: replicate_entries failed"))},
      {"batch dial failure", false, LinkBehaviour::dial_fail("refused"),
       std::unexpected(std::string("connect to 2 (http://node2:2126): connection error: refused"))},
      {"batch hangs", false, LinkBehaviour::of(LinkMode::Hang),
       std::unexpected(std::string("EC replication timed out after 40ms"))},
      {"batch dial hangs", false, LinkBehaviour::of(LinkMode::HangDial),
       std::unexpected(std::string("EC replication timed out after 40ms"))},
      {"snapshot acknowledged", true, LinkBehaviour{}, 30u},
      {"snapshot success false", true, LinkBehaviour::unsuccessful("zone gone"),
       std::unexpected(std::string("snapshot to 2 (http://node2:2126): rpc error: zone gone"))},
      {"snapshot success false without error", true, LinkBehaviour::unsuccessful(std::nullopt),
       std::unexpected(std::string("snapshot to 2 (http://node2:2126): rpc error: snapshot_ec_state failed"))},
      {"snapshot hangs", true, LinkBehaviour::of(LinkMode::Hang),
       std::unexpected(std::string("EC snapshot timed out after 60ms"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The two limits differ so that the time-out text shows which one applied: 40ms for a batch,
    // 60ms for a snapshot.
    h.settings.ec_replication_limit = 40ms;
    h.settings.ec_snapshot_limit = 60ms;
    h.net->set_link(kSelf, 2, c.link);
    if (c.snapshot) {
      spawn_ec_snapshot(h.runtime->handle().executor(), h.snapshot(30));
    } else {
      spawn_ec_replication(h.runtime->handle().executor(), h.replication({10, 11, 12}));
    }
    auto got = h.settle(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].peer_id, 2u);
    EXPECT_EQ(got[0].outcome, c.want);
    // A hanging dial or call must count one cancellation, which shows that the limit ended the
    // operation and did not just stop waiting for it.
    if (c.link.mode == LinkMode::Hang || c.link.mode == LinkMode::HangDial) {
      EXPECT_EQ(h.net->cancelled(), 1);
    }
    EXPECT_EQ(h.net->removals(kSelf, 2), 0);  // EC tasks leave the pool alone
  }
}

TEST(EcTasks, RequestsCarryTheEntriesAsGiven) {
  Harness h;
  spawn_ec_replication(h.runtime->handle().executor(), h.replication({5, 6}));
  h.settle(1);
  auto seen = h.net->replications();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0].second;
  EXPECT_EQ(r.zone_id(), "z1");
  EXPECT_EQ(r.sender_node_id(), kSelf);
  ASSERT_EQ(r.entries_size(), 2);
  EXPECT_EQ(r.entries(1).seq(), 6u);
  EXPECT_EQ(r.entries(1).command(), std::string("\x01\x02", 2));
  EXPECT_EQ(r.entries(1).timestamp(), 106u);
  EXPECT_EQ(r.entries(1).node_id(), 7u);
}

TEST(EcTasks, SnapshotEntriesAllCarryTheCoveringSequence) {
  // With no rows the snapshot is still sent, without entries, and acknowledged as 0. With three
  // rows the commands are applied at 1 to 3, yet each entry must carry 41, the sequence the whole
  // state covers.
  for (std::size_t rows : {0u, 3u}) {
    SCOPED_TRACE(rows);
    Harness h;
    for (std::size_t i = 0; i < rows; ++i) {
      Command c = Command::SetMetadata{"/k" + std::to_string(i), ByteString{static_cast<std::uint8_t>(i)}};
      ASSERT_TRUE(h.state_machine->sm.apply(i + 1, c).has_value());
    }
    spawn_ec_snapshot(h.runtime->handle().executor(), h.snapshot(rows == 0 ? 0 : 41));
    auto got = h.settle(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, (rows == 0 ? 0u : 41u));
    auto seen = h.net->snapshots();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0].second;
    EXPECT_EQ(r.covering_seq(), rows == 0 ? 0u : 41u);
    EXPECT_EQ(r.sender_node_id(), kSelf);
    ASSERT_EQ(static_cast<std::size_t>(r.entries_size()), rows);
    for (const auto& e : r.entries()) {
      EXPECT_EQ(e.seq(), 41u);
      EXPECT_EQ(e.timestamp(), 0u);
      EXPECT_EQ(e.node_id(), kSelf);
      auto cmd = decode_command(std::span(reinterpret_cast<const std::uint8_t*>(e.command().data()), e.command().size()));
      ASSERT_TRUE(cmd.has_value());
      EXPECT_NE(cmd->get_if<Command::SetMetadata>(), nullptr);
    }
  }
}

TEST(EcTasks, AnOversizedSnapshotFailsWithOneErrorLinePerPeer) {
  testing::LogSink sink;
  Harness h;
  // Five values of 20 bytes make 100 bytes before keys and framing are added, so the snapshot
  // cannot fit into 64.
  h.settings.max_message_bytes = 64;
  for (int i = 0; i < 5; ++i) {
    Command c = Command::SetMetadata{"/key-" + std::to_string(i), ByteString(20, 'v')};
    ASSERT_TRUE(h.state_machine->sm.apply(static_cast<std::uint64_t>(i + 1), c).has_value());
  }
  spawn_ec_snapshot(h.runtime->handle().executor(), h.snapshot(9));
  auto first = h.settle(1);
  // This job shares the harness's ReportedOnce with the first: it must fail with the same text but
  // add no second log line.
  spawn_ec_snapshot(h.runtime->handle().executor(), h.snapshot(9));
  auto second = h.settle(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].outcome.has_value());
  EXPECT_TRUE(first[0].outcome.error().starts_with("snapshot to 2 (http://node2:2126): serialize error for node 2: "
                                                   "encoded message of "))
      << first[0].outcome.error();
  EXPECT_TRUE(first[0].outcome.error().ends_with(" bytes exceeds the limit of 64 bytes"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].outcome, first[0].outcome);
  EXPECT_EQ(sink.count("error EC transfer refused: snapshot to 2"), 1);
  // No dial at all: the size is checked before the peer is contacted.
  EXPECT_EQ(h.net->dials(kSelf, 2), 0);
}

}  // namespace
}  // namespace torvi::raft
