#include "raft/transport/message_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/runtime.h"
#include "raft/transport/client_pool.h"
#include "raft/transport/local_peer_network.h"
#include "raft/transport/log_sink_testutil.h"
#include "raft/transport/node_server.h"
#include "raft/transport/wait_testutil.h"
#include "raft/transport/zone_transport_service.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using consensus::Message;
using consensus::MessageType;
using transport_primitives::PeerAddress;

constexpr std::uint64_t kSelf = 1;

PeerAddress addr(std::uint64_t id) {
  return PeerAddress{"node" + std::to_string(id), 2126, id, "http://node" + std::to_string(id) + ":2126"};
}

Message msg(std::uint64_t to, MessageType type = MessageType::MsgAppend, std::size_t snapshot_bytes = 0) {
  Message m;
  m.msg_type = type;
  m.to = to;
  m.from = kSelf;
  m.term = 3;
  if (snapshot_bytes) {
    m.has_snapshot = true;
    m.snapshot.data.assign(snapshot_bytes, 'x');
    m.snapshot.metadata.index = 9;
    m.snapshot.metadata.term = 3;
  }
  return m;
}

struct Harness {
  explicit Harness(TransportSettings s = {}) : settings(s) {
    auto r = rt::Runtime::create(rt::RuntimeOptions{.name = "send-test", .worker_threads = 2});
    EXPECT_TRUE(r.has_value());
    runtime = std::move(*r);
    bell = std::make_shared<rt::Doorbell>(runtime->handle().executor());
    failures = std::make_unique<rt::NoticeQueue<TransportFailure>>(bell);
    fan = std::make_unique<MessageFanOut>(runtime->handle().executor(), net->pool_for(kSelf), failures->sender(),
                                          settings);
    fan->set_zone("z1", "node1:2126");
    peers = {{2, addr(2)}, {3, addr(3)}};
  }
  ~Harness() { runtime->shutdown(); }

  void send(std::vector<Message> ms) { fan->send_all(std::move(ms), peers); }

  // Collects failures until `n` arrived and no call or dial is in progress.
  std::vector<TransportFailure> settle(std::size_t n) {
    std::vector<TransportFailure> got;
    EXPECT_TRUE(eventually([&] {
      for (auto& f : failures->drain()) got.push_back(f);
      return got.size() >= n && net->in_progress() == 0 && fan->window()->in_flight(2) == 0;
    })) << "failures " << got.size() << " of " << n;
    return got;
  }

  TransportSettings settings;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<LocalPeerNetwork> net = LocalPeerNetwork::create();
  std::shared_ptr<rt::Doorbell> bell;
  std::unique_ptr<rt::NoticeQueue<TransportFailure>> failures;
  std::unique_ptr<MessageFanOut> fan;
  std::unordered_map<std::uint64_t, PeerAddress> peers;
};

TEST(MessageSend, FailuresWarnDropTheClientAndReportOnce) {
  struct Case {
    std::string name;
    LinkBehaviour link;
    MessageType type;
    std::string want_line;  // empty: success, nothing logged
  };
  const std::vector<Case> cases = {
      {"delivered", LinkBehaviour{}, MessageType::MsgAppend, ""},
      {"status",
       LinkBehaviour::status(14, "peer going away"),
       MessageType::MsgAppend,
       "warning Raft message send failed: send to node 2 (http://node2:2126): status: UNAVAILABLE (14): peer going "
       "away peer_node_id=2 peer_addr=node2:2126"},
      {"success false without error",
       LinkBehaviour::unsuccessful(std::nullopt),
       MessageType::MsgHeartbeat,
       "warning Raft message send failed: send to node 2 (http://node2:2126): rpc error: step_message failed "
       "peer_node_id=2 peer_addr=node2:2126"},
      {"success false with error",
       LinkBehaviour::unsuccessful("zone 'z1' not found"),
       MessageType::MsgAppend,
       "warning Raft message send failed: send to node 2 (http://node2:2126): rpc error: zone 'z1' not found "
       "peer_node_id=2"},
      {"dial failure",
       LinkBehaviour::dial_fail("tcp connect error: Connection refused"),
       MessageType::MsgAppend,
       "warning Raft message send failed: connect to node 2 (http://node2:2126): connection error: tcp connect error: "
       "Connection refused peer_node_id=2 peer_addr=node2:2126"},
      {"failed snapshot", LinkBehaviour::status(13, "boom"), MessageType::MsgSnapshot, "status: INTERNAL (13): boom"},
      {"hung call", LinkBehaviour::of(LinkMode::Hang), MessageType::MsgSnapshot,
       "warning Raft message send timeout after 50ms peer_node_id=2 peer_addr=node2:2126"},
      {"hung dial", LinkBehaviour::of(LinkMode::HangDial), MessageType::MsgAppend,
       "warning Raft message send timeout after 50ms peer_node_id=2 peer_addr=node2:2126"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogSink sink;
    TransportSettings s;
    s.send_limit = 50ms;
    Harness h(s);
    h.net->set_link(kSelf, 2, c.link);
    h.send({msg(2, c.type)});
    const bool fails = !c.want_line.empty();
    auto got = h.settle(fails ? 1 : 0);
    if (!fails) {
      ASSERT_TRUE(eventually([&] { return h.net->steps().size() == 1 && h.net->in_progress() == 0; }));
      EXPECT_TRUE(h.failures->drain().empty());
      EXPECT_TRUE(sink.lines().empty());
      EXPECT_TRUE(h.net->cached(kSelf, 2));
      EXPECT_EQ(h.net->removals(kSelf, 2), 0);
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], (TransportFailure{2, c.type == MessageType::MsgSnapshot}));
      EXPECT_EQ(sink.count(c.want_line), 1) << ::testing::PrintToString(sink.lines());
      EXPECT_EQ(sink.lines().size(), 1u) << ::testing::PrintToString(sink.lines());
      EXPECT_FALSE(h.net->cached(kSelf, 2));
      EXPECT_EQ(h.net->removals(kSelf, 2), 1);
    }
    if (c.link.mode == LinkMode::Hang || c.link.mode == LinkMode::HangDial) {
      EXPECT_EQ(h.net->cancelled(), 1);  // the limit cancelled it and the task waited for it
    }
    for (const auto& seen : h.net->steps()) {
      EXPECT_EQ(seen.deadline, s.request_deadline);
      EXPECT_EQ(seen.request.zone_id(), "z1");
      EXPECT_EQ(seen.request.sender_address(), "node1:2126");
      EXPECT_EQ(Message::decode(seen.request.message()), msg(2, c.type));
    }
  }
}

// A peer that answers that the message's id is not its own is not sent to again for a while:
// one warning, and the messages meanwhile fail at once without a call (a learner's greeting
// alone still goes); another peer is not affected.
TEST(MessageSend, APeerThatIsNotTheAddressedNodeIsHeldBack) {
  testing::LogSink sink;
  Harness h;
  h.net->set_link(kSelf, 2, LinkBehaviour::status(9, transport::not_addressed_text(2, "z1", 5)));
  h.send({msg(2, MessageType::MsgRequestVote)});
  auto got = h.settle(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(sink.count("The node at this address is not node 2 of the zone"), 1)
      << ::testing::PrintToString(sink.lines());
  EXPECT_EQ(sink.count("remove-voter --target 2 <leader_addr> z1"), 1);
  EXPECT_TRUE(h.fan->held()->held(2, addr(2).endpoint, HeldPeers::Clock::now()));

  for (int i = 0; i < 5; ++i) h.send({msg(2, MessageType::MsgRequestVote), msg(3, MessageType::MsgAppend)});
  got = h.settle(5);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const auto& f) { return f.peer_id == 2; }));
  ASSERT_TRUE(eventually([&] { return h.net->in_progress() == 0; }));
  const auto calls_to = [&](std::uint64_t to) {
    const auto steps = h.net->steps();
    return std::count_if(steps.begin(), steps.end(),
                         [&](const auto& s) { return Message::decode(s.request.message())->to == to; });
  };
  ASSERT_TRUE(eventually([&] { return calls_to(3) == 5; })) << calls_to(3);
  EXPECT_EQ(calls_to(2), 1) << "messages to the held peer were still sent";
  h.send({msg(2, MessageType::MsgHeartbeatResponse)});
  h.settle(1);
  EXPECT_EQ(calls_to(2), 2);
  EXPECT_EQ(sink.count("The node at this address is not node 2 of the zone"), 1);

  // The address is corrected (node 2 is found elsewhere): its messages go at once.
  h.net->set_link(kSelf, 2, LinkBehaviour{});
  h.peers[2] = PeerAddress{"node2b", 2127, 2, "http://node2b:2127"};
  h.send({msg(2, MessageType::MsgRequestVote)});
  ASSERT_TRUE(eventually([&] { return calls_to(2) == 3 && h.net->in_progress() == 0; }))
      << calls_to(2);
  EXPECT_TRUE(h.failures->drain().empty());

  // The hold ends by itself, and is of the id at the address that refused it.
  HeldPeers held(std::chrono::seconds(60));
  const auto t0 = HeldPeers::Clock::now();
  const std::string at = "http://node2:2126";
  const std::string moved = "http://node2:2127";
  EXPECT_TRUE(held.hold(2, at, t0));
  EXPECT_FALSE(held.hold(2, at, t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(held.held(2, at, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(held.held(2, moved, t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(held.held(2, at, t0 + std::chrono::seconds(61)));
  EXPECT_FALSE(held.held(3, at, t0));
  EXPECT_TRUE(held.hold(2, at, t0 + std::chrono::seconds(62)));
  // A refusal at the new address is news again.
  EXPECT_TRUE(held.hold(2, moved, t0 + std::chrono::seconds(63)));
  EXPECT_FALSE(held.held(2, at, t0 + std::chrono::seconds(64)));
}

TEST(MessageSend, AHungPeerHoldsAtMostTheWindow) {
  testing::LogSink sink;
  TransportSettings s;
  s.send_limit = 300ms;
  s.peer_in_flight_cap = 4;
  Harness h(s);
  h.net->set_link(kSelf, 2, LinkBehaviour::of(LinkMode::Hang));
  std::vector<Message> ms;
  for (int i = 0; i < 10; ++i) ms.push_back(msg(2, MessageType::MsgHeartbeat));
  ms.push_back(msg(3));
  h.send(std::move(ms));
  // Six fail at once; the other peer is not held up.
  std::vector<TransportFailure> now;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : h.failures->drain()) now.push_back(f);
    return now.size() >= 6 && h.net->steps().size() == 5;
  }));
  EXPECT_EQ(now.size(), 6u);
  EXPECT_EQ(h.fan->window()->in_flight(2), 4u);
  EXPECT_EQ(sink.count("Raft message send window full"), 1);
  // The four in flight end by the limit.
  auto rest = h.settle(4);
  EXPECT_EQ(rest.size(), 4u);
  EXPECT_EQ(sink.count("Raft message send timeout after 300ms"), 4);
  EXPECT_EQ(h.fan->window()->in_flight(2), 0u);
  // The window is free again.
  h.net->set_link(kSelf, 2, LinkBehaviour{});
  h.send({msg(2)});
  ASSERT_TRUE(eventually([&] { return h.net->steps().size() == 6 && h.net->in_progress() == 0; }));
  EXPECT_TRUE(h.failures->drain().empty());
}

TEST(MessageSend, OversizedMessagesFailBeforeAnyDialWithOneLinePerPeer) {
  testing::LogSink sink;
  TransportSettings s;
  s.max_message_bytes = 1000;
  Harness h(s);
  h.send({msg(2, MessageType::MsgSnapshot, 2000), msg(2, MessageType::MsgSnapshot, 2000)});
  auto got = h.settle(2);
  EXPECT_EQ(got, (std::vector<TransportFailure>{{2, true}, {2, true}}));
  EXPECT_EQ(h.net->dials(kSelf, 2), 0);
  StepMessageRequest r;
  r.set_message(msg(2, MessageType::MsgSnapshot, 2000).encode());
  r.set_zone_id("z1");
  r.set_sender_address("node1:2126");
  const std::string want = "error Raft message send failed: serialize error for node 2: encoded message of " +
                           std::to_string(r.ByteSizeLong()) + " bytes exceeds the limit of 1000 bytes";
  EXPECT_EQ(sink.count(want), 1) << ::testing::PrintToString(sink.lines());
  EXPECT_EQ(sink.count("error Raft message send failed"), 1);
  // Small messages to the same peer still go.
  h.send({msg(2)});
  ASSERT_TRUE(eventually([&] { return h.net->steps().size() == 1 && h.net->in_progress() == 0; }));
}

TEST(MessageSend, MessagesWithoutAnAddressAreDroppedWithAWarning) {
  testing::LogSink sink;
  Harness h;
  h.send({msg(9), msg(9)});
  EXPECT_EQ(sink.count("warning No address for peer — dropping message (peer_map has no entry yet) peer_node_id=9"), 2);
  EXPECT_TRUE(h.net->steps().empty());
  EXPECT_TRUE(h.failures->drain().empty());
}

TEST(MessageSend, TwoMessagesToOnePeerAreTwoCallsOnOneClient) {
  Harness h;
  h.send({msg(2), msg(2, MessageType::MsgHeartbeat)});
  ASSERT_TRUE(eventually([&] { return h.net->steps().size() == 2 && h.net->in_progress() == 0; }));
  EXPECT_LE(h.net->dials(kSelf, 2), 2);  // concurrent tasks may both dial
  EXPECT_TRUE(h.net->cached(kSelf, 2));
}

// What decides the next commit leaves before the loop goes on; a commit-index update or a
// heartbeat without entries waits for a later turn.
TEST(MessageSend, OnlyEntryLessAppendsAndHeartbeatsStartLater) {
  struct Case {
    MessageType type;
    bool entries;
    bool at_once;
  };
  const Case cases[] = {
      {MessageType::MsgAppend, true, true},
      {MessageType::MsgAppend, false, false},
      {MessageType::MsgHeartbeat, false, false},
      {MessageType::MsgAppendResponse, false, true},
      {MessageType::MsgHeartbeatResponse, false, true},
      {MessageType::MsgRequestVote, false, true},
      {MessageType::MsgRequestVoteResponse, false, true},
      {MessageType::MsgSnapshot, false, true},
      {MessageType::MsgReadIndex, false, true},
      {MessageType::MsgTimeoutNow, false, true},
  };
  for (const auto& c : cases) {
    Message m = msg(2, c.type);
    if (c.entries) {
      consensus::Entry e;
      e.index = 7;
      e.term = 3;
      e.data = "x";
      m.entries.push_back(e);
    }
    EXPECT_EQ(starts_at_once(m), c.at_once) << consensus::to_string(c.type) << " entries=" << c.entries;
  }
}

// Deferred or not, every message is delivered and the window is back to empty afterwards.
TEST(MessageSend, DeferredAndImmediateMessagesAllArrive) {
  Harness h;
  std::vector<Message> ms{msg(2, MessageType::MsgHeartbeat), msg(2), msg(3, MessageType::MsgAppendResponse),
                          msg(3, MessageType::MsgHeartbeat)};
  // From the runtime's own thread, as the loop sends them.
  h.runtime->handle()
      .spawn([&]() -> asio::awaitable<void> {
        h.send(ms);
        co_return;
      })
      .get();
  ASSERT_TRUE(eventually([&] { return h.net->steps().size() == 4 && h.net->in_progress() == 0; }));
  // A send gives its place in the window back as its task ends, a moment after the network
  // answered it (seen once in a full run of this binary).
  EXPECT_TRUE(eventually([&] { return h.fan->window()->in_flight(2) == 0 && h.fan->window()->in_flight(3) == 0; }))
      << h.fan->window()->in_flight(2) << " " << h.fan->window()->in_flight(3);
  EXPECT_TRUE(h.failures->drain().empty());
}

// Answers StepMessage at once, holds every call unanswered, or refuses every call with `refusal`.
struct RealTransport final : proto::ZoneTransportService {
  explicit RealTransport(bool answers, std::optional<::torvi::transport::RpcStatus> refusal = std::nullopt)
      : answers(answers), refusal(std::move(refusal)) {}
  bool answers;
  std::optional<::torvi::transport::RpcStatus> refusal;
  std::mutex mu;
  std::vector<proto::Reply<StepMessageResponse>> held;
  std::atomic<int> calls{0};
  void step_message(const StepMessageRequest&, proto::Reply<StepMessageResponse> reply) override {
    ++calls;
    if (refusal) {
      reply.fail(*refusal);
      return;
    }
    if (!answers) {
      std::lock_guard lock(mu);
      held.push_back(std::move(reply));
      return;
    }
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
  void release_held() {
    std::lock_guard lock(mu);
    for (auto& r : held) r.ok(StepMessageResponse{});
    held.clear();
  }
};

// A receiver whose client is cached gets its messages by calls started in place; a call that
// fails there ends as a task's would: one warning, the receiver's client dropped, one notice. A
// refusal that names this node's removal reaches the loop from a call started in place and from
// the task that dials afresh after it.
TEST(MessageSend, CallsOnCachedClientsDeliverAndReportLikeTasks) {
  testing::LogSink log;
  constexpr std::uint64_t kRemovedAt = 41;
  auto up = std::make_shared<RealTransport>(true);
  auto mute = std::make_shared<RealTransport>(false);
  auto refusing = std::make_shared<RealTransport>(
      true, ::torvi::transport::RpcStatus{::torvi::transport::StatusCode::PermissionDenied, transport::not_a_member_text(1, "z1", kRemovedAt)});
  auto up_server = transport::RaftGrpcServer(std::nullopt, "127.0.0.1:0", transport::NodeServices{up, nullptr, {}}).start();
  auto mute_server =
      transport::RaftGrpcServer(std::nullopt, "127.0.0.1:0", transport::NodeServices{mute, nullptr, {}}).start();
  auto refusing_server =
      transport::RaftGrpcServer(std::nullopt, "127.0.0.1:0", transport::NodeServices{refusing, nullptr, {}}).start();
  ASSERT_TRUE(up_server && mute_server && refusing_server);
  TransportSettings settings;
  settings.request_deadline = 300ms;
  Harness h(settings);
  auto pool = RaftClientPool::with_config({});
  auto real = [](std::uint64_t id, int port) {
    return *PeerAddress::parse(std::to_string(id) + "@127.0.0.1:" + std::to_string(port), false, true);
  };
  h.peers = {{2, real(2, (*up_server)->port())},
             {3, real(3, (*mute_server)->port())},
             {4, real(4, (*refusing_server)->port())}};
  for (const auto& [id, address] : h.peers) {
    auto dialled = h.runtime->handle().spawn([&pool, a = address]() { return pool->connect(a, {}); }).get();
    ASSERT_TRUE(dialled) << dialled.error().to_string();
  }
  h.fan = std::make_unique<MessageFanOut>(h.runtime->handle().executor(), pool, h.failures->sender(), settings);
  h.fan->set_zone("z1", "127.0.0.1:1");
  auto send = [&](std::vector<Message> msgs) {
    h.runtime->handle()
        .spawn([&]() -> asio::awaitable<void> {
          h.send(std::move(msgs));
          co_return;
        })
        .get();
  };
  send({msg(2, MessageType::MsgHeartbeat), msg(2, MessageType::MsgAppendResponse),
        msg(3, MessageType::MsgHeartbeatResponse), msg(4, MessageType::MsgHeartbeatResponse)});
  std::vector<TransportFailure> failures;
  auto failed = [&](std::size_t n) {
    return eventually([&] {
      for (auto& f : h.failures->drain()) failures.push_back(f);
      return failures.size() == n;
    });
  };
  ASSERT_TRUE(eventually([&] { return up->calls.load() == 2; }));
  ASSERT_TRUE(failed(2));
  ASSERT_TRUE(eventually([&] { return h.fan->window()->in_flight(3) == 0; }));
  std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
  EXPECT_EQ(failures[0], (TransportFailure{3, false}));
  EXPECT_EQ(failures[1], (TransportFailure{4, false, kRemovedAt}));
  EXPECT_EQ(mute->calls.load(), 1);
  EXPECT_EQ(refusing->calls.load(), 1);
  EXPECT_EQ(h.fan->window()->in_flight(2), 0u);
  EXPECT_NE(pool->cached(2), nullptr);
  EXPECT_EQ(pool->cached(3), nullptr);
  EXPECT_EQ(log.count("Raft message send failed: send to node 3"), 1);
  EXPECT_EQ(log.count("DEADLINE_EXCEEDED"), 1);

  // The refusing receiver's client went with its failure: the next message is a task's, which dials.
  ASSERT_EQ(pool->cached(4), nullptr);
  send({msg(4, MessageType::MsgHeartbeatResponse)});
  ASSERT_TRUE(failed(3));
  EXPECT_EQ(failures[2], (TransportFailure{4, false, kRemovedAt}));
  EXPECT_EQ(refusing->calls.load(), 2);
  mute->release_held();
  h.fan.reset();
}

// A turn of nothing but heartbeats (an idle leader's beat) starts its calls from the loop's own
// thread before send_all returns; a turn that also carries a commit-index update leaves its
// entry-less messages to a later turn of the executor. The runtime has one thread, held by the
// sending turn until the receivers saw the calls (or a while passed): a hand-off cannot run then.
TEST(MessageSend, AHeartbeatOnlyTurnStartsItsCallsBeforeItEnds) {
  auto up = std::make_shared<RealTransport>(true);
  auto server = transport::RaftGrpcServer(std::nullopt, "127.0.0.1:0",
                                          transport::NodeServices{up, nullptr, {}})
                    .start();
  ASSERT_TRUE(server);
  auto runtime = std::move(
      *rt::Runtime::create(rt::RuntimeOptions{.name = "one-thread", .worker_threads = 1}));
  auto bell = std::make_shared<rt::Doorbell>(runtime->handle().executor());
  rt::NoticeQueue<TransportFailure> failures(bell);
  auto pool = RaftClientPool::with_config({});
  std::unordered_map<std::uint64_t, PeerAddress> peers;
  for (std::uint64_t id : {2, 3}) {
    peers[id] = *PeerAddress::parse(
        std::to_string(id) + "@127.0.0.1:" + std::to_string((*server)->port()), false, true);
    auto dialled =
        runtime->handle().spawn([&pool, a = peers[id]]() { return pool->connect(a, {}); }).get();
    ASSERT_TRUE(dialled) << dialled.error().to_string();
  }
  auto fan = std::make_unique<MessageFanOut>(runtime->handle().executor(), pool, failures.sender(),
                                             TransportSettings{});
  fan->set_zone("z1", "127.0.0.1:1");

  struct Case {
    const char* name;
    std::vector<Message> turn;
    bool during_turn;  // the receivers see every call while the sending turn still runs
  };
  const Case cases[] = {
      {"heartbeats only",
       {msg(2, MessageType::MsgHeartbeat), msg(3, MessageType::MsgHeartbeat)},
       true},
      {"heartbeat beside a commit update", {msg(2, MessageType::MsgHeartbeat), msg(3)}, false},
  };
  for (const auto& c : cases) {
    const int before = up->calls.load();
    const int n = static_cast<int>(c.turn.size());
    const int seen =
        runtime->handle()
            .spawn([&]() -> asio::awaitable<int> {
              fan->send_all(c.turn, peers);
              const auto until = std::chrono::steady_clock::now() + (c.during_turn ? 20s : 300ms);
              while (up->calls.load() - before < n && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(2ms);
              }
              co_return up->calls.load() - before;
            })
            .get();
    EXPECT_EQ(seen, c.during_turn ? n : 0) << c.name;
    // Either way every call arrives once the thread is free, and none fails.
    EXPECT_TRUE(eventually([&] { return up->calls.load() - before == n; })) << c.name;
  }
  EXPECT_TRUE(eventually(
      [&] { return fan->window()->in_flight(2) == 0 && fan->window()->in_flight(3) == 0; }));
  EXPECT_TRUE(failures.drain().empty());
  runtime->handle()
      .spawn([&]() -> asio::awaitable<void> {
        fan.reset();
        co_return;
      })
      .get();
  runtime->shutdown();
}

}  // namespace
}  // namespace torvi::raft
