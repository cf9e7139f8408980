// Group commit: many writers sharing transactions lose nothing and see each other's changes in
// order; an operation that fails alone changes nothing; a commit that fails fails exactly the
// callers of its group.
#include "vesk/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "vesk/crash_backend_testutil.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

const TableDefinition kTable = TableDefinition::bytes("t");

std::unique_ptr<Database> make_db(const std::shared_ptr<CrashState>& state) {
  DatabaseOptions o;
  o.max_cache_bytes = 4 << 20;
  auto db = Database::create(std::make_unique<CrashBackend>(state), o);
  EXPECT_TRUE(db);
  return db ? std::move(*db) : nullptr;
}

std::map<std::string, std::string> contents(Database& db) {
  std::map<std::string, std::string> out;
  auto rx = db.begin_read();
  EXPECT_TRUE(rx);
  auto t = (*rx)->open_table(kTable);
  if (!t) return out;
  auto it = t->iter();
  while (auto e = it->next()) {
    if (!*e) break;
    out.emplace((*e)->key.as_string(), (*e)->value.as_string());
  }
  return out;
}

// Stores key=value; with `fail`, writes first and then reports failure.
GroupCommit::Operation put_op(std::string key, std::string value, bool fail = false) {
  return [key, value, fail](WriteTransaction& tx) {
    auto t = tx.open_table(kTable);
    if (!t || !t->insert(as_bytes(key), as_bytes(value))) return false;
    return !fail;
  };
}

void many_writers(std::size_t max_group);

TEST(GroupCommit, ManyWritersLoseNothingAndSeeEarlierOperations) {
  // Small groups leave a leader's own operation behind the group it runs (it leads on) and hand
  // the lead to a caller already queued.
  for (std::size_t max_group : {std::size_t{1024}, std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE("max_group " + std::to_string(max_group));
    many_writers(max_group);
  }
}

void many_writers(std::size_t max_group) {
  auto state = std::make_shared<CrashState>();
  auto db = make_db(state);
  GroupCommit::Options options;
  options.max_group = max_group;
  GroupCommit group(*db, options);
  const auto syncs_before = state->syncs;
  constexpr int kThreads = 12, kOps = 60;
  std::atomic<int> errors{0};
  std::mutex order_mu;
  std::vector<int> after_order;  // counter values in the order their after-commit hooks ran
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        int seen = -1;
        // A read-modify-write of a shared counter: it only adds up if every operation sees the
        // ones before it in its group.
        auto op = [&, t, i](WriteTransaction& tx) {
          auto tab = tx.open_table(kTable);
          if (!tab) return false;
          auto cur = tab->get(as_bytes("counter"));
          if (!cur) return false;
          int n = *cur ? std::stoi(std::string((**cur).as_string())) : 0;
          seen = n;
          if (!tab->insert(as_bytes("counter"), as_bytes(std::to_string(n + 1)))) return false;
          return tab->insert(as_bytes("k" + std::to_string(t) + "-" + std::to_string(i)), as_bytes("v")).has_value();
        };
        auto after = [&] {
          std::lock_guard l(order_mu);
          after_order.push_back(seen);
        };
        auto r = group.run(op, after);
        if (!r || !*r) ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  auto all = contents(*db);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kOps + 1));
  EXPECT_EQ(all["counter"], std::to_string(kThreads * kOps));
  ASSERT_EQ(after_order.size(), static_cast<std::size_t>(kThreads * kOps));
  for (std::size_t i = 0; i < after_order.size(); ++i) ASSERT_EQ(after_order[i], static_cast<int>(i));
  auto stats = group.stats();
  EXPECT_EQ(stats.operations, static_cast<std::uint64_t>(kThreads * kOps));
  EXPECT_LE(stats.groups, stats.operations);
  EXPECT_GE(stats.groups * max_group, stats.operations);
  EXPECT_EQ(state->syncs - syncs_before, stats.groups);  // one sync per group
}

// Holds the first sync of a group until the test lets it go, so that the next callers queue up
// behind it and form one group.
struct SyncGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, held = false, open = false;
  // True for the sync it held.
  bool hook(CrashState&) {
    std::unique_lock l(mu);
    if (!armed) return false;
    armed = false;
    held = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    return true;
  }
  bool wait_held() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return held; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

bool wait_queued(GroupCommit& g, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g.queued() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(GroupCommit, OutcomesOfOneGroup) {
  struct Case {
    const char* name;
    std::vector<bool> fails;  // per queued operation: reports its own failure
    bool commit_fails;
  };
  const std::vector<Case> cases = {
      {"all succeed in one commit", {false, false, false, false}, false},
      {"one fails alone, the others land", {false, true, false, false}, false},
      {"every one fails", {true, true}, false},
      // The operation that failed on its own reports its own failure, not the commit's.
      {"the commit fails: exactly this group fails", {false, false, true, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<CrashState>();
    auto db = make_db(state);
    GroupCommit group(*db);
    SyncGate gate;
    std::atomic<bool> fail_next_sync{false};
    state->on_sync = [&](CrashState& s) {
      if (gate.hook(s) || !fail_next_sync.exchange(false)) return;
      std::lock_guard l(s.mutex);
      s.fail_at = s.calls;  // this very sync
    };
    // The leader's own group: its commit's sync waits at the gate.
    gate.armed = true;
    std::expected<bool, TransactionError> first;
    std::thread leader([&] { first = group.run(put_op("first", "1")); });
    ASSERT_TRUE(gate.wait_held());
    std::vector<std::expected<bool, TransactionError>> results(c.fails.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < c.fails.size(); ++i)
      callers.emplace_back([&, i] { results[i] = group.run(put_op("op" + std::to_string(i), "v", c.fails[i])); });
    ASSERT_TRUE(wait_queued(group, c.fails.size()));
    // The queued group's commit fails at its sync, after its pages and header were written.
    fail_next_sync = c.commit_fails;
    gate.release();
    leader.join();
    for (auto& t : callers) t.join();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    const auto stats = group.stats();
    EXPECT_EQ(stats.groups, 2u);
    std::map<std::string, std::string> expect = {{"first", "1"}};
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
      if (c.commit_fails && !c.fails[i]) {
        EXPECT_FALSE(results[i]) << i;  // in the failed commit
      } else {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(*results[i], !c.fails[i]) << i;
        if (!c.fails[i]) expect["op" + std::to_string(i)] = "v";
      }
    }
    if (c.commit_fails) {
      // Later callers get the latched failure; what is durable is exactly the first group.
      EXPECT_FALSE(group.run(put_op("later", "v")));
      db.reset();
      auto reopened = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->durable),
                                       DatabaseOptions{});
      ASSERT_TRUE(reopened);
      EXPECT_EQ(contents(**reopened), expect);
    } else {
      EXPECT_EQ(contents(*db), expect);
    }
  }
}

// Writers that once fell into two groups come together again: the leader of the second waits for
// the first group's caller, who comes back at once, instead of committing without it.
TEST(GroupCommit, WritersSplitAcrossTwoGroupsShareTheNextSync) {
  auto state = std::make_shared<CrashState>();
  auto db = make_db(state);
  GroupCommit::Options options;
  // A wait that only its end condition ends: the test does not depend on how fast threads run.
  options.gather = std::chrono::seconds(20);
  options.max_gather = options.gather;
  GroupCommit group(*db, options);
  SyncGate gate;
  state->on_sync = [&](CrashState& s) { (void)gate.hook(s); };
  gate.armed = true;
  // The first writer's group commits alone, its sync held. It writes again once answered, as late
  // as a client whose answer crosses the network: once the next group committed, or after 200 ms
  // when that group waits for it.
  std::atomic<int> failures{0};
  std::thread first([&] {
    auto r = group.run(put_op("a1", "v"));
    if (!r || !*r) ++failures;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (group.stats().groups < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    r = group.run(put_op("a2", "v"));
    if (!r || !*r) ++failures;
  });
  ASSERT_TRUE(gate.wait_held());
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] {
      auto r = group.run(put_op("b" + std::to_string(i), "v"));
      if (!r || !*r) ++failures;
    });
  }
  ASSERT_TRUE(wait_queued(group, 3));
  gate.release();
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto stats = group.stats();
  EXPECT_EQ(stats.operations, 5u);
  EXPECT_EQ(stats.groups, 2u) << "the three queued writers committed without the first one's second write";
  EXPECT_EQ(contents(*db).size(), 5u);
}

// A writer alone is never held for the gathering bound: nobody else is known to be coming, so
// each of its writes commits at once, however long the bound.
TEST(GroupCommit, ALoneWriterIsNotHeldForTheBound) {
  auto state = std::make_shared<CrashState>();
  auto db = make_db(state);
  GroupCommit::Options options;
  options.gather = std::chrono::seconds(3);
  options.max_gather = options.gather;
  GroupCommit group(*db, options);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto r = group.run(put_op("k" + std::to_string(i), "v"));
    ASSERT_TRUE(r && *r);
  }
  // Held even once, the writes would take the whole bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(group.stats().groups, 3u);
  EXPECT_EQ(contents(*db).size(), 3u);
}

TEST(GroupCommit, AnOperationCallingBackInIsRefused) {
  auto state = std::make_shared<CrashState>();
  auto db = make_db(state);
  GroupCommit group(*db);
  std::optional<std::expected<bool, TransactionError>> inner;
  auto r = group.run([&](WriteTransaction& tx) {
    inner = group.run(put_op("nested", "v"));
    return put_op("outer", "v")(tx);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error().kind(), TransactionError::Kind::WriteTransactionInProgress);
  EXPECT_EQ(contents(*db), (std::map<std::string, std::string>{{"outer", "v"}}));
}

}  // namespace
}  // namespace torvi::vesk

namespace torvi::vesk {
namespace {

// A new leader waits for the last group's callers at least the plain bound, as long as the last
// group took when that is longer (a slow sync), never beyond the cap, and not at all when
// gathering is off.
TEST(GroupCommit, GatherBoundFollowsTheLastGroupsTime) {
  using us = std::chrono::microseconds;
  GroupCommit::Options o;  // 200 us plain, the last group's time, at most 2 ms
  GroupCommit::Options half;
  half.gather_share = 0.5;
  GroupCommit::Options off;
  off.gather = us(0);
  GroupCommit::Options no_share;
  no_share.gather_share = 0;
  struct Case {
    const GroupCommit::Options* options;
    us last_group;
    us expect;
  };
  const std::vector<Case> cases = {
      {&o, us(0), us(200)},         {&o, us(100), us(200)},       {&o, us(1000), us(1000)},
      {&o, us(3000), us(2000)},     {&o, us(60000), us(2000)},    {&half, us(300), us(200)},
      {&half, us(1000), us(500)},   {&half, us(3000), us(1500)},  {&off, us(3000), us(0)},
      {&no_share, us(3000), us(200)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GroupCommit::gather_bound(*c.options, c.last_group), c.expect) << c.last_group.count();
}

}  // namespace
}  // namespace torvi::vesk
