/*
 * Pins the stored JSON form from both sides: exact text out of encode, a table of accepted and
 * refused inputs for decode, and random records that must survive a round trip. The exact strings
 * fix key order and escaping, so changing the format on purpose means changing them too.
 */
#include "auth/record.h"

#include <gtest/gtest.h>

#include <random>

namespace torvi::auth {
namespace {

// Holds just the three required keys, so the other five must come from the member defaults.
constexpr std::string_view kMinimal =
    R"({"key_id":"k1","subject_type":"user","subject_id":"alice"})";

TEST(AuthKeyRecord, MinimalObjectTakesDefaultsAndEncodesAllEightKeys) {
  auto rec = AuthKeyRecord::decode(kMinimal);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(*rec, (AuthKeyRecord{"k1", "", SubjectType::User, "alice", false, false, std::nullopt, {}}));
  EXPECT_EQ(*rec->encode(),
            R"({"key_id":"k1","name":"","subject_type":"user","subject_id":"alice","is_admin":false,)"
            R"("revoked":false,"expires_at_ms":null,"zone_perms":[]})");
}

TEST(AuthKeyRecord, EncodingEscapesAndOrder) {
  AuthKeyRecord rec{"id\"\\", "n\b\f\n\r\t\x01\x1f\xc3\xa9", SubjectType::Service, "svc", true,
                    true, 18446744073709551615ull, {{"z1", "rw"}, {"z2", "r"}}};
  EXPECT_EQ(*rec.encode(),
            "{\"key_id\":\"id\\\"\\\\\",\"name\":\"n\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\","
            "\"subject_type\":\"service\",\"subject_id\":\"svc\",\"is_admin\":true,"
            "\"revoked\":true,\"expires_at_ms\":18446744073709551615,"
            "\"zone_perms\":[[\"z1\",\"rw\"],[\"z2\",\"r\"]]}");
  AuthKeyRecord bad = rec;
  // The byte 0xff cannot occur in UTF-8, so encode must refuse the record.
  bad.subject_id = "\xff";
  EXPECT_FALSE(bad.encode());
}

TEST(AuthKeyRecord, DecodingTable) {
  // Leaves the object open: each case adds its own keys, if any, and the closing brace.
  const std::string head = R"({"key_id":"k","subject_type":"agent","subject_id":"a")";
  struct Case {
    std::string json;
    std::string error;  // empty: decodes; else a part of the error text
  };
  // Several rows sit on either side of a limit, such as 2^64 - 1, which decodes, and 2^64, which
  // is out of range. The last row spreads the object over three lines to check that the error
  // counts them.
  const std::vector<Case> cases = {
      {head + R"(,"expires_at_ms":null})", ""},
      {head + R"(,"expires_at_ms":0})", ""},
      {head + R"(,"expires_at_ms":18446744073709551615})", ""},
      {head + R"(,"expires_at_ms":18446744073709551616})", "out of range"},
      {head + R"(,"expires_at_ms":-1})", "invalid value: integer `-1`"},
      {head + R"(,"expires_at_ms":1.5})", "floating point `1.5`"},
      {head + R"(,"expires_at_ms":1e3})", "floating point `1e3`"},
      {head + R"(,"expires_at_ms":"5"})", "invalid type"},
      {head + R"(,"zone_perms":[["z","rw"]]})", ""},
      {head + R"(,"zone_perms":[["z"]]})", "invalid length 1"},
      {head + R"(,"zone_perms":[["z","r","x"]]})", "trailing characters"},
      {head + R"(,"zone_perms":[["z",1]]})", "invalid type"},
      {head + R"(,"zone_perms":{}})", "invalid type"},
      {head + R"(,"is_admin":1})", "invalid type"},
      {head + R"(,"revoked":null})", "invalid type"},
      {head + R"(,"extra":{"a":[1,{"b":null}]},"more":[[]]})", ""},
      {head + R"(,"name":"x","name":"x"})", "duplicate field `name`"},
      {R"({"key_id":"k","subject_type":"User","subject_id":"a"})",
       "unknown variant `User`, expected one of `user`, `agent`, `service`"},
      {R"({"subject_type":"user","subject_id":"a"})", "missing field `key_id`"},
      {R"({"key_id":"k","subject_id":"a"})", "missing field `subject_type`"},
      {R"({"key_id":"k","subject_type":"user"})", "missing field `subject_id`"},
      {"  \n" + head + "}\t\n ", ""},
      {head + "} {}", "trailing characters"},
      {head + "}x", "trailing characters"},
      {"", "EOF"},
      {"[]", "invalid length 0"},
      {"42", "invalid type"},
      {"{\"key_id\":\"k\",\n\"subject_type\":\"user\",\n\"subject_id\":5}", "at line 3 column"},
  };
  for (const auto& tc : cases) {
    auto rec = AuthKeyRecord::decode(tc.json);
    if (tc.error.empty()) {
      // The streamed message is evaluated only when the check fails, so rec.error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(rec) << tc.json << " -> " << rec.error();
    } else {
      // Has to be an ASSERT, since the lines below call rec.error(), which needs a failed result.
      ASSERT_FALSE(rec) << tc.json;
      EXPECT_NE(rec.error().find(tc.error), std::string::npos) << tc.json << " -> " << rec.error();
      EXPECT_NE(rec.error().find(" at line "), std::string::npos) << rec.error();
    }
  }
  // A null expiry and a missing one mean the same.
  EXPECT_EQ(AuthKeyRecord::decode(head + R"(,"expires_at_ms":null})")->expires_at_ms, std::nullopt);
  EXPECT_EQ(AuthKeyRecord::decode(head + "}")->expires_at_ms, std::nullopt);
}

// Joins 0 to 11 pieces. Multi-byte characters are kept whole within a piece, so every result is
// valid UTF-8 and encode must accept it, while quotes, backslashes and brackets try the escaping.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f",
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "tv-", "{", "}", "[", "]", ":", ","};
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(AuthKeyRecord, SeededRoundTrip) {
  // A new seed on each run; the trace prints it on failure so that the run can be repeated with
  // the same number.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    AuthKeyRecord rec;
    rec.key_id = random_text(rng);
    rec.name = random_text(rng);
    rec.subject_type = static_cast<SubjectType>(rng() % 3);
    rec.subject_id = random_text(rng);
    rec.is_admin = rng() & 1;
    rec.revoked = rng() & 1;
    // About half the records have no expiry; the rest are split between the full 64-bit range and
    // small values from 0 to 999, which large random numbers would almost never hit.
    if (rng() & 1) rec.expires_at_ms = (rng() & 1) ? rng() : rng() % 1000;
    const int grants = static_cast<int>(rng() % 4);
    for (int g = 0; g < grants; ++g) rec.zone_perms.emplace_back(random_text(rng), random_text(rng));
    auto encoded = rec.encode();
    ASSERT_TRUE(encoded) << encoded.error();
    auto back = AuthKeyRecord::decode(*encoded);
    ASSERT_TRUE(back) << *encoded << " -> " << back.error();
    ASSERT_EQ(*back, rec) << *encoded;
  }
}

}  // namespace
}  // namespace torvi::auth
