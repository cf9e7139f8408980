/*
 * Pins the exact strings RaftError produces and the verdicts of outcome_unknown. Each test walks a
 * table of errors built through the static constructors and compares them with literal results, so
 * a changed character in a message fails here. The last test also ties the sent mark to the
 * verdict while showing that the display text ignores it.
 */
#include "raft/raft/error.h"

#include <gtest/gtest.h>

#include "raft/storage/vesk_store.h"

namespace torvi::raft {
namespace {

TEST(RaftError, DisplayTexts) {
  struct Case {
    RaftError error;
    const char* text;
  };
  // Payload text is printed raw, while the leader hint and the member lists are quoted and
  // escaped: a"b as a hint becomes Some("a\"b"), but the same kind of quote in a storage text
  // stays bare. Wrapping an error's text in another error repeats the prefix, and key bytes 97, 98
  // appear as decimal numbers.
  const Case cases[] = {
      {RaftError::storage(""), "storage error: "},
      {RaftError::storage(RaftError::storage("disk").to_string()), "storage error: storage error: disk"},
      {RaftError::raft("refused"), "raft error: refused"},
      {RaftError::not_leader(std::nullopt), "not leader, leader hint: None"},
      {RaftError::not_leader("10.0.0.2:2126"), "not leader, leader hint: Some(\"10.0.0.2:2126\")"},
      {RaftError::not_leader("a\"b"), "not leader, leader hint: Some(\"a\\\"b\")"},
      {RaftError::proposal_dropped(), "proposal dropped"},
      {RaftError::timeout(10), "proposal timed out after 10 seconds"},
      {RaftError::config("bad"), "config error: bad"},
      {RaftError::serialization("x"), "serialization error: x"},
      {RaftError::not_initialized(), "node not initialized"},
      {RaftError::invalid_state("s"), "invalid state: s"},
      {RaftError::channel_closed(), "raft actor channel closed"},
      {RaftError::channel_full(256), "raft actor channel full (capacity 256), driver overloaded"},
      {RaftError::transport("t"), "transport error: t"},
      {RaftError::zone_already_exists_with_different_membership({}, {}),
       "zone already exists with different membership: actual=[] requested=[]"},
      {RaftError::zone_already_exists_with_different_membership({"1", "2"}, {"3"}),
       "zone already exists with different membership: actual=[\"1\", \"2\"] requested=[\"3\"]"},
      {RaftError::storage("q\"uote\\back"), "storage error: q\"uote\\back"},
      {RaftError::from(StorageError::key_not_found(std::vector<std::uint8_t>{97, 98})),
       "storage error: key not found: [97, 98]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(RaftError, DebugForms) {
  struct Case {
    RaftError error;
    const char* plain;
    const char* alternate;
  };
  // Kinds without a payload read the same in both forms. The alternate form indents four spaces
  // per level and ends every element with a comma, but an empty list stays as [] on one line.
  const Case cases[] = {
      {RaftError::storage("x"), "Storage(\"x\")", "Storage(\n    \"x\",\n)"},
      {RaftError::storage("q\"uote\\back"), "Storage(\"q\\\"uote\\\\back\")", "Storage(\n    \"q\\\"uote\\\\back\",\n)"},
      {RaftError::timeout(10), "Timeout(10)", "Timeout(\n    10,\n)"},
      {RaftError::channel_full(256), "ChannelFull(256)", "ChannelFull(\n    256,\n)"},
      {RaftError::proposal_dropped(), "ProposalDropped", "ProposalDropped"},
      {RaftError::not_leader(std::nullopt), "NotLeader { leader_hint: None }",
       "NotLeader {\n    leader_hint: None,\n}"},
      {RaftError::not_leader("h:1"), "NotLeader { leader_hint: Some(\"h:1\") }",
       "NotLeader {\n    leader_hint: Some(\n        \"h:1\",\n    ),\n}"},
      {RaftError::zone_already_exists_with_different_membership({"a", "b"}, {}),
       "ZoneAlreadyExistsWithDifferentMembership { actual: [\"a\", \"b\"], requested: [] }",
       "ZoneAlreadyExistsWithDifferentMembership {\n    actual: [\n        \"a\",\n        \"b\",\n    ],\n"
       "    requested: [],\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_string(), c.plain);
    EXPECT_EQ(c.error.debug_string(true), c.alternate);
  }
}

// A failed proposal may still commit when its command entered a log or reached a leader that
// never answered; only a refusal made before either is known not to have happened. The mark
// leaves the text as it was.
TEST(RaftError, OutcomeUnknownOnlyWhenTheCommandMayHaveEnteredALog) {
  struct Case {
    RaftError error;
    bool unknown;
  };
  // The kind alone does not decide: a bare not_leader is false and a marked one true. Raft errors
  // differ by their text, since a wrapped drop or timeout is true and a wrapped full channel is
  // false.
  const Case cases[] = {
      {RaftError::proposal_dropped(), true},
      {RaftError::timeout(10), true},
      {RaftError::raft("Proposal failed: proposal dropped"), true},
      {RaftError::raft("Proposal failed: proposal timed out after 10 seconds"), true},
      {RaftError::not_leader(std::nullopt).mark_sent(), true},
      {RaftError::transport("DEADLINE_EXCEEDED").mark_sent(), true},
      {RaftError::not_leader(std::nullopt), false},
      {RaftError::not_leader("h:1"), false},
      {RaftError::transport("connection refused"), false},
      {RaftError::channel_full(256), false},
      {RaftError::channel_closed(), false},
      {RaftError::raft("Proposal failed: raft actor channel full (capacity 256), driver overloaded"), false},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the debug form identifies the one that failed.
    EXPECT_EQ(outcome_unknown(c.error), c.unknown) << c.error.debug_string();
  }
  // Compares strings rather than errors, because the defaulted operator== includes sent_ and would
  // find these two unequal.
  EXPECT_EQ(RaftError::not_leader(std::nullopt).mark_sent().to_string(),
            RaftError::not_leader(std::nullopt).to_string());
}

}  // namespace
}  // namespace torvi::raft
