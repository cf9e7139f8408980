/*
 * Runs ControlStateStore against a live zone that SetUp starts anew for every test. Stores on the
 * leader do the writes that have to succeed. Stores on a follower show what replication brought
 * over, or how a failing write is worded. Answers come back as an expected value that may hold an
 * optional, so a failed call, an absent key and a stored value are three different results.
 */
#include "raft/control_state_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "raft/running_zone_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::RunningZone;

class ControlStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = RunningZone::start();
    ASSERT_TRUE(zone);
  }
  std::shared_ptr<ControlStateStore> store(std::uint64_t id, std::string ns = "auth") {
    return std::make_shared<ControlStateStore>(zone->runtime(), zone->node(id), std::move(ns));
  }
  std::unique_ptr<RunningZone> zone;
};

TEST_F(ControlStateTest, PutIfAbsentRaceHasExactlyOneWinner) {
  auto a = store(zone->leader_id());
  auto b = store(zone->leader_id());
  for (int round = 0; round < 5; ++round) {
    const std::string key = "k" + std::to_string(round);
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      // The thread copies t because the loop goes on changing it. key and wins may be references,
      // since the joins below end before either goes out of scope. Threads 1 and 3 write through
      // a, 0 and 2 through b, so the race crosses two store objects.
      ts.emplace_back([&, t] {
        auto r = (t % 2 ? a : b)->put_if_absent(key, "v" + std::to_string(t));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        if (*r) ++wins;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1) << key;
  }
  // A present key keeps its value whatever is offered.
  auto before = a->get("k0");
  EXPECT_EQ(a->put_if_absent("k0", "other"), false);
  EXPECT_EQ(a->get("k0").value_or(std::nullopt), before.value_or(std::nullopt));
}

// A store given the zone's source asks it at every call: while the zone is not open it
// answers an error, and once the zone has a (new) handle it serves through that one.
TEST_F(ControlStateTest, StoreFollowsTheZonesCurrentHandle) {
  std::shared_ptr<ZoneConsensus> current;
  // The source reads current by reference, so the later assignment reaches this same store without
  // rebuilding it.
  auto s = std::make_shared<ControlStateStore>(zone->runtime(), ControlStateStore::ZoneSource([&current] { return current; }),
                                               "auth");
  auto closed = s->get("key");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message.find("not open"), std::string::npos) << closed.error().message;
  EXPECT_FALSE(s->put("key", "v").has_value());
  current = zone->node(zone->leader_id());
  ASSERT_TRUE(s->put("key", "v").has_value());
  EXPECT_EQ(s->get("key").value_or(std::nullopt), std::optional<std::string>("v"));
  auto listed = s->list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(ControlStateTest, DeleteAnswersWhetherTheKeyWasThere) {
  auto s = store(zone->leader_id());
  EXPECT_EQ(s->delete_key("absent"), false);
  ASSERT_TRUE(s->put("key", "v").has_value());
  EXPECT_EQ(s->get("key").value_or(std::nullopt), std::optional<std::string>("v"));  // read back on the writing node
  EXPECT_EQ(s->delete_key("key"), true);
  EXPECT_EQ(s->delete_key("key"), false);
  // remove succeeds on a key that is already gone; only delete_key tells the two cases apart.
  EXPECT_TRUE(s->remove("key").has_value());
}

TEST_F(ControlStateTest, NamespacesStaySeparateAndKeysKeepEveryByte) {
  auto auth = store(zone->leader_id(), "auth");
  auto ca = store(zone->leader_id(), "foreign-ca");
  // The explicit length is needed: built from the literal alone, the string would stop at the zero
  // byte and hold just "a".
  const std::string zero_key("a\0b", 3);
  ASSERT_TRUE(auth->put("k2", "two").has_value());
  ASSERT_TRUE(auth->put(zero_key, "zero").has_value());
  ASSERT_TRUE(ca->put("k1", "anchor").has_value());
  ASSERT_TRUE(auth->put("", "bare").has_value());  // the namespace's own row, never listed
  // Without this wait the follower's replica might not have applied the writes yet.
  ASSERT_TRUE(zone->settle());
  auto f = store(zone->followers().front(), "auth");
  EXPECT_EQ(f->get(zero_key).value_or(std::nullopt), std::optional<std::string>("zero"));
  auto listed = f->list();
  ASSERT_TRUE(listed.has_value());
  // Rows come in byte order, so the key starting with "a" precedes "k2", and the other namespace's
  // "k1" must not show up.
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{{zero_key, "zero"}, {"k2", "two"}}));
}

TEST_F(ControlStateTest, FailuresNameTheOperationNamespaceAndKey) {
  auto n = zone->node(zone->followers().front());
  n->waits().leader_wait = 50ms;
  auto s = std::make_shared<ControlStateStore>(zone->runtime(), n, "auth");
  auto p = s->put("k", "v");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().message.starts_with("put(auth/k): ")) << p.error().message;
  // A conditional put reports its failure under the plain "put" name too.
  auto pa = s->put_if_absent("k", "v");
  ASSERT_FALSE(pa.has_value());
  EXPECT_TRUE(pa.error().message.starts_with("put(auth/k): ")) << pa.error().message;
  auto d = s->delete_key("k");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message.starts_with("delete(auth/k): ")) << d.error().message;
}

}  // namespace
}  // namespace torvi::raft
