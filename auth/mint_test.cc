/*
 * Tests the key hash against published HMAC-SHA-256 vectors, then both mint operations against the
 * in-memory store, and last the wording shown to operators. The mint tests compare stored values
 * with a fresh encode() of the expected record, so they rely on encoding being repeatable. The
 * store's counters and its failure switch show which calls a mint made and what it does when the
 * store is down.
 */
#include "auth/mint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>

#include "auth/memory_store_testutil.h"
#include "auth/provider.h"
#include "lib/crypto/hex.h"

namespace torvi::auth {
namespace {

using testutil::MemoryStore;

std::string bytes(std::size_t n, char c) { return std::string(n, c); }

TEST(HashKey, Rfc4231Vectors) {
  std::string tc4_key;
  // The bytes 0x01 to 0x19, a 25-byte key.
  for (int i = 1; i <= 25; ++i) tc4_key.push_back(static_cast<char>(i));
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first; the
  // shorter keys take the other path.
  const std::vector<Case> cases = {
      {bytes(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, '\xaa'), bytes(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {tc4_key, bytes(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {bytes(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty secret is allowed.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hash_key(tc.key, tc.data), tc.mac) << tc.data;
    // The keyed hasher gives the same on every call.
    KeyHasher hasher(tc.key);
    // Hashing twice with one hasher catches state left over from the first call.
    EXPECT_EQ(hasher.hash(tc.data), tc.mac);
    EXPECT_EQ(hasher.hash(tc.data), tc.mac);
  }
  // The same key text under another secret must give another hash, or the secret would have no
  // effect.
  EXPECT_NE(hash_key("a", "tv-x"), hash_key("b", "tv-x"));
}

// Builds a record that is active by default: neither revoked nor given an expiry here.
AuthKeyRecord user(std::string id, std::string subject, SubjectType type = SubjectType::User) {
  AuthKeyRecord r;
  r.key_id = std::move(id);
  r.subject_type = type;
  r.subject_id = std::move(subject);
  r.zone_perms = {{"z1", "rw"}};
  return r;
}

TEST(MintKey, KeyFormAndStoredRecord) {
  MemoryStore store;
  auto a = mint_key(store, "secret", user("k1", "alice"), false);
  // Alice already holds the active key k1, so the second mint succeeds only with allow_existing.
  auto b = mint_key(store, "secret", user("k2", "alice"), true);
  ASSERT_TRUE(a && b);
  const std::regex form("tv-[0-9a-f]{32}");
  for (const auto* m : {&*a, &*b}) {
    // 35 is the 3 characters of "tv-" plus 32 hex digits.
    EXPECT_EQ(m->key.size(), 35u);
    EXPECT_TRUE(std::regex_match(m->key, form)) << m->key;
    EXPECT_EQ(m->key_hash, hash_key("secret", m->key));
    EXPECT_EQ(store.entries().at(m->key_hash), *m->record.encode());
  }
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(a->record, user("k1", "alice"));
}

TEST(MintKey, ActiveKeyRules) {
  // Carries the store's prefix because the cases compare to_string(), not the bare message.
  const std::string refusal =
      "auth key store unavailable: subject user:alice already has an active key (key_id=old); "
      "revoke it, or pass --allow-existing to add another key for the same subject (rotation)";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;
    bool allow_existing;
    std::string error;  // empty: minted
  };
  AuthKeyRecord revoked = user("old", "alice");
  revoked.revoked = true;
  AuthKeyRecord expired = user("old", "alice");
  // Setting an expiry must not free the subject for a new key: mint_key looks at `revoked` and not
  // at this field.
  expired.expires_at_ms = 1;
  const std::vector<Case> cases = {
      {"no keys", {}, false, ""},
      {"only a revoked key", {{"h1", *revoked.encode()}}, false, ""},
      {"an expired key still counts", {{"h1", *expired.encode()}}, false, refusal},
      {"active key", {{"h1", *user("old", "alice").encode()}}, false, refusal},
      {"rotation", {{"h1", *user("old", "alice").encode()}}, true, ""},
      {"same id, other type", {{"h1", *user("old", "alice", SubjectType::Service).encode()}}, false, ""},
      {"undecodable values skipped", {{"h0", "{not json"}, {"agent:x", "[]"}}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    MemoryStore store;
    for (const auto& [k, v] : tc.before) store.set(k, v);
    auto minted = mint_key(store, "s", user("new", "alice"), tc.allow_existing);
    if (tc.error.empty()) {
      ASSERT_TRUE(minted) << minted.error().to_string();
      // One entry more than before, also for the rotation case: the old key stays in the store
      // beside the new one.
      EXPECT_EQ(store.entries().size(), tc.before.size() + 1);
    } else {
      ASSERT_FALSE(minted);
      EXPECT_EQ(minted.error().to_string(), tc.error);
      EXPECT_EQ(store.entries().size(), tc.before.size());
    }
    // The scan is skipped altogether when existing keys are allowed, and otherwise runs exactly
    // once.
    EXPECT_EQ(store.lists.load(), tc.allow_existing ? 0 : 1);
  }
  MemoryStore down;
  down.failing = true;
  // The scan is the first store call here, so its error is the one that comes back, passed on
  // unchanged.
  auto failed = mint_key(down, "s", user("k", "alice"), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "store down");
  // The byte 0xff never occurs in valid UTF-8, so encoding fails; the store must still be empty
  // afterwards.
  auto bad = user("k\xff", "alice");
  bad.name = "\xff";
  MemoryStore store;
  auto not_encoded = mint_key(store, "s", bad, true);
  ASSERT_FALSE(not_encoded);
  EXPECT_TRUE(not_encoded.error().message.starts_with("encode auth record k\xff: "));
  EXPECT_TRUE(store.entries().empty());
}

TEST(MintAgentAuthz, ReplaceRefuseAndCheckBeforeTouchingTheStore) {
  MemoryStore store;
  AuthKeyRecord agent = user("a1", "builder", SubjectType::Agent);
  agent.zone_perms.clear();
  ASSERT_TRUE(mint_agent_authz(store, agent, false));
  EXPECT_EQ(store.entries().at("agent:builder"), *agent.encode());

  auto again = mint_agent_authz(store, agent, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "agent builder already has an active credential; revoke it, or pass --allow-existing "
            "to rotate");
  AuthKeyRecord rotated = agent;
  rotated.key_id = "a2";
  ASSERT_TRUE(mint_agent_authz(store, rotated, true));
  // allow_existing overwrites in place: the same store key now holds a2's record instead of a1's.
  EXPECT_EQ(store.entries().at("agent:builder"), *rotated.encode());

  // A snapshot of the call counts; the refused mints below must leave the sum unchanged. They pass
  // allow_existing as true, so without the early checks they would go straight to put().
  const int touched = store.gets + store.puts + store.own_put_if_absent;
  for (auto type : {SubjectType::User, SubjectType::Service}) {
    auto r = mint_agent_authz(store, user("u", "builder", type), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "mint_agent_authz: subject_type must be agent, got " +
                                     std::string(subject_type_name(type)));
  }
  // Names that would act as path segments or separators are refused, and so is the empty name.
  for (const char* bad : {"../x", "a/b", ".", "..", ""}) {
    auto r = mint_agent_authz(store, user("u", bad, SubjectType::Agent), true);
    ASSERT_FALSE(r) << bad;
  }
  EXPECT_EQ(store.gets + store.puts + store.own_put_if_absent, touched);
}

}  // namespace
}  // namespace torvi::auth

namespace torvi::auth {
namespace {

// A mint's own refusals are the operator's to fix and read as they are; a store failure keeps the
// store's words.
TEST(MintErrorText, RefusalsReadWithoutTheStorePrefix) {
  struct Case {
    kernel::AuthKeyStoreError error;
    std::string want;
  };
  const std::string active =
      "subject user:alice already has an active key (key_id=old); revoke it, or pass --allow-existing to add "
      "another key for the same subject (rotation)";
  const std::string agent = "agent bot already has an active credential; revoke it, or pass --allow-existing to rotate";
  // The last case repeats the refusal text with the second field set to true, and then the store's
  // prefix must stay: the wording alone is not enough to count as a refusal.
  const std::vector<Case> cases = {
      {{active}, active},
      {{agent}, agent},
      {{"mint_agent_authz: subject_type must be agent, got user"}, "mint_agent_authz: subject_type must be agent, got user"},
      {{"put: no leader"}, "auth key store unavailable: put: no leader"},
      {{active, true}, "auth key store unavailable: " + active},
  };
  for (const auto& c : cases) EXPECT_EQ(mint_error_text(c.error), c.want);
}

}  // namespace
}  // namespace torvi::auth
