/*
 * Checks the boot decision in three ways: against a table over the combinations of inputs, by the
 * full text of both refusals, and by the order of declared zones. The table test builds real
 * inputs for each combination, finds the first matching row and compares the whole action, except
 * that a refusal is compared by reason only. The exact wording is left to the refusal test, so a
 * change of message fails there and not in the table.
 */
#include "raft/bootstrap.h"

#include <gtest/gtest.h>

namespace torvi::raft::bootstrap {
namespace {

using identity::IdentityZone;
using identity::Role;

PeerAddress peer(std::string_view text) {
  return PeerAddress::parse(text, false, false).value();
}

// Refuse is split in two here, so a row also says which reason is expected.
enum class Kind { Static, Join, Resume, SplitBrain, Ambiguous };

// The decision table, first matching row wins; -1 is "any".
struct Row {
  // The first four columns follow the order of the checks in `plan_boot_action`, and `declared`
  // stands for zones or mounts.
  int root, id_peers, peers, declared, id_zones;
  Kind result;
};
// Row order matters: with root set, the first row wins whatever else is given. Identity peers plus
// a declaration reach SplitBrain before the Ambiguous row, whether or not --peers is set.
constexpr Row kTable[] = {
    {1, -1, -1, -1, -1, Kind::Resume},     {0, 1, -1, 1, -1, Kind::SplitBrain},
    {0, 1, -1, 0, -1, Kind::Join},         {0, 0, 1, 1, -1, Kind::Ambiguous},
    {0, 0, 1, 0, -1, Kind::Join},          {0, 0, 0, 1, -1, Kind::Static},
    {0, 0, 0, 0, 1, Kind::Join},           {0, 0, 0, 0, 0, Kind::Static},
};

// A want of -1 accepts both values; 1 needs true and 0 needs false. The loop counters passed as
// `have` turn into bool.
bool matches(int want, bool have) { return want < 0 || (want == 1) == have; }

TEST(BootPlanning, EveryInputCombination) {
  // The roles differ, so a join that mixed up the positions of zones and roles would not compare
  // equal.
  const std::vector<IdentityZone> zones = {{"root", {}, Role::Voter, std::nullopt},
                                           {"team", {"x"}, Role::Learner, 5}};
  int combinations = 0;
  for (int root = 0; root < 2; ++root)
    for (int id_peers = 0; id_peers < 2; ++id_peers)
      for (int peers = 0; peers < 2; ++peers)
        for (int declared = 0; declared < 3; ++declared)  // none, zones, mounts
          for (int id_zones = 0; id_zones < 2; ++id_zones) {
            ++combinations;
            BootInputs in;
            in.data_dir_has_root = root == 1;
            if (id_peers) in.identity_peers = {"a:1"};
            if (peers) in.peers = {peer("b:2"), peer("c:3")};
            if (declared == 1) in.declared_zones = {"root", "team"};
            if (declared == 2) in.declared_mounts = {{"/t", "team"}};
            if (id_zones) in.identity_zones = zones;
            // Names the failing case by its five loop values: 01020 means identity peers and
            // declared mounts, nothing else.
            SCOPED_TRACE(testing::Message() << root << id_peers << peers << declared << id_zones);
            const Row* row = nullptr;
            for (const auto& r : kTable) {
              // Declared values 1 and 2 fold into one column here, so zones alone and mounts alone
              // must lead to the same kind of action.
              if (matches(r.root, root) && matches(r.id_peers, id_peers) &&
                  matches(r.peers, peers) && matches(r.declared, declared > 0) &&
                  matches(r.id_zones, id_zones)) {
                row = &r;
                break;
              }
            }
            // Fails if the table leaves a combination uncovered, and stops before `row` is
            // dereferenced.
            ASSERT_NE(row, nullptr);
            const BootAction got = plan_boot_action(in);
            switch (row->result) {
              case Kind::Resume:
                EXPECT_EQ(got, BootAction{BootAction::Resume{}});
                break;
              case Kind::Static:
                // Serves both Static rows: with nothing declared, the zones and mounts are empty
                // and this equals a default Static.
                EXPECT_EQ(got, (BootAction{BootAction::Static{in.declared_zones,
                                                              in.declared_mounts, {}}}));
                break;
              case Kind::Join: {
                // Peers are those of --peers, so the list is empty when only the identity file
                // supplied peers or zones. Mounts stay empty because a join happens only without a
                // declaration.
                BootAction::Join want{in.peers, {}, {}, {}};
                if (id_zones) {
                  want.zones = {"root", "team"};
                  want.roles = {Role::Voter, Role::Learner};
                }
                EXPECT_EQ(got, BootAction{want});
                break;
              }
              case Kind::SplitBrain:
              case Kind::Ambiguous: {
                const auto* refuse = std::get_if<BootAction::Refuse>(&got.value);
                ASSERT_NE(refuse, nullptr);
                EXPECT_EQ(refuse->reason, row->result == Kind::SplitBrain ? kSplitBrainReason
                                                                          : kAmbiguousFounderReason);
                break;
              }
            }
          }
  // 2 * 2 * 2 * 3 * 2 = 48, so a shortened loop cannot pass unnoticed.
  EXPECT_EQ(combinations, 48);
}

TEST(BootPlanning, RefusalDetails) {
  BootInputs split;
  // The second peer holds a quote and a backslash, and both must come out escaped in the message.
  split.identity_peers = {"a:1", "q\"\\b"};
  // Peers from the flag are set as well, to show that the identity peers decide the reason.
  split.peers = {peer("b:2")};
  split.declared_mounts = {{"/t", "team"}};  // mounts alone: zones show empty
  EXPECT_EQ(plan_boot_action(split),
            (BootAction{BootAction::Refuse{
                "split_brain_identity_and_zones",
                "identity.json already lists peers ([\"a:1\", \"q\\\"\\\\b\"]) but "
                "TORVI_FEDERATION_ZONES is set (zones=[]).  This is the both-founder misconfig: a "
                "node that already knows peers must join them, not auto-create.  Either (a) "
                "FOUNDER: rm the identity file and re-run, or (b) JOINER: unset "
                "TORVI_FEDERATION_ZONES / TORVI_FEDERATION_MOUNTS and let the daemon join via "
                "identity peers."}}));

  BootInputs ambiguous;
  ambiguous.peers = {peer("http://b:2"), peer("[::1]:3")};
  ambiguous.declared_zones = {"root"};
  EXPECT_EQ(plan_boot_action(ambiguous),
            (BootAction{BootAction::Refuse{
                "ambiguous_fresh_founder_with_peers",
                "empty identity + --peers=[\"b:2\", \"[::1]:3\"] + TORVI_FEDERATION_ZONES=[\"root\"] "
                "is ambiguous.  --peers declares 'I am a joiner, contact these nodes'; "
                "TORVI_FEDERATION_ZONES declares 'I am a founder, auto-create these zones'.  Two "
                "fresh nodes both booting this way would deterministically produce a split-brain.  "
                "Choose one: (a) FOUNDER — drop --peers, keep TORVI_FEDERATION_ZONES, or (b) "
                "JOINER — drop TORVI_FEDERATION_ZONES / TORVI_FEDERATION_MOUNTS, keep --peers."}}));
}

TEST(BootPlanning, StaticKeepsTheDeclaredOrder) {
  BootInputs in;
  // Deliberately not in alphabetical order, so sorting the zones anywhere on the way would fail
  // the comparison. The mounts sit in a std::map, which orders them by path, so only their
  // contents are compared.
  in.declared_zones = {"zeta", "alpha", "mid"};
  in.declared_mounts = {{"/b", "mid"}, {"/a", "zeta"}};
  const auto got = plan_boot_action(in);
  const auto* s = std::get_if<BootAction::Static>(&got.value);
  // Stops here if another action was chosen, since `s` is null then.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->zones, in.declared_zones);
  EXPECT_EQ(s->mounts, in.declared_mounts);
  EXPECT_TRUE(s->seeds.empty());
}

}  // namespace
}  // namespace torvi::raft::bootstrap
