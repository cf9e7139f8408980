/*
 * Checks how a proposal is forwarded to the leader: what goes out, how a reply or a broken call
 * becomes a CommandResult or a RaftError, and when a connection is reused. Apart from the plain
 * mapping test, the cases run RaftApiClient::propose on a small runtime with a LeaderClientCache
 * owned by the test. The dialer in ClientConfig is the place where connections are counted or
 * faked. The far end is an in-process server, a fake channel that waits for enough calls to
 * gather, or a TCP relay that can be cut under a call.
 */
#include "raft/transport/client.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/runtime.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/transport/zone_api_service.h"
#include "raft/transport/zone_server_testutil.h"

namespace torvi::raft {
namespace {

std::unique_ptr<rt::Runtime> runtime() {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "client-test", .worker_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Tests vary only the endpoint and leave the id at its default, so a change of leader here means a
// change of address.
PeerAddress leader_at(const std::string& endpoint, std::uint64_t id = 2) {
  PeerAddress a;
  a.endpoint = endpoint;
  a.node_id = id;
  return a;
}

// A pool config whose dials are counted.
ClientConfig counted(std::shared_ptr<std::atomic<int>> dials) {
  ClientConfig c;
  // The count goes up before the real dialer runs, so a dial that fails is counted too. The lambda
  // shares ownership of the counter, which keeps it valid for as long as a copy of the config
  // lives.
  c.dialer = [dials, inner = grpc_api_dialer()](std::string endpoint, ApiChannelOptions o) {
    ++*dials;
    return inner(std::move(endpoint), std::move(o));
  };
  return c;
}

// The command is the same on each call, so a test can encode it again and compare the bytes with
// what the server received.
Command set_meta() { return Command::SetMetadata{"/a", ByteString{1, 2, 3}}; }

// Feeds the mapping function directly, with no server or runtime. An absent result is passed as a
// null pointer and must count as success, just like a response with no alternative set.
TEST(ProtoResultToCommandResult, EveryAlternative) {
  using contracts::HolderInfo;
  using contracts::LockAcquireResult;
  struct Case {
    const char* what;
    std::optional<RaftResponse> in;
    CommandResult want;
  };
  // The holder is optional so that a response that never set it can be told apart from one naming
  // a holder. The expiry goes in as milliseconds and comes out as whole seconds: 1999 becomes 1,
  // and 0 stays 0.
  auto lock = [](bool acquired, std::optional<std::string> holder, std::uint64_t ms) {
    RaftResponse r;
    r.mutable_lock_result()->set_acquired(acquired);
    if (holder) r.mutable_lock_result()->set_current_holder(*holder);
    r.mutable_lock_result()->set_expires_at_ms(ms);
    return r;
  };
  RaftResponse empty;
  RaftResponse meta;
  // Touching the mutable accessor is enough to select this alternative; no field inside it is set.
  meta.mutable_metadata_result();
  RaftResponse value;
  value.set_value("xy");
  RaftResponse refused;  // a refusal on the leader stays a refusal here
  refused.set_success(false);
  refused.set_error("CAS conflict");
  // Carries both a refusal and a value, to pin down that success=false is looked at before the
  // payload.
  RaftResponse refused_value;
  refused_value.set_success(false);
  refused_value.set_error("exists");
  refused_value.set_value("xy");
  const std::vector<Case> cases = {
      {"absent", std::nullopt, CommandResult::Success{}},
      {"no alternative", empty, CommandResult::Success{}},
      {"refused", refused, CommandResult::Error{"CAS conflict"}},
      {"refused whatever the payload", refused_value, CommandResult::Error{"exists"}},
      {"metadata", meta, CommandResult::Success{}},
      {"value", value, CommandResult::Value{ByteString{'x', 'y'}}},
      {"acquired, expiry truncated", lock(true, "h", 1999),
       CommandResult::LockResult{LockAcquireResult{true, 1, 0, {HolderInfo{"", "h", 0, 1}}}}},
      {"acquired, no holder text", lock(true, std::nullopt, 0),
       CommandResult::LockResult{LockAcquireResult{true, 1, 0, {HolderInfo{"", "", 0, 0}}}}},
      {"refused: holder list empty whatever it says", lock(false, "other", 5000),
       CommandResult::LockResult{LockAcquireResult{false, 0, 0, {}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto_result_to_command_result(c.in ? &*c.in : nullptr), c.want) << c.what;
  }
}

// All rows go through one server and one cache, one after another. That lets the dial count at the
// end show that a refusal from the leader does not throw the client away, since the call itself
// worked.
TEST(RaftApiClientPropose, SendsOneForwardedRequestAndMapsTheReply) {
  auto rt = runtime();
  testing::ZoneApiTestServer server;
  struct Case {
    const char* what;
    std::function<ProposeResponse()> reply;
    std::expected<CommandResult, RaftError> want;
  };
  // Without a text the error field stays unset, which must give the client's own "Propose failed"
  // message. The leader address is filled in on each refusal, while the expected not_leader errors
  // carry no hint.
  auto failing = [](std::optional<std::string> error) {
    return [error] {
      ProposeResponse r;
      r.set_success(false);
      if (error) r.set_error(*error);
      r.set_leader_address("10.0.0.9:2126");  // never used as a hint
      return r;
    };
  };
  // The failure rows fix how the error text is read: "Not the leader", or "not leader" anywhere
  // inside a longer text, becomes a not_leader error. The match is case-sensitive, so the
  // upper-case row stays a plain raft error with its text intact.
  const std::vector<Case> cases = {
      {"success with a value",
       [] {
         ProposeResponse r;
         r.set_success(true);
         r.mutable_result()->set_value("v");
         return r;
       },
       CommandResult::Value{ByteString{'v'}}},
      {"success without result", [] {
         ProposeResponse r;
         r.set_success(true);
         return r;
       },
       CommandResult::Success{}},
      {"no error text", failing(std::nullopt), std::unexpected(RaftError::raft("Propose failed"))},
      {"Not the leader", failing("Not the leader"), std::unexpected(RaftError::not_leader(std::nullopt))},
      {"not leader inside", failing("zone x: not leader now"), std::unexpected(RaftError::not_leader(std::nullopt))},
      {"case matters", failing("NOT THE LEADER"), std::unexpected(RaftError::raft("NOT THE LEADER"))},
      {"other failure", failing("zone 'q' not found on this node"),
       std::unexpected(RaftError::raft("zone 'q' not found on this node"))},
  };
  auto dials = std::make_shared<std::atomic<int>>(0);
  ClientConfig pool = counted(dials);
  LeaderClientCache cache;
  const auto leader = leader_at(server.endpoint());
  for (const auto& c : cases) {
    // The handler refers to the current row, which is fine because the blocking call below
    // finishes before the loop moves on and installs the next handler.
    server.on_propose([&](const ProposeRequest&) { return c.reply(); });
    auto got = rt::block_on_via(*rt, [&]() { return RaftApiClient::propose(set_meta(), "zone-a", leader, pool, cache); });
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Every reply, success or refusal, kept the one client.
  EXPECT_EQ(dials->load(), 1);
  auto seen = server.proposals();
  ASSERT_EQ(seen.size(), cases.size());
  // The command must travel as its encoded bytes in raw_command, with the structured command field
  // left unset.
  const ByteString enc = encode_command(set_meta());
  for (const auto& r : seen) {
    EXPECT_TRUE(r.forwarded());
    EXPECT_EQ(r.zone_id(), "zone-a");
    EXPECT_EQ(r.raw_command(), std::string(enc.begin(), enc.end()));
    EXPECT_TRUE(r.request_id().empty());
    EXPECT_FALSE(r.has_command());
  }
}

// The cache holds one client, so the dial count follows the path: a dials (1), a reuses, b dials
// (2), a dials again (3) because b took its place, a reuses (3). After a stops, the cached client
// fails without a new dial (3) and is dropped, so the last call has to dial (4).
TEST(RaftApiClientPropose, CacheFollowsTheLeaderEndpointAndDropsAfterAFailedCall) {
  auto rt = runtime();
  testing::LogCapture log;
  auto a = std::make_unique<testing::ZoneApiTestServer>();
  testing::ZoneApiTestServer b;
  auto dials = std::make_shared<std::atomic<int>>(0);
  ClientConfig pool = counted(dials);
  LeaderClientCache cache;
  const auto to_a = leader_at(a->endpoint());
  const auto to_b = leader_at(b.endpoint());
  auto propose = [&](const PeerAddress& l) {
    return rt::block_on_via(*rt, [&]() { return RaftApiClient::propose(set_meta(), "z", l, pool, cache); });
  };
  struct Step {
    const char* what;
    const PeerAddress* leader;
    bool ok;
    int dials_after;
  };
  ASSERT_TRUE(propose(to_a).has_value());
  EXPECT_EQ(log.count("Connecting to Raft API at " + a->endpoint() + " (tls=false)"), 1);
  EXPECT_EQ(log.count("Connected to Raft API at " + a->endpoint()), 1);
  // The call before the loop already made the first dial, which is why the first step expects the
  // count to stay at 1.
  for (const Step& s : {Step{"same leader reuses", &to_a, true, 1}, Step{"new address dials", &to_b, true, 2},
                        Step{"back to a dials again", &to_a, true, 3}, Step{"and keeps it", &to_a, true, 3}}) {
    auto got = propose(*s.leader);
    EXPECT_EQ(got.has_value(), s.ok) << s.what;
    EXPECT_EQ(dials->load(), s.dials_after) << s.what;
  }
  // Two of the three dials so far went to a; the one to b has another endpoint in its log line and
  // does not match.
  EXPECT_EQ(log.count("Connecting to Raft API at " + a->endpoint()), 2);
  a->stop();
  auto failed = propose(to_a);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RaftError::Kind::Transport) << failed.error().to_string();
  // The failed call must leave the cache empty, and the unchanged dial count shows that it did not
  // quietly connect again and resend the command.
  EXPECT_FALSE(cache.entry.has_value());
  EXPECT_EQ(dials->load(), 3);
  auto again = propose(to_a);  // dials anew, and fails again
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(dials->load(), 4);
}

// A channel whose calls are answered only once `together` of them are in flight at once (or
// after a bound), each with success.
class GatheringChannel final : public ApiChannel {
 public:
  explicit GatheringChannel(std::shared_ptr<std::atomic<int>> in_flight, int together)
      : in_flight_(std::move(in_flight)), together_(together) {}
  asio::awaitable<ApiReply> unary(std::string, std::string) override {
    // The count is only raised, never lowered, so once the last expected call has arrived each
    // waiting call sees the full number, even if others have already returned.
    ++*in_flight_;
    auto ex = co_await asio::this_coro::executor;
    // The bound keeps a lone call from hanging: with one call in flight and sixteen wanted, it
    // still answers after ten seconds.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         in_flight_->load() < together_ && std::chrono::steady_clock::now() < end;) {
      // Waiting on a timer suspends the coroutine and frees its thread. The runtime has two
      // workers, so a blocking sleep here would stop the count at two and the sixteen calls could
      // never gather.
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    ProposeResponse r;
    r.set_success(true);
    co_return ApiReply{::grpc::Status::OK, proto::encode_message(r)};
  }

 private:
  std::shared_ptr<std::atomic<int>> in_flight_;
  int together_;
};

// Proposals forwarded together share the cached client's channel: none dials one of its own.
TEST(RaftApiClientPropose, ProposalsInFlightTogetherShareOneClient) {
  auto rt = runtime();
  static constexpr int kTogether = 16;
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  ClientConfig pool;
  // The fake dialer ignores the endpoint and hands out a channel at once, so no connection is made
  // and nothing has to listen at the address below.
  pool.dialer = [dials, in_flight](std::string, ApiChannelOptions)
      -> asio::awaitable<std::expected<std::shared_ptr<ApiChannel>, TransportError>> {
    ++*dials;
    co_return std::make_shared<GatheringChannel>(in_flight, kTogether);
  };
  LeaderClientCache cache;
  const auto leader = leader_at("http://127.0.0.1:7");
  std::vector<std::future<std::expected<CommandResult, RaftError>>> calls;
  for (int i = 0; i < kTogether; ++i) {
    // The closure takes leader, pool and cache by reference, so these locals have to outlive the
    // spawned calls.
    calls.push_back(rt->handle().spawn(
        [&]() { return RaftApiClient::propose(set_meta(), "z", leader, pool, cache); }));
  }
  for (auto& c : calls) {
    // The wait is longer than the channel's ten-second bound, so a call that gave up gathering
    // still has time to deliver its answer.
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(c.get(), CommandResult::Success{});
  }
  // The cache starts empty, so sixteen calls that may race to fill it must still end up with one
  // dial between them.
  EXPECT_EQ(dials->load(), 1);
  EXPECT_TRUE(cache.entry.has_value());
}

TEST(RaftApiClientPropose, BadEndpointIsATransportErrorWithoutACall) {
  auto rt = runtime();
  LeaderClientCache cache;
  ClientConfig pool;
  // In order: no scheme, an unsupported scheme, no host, a port that is not a number, and a port
  // above 65535.
  for (const char* endpoint : {"127.0.0.1:1", "ftp://h:1", "http://", "http://h:port", "http://h:70000"}) {
    auto got = rt::block_on_via(*rt, [&]() {
      return RaftApiClient::propose(set_meta(), "z", leader_at(endpoint), pool, cache);
    });
    ASSERT_FALSE(got.has_value()) << endpoint;
    EXPECT_EQ(got.error().kind(), RaftError::Kind::Transport) << endpoint;
    // The kind alone would not tell a rejected address from a refused connection, as both are
    // Transport; the message shows that the address itself was turned down.
    EXPECT_TRUE(got.error().to_string().find("invalid address") != std::string::npos) << got.error().to_string();
    EXPECT_FALSE(cache.entry.has_value());
  }
}

// A TCP relay on 127.0.0.1 in front of `upstream_port`: what a client sends reaches the server
// through it, until cut() resets both connections while a call is out.
class CuttableRelay {
 public:
  explicit CuttableRelay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address is bound with port 0, so the kernel picks a free port. getsockname then writes
    // the chosen port back into the same struct, from which port_ is read.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay did not listen";
    }
    port_ = ntohs(a.sin_port);
    pump_ = std::thread([this] { run(); });
  }
  // The order matters: the pump polls and accepts on the listener, so the listener may be closed
  // only after the join. The pump notices stop_ within about one poll timeout.
  ~CuttableRelay() {
    cut();
    stop_ = true;
    pump_.join();
    ::close(listener_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resets the connections open now: the client sees its connection broken under a call.
  void cut() {
    // The pump takes descriptors out of open_ under this lock before it closes them, so the loop
    // cannot touch a number that has since been reused for another file.
    std::lock_guard lock(mu_);
    for (int fd : open_) {
      // A zero linger time makes the later close abortive instead of orderly. The shutdown wakes
      // the pump, whose read then ends; the closing itself is left to the pump, which owns the
      // descriptors.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  // Runs on the pump thread and keeps the pairs to itself; open_ is the copy of the descriptors
  // that cut() may see, guarded by mu_.
  void run() {
    std::vector<std::pair<int, int>> pairs;  // (client, server)
    while (!stop_) {
      // Slot 0 is the listener, and pair i has its client at 1 + 2i and its server at 2 + 2i, so
      // pair 1 sits at slots 3 and 4. The loop below relies on this layout.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto [c, u] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({u, POLLIN, 0});
      }
      // The 20 ms timeout is what lets the loop look at stop_ when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      // Surviving pairs are collected in a new list, because erasing from pairs in place would
      // shift the indexes that match them to their poll slots.
      std::vector<std::pair<int, int>> live;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [c, u] = pairs[i];
        bool ended = false;
        for (auto [from, to, ev] : {std::tuple{c, u, fds[1 + 2 * i].revents}, std::tuple{u, c, fds[2 + 2 * i].revents}}) {
          if (ended || !(ev & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          const ssize_t n = ::read(from, buf, sizeof buf);
          // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
          // would kill the test process. A short send ends the pair as well, since bytes would
          // otherwise be lost from the stream.
          if (n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n) continue;
          ended = true;
        }
        if (!ended) {
          live.emplace_back(c, u);
          continue;
        }
        std::lock_guard lock(mu_);
        std::erase_if(open_, [&](int fd) { return fd == c || fd == u; });
        ::close(c);
        ::close(u);
      }
      pairs = std::move(live);
      // Accepting comes after the pairs were served, so a new pair has no slot in this round's fds
      // and is first polled in the next one.
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listener_, nullptr, nullptr);
        const int u = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
        // A client is kept only if the upstream connection succeeds; otherwise it is closed at
        // once and sees its connection end.
        if (c >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(c, u);
          std::lock_guard lock(mu_);
          open_.insert(open_.end(), {c, u});
        } else {
          if (c >= 0) ::close(c);
          ::close(u);
        }
      }
    }
    std::lock_guard lock(mu_);
    for (auto [c, u] : pairs) {
      ::close(c);
      ::close(u);
    }
    open_.clear();
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::thread pump_;
};

// A forward is refused (never made) only when it provably never reached the leader: no
// connection could be had, or the leader itself said it does not lead. A call the leader may have
// taken, whatever broke after, and a leader's own word that it may still commit, are unknown.
TEST(RaftApiClientPropose, OnlyACallThatNeverReachedTheLeaderIsRefused) {
  auto rt = runtime();
  struct Case {
    const char* what;
    // Sets the leader up; the endpoint to forward to.
    std::function<std::string(testing::ZoneApiTestServer&, std::unique_ptr<CuttableRelay>&, LeaderClientCache&)> arrange;
    // What the leader does with the call, when it gets one.
    std::function<ProposeResponse(const ProposeRequest&)> leader;
    // Done while the call is out, once the leader has it.
    std::function<void(CuttableRelay*)> meanwhile;
    RaftError::Kind kind;
    bool unknown;
  };
  // The outcome goes through propose_reply instead of a handwritten reply, so a row covers the
  // encoding of an error and the client's reading of it together.
  auto answer = [](const ProposalReply& outcome) {
    return [outcome](const ProposeRequest&) { return transport::propose_reply(outcome); };
  };
  auto ok = answer(CommandResult::Success{});
  // arrived tells the test that the leader has the call, and release lets the held handler finish.
  // Both are atomic because the handler and the test run on different threads.
  std::atomic<bool> arrived{false}, release{false};
  auto holds = [&](const ProposeRequest&) {
    arrived = true;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !release && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return transport::propose_reply(CommandResult::Success{});
  };
  auto port_of = [](const testing::ZoneApiTestServer& s) { return std::stoi(s.address.substr(s.address.rfind(':') + 1)); };
  // The two not_leader replies differ only in mark_sent(): without it the client reports NotLeader
  // and a certain refusal, with it a Raft error whose outcome is unknown. A timeout and a full
  // channel both arrive as Raft errors, but only the timeout is unknown.
  const std::vector<Case> cases = {
      {"the leader's address refuses connections",
       [](testing::ZoneApiTestServer& s, auto&, LeaderClientCache&) {
         s.stop();
         return s.endpoint();
       },
       ok, nullptr, RaftError::Kind::Transport, false},
      {"the connection is reset while the leader holds the call",
       [&](testing::ZoneApiTestServer& s, std::unique_ptr<CuttableRelay>& relay, LeaderClientCache&) {
         relay = std::make_unique<CuttableRelay>(port_of(s));
         return relay->endpoint();
       },
       holds, [](CuttableRelay* relay) { relay->cut(); }, RaftError::Kind::Transport, true},
      {"the leader says it does not lead", nullptr,
       answer(std::unexpected(RaftError::not_leader(std::nullopt))), nullptr, RaftError::Kind::NotLeader, false},
      {"the leader handed it on and lost the answer", nullptr,
       answer(std::unexpected(RaftError::not_leader(std::nullopt).mark_sent())), nullptr, RaftError::Kind::Raft, true},
      {"the leader's own wait ran out", nullptr, answer(std::unexpected(RaftError::timeout(10))), nullptr,
       RaftError::Kind::Raft, true},
      {"the leader's driver is full", nullptr, answer(std::unexpected(RaftError::channel_full(256))), nullptr,
       RaftError::Kind::Raft, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own server, relay and cache, since a row may stop the server or break the
    // connection. The relay is declared after the server and so is destroyed before it.
    testing::ZoneApiTestServer server;
    server.on_propose(c.leader);
    std::unique_ptr<CuttableRelay> relay;
    LeaderClientCache cache;
    const std::string endpoint = c.arrange ? c.arrange(server, relay, cache) : server.endpoint();
    // The flags are shared by all rows and must be reset before the call is spawned, or a stale
    // arrived would let the cut come too early.
    arrived = false;
    release = false;
    ClientConfig pool;
    auto call = rt->handle().spawn(
        [&]() { return RaftApiClient::propose(set_meta(), "z", leader_at(endpoint), pool, cache); });
    if (c.meanwhile) {
      // Cutting before the leader has the call would test a different case, one where the proposal
      // might never have reached it.
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !arrived && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(arrived);
      c.meanwhile(relay.get());
    }
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = call.get();
    // The handler is released only after the client has its result, so the error must come from
    // the cut and not from a reply. Releasing it here also spares the server from waiting out the
    // handler's ten seconds.
    release = true;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_EQ(outcome_unknown(got.error()), c.unknown) << got.error().to_string();
  }
}

}  // namespace
}  // namespace torvi::raft
