#include "raft/transport/client.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/runtime.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/transport/zone_server_testutil.h"

namespace torvi::raft {
namespace {

std::unique_ptr<rt::Runtime> runtime() {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "client-test", .worker_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

PeerAddress leader_at(const std::string& endpoint, std::uint64_t id = 2) {
  PeerAddress a;
  a.endpoint = endpoint;
  a.node_id = id;
  return a;
}

// A pool config whose dials are counted.
ClientConfig counted(std::shared_ptr<std::atomic<int>> dials) {
  ClientConfig c;
  c.dialer = [dials, inner = grpc_api_dialer()](std::string endpoint, ApiChannelOptions o) {
    ++*dials;
    return inner(std::move(endpoint), std::move(o));
  };
  return c;
}

Command set_meta() { return Command::SetMetadata{"/a", ByteString{1, 2, 3}}; }

TEST(ProtoResultToCommandResult, EveryAlternative) {
  using contracts::HolderInfo;
  using contracts::LockAcquireResult;
  struct Case {
    const char* what;
    std::optional<RaftResponse> in;
    CommandResult want;
  };
  auto lock = [](bool acquired, std::optional<std::string> holder, std::uint64_t ms) {
    RaftResponse r;
    r.mutable_lock_result()->set_acquired(acquired);
    if (holder) r.mutable_lock_result()->set_current_holder(*holder);
    r.mutable_lock_result()->set_expires_at_ms(ms);
    return r;
  };
  RaftResponse empty;
  RaftResponse meta;
  meta.mutable_metadata_result();
  RaftResponse value;
  value.set_value("xy");
  RaftResponse refused;  // a refusal on the leader stays a refusal here
  refused.set_success(false);
  refused.set_error("CAS conflict");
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

TEST(RaftApiClientPropose, SendsOneForwardedRequestAndMapsTheReply) {
  auto rt = runtime();
  testing::ZoneApiTestServer server;
  struct Case {
    const char* what;
    std::function<ProposeResponse()> reply;
    std::expected<CommandResult, RaftError> want;
  };
  auto failing = [](std::optional<std::string> error) {
    return [error] {
      ProposeResponse r;
      r.set_success(false);
      if (error) r.set_error(*error);
      r.set_leader_address("10.0.0.9:2126");  // never used as a hint
      return r;
    };
  };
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
    server.on_propose([&](const ProposeRequest&) { return c.reply(); });
    auto got = rt::block_on_via(*rt, [&]() { return RaftApiClient::propose(set_meta(), "zone-a", leader, pool, cache); });
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Every reply, success or refusal, kept the one client.
  EXPECT_EQ(dials->load(), 1);
  auto seen = server.proposals();
  ASSERT_EQ(seen.size(), cases.size());
  const ByteString enc = encode_command(set_meta());
  for (const auto& r : seen) {
    EXPECT_TRUE(r.forwarded());
    EXPECT_EQ(r.zone_id(), "zone-a");
    EXPECT_EQ(r.raw_command(), std::string(enc.begin(), enc.end()));
    EXPECT_TRUE(r.request_id().empty());
    EXPECT_FALSE(r.has_command());
  }
}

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
  for (const Step& s : {Step{"same leader reuses", &to_a, true, 1}, Step{"new address dials", &to_b, true, 2},
                        Step{"back to a dials again", &to_a, true, 3}, Step{"and keeps it", &to_a, true, 3}}) {
    auto got = propose(*s.leader);
    EXPECT_EQ(got.has_value(), s.ok) << s.what;
    EXPECT_EQ(dials->load(), s.dials_after) << s.what;
  }
  EXPECT_EQ(log.count("Connecting to Raft API at " + a->endpoint()), 2);
  a->stop();
  auto failed = propose(to_a);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RaftError::Kind::Transport) << failed.error().to_string();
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
    ++*in_flight_;
    auto ex = co_await asio::this_coro::executor;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         in_flight_->load() < together_ && std::chrono::steady_clock::now() < end;) {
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
  pool.dialer = [dials, in_flight](std::string, ApiChannelOptions)
      -> asio::awaitable<std::expected<std::shared_ptr<ApiChannel>, TransportError>> {
    ++*dials;
    co_return std::make_shared<GatheringChannel>(in_flight, kTogether);
  };
  LeaderClientCache cache;
  const auto leader = leader_at("http://127.0.0.1:7");
  std::vector<std::future<std::expected<CommandResult, RaftError>>> calls;
  for (int i = 0; i < kTogether; ++i) {
    calls.push_back(rt->handle().spawn(
        [&]() { return RaftApiClient::propose(set_meta(), "z", leader, pool, cache); }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(c.get(), CommandResult::Success{});
  }
  EXPECT_EQ(dials->load(), 1);
  EXPECT_TRUE(cache.entry.has_value());
}

TEST(RaftApiClientPropose, BadEndpointIsATransportErrorWithoutACall) {
  auto rt = runtime();
  LeaderClientCache cache;
  ClientConfig pool;
  for (const char* endpoint : {"127.0.0.1:1", "ftp://h:1", "http://", "http://h:port", "http://h:70000"}) {
    auto got = rt::block_on_via(*rt, [&]() {
      return RaftApiClient::propose(set_meta(), "z", leader_at(endpoint), pool, cache);
    });
    ASSERT_FALSE(got.has_value()) << endpoint;
    EXPECT_EQ(got.error().kind(), RaftError::Kind::Transport) << endpoint;
    EXPECT_TRUE(got.error().to_string().find("invalid address") != std::string::npos) << got.error().to_string();
    EXPECT_FALSE(cache.entry.has_value());
  }
}

}  // namespace
}  // namespace torvi::raft
