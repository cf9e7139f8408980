/*
 * Sends gRPC calls over mTLS to a running node server and checks the status codes, the replies and
 * what a fake registry recorded. A Node owns the runtime, the registry, the test's clock and the
 * server; msg and step build a request body, Node::call sends it and step_reply parses the answer.
 * The client presents node 7's certificate and the registry answers as node 1, so a default
 * message goes from 7 to 1. FakeZone notes separately what came through step and through try_step,
 * which lets a test tell the two delivery roads apart. Tests change the registry between calls to
 * set up removals, closed zones, full queues and apply failures.
 */
#include "raft/transport/zone_transport_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <mutex>

#include "raft/raft/log_capture_testutil.h"
#include "raft/transport/node_server.h"
#include "raft/transport/node_server_testutil.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::raft::transport {
namespace {

namespace tp = ::torvi::transport_primitives;
using ::torvi::transport::testutil::call_raw;
using ::torvi::transport::testutil::RawResult;
using consensus::MessageType;

struct FakeZone final : HostedZone {
  // A heartbeat's commit is cut down to this index: the tests send 20 and expect the zone to get
  // 5.
  std::uint64_t last = 5;
  std::uint64_t applied = 3;
  // Closes both ways in: try_step answers false and step fails with channel_closed, which the
  // service puts into the reply's error text.
  bool closed = false;
  // Compared with the timestamp alone, so the default 0 would match an entry stamped 0; the
  // entries built here are stamped from 1 up.
  std::uint64_t fail_at_timestamp = 0;  // an apply with this timestamp fails
  std::mutex mu;
  std::vector<consensus::Message> stepped;
  bool room = true;                          // what try_step finds in the queue
  std::vector<consensus::Message> in_place;  // taken by try_step
  std::vector<std::uint64_t> applied_timestamps;

  std::uint64_t last_index() const override { return last; }
  std::uint64_t applied_index() const override { return applied; }
  asio::awaitable<std::expected<void, RaftError>> step(consensus::Message m) override {
    if (closed) co_return std::unexpected(RaftError::channel_closed());
    std::lock_guard lock(mu);
    stepped.push_back(std::move(m));
    co_return std::expected<void, RaftError>{};
  }
  // A false answer means the message was not taken and nothing was recorded. Closed and full look
  // the same to the caller, which has to go on to step to learn which of the two it is.
  bool try_step(consensus::Message m) override {
    if (closed || !room) return false;
    std::lock_guard lock(mu);
    in_place.push_back(std::move(m));
    return true;
  }
  // Fails before recording, so a refused timestamp does not show up in applied_timestamps. The
  // command's content is ignored: by the time this runs the service has already decoded it.
  asio::awaitable<std::expected<void, RaftError>> apply_ec_with_lww(Command, std::uint64_t ts) override {
    if (ts == fail_at_timestamp) co_return std::unexpected(RaftError::storage("disk full"));
    std::lock_guard lock(mu);
    applied_timestamps.push_back(ts);
    co_return std::expected<void, RaftError>{};
  }
  // The transport service never reaches the consensus handle.
  std::shared_ptr<ZoneConsensus> consensus() override { return nullptr; }
};

// Records what the service asks of its registry. The mutex guards the maps and the learned list,
// because the test changes them while the server is up; the counters are atomic and rise without
// the lock.
struct FakeRegistry final : ZoneServiceRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeZone>, std::less<>> zones;
  // When a zone was removed here, on the same timeline as the node's movable clock. The service
  // compares the two to decide whether a join has to hold off.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> removed;
  std::atomic<int> lookups{0};
  std::atomic<int> joins{0};
  // Node id and address in order of arrival, repeats included, so the size counts how many usable
  // addresses were reported.
  std::vector<std::pair<std::uint64_t, std::string>> learned;
  // Whether hosted zones are told as running here (the road without a runtime task).
  std::atomic<bool> resident{false};
  std::atomic<int> resident_lookups{0};

  // Counts the question before looking, hit or miss. A count of zero therefore proves that the
  // service refused an id without asking.
  std::shared_ptr<HostedZone> get_node(std::string_view id) override {
    ++lookups;
    std::lock_guard lock(mu);
    auto it = zones.find(id);
    return it == zones.end() ? nullptr : it->second;
  }
  // With resident off, even a hosted zone gives null, which sends its messages down the runtime
  // road. The count rises in both cases.
  std::shared_ptr<HostedZone> resident_node(std::string_view id) override {
    ++resident_lookups;
    if (!resident) return nullptr;
    std::lock_guard lock(mu);
    auto it = zones.find(id);
    return it == zones.end() ? nullptr : it->second;
  }
  // No value means the zone is not hosted, while an empty table means it is hosted without known
  // peers. The service needs this for root: once root is gone there is no table to join an unknown
  // zone with.
  std::optional<PeerTable> get_peers(std::string_view id) override {
    std::lock_guard lock(mu);
    if (!zones.contains(id)) return std::nullopt;
    return PeerTable{};
  }
  // Puts the new zone into the map, so the message that caused the join can be stepped into it and
  // the test can find it afterwards.
  std::expected<std::shared_ptr<HostedZone>, tp::TransportError> join_zone_on_request(std::string_view id,
                                                                                      const PeerTable&) override {
    ++joins;
    std::lock_guard lock(mu);
    auto zone = std::make_shared<FakeZone>();
    zones.emplace(std::string(id), zone);
    return zone;
  }
  // The zone id is dropped. A zero node or an empty address adds nothing.
  void learn_peer_address(std::string_view, std::uint64_t node, std::string_view address) override {
    std::lock_guard lock(mu);
    if (node != 0 && !address.empty()) learned.emplace_back(node, std::string(address));
  }
  std::optional<std::chrono::steady_clock::time_point> removed_at(std::string_view id) override {
    std::lock_guard lock(mu);
    auto it = removed.find(id);
    if (it == removed.end()) return std::nullopt;
    return it->second;
  }
  // The map's transparent comparator lets find take the string_view directly, and erasing by
  // iterator avoids building a std::string key.
  void forget_removal(std::string_view id) override {
    std::lock_guard lock(mu);
    if (auto it = removed.find(id); it != removed.end()) removed.erase(it);
  }
  std::size_t zone_count() override { return zones.size(); }
  std::uint64_t node_id() const override { return 1; }
  std::filesystem::path base_dir() const override { return {}; }
  asio::awaitable<std::expected<void, tp::TransportError>> remove_zone(std::string) override {
    co_return std::unexpected(tp::TransportError::connection("not removable here"));
  }

  // Gives the concrete type, so a test can reach the recordings and switches that HostedZone does
  // not offer. Null for an unknown id, which is how a test shows that no zone was joined.
  std::shared_ptr<FakeZone> zone(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = zones.find(id);
    return it == zones.end() ? nullptr : it->second;
  }
};

// A node server over mTLS hosting the real transport service on a fake registry, with a clock
// the test moves.
struct Node {
  // The resident-zone test blocks exactly two workers to prove a point; change this number and its
  // loop together.
  std::unique_ptr<rt::Runtime> runtime = *rt::Runtime::create({.name = "zone-svc-test", .worker_threads = 2});
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  // Seconds on the steady_clock timeline. Atomic because the service may read it from a server
  // thread while the test moves it.
  std::atomic<std::int64_t> now_s{1000};
  std::unique_ptr<RunningNodeServer> server;

  Node() {
    registry->zones.emplace("root", std::make_shared<FakeZone>());
    registry->zones.emplace("alpha", std::make_shared<FakeZone>());
    // The clock captures this, so the Node has to stay at its address and outlive the service. The
    // service reads the time through this function, which is why storing a new now_s is enough to
    // let a minute pass.
    auto service = std::make_shared<ZoneTransportServiceImpl>(registry, runtime->handle(), [this] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load()));
    });
    const auto& p = testutil::pki();
    // Port 0 lets the system pick a free port, which call reads back from the running server.
    // Passing the CA certificate along with the server's own pair is what makes the server check
    // client certificates.
    auto started = RaftGrpcServer(tp::TlsConfig{p.server.cert_pem, p.server.key_pem, p.ca.cert_pem}, "127.0.0.1:0",
                                  NodeServices{service, nullptr, [this] { return registry->zone_count(); }})
                       .start();
    EXPECT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
  }
  // The server goes first: its service holds a handle to the runtime, and its callbacks read now_s
  // and the registry through this. Stopping the runtime first would leave a live server handing
  // work to it.
  ~Node() {
    server.reset();
    runtime->shutdown();
  }
  std::chrono::steady_clock::time_point at(std::int64_t s) const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(s));
  }
  // The caller is node 7 in each request sent through here, whatever the body says. That gap
  // between certificate and body is what the foreign-sender tests use. The body is passed on as
  // raw bytes, so a test may also send something malformed.
  RawResult call(const std::string& method, const std::string& body) {
    return call_raw(testutil::mtls_client(server->port(), &testutil::pki().node7),
                    std::string(proto::kZoneTransportPrefix) + method, {body});
  }
};

// The default sender address is the one the tests expect to find in learned. The inner message
// travels as encoded bytes inside the request, so the service decodes twice.
std::string step(const std::string& zone, consensus::Message m, const std::string& sender = "127.0.0.1:7000") {
  StepMessageRequest r;
  r.set_zone_id(zone);
  r.set_message(m.encode());
  r.set_sender_address(sender);
  return r.SerializeAsString();
}

// Defaults pass the service's checks: from matches the client certificate and to matches the
// registry's node_id. A last_entry of 0 leaves the message without entries; 12 adds a single entry
// with index 12, which is then the limit for an append's commit.
consensus::Message msg(MessageType type, std::uint64_t from = 7, std::uint64_t commit = 0,
                       std::uint64_t last_entry = 0) {
  consensus::Message m;
  m.msg_type = type;
  m.from = from;
  m.to = 1;
  m.term = 2;
  m.commit = commit;
  if (last_entry > 0) {
    consensus::Entry e;
    e.index = last_entry;
    e.term = 2;
    m.entries.push_back(e);
  }
  return m;
}

// For requests that must end with status 0. If no response came back, the result is a default
// message whose success is false, so a caller expecting success fails too instead of reading stale
// data.
StepMessageResponse step_reply(const RawResult& r) {
  StepMessageResponse out;
  EXPECT_EQ(r.code, 0) << r.message;
  if (r.response) {
    EXPECT_TRUE(out.ParseFromString(*r.response));
  }
  return out;
}

TEST(ZoneTransportService, RefusedZoneIdsReachNoRegistry) {
  Node node;
  // Ids that fail the name check: a path step, a slash, nothing, an upper-case letter and 64
  // characters. They get status 5, NOT_FOUND, with the wording used for a zone that is absent.
  const std::vector<std::string> ids = {"../x", "a/b", "", "A1b", std::string(64, 'a')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string shown = id.empty() ? "<empty>" : id;
    RawResult s = node.call("StepMessage", step(id, msg(MessageType::MsgHeartbeat)));
    EXPECT_EQ(s.code, 5);
    EXPECT_EQ(s.message, "zone '" + shown + "' not found on this node");
    ReplicateEntriesRequest rep;
    rep.set_zone_id(id);
    rep.set_sender_node_id(7);
    EXPECT_EQ(node.call("ReplicateEntries", rep.SerializeAsString()).code, 5);
    SnapshotEcStateRequest snap;
    snap.set_zone_id(id);
    snap.set_sender_node_id(7);
    EXPECT_EQ(node.call("SnapshotEcState", snap.SerializeAsString()).code, 5);
  }
  // Five ids through three methods make fifteen calls and not one get_node, so the name check
  // comes before the registry on all three methods.
  EXPECT_EQ(node.registry->lookups.load(), 0);
  EXPECT_EQ(node.registry->joins.load(), 0);
  EXPECT_TRUE(node.registry->learned.empty());
  // The system's own zone passes the check.
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("root", msg(MessageType::MsgHeartbeat)))).success());
}

// The certificate says 7 and the message says 8, which gives status 7, PERMISSION_DENIED. One zone
// is hosted and the other is not, since the check has to come before both address learning and
// joining: otherwise a caller could move another node's address or create zones in its name.
TEST(ZoneTransportService, ForeignSenderIdLearnsAndJoinsNothing) {
  Node node;
  for (const std::string zone : {"alpha", "beta"}) {
    RawResult r = node.call("StepMessage", step(zone, msg(MessageType::MsgHeartbeat, 8)));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.message, "StepMessage: message names node 8 but the caller is node 7");
  }
  EXPECT_EQ(node.registry->joins.load(), 0);
  EXPECT_TRUE(node.registry->learned.empty());
  EXPECT_TRUE(node.registry->zone("alpha")->stepped.empty());
}

// A message for another node id (one made up from this node's address, or this node's id before a
// reset) is refused with the answer its sender holds back on: nothing stepped, no zone joined,
// and one log line per zone and sender however many arrive.
TEST(ZoneTransportService, AMessageForAnotherNodeIdIsRefusedOnceLoggedAndJoinsNothing) {
  Node node;
  testing::LogCapture log;
  consensus::Message vote = msg(MessageType::MsgRequestVote);
  vote.to = 99;
  // Runs the same messages with the zone told as resident and then without, because the refusal
  // has to be identical on both roads.
  for (const bool resident : {true, false}) {
    node.registry->resident = resident;
    // With alpha twice per round, alpha gets four messages and beta two over both rounds, against
    // a single log line for each zone further down.
    for (const std::string zone : {"alpha", "beta", "alpha"}) {
      SCOPED_TRACE(zone + (resident ? " resident" : " on the runtime"));
      // Makes each of the six messages different, so the single log line per zone cannot be
      // explained by equal messages being dropped.
      vote.term += 1;
      RawResult r = node.call("StepMessage", step(zone, vote));
      // Status 9 is FAILED_PRECONDITION. The sender recognises the refusal by this code together
      // with the text, so neither may change alone.
      EXPECT_EQ(r.code, 9);
      EXPECT_EQ(r.message, "message for node 99 of zone '" + zone + "' is not addressed to this node (node 1)");
      EXPECT_TRUE(is_not_addressed_refusal(r.code, r.message));
    }
  }
  EXPECT_TRUE(node.registry->zone("alpha")->stepped.empty());
  EXPECT_TRUE(node.registry->zone("alpha")->in_place.empty());
  EXPECT_EQ(node.registry->zone("beta"), nullptr);
  EXPECT_EQ(node.registry->joins.load(), 0);
  // The hosted zone still learns where the sender is.
  ASSERT_FALSE(node.registry->learned.empty());
  EXPECT_EQ(node.registry->learned[0], std::make_pair(std::uint64_t{7}, std::string("127.0.0.1:7000")));
  // Two zones with one sender make two lines in total; the next two checks show that they are
  // split one to each zone.
  EXPECT_EQ(log.count("Refusing consensus messages not addressed to this node"), 2);
  EXPECT_EQ(log.count("zone=alpha from=7"), 1);
  EXPECT_EQ(log.count("zone=beta from=7"), 1);
  // Addressed to this node, the same message is stepped.
  vote.to = 1;
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("alpha", vote))).success());
}

// The refusal is recognised by code and text together: the right text under code 7 does not count,
// nor do other texts under code 9, such as the ones for a non-member or an unknown zone.
TEST(ZoneTransportService, NotAddressedRefusalsAreToldApartAndReportedOncePerZoneAndPeer) {
  const std::string text = not_addressed_text(99, "alpha", 1);
  EXPECT_TRUE(is_not_addressed_refusal(9, text));
  EXPECT_FALSE(is_not_addressed_refusal(7, text));
  EXPECT_FALSE(is_not_addressed_refusal(9, not_a_member_text(99, "alpha")));
  EXPECT_FALSE(is_not_addressed_refusal(9, "zone 'alpha' not found on this node"));

  // Bound of three. (alpha, 7), (beta, 7) and (alpha, 8) fill it. (gamma, 7) would be the fourth,
  // so the memory is emptied and holds just that pair, after which (alpha, 7) counts as new again.
  // The cost of the bound is a repeated log line now and then.
  ReportedPerZonePeer once(3);
  EXPECT_TRUE(once.first("alpha", 7));
  EXPECT_FALSE(once.first("alpha", 7));
  EXPECT_TRUE(once.first("beta", 7));
  EXPECT_FALSE(once.first("beta", 7));
  EXPECT_TRUE(once.first("alpha", 8));
  // Past its bound it starts afresh rather than grow.
  EXPECT_TRUE(once.first("gamma", 7));
  EXPECT_FALSE(once.first("gamma", 7));
  EXPECT_TRUE(once.first("alpha", 7));
}

// Here resident stays off, so these messages take the runtime road through step.
TEST(ZoneTransportService, StepMessageCases) {
  Node node;
  // Delivered, with the sender's address learned.
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("alpha", msg(MessageType::MsgHeartbeat)))).success());
  ASSERT_EQ(node.registry->learned.size(), 1u);
  EXPECT_EQ(node.registry->learned[0], std::make_pair(std::uint64_t{7}, std::string("127.0.0.1:7000")));

  // Garbage for a hosted zone: answered in the reply, nothing learned.
  StepMessageRequest garbage;
  garbage.set_zone_id("alpha");
  garbage.set_message("\xff\xff\xff");
  // A usable address that differs from the default. That learned stays at one entry shows the
  // message is decoded before its sender's address is recorded.
  garbage.set_sender_address("127.0.0.1:9");
  auto g = step_reply(node.call("StepMessage", garbage.SerializeAsString()));
  EXPECT_FALSE(g.success());
  EXPECT_TRUE(g.error().starts_with("Failed to deserialize raft message: ")) << g.error();
  EXPECT_EQ(node.registry->learned.size(), 1u);

  // A closing zone.
  node.registry->zone("alpha")->closed = true;
  auto c = step_reply(node.call("StepMessage", step("alpha", msg(MessageType::MsgHeartbeat))));
  EXPECT_FALSE(c.success());
  EXPECT_EQ(c.error(), "Failed to step message: raft actor channel closed");
}

// A zone running here takes a message on the call's own thread; whatever that road may not
// answer goes the runtime road, with the same outcome as before.
TEST(ZoneTransportService, AResidentZoneWithRoomTakesTheMessageWithoutTheRuntime) {
  Node node;  // alpha: last index 5, applied 3
  // From here on the registry offers alpha through resident_node, so try_step is asked before the
  // runtime is involved.
  node.registry->resident = true;
  auto alpha = node.registry->zone("alpha");
  struct Row {
    const char* what;
    consensus::Message m;
    bool room;
    int code;            // gRPC status
    bool success;        // of the reply, when code is 0
    bool in_place;       // taken by try_step (else by step, or by nothing)
    bool stepped;        // taken by the runtime road's step
    std::uint64_t commit;  // of the message the zone got
    // A running total, not a difference, so the rows depend on their order: adding or moving one
    // shifts the numbers after it.
    std::size_t learned;   // addresses learned in total so far
  };
  consensus::Message big = msg(MessageType::MsgAppend, 7, 20, 12);
  // The payload alone reaches kInPlaceStepBytes, and the rest of the message comes on top, so the
  // message is too large to be taken in place. Its commit is still clamped on the other road, from
  // 20 to 12.
  big.entries.back().data.assign(kInPlaceStepBytes, 'x');
  // A heartbeat with commit 20 is cut to the zone's last index 5. An append with commit 20 is cut
  // to its own last entry, 12, even though that lies beyond 5, since the entry arrives with it. A
  // vote keeps 99. The full-queue row shows that a failed try_step loses nothing: the message
  // reaches step, clamped the same way.
  const std::vector<Row> rows = {
      {"heartbeat, clamped to the last index", msg(MessageType::MsgHeartbeat, 7, 20), true, 0, true, true, false, 5, 1},
      {"append, clamped to its own last entry", msg(MessageType::MsgAppend, 7, 20, 12), true, 0, true, true, false, 12, 2},
      {"vote, not clamped", msg(MessageType::MsgRequestVote, 7, 99), true, 0, true, true, false, 99, 3},
      {"full queue: the runtime road waits for room", msg(MessageType::MsgAppend, 7, 20, 12), false, 0, true, false,
       true, 12, 4},
      {"foreign sender: refused, nothing learned", msg(MessageType::MsgHeartbeat, 8), true, 7, false, false, false, 0,
       4},
      {"a large message goes the runtime road", big, true, 0, true, false, true, 12, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    alpha->room = row.room;
    // The vectors keep growing over the rows, so each row is judged by how much they grew.
    const std::size_t in_place_before = alpha->in_place.size(), stepped_before = alpha->stepped.size();
    RawResult r = node.call("StepMessage", step("alpha", row.m));
    ASSERT_EQ(r.code, row.code) << r.message;
    if (row.code == 0) {
      EXPECT_EQ(step_reply(r).success(), row.success);
    }
    // Checking both differences also catches a message delivered twice, once on each road.
    EXPECT_EQ(alpha->in_place.size() - in_place_before, row.in_place ? 1u : 0u);
    EXPECT_EQ(alpha->stepped.size() - stepped_before, row.stepped ? 1u : 0u);
    if (row.in_place) {
      EXPECT_EQ(alpha->in_place.back().commit, row.commit);
    }
    if (row.stepped) {
      EXPECT_EQ(alpha->stepped.back().commit, row.commit);
    }
    EXPECT_EQ(node.registry->learned.size(), row.learned);
  }
  // Garbage goes the runtime road, which answers it; a closing zone as well.
  alpha->room = true;
  StepMessageRequest garbage;
  garbage.set_zone_id("alpha");
  garbage.set_message("\xff\xff\xff");
  auto g = step_reply(node.call("StepMessage", garbage.SerializeAsString()));
  EXPECT_TRUE(g.error().starts_with("Failed to deserialize raft message: ")) << g.error();
  // try_step refuses because the zone is closed, and the message goes on to step, which supplies
  // the error text for the reply.
  alpha->closed = true;
  EXPECT_EQ(step_reply(node.call("StepMessage", step("alpha", msg(MessageType::MsgHeartbeat)))).error(),
            "Failed to step message: raft actor channel closed");
  alpha->closed = false;
  // A refused zone id is not even looked up.
  const int asked = node.registry->resident_lookups.load();
  EXPECT_EQ(node.call("StepMessage", step("../x", msg(MessageType::MsgHeartbeat))).code, 5);
  EXPECT_EQ(node.registry->resident_lookups.load(), asked);

  // With every runtime worker held, only the road without the runtime can answer.
  std::promise<void> release;
  // A shared_future can be copied into each coroutine, so one set_value releases both.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  std::vector<std::future<void>> holders;
  // One holder per worker of the Node's runtime. With fewer, a free worker could answer and the
  // check below would prove nothing.
  for (int i = 0; i < 2; ++i) {
    holders.push_back(node.runtime->handle().spawn([released, &holding]() -> asio::awaitable<void> {
      ++holding;
      // Blocks the worker thread itself instead of suspending the coroutine, which is what keeps
      // the worker from running anything else. The limit is longer than the ten seconds allowed
      // for both holders to start, so the first is still holding when the second arrives.
      released.wait_for(std::chrono::seconds(20));
      co_return;
    }));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (holding.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(holding.load(), 2);
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("alpha", msg(MessageType::MsgHeartbeat)))).success());
  // Three rows of the table were taken in place, the heartbeat, the append and the vote; this
  // message is the fourth.
  EXPECT_EQ(alpha->in_place.size(), 4u);
  // The coroutines hold a reference to the local counter, so they are released and waited for
  // before it goes out of scope.
  release.set_value();
  for (auto& h : holders) h.wait();
}

TEST(ZoneTransportService, CommitHintsAreClampedForAppendsAndHeartbeatsOnly) {
  Node node;  // alpha: last index 5, applied 3
  struct Row {
    consensus::Message m;
    std::uint64_t stepped_commit;
  };
  // The commit sent becomes the smaller of itself and a limit: the zone's last index for a
  // heartbeat, so 20 gives 5, and the message's last entry for an append, so 20 gives 12 while 4
  // stays 4. A vote's commit is passed on as sent.
  const std::vector<Row> rows = {
      {msg(MessageType::MsgHeartbeat, 7, 20), 5},
      {msg(MessageType::MsgAppend, 7, 20, 12), 12},
      {msg(MessageType::MsgAppend, 7, 4, 12), 4},
      {msg(MessageType::MsgRequestVote, 7, 99), 99},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(step_reply(node.call("StepMessage", step("alpha", row.m))).success());
  }
  auto zone = node.registry->zone("alpha");
  // The calls were made one after another, so position i belongs to row i. The size is asserted
  // first because the loop indexes both vectors.
  ASSERT_EQ(zone->stepped.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(zone->stepped[i].commit, rows[i].stepped_commit) << i;
}

TEST(ZoneTransportService, UnknownZonesAreJoinedExceptJustAfterTheirRemoval) {
  Node node;
  // Not hosted and never removed: joined with root's peers, then stepped.
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("beta", msg(MessageType::MsgHeartbeat)))).success());
  EXPECT_EQ(node.registry->joins.load(), 1);
  ASSERT_TRUE(node.registry->zone("beta"));
  EXPECT_EQ(node.registry->zone("beta")->stepped.size(), 1u);

  // Removed here at t = 1000.
  {
    // The inner scope frees the lock before the next call. The registry's methods take the same
    // mutex, so a request made while holding it would not return.
    std::lock_guard lock(node.registry->mu);
    node.registry->zones.erase("beta");
    node.registry->removed["beta"] = node.at(1000);
  }
  // Thirty seconds after the removal the zone still counts as recently removed. A late message
  // from a former peer must not bring it back.
  node.now_s = 1030;
  RawResult early = node.call("StepMessage", step("beta", msg(MessageType::MsgHeartbeat)));
  EXPECT_EQ(early.code, 5);
  EXPECT_EQ(early.message, "zone 'beta' was recently removed on this node");
  node.now_s = 999;  // a clock reading before the removal holds off too
  EXPECT_EQ(node.call("StepMessage", step("beta", msg(MessageType::MsgHeartbeat))).code, 5);
  EXPECT_EQ(node.registry->joins.load(), 1);
  // Sixty-one seconds after the removal the join is allowed again. It also clears the removal
  // record, which the removed_at check below confirms.
  node.now_s = 1061;
  EXPECT_TRUE(step_reply(node.call("StepMessage", step("beta", msg(MessageType::MsgHeartbeat)))).success());
  EXPECT_EQ(node.registry->joins.load(), 2);
  EXPECT_FALSE(node.registry->removed_at("beta"));

  // Without a root zone nothing is joined.
  {
    std::lock_guard lock(node.registry->mu);
    // Root supplies the peer table for a join. Without it gamma is answered as not found, and the
    // join count stays at 2.
    node.registry->zones.erase("root");
  }
  RawResult none = node.call("StepMessage", step("gamma", msg(MessageType::MsgHeartbeat)));
  EXPECT_EQ(none.code, 5);
  EXPECT_EQ(none.message, "zone 'gamma' not found on this node");
  EXPECT_EQ(node.registry->joins.load(), 2);
}

// Builds one replication entry. The seq is what progress is reported in, and the timestamp is what
// FakeZone picks its failure by; with decodable false the command cannot be decoded, so the entry
// does not get as far as the zone.
EcReplicationEntry ec_entry(std::uint64_t seq, bool decodable, std::uint64_t timestamp) {
  EcReplicationEntry e;
  e.set_seq(seq);
  e.set_timestamp(timestamp);
  if (decodable) {
    Command::SetMetadata set;
    set.key = "/f";
    auto bytes = encode_command(Command{set});
    e.set_command(std::string(bytes.begin(), bytes.end()));
  } else {
    e.set_command("\xff");
  }
  return e;
}

TEST(ZoneTransportService, EcBatchesReportHowFarTheyGot) {
  Node node;
  // The entries stamped 666 below fail to apply; the others succeed.
  node.registry->zone("alpha")->fail_at_timestamp = 666;
  struct Row {
    std::string name;
    std::vector<EcReplicationEntry> entries;
    bool success;
    std::uint64_t applied_up_to;
    std::string error;
  };
  // An entry that cannot be decoded is skipped but counts as progress, so one bad entry does not
  // hold up the sender. Progress is the highest seq, not the latest: 9 then 7 reports 9. A failed
  // apply stops the batch: 4 is applied, 6 fails, 8 is not tried, and 4 is reported.
  const std::vector<Row> rows = {
      {"quarantine in the middle", {ec_entry(7, true, 1), ec_entry(5, false, 2), ec_entry(9, true, 3)}, true, 9, ""},
      {"quarantined last is the highest", {ec_entry(9, false, 1), ec_entry(7, true, 2)}, true, 9, ""},
      {"apply failure stops the batch", {ec_entry(4, true, 1), ec_entry(6, true, 666), ec_entry(8, true, 2)}, false, 4,
       "Failed at seq 6: storage error: disk full"},
      {"empty", {}, true, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplicateEntriesRequest req;
    req.set_zone_id("alpha");
    req.set_sender_node_id(7);
    for (const auto& e : row.entries) *req.add_entries() = e;
    RawResult r = node.call("ReplicateEntries", req.SerializeAsString());
    // A batch that stops half way still has status 0; the failure and the progress are both in the
    // reply.
    ASSERT_EQ(r.code, 0) << r.message;
    ReplicateEntriesResponse out;
    ASSERT_TRUE(out.ParseFromString(*r.response));
    EXPECT_EQ(out.success(), row.success);
    EXPECT_EQ(out.applied_up_to(), row.applied_up_to);
    EXPECT_EQ(out.error(), row.error);
  }
  SnapshotEcStateRequest snap;
  snap.set_zone_id("alpha");
  snap.set_sender_node_id(7);
  // A snapshot without entries is acknowledged up to this number, 40, since there is nothing left
  // to apply.
  snap.set_covering_seq(40);
  RawResult s = node.call("SnapshotEcState", snap.SerializeAsString());
  SnapshotEcStateResponse so;
  ASSERT_TRUE(s.response && so.ParseFromString(*s.response));
  EXPECT_TRUE(so.success());
  EXPECT_EQ(so.acked_up_to(), 40u);
  *snap.add_entries() = ec_entry(3, true, 666);
  // The request is reused, so it still claims to cover 40. A failed entry makes the
  // acknowledgement 0 and not a partial number: a snapshot counts whole or not at all.
  s = node.call("SnapshotEcState", snap.SerializeAsString());
  // ParseFromString clears the message first, so nothing from the earlier reply remains in these
  // checks.
  ASSERT_TRUE(s.response && so.ParseFromString(*s.response));
  EXPECT_FALSE(so.success());
  EXPECT_EQ(so.acked_up_to(), 0u);
  EXPECT_EQ(so.error(), "snapshot apply failed at seq 3: storage error: disk full");
}

}  // namespace
}  // namespace torvi::raft::transport
