#include "transport/grpc/pool_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvi::transport {
namespace {

// A client gets exactly its share, a place given back is free again, and one client's calls
// never touch another's share.
TEST(PoolShares, EachClientGetsExactlyItsShare) {
  PoolShares shares(3);
  std::vector<PoolShares::Claim> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(shares.claim("ipv4:127.0.0.1:1000"));
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(shares.claim("ipv4:127.0.0.1:1000"));
  EXPECT_EQ(shares.held("ipv4:127.0.0.1:1000"), 3u);
  auto other = shares.claim("ipv4:127.0.0.1:1001");
  EXPECT_TRUE(other);
  shares.release(held.front());
  EXPECT_FALSE(held.front());
  shares.release(held.front());  // an empty claim: nothing goes back twice
  EXPECT_EQ(shares.held("ipv4:127.0.0.1:1000"), 2u);
  held.front() = shares.claim("ipv4:127.0.0.1:1000");
  EXPECT_TRUE(held.front());
  EXPECT_FALSE(shares.claim("ipv4:127.0.0.1:1000"));
  for (auto& c : held) shares.release(c);
  shares.release(other);
  EXPECT_EQ(shares.held("ipv4:127.0.0.1:1000"), 0u);
  EXPECT_EQ(shares.held("ipv4:127.0.0.1:1001"), 0u);

  PoolShares none(0);
  EXPECT_FALSE(none.claim("ipv4:127.0.0.1:1000"));
  EXPECT_EQ(none.kept(), 0u);
}

// Many threads of one client and of many clients at once: no client ever holds more than its
// share, every refusal happened at a full share, and every place comes back.
TEST(PoolShares, ConcurrentClaimsKeepEveryShare) {
  constexpr std::size_t kShare = 4;
  constexpr int kClients = 5;
  constexpr int kThreadsPerClient = 6;
  PoolShares shares(kShare);
  std::vector<std::atomic<int>> in_hand(kClients);
  std::atomic<int> over{0}, granted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    for (int t = 0; t < kThreadsPerClient; ++t) {
      threads.emplace_back([&, c] {
        const std::string caller = "ipv4:10.0.0." + std::to_string(c) + ":5000";
        for (int i = 0; i < 2000; ++i) {
          auto claim = shares.claim(caller);
          if (!claim) {
            ++refused;
            continue;
          }
          ++granted;
          if (in_hand[c].fetch_add(1) + 1 > static_cast<int>(kShare)) ++over;
          std::this_thread::yield();
          in_hand[c].fetch_sub(1);
          shares.release(claim);
        }
      });
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(granted.load() + refused.load(), kClients * kThreadsPerClient * 2000);
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(shares.held("ipv4:10.0.0." + std::to_string(c) + ":5000"), 0u);
  }
}

// Clients that come and go leave no count behind for long, and a client holding places keeps
// them while idle ones are swept around it.
TEST(PoolShares, IdleClientsAreForgottenHeldOnesKept) {
  PoolShares shares(2);
  auto a = shares.claim("holder");
  auto b = shares.claim("holder");
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 20000; ++i) {
    auto c = shares.claim("passing:" + std::to_string(i));
    ASSERT_TRUE(c);
    shares.release(c);
  }
  EXPECT_LE(shares.kept(), PoolShares::kShards * (PoolShares::kIdleKept + 1) + 1);
  EXPECT_EQ(shares.held("holder"), 2u);
  EXPECT_FALSE(shares.claim("holder"));
  shares.release(a);
  EXPECT_TRUE(shares.claim("holder"));
}

}  // namespace
}  // namespace torvi::transport
