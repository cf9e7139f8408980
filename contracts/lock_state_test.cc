/*
 * Exercises the lock table through its public operations. Scripted scenarios each run on a fresh
 * table, smaller tests pin down expiry arithmetic, listing and path splitting, and two
 * pseudo-random runs compare whole tables after long sequences of commands. Time is just a number
 * passed to each call, so leases expire without any waiting. The random runs start from fixed
 * seeds.
 */
#include "contracts/lock_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace torvi::contracts {
namespace {

enum class Op { Acquire, Extend, Release, Force, Get };

// One operation and what it must answer. For Acquire: ok = acquired, plus current/max/ids.
// For Extend/Release/Force: ok = the boolean. For Get: ok = present, plus ids and max.
struct Step {
  Op op;
  std::string path;
  std::string id = "";
  // The capacity an Acquire asks for; the other operations ignore it.
  std::uint32_t max = 1;
  std::uint32_t ttl = 10;
  // Read by Acquire and Extend alone. Release, Force and Get take no time, so their rows usually
  // carry 0.
  std::uint64_t now = 100;
  bool ok = true;
  // Compared for Acquire only; a Get row may leave it at 0 even though ids lists a holder.
  std::uint32_t current = 0;
  std::uint32_t want_max = 0;
  std::vector<std::string> ids = {};
};

// The steps share one table and build on each other, so moving or removing one changes what later
// steps must answer.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// Keeps the stored order, which is the order holders joined in; a refresh does not move a holder,
// so expected ids are listed by first acquisition.
std::vector<std::string> ids_of(const std::vector<HolderInfo>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.lock_id);
  return out;
}

void run(const Scenario& sc) {
  LockState st;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    // Puts the scenario, step number, path and id into each failure message of this iteration,
    // since the checks below are shared by all rows.
    SCOPED_TRACE(sc.name + " step " + std::to_string(i) + " " + s.path + " " + s.id);
    switch (s.op) {
      case Op::Acquire: {
        auto r = st.apply_acquire(s.path, s.id, s.max, s.ttl, "holder " + s.id, s.now);
        EXPECT_EQ(r.acquired, s.ok);
        EXPECT_EQ(r.current_holders, s.current);
        EXPECT_EQ(r.max_holders, s.want_max);
        // A refusal caused by another path answers 0 holders and no ids, while one caused by the
        // path's own holders lists them.
        EXPECT_EQ(ids_of(r.holders), s.ids);
        break;
      }
      case Op::Extend:
        EXPECT_EQ(st.apply_extend(s.path, s.id, s.ttl, s.now), s.ok);
        break;
      case Op::Release:
        EXPECT_EQ(st.apply_release(s.path, s.id), s.ok);
        break;
      case Op::Force:
        EXPECT_EQ(st.force_remove(s.path), s.ok);
        break;
      case Op::Get: {
        auto info = st.get_lock(s.path);
        // A mismatch here leaves run, which skips the rest of this scenario; the scenarios after
        // it still run.
        ASSERT_EQ(info.has_value(), s.ok);
        if (info) {
          EXPECT_EQ(info->path, s.path);
          EXPECT_EQ(ids_of(info->holders), s.ids);
          EXPECT_EQ(info->max_holders, s.want_max);
        }
        break;
      }
    }
  }
}

using A = Op;

// A row reads operation, path, id, requested max, ttl and now, followed by the wanted ok, holder
// count, max and ids. Fields left off the end take the defaults in Step. In the shared lock
// scenario L3 is refused twice, first because both places are taken and then because it asks for
// 3; both answers report the stored max of 2. A conflict with another path reports the requested
// max instead, as the row asking for 5 shows.
TEST(LockState, Scenarios) {
  // Leases end at now + ttl, and that second is already outside the lease. In the scenario with
  // one live holder among expired ones, L1 runs to 110 and L2 to 200: at 150 L2 alone still blocks
  // /a, and at 200 nobody does, so L3 gets it. In the extend scenario a lease renewed at 105 for
  // 10 seconds refuses L2 at 112 and admits it at 115.
  const std::vector<Scenario> scenarios = {
      {"ancestor and descendant conflicts",
       {
           {A::Acquire, "/a/b", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/a", "L2", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/a", "L2", 5, 10, 100, false, 0, 5, {}},  // max echoes the request
           {A::Acquire, "/a/b/c", "L3", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/", "L3", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/a/bc", "L4", 1, 10, 100, true, 1, 1, {"L4"}},
           {A::Get, "/a", "", 0, 0, 0, false},
       }},
      {"shared lock up to max, mismatch refused",
       {
           {A::Acquire, "/x", "L1", 2, 10, 100, true, 1, 2, {"L1"}},
           {A::Acquire, "/x", "L2", 2, 10, 100, true, 2, 2, {"L1", "L2"}},
           {A::Acquire, "/x", "L3", 2, 10, 100, false, 2, 2, {"L1", "L2"}},
           {A::Acquire, "/x", "L3", 3, 10, 100, false, 2, 2, {"L1", "L2"}},
           {A::Acquire, "/x", "L1", 7, 10, 100, true, 2, 2, {"L1", "L2"}},  // refresh ignores max
       }},
      {"mismatched max refused below capacity",
       {
           {A::Acquire, "/x", "L1", 3, 10, 100, true, 1, 3, {"L1"}},
           {A::Acquire, "/x", "L2", 1, 10, 100, false, 1, 3, {"L1"}},
       }},
      {"holder on its own path expires at expires_at",
       {
           {A::Acquire, "/x", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/x", "L2", 1, 10, 109, false, 1, 1, {"L1"}},
           {A::Acquire, "/x", "L2", 1, 10, 110, true, 1, 1, {"L2"}},
       }},
      {"expiry resets max_holders to the new request",
       {
           {A::Acquire, "/x", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/x", "L2", 4, 10, 200, true, 1, 4, {"L2"}},
       }},
      // Expired holders of other paths never block, whatever time has passed.
      {"expired descendant does not block ancestor",
       {
           {A::Acquire, "/a/b", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/a", "L2", 1, 10, 109, false, 0, 1, {}},
           {A::Acquire, "/a", "L2", 1, 10, 110, true, 1, 1, {"L2"}},
           // The expired holder stays recorded until its own path is touched...
           {A::Get, "/a/b", "", 0, 0, 0, true, 0, 1, {"L1"}},
           // ...and it no longer blocks, but /a now does.
           {A::Acquire, "/a/b", "L3", 1, 10, 111, false, 0, 1, {}},
       }},
      {"expired ancestor does not block descendant",
       {
           {A::Acquire, "/a", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/a/b/c", "L2", 1, 10, 500, true, 1, 1, {"L2"}},
       }},
      {"one live holder among expired ones still blocks",
       {
           {A::Acquire, "/a/b", "L1", 2, 10, 100, true, 1, 2, {"L1"}},
           {A::Acquire, "/a/b", "L2", 2, 100, 100, true, 2, 2, {"L1", "L2"}},
           {A::Acquire, "/a", "L3", 1, 10, 150, false, 0, 1, {}},
           {A::Acquire, "/a", "L3", 1, 10, 200, true, 1, 1, {"L3"}},
       }},
      {"extend purges an expired holder",
       {
           {A::Acquire, "/a/b", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Extend, "/a/b", "L1", 1, 10, 500, false},
           {A::Get, "/a/b", "", 0, 0, 0, false},
       }},
      {"release by another id keeps expired holders",
       {
           {A::Acquire, "/a/b", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Release, "/a/b", "L9", 0, 0, 0, false},
           {A::Get, "/a/b", "", 0, 0, 0, true, 0, 1, {"L1"}},
           {A::Release, "/a/b", "L1", 0, 0, 0, true},
           {A::Get, "/a/b", "", 0, 0, 0, false},
           {A::Release, "/a/b", "L1", 0, 0, 0, false},
       }},
      {"trailing slash path: other paths still conflict",
       {
           {A::Acquire, "/", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/a", "L2", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/a/", "L2", 1, 10, 100, false, 0, 1, {}},
       }},
      // The path's own holders are judged by its own entry, not as a conflict with itself: the
      // holder can refresh and a shared lock on "/" admits further holders.
      {"trailing slash path: own entry refreshes and shares",
       {
           {A::Acquire, "/", "L1", 2, 10, 100, true, 1, 2, {"L1"}},
           {A::Acquire, "/", "L1", 2, 20, 101, true, 1, 2, {"L1"}},
           {A::Acquire, "/", "L2", 2, 10, 101, true, 2, 2, {"L1", "L2"}},
           {A::Acquire, "/", "L3", 2, 10, 101, false, 2, 2, {"L1", "L2"}},
           {A::Extend, "/", "L1", 0, 10, 102, true},
           {A::Release, "/", "L2", 0, 0, 0, true},
           {A::Acquire, "/a/", "L4", 1, 10, 102, false, 0, 1, {}},
       }},
      {"trailing slash path /a/: descendants conflict",
       {
           {A::Acquire, "/a/", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/a/", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           // Paths are compared as given: /a/ is not an ancestor of /a/x.
           {A::Acquire, "/a/x", "L2", 1, 10, 100, true, 1, 1, {"L2"}},
           {A::Acquire, "/a", "L3", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/ab", "L3", 1, 10, 100, true, 1, 1, {"L3"}},
       }},
      {"max 0 refused, entry invisible, then max 1 granted",
       {
           {A::Acquire, "/x", "L1", 0, 10, 100, false, 0, 0, {}},
           {A::Get, "/x", "", 0, 0, 0, false},
           {A::Acquire, "/x/y", "L2", 1, 10, 100, true, 1, 1, {"L2"}},  // empty entry blocks nothing
           {A::Release, "/x/y", "L2", 0, 0, 0, true},
           {A::Acquire, "/x", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
       }},
      {"extend",
       {
           {A::Extend, "/x", "L1", 0, 10, 100, false},
           {A::Acquire, "/x", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Extend, "/x", "L2", 0, 10, 105, false},
           {A::Extend, "/x", "L1", 0, 10, 105, true},
           {A::Acquire, "/x", "L2", 1, 10, 112, false, 1, 1, {"L1"}},  // extended to 115
           {A::Acquire, "/x", "L2", 1, 10, 115, true, 1, 1, {"L2"}},
       }},
      {"ttl 0 expires at once",
       {
           {A::Acquire, "/x", "L1", 1, 0, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "/x", "L2", 1, 10, 100, true, 1, 1, {"L2"}},
           {A::Acquire, "/y", "L3", 1, 0, 100, true, 1, 1, {"L3"}},
           {A::Extend, "/y", "L3", 0, 10, 100, false},
           {A::Get, "/y", "", 0, 0, 0, false},
       }},
      {"force remove",
       {
           {A::Force, "/x", "", 0, 0, 0, false},
           {A::Acquire, "/x", "L1", 0, 10, 100, false, 0, 0, {}},
           {A::Force, "/x", "", 0, 0, 0, true},  // an empty entry counts as there
           {A::Acquire, "/x", "L1", 2, 10, 100, true, 1, 2, {"L1"}},
           {A::Acquire, "/x", "L2", 2, 10, 100, true, 2, 2, {"L1", "L2"}},
           {A::Force, "/x", "", 0, 0, 0, true},
           {A::Get, "/x", "", 0, 0, 0, false},
       }},
      {"relative paths",
       {
           {A::Acquire, "a/b", "L1", 1, 10, 100, true, 1, 1, {"L1"}},
           {A::Acquire, "a", "L2", 1, 10, 100, false, 0, 1, {}},
           {A::Acquire, "/a", "L2", 1, 10, 100, true, 1, 1, {"L2"}},
       }},
  };
  // Each call builds its own LockState, so scenarios can reuse the same paths and ids.
  for (const auto& sc : scenarios) run(sc);
}

// The refresh at 105 with ttl 10 moves the end from 110 to 115, counted from the refresh and not
// added to the old end. The acquisition time and the first holder text stay, although the second
// call passes another text.
TEST(LockState, RefreshKeepsAcquiredAt) {
  LockState st;
  st.apply_acquire("/x", "L1", 1, 10, "h", 100);
  auto r = st.apply_acquire("/x", "L1", 1, 10, "other text", 105);
  ASSERT_TRUE(r.acquired);
  ASSERT_EQ(r.holders.size(), 1u);
  EXPECT_EQ(r.holders[0].acquired_at, 100u);
  EXPECT_EQ(r.holders[0].expires_at, 115u);
  EXPECT_EQ(r.holders[0].holder_info, "h");
}

TEST(LockState, ExpirySaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  LockState st;
  // The true sum would be 90 past the largest value; wrapped, it would be a tiny number and the
  // lease would count as expired.
  auto r = st.apply_acquire("/x", "L1", 1, 100, "h", kMax - 10);
  ASSERT_TRUE(r.acquired);
  EXPECT_EQ(r.holders[0].expires_at, kMax);
  // The lease is still live at kMax - 1 because its end, kMax, is greater, so the extend finds the
  // holder and clamps again.
  EXPECT_TRUE(st.apply_extend("/x", "L1", std::numeric_limits<std::uint32_t>::max(), kMax - 1));
  EXPECT_EQ(st.get_lock("/x")->holders[0].expires_at, kMax);
  // The exact boundary: kMax - 5 plus 5 fits without clamping and gives the same end.
  r = st.apply_acquire("/y", "L1", 1, 5, "h", kMax - 5);
  EXPECT_EQ(r.holders[0].expires_at, kMax);
}

TEST(LockState, ListLocks) {
  LockState st;
  // These paths share leading bytes but none is an ancestor of another, so all four can be held at
  // once.
  for (auto p : {"/a", "/ab", "/abc", "/b"}) ASSERT_TRUE(st.apply_acquire(p, "L", 1, 10, "", 100).acquired);
  // /aa sorts between /a and /ab, so a listing from /a has to step over this entry and go on
  // rather than stop at it.
  st.apply_acquire("/aa", "L", 0, 10, "", 100);  // empty entry: never listed
  auto paths = [&](std::string_view prefix, std::size_t limit) {
    std::vector<std::string> out;
    for (const auto& i : st.list_locks(prefix, limit)) out.push_back(i.path);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths("/a", 1), V{"/a"});
  EXPECT_EQ(paths("/a", 10), (V{"/a", "/ab", "/abc"}));
  // Nothing is stored below /a/. The prefix is compared byte by byte, so /a itself, which is
  // shorter, does not match.
  EXPECT_EQ(paths("/a/", 10), V{});
  EXPECT_EQ(paths("", 10), (V{"/a", "/ab", "/abc", "/b"}));
  EXPECT_EQ(paths("", 0), V{});
  EXPECT_EQ(paths("/c", 10), V{});
  auto all = st.list_locks("/ab", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].max_holders, 1u);
  // Acquired at 100 with ttl 10.
  EXPECT_EQ(all[0].holders[0].expires_at, 110u);
}

// The last case shows that a trailing slash is only cut off: /a/b/ has /a/b as its nearest
// ancestor. The returned views point into the case's own path string, which lives through the
// comparison.
TEST(LockPathAncestors, Table) {
  struct Case {
    std::string path;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"/a/b/c", {"/a/b", "/a", "/"}},
      {"a/b", {"a"}},
      {"abc", {}},
      {"/", {}},
      {"", {}},
      {"/a/b/", {"/a/b", "/a", "/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_path_ancestors(c.path), c.want) << c.path;
}

// Replicas apply the same commands with the same `now`: their tables and answers must agree.
TEST(LockState, DeterministicAcrossReplicas) {
  const std::uint64_t seed = 20261214;
  // The shifts and xors below map 0 to 0 for good, so a replacement seed must not be 0.
  std::uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Mixes the root, nested paths, a trailing slash, a sibling sharing leading bytes and a relative
  // path, so that both conflicts and near misses come up.
  const std::vector<std::string> paths = {"/", "/a", "/a/", "/a/b", "/a/bc", "/b", "a"};
  LockState r1, r2;
  std::uint64_t now = 1000;
  for (int i = 0; i < 2000; ++i) {
    // Time moves on by 0 to 3 and does not go back. With ttls of 0 to 7, leases run out while the
    // run is still going on.
    now += next() % 4;
    const auto& p = paths[next() % paths.size()];
    const std::string id = "L" + std::to_string(next() % 4);
    // Gives 0, 1 or 2: a request with no capacity, an exclusive lock and a shared one.
    const auto max = static_cast<std::uint32_t>(next() % 3);
    const auto ttl = static_cast<std::uint32_t>(next() % 8);
    switch (next() % 4) {
      case 0:
        // The arguments were drawn before the switch, so both tables get the identical command.
        // Drawing inside the two calls would feed them different values.
        ASSERT_EQ(r1.apply_acquire(p, id, max, ttl, "h", now),
                  r2.apply_acquire(p, id, max, ttl, "h", now)) << "seed " << seed;
        break;
      case 1:
        ASSERT_EQ(r1.apply_extend(p, id, ttl, now), r2.apply_extend(p, id, ttl, now));
        break;
      case 2:
        ASSERT_EQ(r1.apply_release(p, id), r2.apply_release(p, id));
        break;
      default: {
        // The limit of 100 is above the seven paths in use, so the listing holds every entry that
        // has holders.
        auto l1 = r1.list_locks("", 100);
        for (const auto& info : l1) {
          // No live holder anywhere may be in conflict with another live holder.
          for (auto anc : lock_path_ancestors(info.path)) {
            auto a = r1.get_lock(anc);
            // Either no entry or one without holders; there is nobody to conflict with.
            if (!a) continue;
            // Expired holders stay recorded on other paths, so finding holders on both an ancestor
            // and its descendant is allowed. The rule is broken only if both sides have a live
            // one.
            bool live_here = false, live_there = false;
            for (const auto& h : info.holders) live_here |= h.expires_at > now;
            for (const auto& h : a->holders) live_there |= h.expires_at > now;
            ASSERT_FALSE(live_here && live_there) << info.path << " vs " << anc << " seed " << seed;
          }
          // Holds for expired holders too: a place is freed only by removing its holder, so the
          // recorded number stays within the stored max.
          ASSERT_LE(info.holders.size(), info.max_holders) << "seed " << seed;
        }
      }
    }
    // Comparing whole tables after each command covers empty entries and expired holders, and
    // points at the first command where the two part.
    ASSERT_EQ(r1, r2) << "seed " << seed;
  }
}

// A snapshot copies the table out and a restore rebuilds it: the rebuilt table must equal the
// original (empty-holder entries and expired holders included) and answer every later operation
// the same way.
TEST(LockState, CopyOutAndRebuild) {
  const std::uint64_t seed = 7;
  std::uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const std::vector<std::string> paths = {"/", "/a", "/a/b", "/b", "/c"};
  LockState original;
  std::uint64_t now = 50;
  for (int i = 0; i < 300; ++i) {
    now += next() % 3;
    const auto& p = paths[next() % paths.size()];
    // A max of 0 leaves entries without holders, and short ttls leave expired holders behind; a
    // rebuild that dropped either would fail the comparison below.
    original.apply_acquire(p, "L" + std::to_string(next() % 3), static_cast<std::uint32_t>(next() % 3),
                           static_cast<std::uint32_t>(next() % 6), "h", now);
    if (next() % 5 == 0) original.apply_release(p, "L0");
  }
  LockState rebuilt = LockState::from_entries(original.entries());
  // Equality covers holder order, times and texts as well as the paths.
  ASSERT_EQ(rebuilt, original) << "seed " << seed;
  // Equal tables should also behave alike, so both now receive the same further commands, with
  // time running on from the first loop.
  for (int i = 0; i < 200; ++i) {
    now += next() % 3;
    const auto& p = paths[next() % paths.size()];
    const std::string id = "L" + std::to_string(next() % 3);
    ASSERT_EQ(original.apply_acquire(p, id, 2, 4, "h", now), rebuilt.apply_acquire(p, id, 2, 4, "h", now))
        << "seed " << seed;
    // If the acquire above was granted, the lease ended at now + 4 and this pulls it back to now +
    // 3, since an extend overwrites the end. If it was refused, the id holds nothing and both must
    // answer false.
    ASSERT_EQ(original.apply_extend(p, id, 3, now), rebuilt.apply_extend(p, id, 3, now));
  }
  ASSERT_EQ(rebuilt, original);

  // The rebuild takes entries as they stand: an expired holder and holders on an ancestor and a
  // descendant at once (which apply_acquire would refuse) are kept; a repeated path keeps its last.
  const HolderInfo old{.lock_id = "x", .holder_info = "h", .acquired_at = 1, .expires_at = 2};
  // from_entries takes no time, so this holder and the one ending at 2 are restored in the same
  // way.
  const HolderInfo live{.lock_id = "y", .holder_info = "h", .acquired_at = 1, .expires_at = 1000};
  auto table = LockState::from_entries({
      LockInfo{.path = "/p", .holders = {old}, .max_holders = 1},
      LockInfo{.path = "/p/q", .holders = {live}, .max_holders = 1},
      LockInfo{.path = "/e", .holders = {}, .max_holders = 3},
      LockInfo{.path = "/p", .holders = {old, live}, .max_holders = 2},
  });
  // Sorted by path, not in the order given. The second /p replaces the first as a whole, max
  // included; the holder lists are not merged.
  const std::vector<LockInfo> want = {
      LockInfo{.path = "/e", .holders = {}, .max_holders = 3},
      LockInfo{.path = "/p", .holders = {old, live}, .max_holders = 2},
      LockInfo{.path = "/p/q", .holders = {live}, .max_holders = 1},
  };
  EXPECT_EQ(table.entries(), want);
  // get_lock would report nothing for /e, so removing it is what shows that the entry survived the
  // rebuild.
  EXPECT_TRUE(table.force_remove("/e"));  // the empty entry is there
}

}  // namespace
}  // namespace torvi::contracts
