/*
 * Runs a table of recorded member lists against an own address and checks whether zones_moved_from
 * picks the zone. Nothing is dialed; the publishing coroutine is not exercised here.
 */
#include "profiles/cluster/address_publish.h"

#include <gtest/gtest.h>

namespace torvi::profile::cluster {
namespace {

using raft::identity::IdentityZone;
using raft::identity::Role;

TEST(AddressPublish, ZonesThatRecordThisNodeElsewhere) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string self;
    bool moved;
  };
  // The third row is the only one that counts as moved: two members are recorded and neither has
  // port 5396. The fourth has the same mismatch but just one member.
  const std::vector<Case> cases = {
      {"recorded where it is", {"127.0.0.1:2126", "127.0.0.1:2136"}, "127.0.0.1:2136", false},
      {"recorded with a scheme", {"https://127.0.0.1:2126", "https://127.0.0.1:2136"}, "127.0.0.1:2136", false},
      {"came back at another port", {"127.0.0.1:2126", "127.0.0.1:2136"}, "127.0.0.1:5396", true},
      {"the zone of this node alone", {"127.0.0.1:2136"}, "127.0.0.1:5396", false},
      {"no member recorded yet", {}, "127.0.0.1:5396", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<IdentityZone> recorded{IdentityZone{"shared", c.members, Role::Learner, std::nullopt}};
    const auto moved = zones_moved_from(recorded, c.self);
    // Must be an ASSERT, because moved[0] is read below and would be out of range in an empty
    // result.
    ASSERT_EQ(moved.size(), c.moved ? 1u : 0u);
    // The role goes with it: a learner asks as a learner.
    if (c.moved) {
      EXPECT_EQ(moved[0].as_role, Role::Learner);
    }
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
