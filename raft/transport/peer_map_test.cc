/*
 * Checks PeerMap without its locking wrapper: one test for the refusal of the node's own id, one
 * that walks a table of inserts and removes over a single map. Both compare contents through
 * hosts(), which reduces a snapshot to sorted id and host pairs.
 */
#include "raft/transport/peer_map.h"

#include <gtest/gtest.h>

#include <map>

#include "raft/raft/log_capture_testutil.h"

namespace torvi::raft {
namespace {

PeerAddress addr(std::uint64_t id, std::string host) {
  PeerAddress a;
  a.host = host;
  a.port = 2126;
  a.node_id = id;
  a.endpoint = "http://" + host + ":2126";
  return a;
}

std::map<std::uint64_t, std::string> hosts(const PeerMap& m) {
  std::map<std::uint64_t, std::string> out;
  for (const auto& [id, a] : m.snapshot()) out[id] = a.host;
  return out;
}

TEST(PeerMap, NeverHoldsSelf) {
  testing::LogCapture log;
  auto m = PeerMap::with_peers(1, {{1, addr(1, "self")}, {2, addr(2, "b")}, {3, addr(3, "c")}});
  EXPECT_EQ(hosts(m), (std::map<std::uint64_t, std::string>{{2, "b"}, {3, "c"}}));
  // Counted before the second self insert below, which logs the same line again.
  EXPECT_EQ(log.count("peer map: dropped self-entry (self is a ConfState member, not a transport peer)"), 1);
  EXPECT_EQ(log.count("self_id=1"), 1);
  EXPECT_FALSE(m.insert(1, addr(1, "again")));
  EXPECT_EQ(hosts(m), (std::map<std::uint64_t, std::string>{{2, "b"}, {3, "c"}}));
}

TEST(PeerMap, InsertRemoveAndSnapshots) {
  PeerMap m(1);
  struct Step {
    const char* what;
    bool insert;  // else remove
    std::uint64_t id;
    const char* host;
    bool expect;  // inserted, or an address came back
    std::map<std::uint64_t, std::string> after;
  };
  // The steps build on each other: "replace" needs the peer 2 of the first step, and its new host
  // "b2" must survive until "remove present".
  const std::vector<Step> steps = {
      {"new peer", true, 2, "b", true, {{2, "b"}}},
      {"replace", true, 2, "b2", true, {{2, "b2"}}},
      {"second", true, 3, "c", true, {{2, "b2"}, {3, "c"}}},
      {"remove absent", false, 9, "", false, {{2, "b2"}, {3, "c"}}},
      {"remove present", false, 2, "", true, {{3, "c"}}},
  };
  for (const auto& s : steps) {
    auto before = m.snapshot();
    if (s.insert) {
      EXPECT_EQ(m.insert(s.id, addr(s.id, s.host)), s.expect) << s.what;
    } else {
      auto removed = m.remove(s.id);
      EXPECT_EQ(removed.has_value(), s.expect) << s.what;
      if (removed) {
        EXPECT_EQ(removed->node_id, s.id);
      }
    }
    EXPECT_EQ(hosts(m), s.after) << s.what;
    // A copy taken before is independent of the change.
    if (s.expect) {
      // Steps that expect false are left out, since a refused remove leaves both copies equal.
      // "replace" keeps the size at 1, so there the difference lies in the address.
      EXPECT_NE(before, m.snapshot()) << s.what;
    }
  }
}

}  // namespace
}  // namespace torvi::raft
