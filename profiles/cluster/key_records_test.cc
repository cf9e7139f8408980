/*
 * Pins the exact grants, refusal texts and listing lines of key minting and listing. The two
 * minting tests run tables of cases through build_key_record: an empty error text means the record
 * must be built, and a filled one must match the refusal word for word. The remaining tests check
 * the shape and distinctness of generated ids, and how stored records print, including bytes that
 * do not decode.
 */
#include "profiles/cluster/key_records.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace torvi::profile::cluster {
namespace {

TEST(BuildKeyRecord, PolicyTable) {
  const std::string no_grants =
      "a key with no zone grants reaches nothing and is refused at authentication time. Pass "
      "--zone ZONE:PERMS, or --admin for a global admin (the only principal allowed a zoneless "
      "key).";
  struct Case {
    std::string type;
    std::vector<std::string> zones;
    bool admin;
    std::string error;  // empty: built
    std::vector<std::pair<std::string, std::string>> grants;
  };
  // An item without a colon gets "rw", but "zone:" is refused rather than given that default,
  // since a colon promises letters after it. In its refusal the doubled colon is the item's own
  // followed by the message's. An admin may go without zones, yet zones given to an admin are
  // still stored.
  const std::vector<Case> cases = {
      {"user", {"sharedzone"}, false, "", {{"sharedzone", "rw"}}},
      {"user", {"zone:r"}, false, "", {{"zone", "r"}}},
      {"service", {"zone:rw", "bee:r"}, false, "", {{"zone", "rw"}, {"bee", "r"}}},
      {"user", {":rw"}, false, "--zone :rw: expected ZONE:PERMS (e.g. sharedzone:rw)", {}},
      {"user", {"zone:"}, false, "--zone zone:: expected ZONE:PERMS (e.g. sharedzone:rw)", {}},
      {"user", {""}, false, "--zone: empty grant", {}},
      {"user", {}, false, no_grants, {}},
      {"user", {}, true, "", {}},
      {"user", {"zed"}, true, "", {{"zed", "rw"}}},
      {"User", {"zed"}, false, "--subject-type User: expected user, agent or service", {}},
      {"agent", {}, false,
       "an agent's credential is a CA-signed cert, not an tv- key — mint it with "
       "`--subject-type agent` (handled on the cert plane), not here",
       {}},
  };
  for (const auto& tc : cases) {
    auto r = build_key_record(tc.type, "alice", tc.zones, tc.admin, 86400000, "laptop");
    // ASSERT leaves the whole test, so a record that was not built is never dereferenced, and the
    // cases after it do not run.
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->zone_perms, tc.grants);
      EXPECT_EQ(r->subject_id, "alice");
      EXPECT_EQ(r->name, "laptop");
      EXPECT_EQ(r->is_admin, tc.admin);
      EXPECT_FALSE(r->revoked);
      // The expiry must come back as the same number of milliseconds; a record without one would
      // compare unequal here.
      EXPECT_EQ(r->expires_at_ms, 86400000u);
      // 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(r->key_id.size(), 36u);
    } else {
      ASSERT_FALSE(r) << tc.type;
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

// A grant is stored only when it means what it says: a zone id and letters from "rw". What the
// permission check would read otherwise (a "w" inside "r,zone1:rw") or never match (upper case,
// unknown letters) is refused before anything is stored.
TEST(BuildKeyRecord, GrantsMeanWhatTheySay) {
  const std::string one_per = ": one grant per --zone; give each zone its own, e.g. --zone root:r --zone sharedzone:rw";
  struct Case {
    std::vector<std::string> zones;
    std::string error;  // empty: built with `grants`
    std::vector<std::pair<std::string, std::string>> grants;
  };
  // Letters are kept as written, so "wr" is not reordered to "rw". An item with a second colon
  // gets the one-grant-per-zone refusal, whether or not a comma stands in it. In the pair
  // "root:r", "z:r" the first grant is good, yet the second refuses the whole record.
  const std::vector<Case> cases = {
      {{"root:r"}, "", {{"root", "r"}}},
      {{"root:w"}, "", {{"root", "w"}}},
      {{"zone1:rw", "root:r"}, "", {{"zone1", "rw"}, {"root", "r"}}},
      {{"zone1:wr"}, "", {{"zone1", "wr"}}},
      {{"zone1"}, "", {{"zone1", "rw"}}},
      {{"root:r,zone1:rw"}, "--zone root:r,zone1:rw" + one_per, {}},
      {{"zone1:rw:x"}, "--zone zone1:rw:x" + one_per, {}},
      {{"zone1:x"},
       "--zone zone1:x: permissions 'x' are not letters from \"rw\" (r: read, w: write), e.g. zone1:r or zone1:rw",
       {}},
      {{"zone1:RW"},
       "--zone zone1:RW: permissions 'RW' are not letters from \"rw\" (r: read, w: write), e.g. zone1:r or zone1:rw",
       {}},
      {{"zone1:rwx"},
       "--zone zone1:rwx: permissions 'rwx' are not letters from \"rw\" (r: read, w: write), e.g. zone1:r or zone1:rw",
       {}},
      {{"ZONE1:rw"},
       "--zone ZONE1:rw: 'ZONE1' is not a zone id: zone id contains 'Z' at position 0; permitted characters are "
       "abcdefghijklmnopqrstuvwxyz0123456789-",
       {}},
      {{"root:r", "z:r"}, "--zone z:r: 'z' is not a zone id: zone id must be 3\u201363 characters, got 1", {}},
      {{"__control__:r"},
       "--zone __control__:r: '__control__' is not a zone id: zone id contains '_' at position 0; permitted "
       "characters are abcdefghijklmnopqrstuvwxyz0123456789-",
       {}},
  };
  for (const auto& tc : cases) {
    // Names the case in a failure by its last item, which in the refused pair is the offending
    // one. Each case needs at least one item for this.
    SCOPED_TRACE(tc.zones.back());
    auto r = build_key_record("user", "alice", tc.zones, false, std::nullopt, "");
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->zone_perms, tc.grants);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

TEST(RandomUuid, Form) {
  // The fixed 4 is the UUID version. The class [89ab] is the variant: its top two bits are 10,
  // which leaves 1000 to 1011, the digits 8 to b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = random_uuid();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  // The set drops duplicates, so one repeated id would leave 199 or fewer.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PrintKeyRecords, Lines) {
  std::ostringstream none;
  print_key_records({}, none);
  EXPECT_EQ(none.str(), "no keys\n");

  // The listing leads with the stored hash, "h1"; the record's own id, "id", appears nowhere in
  // the expected line.
  auth::AuthKeyRecord one{"id", "laptop", auth::SubjectType::User, "alice", false, false,
                          std::nullopt, {{"z1", "rw"}}};
  // Quote, backslash and newline in the grants check the escaping: the backslash prints as two and
  // the newline as a backslash and an n. Printed raw, the newline would split this record over two
  // lines and the third getline would return only half of it.
  auth::AuthKeyRecord two{"id2", "n", auth::SubjectType::Service, "svc", true, true, 42,
                          {{"a\"b", "r\\\n"}, {"c", "w"}}};
  std::ostringstream out;
  // The undecodable entry stands in the middle, so the test also shows that it does not end the
  // listing.
  print_key_records({{"h1", *one.encode()}, {"h2", "not json"}, {"h3", *two.encode()}}, out);
  const std::string text = out.str();
  std::istringstream lines(text);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_EQ(l1, "h1  user:alice  admin=false  zones=[(\"z1\", \"rw\")]  expires_at_ms=None  name=laptop");
  // Only the frame is fixed; the decoder's reason in between may change without breaking the test.
  EXPECT_TRUE(l2.starts_with("h2  <undecodable record: ")) << l2;
  EXPECT_TRUE(l2.ends_with(">")) << l2;
  EXPECT_EQ(l3,
            "h3  service:svc  admin=true  zones=[(\"a\\\"b\", \"r\\\\\\n\"), (\"c\", \"w\")]  "
            "expires_at_ms=Some(42)  name=n");
}

}  // namespace
}  // namespace torvi::profile::cluster
