/*
 * Checks the zone helpers mostly with tables of inputs and expected results, each case under a
 * SCOPED_TRACE so that a failure names its row. The peer tests cover parsing, the witness prefix
 * and the two self tests, including how often the warning is logged. The row tests compare encoded
 * messages and commands, then feed hand-built replies to the outcome functions and encoded rows to
 * the listing filter. Expected error texts are mostly built through RaftError itself, so these
 * tests pin which error is chosen rather than how its kind is worded.
 */
#include "raft/zone_helpers.h"

#include <gtest/gtest.h>

#include "raft/raft/log_capture_testutil.h"

#include <sstream>

#include "raft/proto/messages.h"

namespace torvi::raft {
namespace {

using testing::LogCapture;

TEST(ZonePeers, ParsePeerAddresses) {
  const std::vector<std::string> good = {" 10.0.0.1:2126 ", "7@node-b:2127"};
  auto got = parse_peer_addresses(good, true);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].endpoint, "https://10.0.0.1:2126");
  EXPECT_EQ((*got)[1].node_id, 7u);
  EXPECT_EQ((*got)[1].endpoint, "https://node-b:2127");
  // An empty list is a success with no addresses, not an error.
  EXPECT_EQ(parse_peer_addresses(std::vector<std::string>{}, false).value().size(), 0u);

  // The bad text comes second, so the failure also shows that an address parsed before it is not
  // returned.
  const std::vector<std::string> bad = {"a:1", " noport "};
  auto err = parse_peer_addresses(bad, false);
  ASSERT_FALSE(err.has_value());
  // Takes the cause from the parser itself, given the trimmed text, so only the wrapping around it
  // is pinned here. The expected message still quotes ' noport ' with its spaces.
  const auto cause = PeerAddress::parse("noport", false, true);
  ASSERT_FALSE(cause.has_value());
  EXPECT_EQ(err.error().kind(), RaftError::Kind::Config);
  EXPECT_EQ(err.error().to_string(),
            "config error: Invalid peer ' noport ': " + cause.error().to_string());
}

TEST(ZonePeers, WitnessHosts) {
  struct Case {
    std::string host;
    bool witness;
  };
  // "witnes" is one byte short and "node-witness" has the word in the wrong place. The two Turkish
  // letters are two bytes each in UTF-8, so they fail at the second byte where a Unicode case fold
  // might have let them through.
  const std::vector<Case> cases = {
      {"WITNESS", true},         {"Witness-1", true},      {"witness.example", true},
      {"wItNeSs9", true},        {"witnes", false},        {"node-witness", false},
      {"w\xc4\xb1tness", false},  // dotless i
      {"W\xc4\xb0TNESS", false},  // dotted capital I
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_witness_host(c.host), c.witness);
  }
  auto addr = PeerAddress::parse("3@Witness-1:9000", true, true).value();
  // The listed host keeps its capital W: lowering happens only inside the witness test. The "3@"
  // prefix ends up in node_id and in neither text field.
  EXPECT_EQ(to_zone_peer(addr), (ZonePeerInfo{"Witness-1", "https://Witness-1:9000", 3, true}));
}

TEST(ZonePeers, SelfPeer) {
  const std::string self = "10.0.0.5:2126";
  struct Case {
    std::string endpoint;
    bool self;
  };
  // Port 21260 begins with the right address, so it fails only because the whole text must be
  // equal. The upper-case scheme is not stripped, since the prefixes are matched byte for byte.
  const std::vector<Case> cases = {
      {"http://" + self, true},
      {"https://https://" + self, true},
      {"https://http://" + self, true},
      {self, true},
      {"http://https://" + self, false},  // the inner https:// stays
      {"http://10.0.0.5:2127", false},
      {"http://10.0.0.5:21260", false},
      {"HTTP://" + self, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Declared inside the loop, ahead of the call, so that each case counts its own warning: one
    // on a match, none otherwise.
    LogCapture log;
    // Only the endpoint is filled in, because is_self_peer reads no other field.
    PeerAddress a;
    a.endpoint = c.endpoint;
    EXPECT_EQ(is_self_peer(a, self), c.self);
    EXPECT_EQ(log.count("peer address book contains self — excluding it; self joins via "
                        "bootstrap / AddNode-on-leader, not the address book. A stale self-entry "
                        "is filtered, not fatal. self_address=10.0.0.5:2126"),
              c.self ? 1 : 0);
  }
  // Own node id or own address, never an empty address.
  PeerAddress other = PeerAddress::parse("9@10.0.0.6:2126", false, true).value();
  // The address differs from this node's, so only the id can match.
  PeerAddress me_by_id = PeerAddress::parse("4@elsewhere:1", false, true).value();
  PeerAddress me_by_addr = PeerAddress::parse("10.0.0.5:2126", false, true).value();
  EXPECT_FALSE(designates_self(other, 4, self));
  EXPECT_TRUE(designates_self(me_by_id, 4, self));
  EXPECT_TRUE(designates_self(me_by_addr, 4, self));
  // With no own address only the ids are compared, so this also relies on the id parsed from a
  // text without a prefix not being 4.
  EXPECT_FALSE(designates_self(me_by_addr, 4, ""));
}

TEST(ZoneRows, EntryRowHoldsOnlyItsFourFields) {
  const std::string bytes = make_entry_row("/", kEntryDir, "team", "");
  auto row = proto::decode_message<FileMetadata>(bytes);
  ASSERT_TRUE(row.has_value());
  FileMetadata want;
  want.set_path("/");
  want.set_entry_type(1);
  want.set_zone_id("team");
  // `want` leaves the target zone id unset while make_entry_row sets it to an empty string. Equal
  // bytes show that both encode alike and that no further field was set.
  EXPECT_EQ(row->SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(bytes, want.SerializeAsString());
  auto mount = proto::decode_message<FileMetadata>(make_entry_row("/m", kEntryMount, "root", "t"));
  EXPECT_EQ(mount->target_zone_id(), "t");
  EXPECT_EQ(mount->entry_type(), 2);

  EXPECT_EQ(links_count_command(1),
            Command(Command::IncrementCounter{"__i_links_count__", 1}));
  EXPECT_EQ(entry_row_command("/", "ab"), Command(Command::SetMetadata{"/", {'a', 'b'}}));
}

TEST(ZoneRows, ProposalOutcomes) {
  using Answer = std::expected<CommandResult, RaftError>;
  // The failure and the two replies below serve both tables where they apply: lock and cas are
  // valid results, but of kinds that neither an entry row nor a counter write expects.
  const auto not_leader = RaftError::raft("not leader");
  const CommandResult lock{CommandResult::LockResult{}};
  const CommandResult cas{CommandResult::CasResult{true, 3}};

  struct RowCase {
    std::string name;
    Answer answer;
    std::optional<std::string> error;  // display text
  };
  // "refused" is an error carried inside a reply and is rebuilt as a raft error, while "propose
  // failure" never got a reply and its error passes through unchanged.
  const std::vector<RowCase> rows = {
      {"success", CommandResult{CommandResult::Success{}}, std::nullopt},
      {"value", CommandResult{CommandResult::Value{{1}}}, std::nullopt},
      {"refused", CommandResult{CommandResult::Error{"no"}}, RaftError::raft("no").to_string()},
      {"lock", lock,
       RaftError::invalid_state("unexpected propose result: " + lock.debug_string()).to_string()},
      {"cas", cas,
       RaftError::invalid_state("unexpected propose result: " + cas.debug_string()).to_string()},
      {"propose failure", std::unexpected(not_leader), not_leader.to_string()},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto got = entry_row_outcome(c.answer);
    if (!c.error) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), *c.error);
    }
  }

  struct CountCase {
    std::string name;
    Answer answer;
    // Two levels: the outer one says whether the call succeeds, the inner one whether a count is
    // known. Errors are held as text because that is what gets compared.
    std::expected<std::optional<std::uint64_t>, std::string> want;
  };
  // The "big-endian" bytes differ at both ends, so reading them in reverse would give
  // 0x0201000000000001 and fail. An empty value means no count, but four bytes are an error even
  // though they would read as 3.
  const std::vector<CountCase> counts = {
      {"success", CommandResult{CommandResult::Success{}}, std::optional<std::uint64_t>{}},
      {"three", CommandResult{CommandResult::Value{{0, 0, 0, 0, 0, 0, 0, 3}}},
       std::optional<std::uint64_t>{3}},
      {"big-endian", CommandResult{CommandResult::Value{{1, 0, 0, 0, 0, 0, 1, 2}}},
       std::optional<std::uint64_t>{0x0100000000000102ull}},
      {"empty value", CommandResult{CommandResult::Value{{}}}, std::optional<std::uint64_t>{}},
      {"four bytes", CommandResult{CommandResult::Value{{0, 0, 0, 3}}},
       std::unexpected(RaftError::invalid_state("invalid counter value encoding").to_string())},
      {"refused", CommandResult{CommandResult::Error{"no"}},
       std::unexpected(RaftError::raft("no").to_string())},
      {"lock", lock,
       std::unexpected(
           RaftError::invalid_state("unexpected counter result: " + lock.debug_string()).to_string())},
      {"propose failure", std::unexpected(not_leader), std::unexpected(not_leader.to_string())},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    auto got = links_count_outcome(c.answer);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.want.error());
    }
  }
}

TEST(ZoneRows, MetadataListing) {
  auto row = [](std::string path) {
    FileMetadata m;
    m.set_path(path);
    return std::pair<std::string, std::string>{path, proto::encode_file_metadata(m)};
  };
  // Three 0xff bytes are an unfinished varint, which protobuf rejects. The bad entry stands first
  // so that a limit counting entries instead of decoded rows would show: limit 1 would then give
  // nothing instead of A.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"bad", std::string("\xff\xff\xff", 3)}, row("A"), row("B"), row("C")};
  struct Case {
    std::int32_t limit;
    std::vector<std::string> want;
  };
  // Both 0 and -1 mean no limit, and 9 exceeds the rows there are. Comparing whole lists of paths
  // also checks that the order of the entries is kept.
  for (const auto& c : std::vector<Case>{{0, {"A", "B", "C"}},
                                         {-1, {"A", "B", "C"}},
                                         {2, {"A", "B"}},
                                         {1, {"A"}},
                                         {9, {"A", "B", "C"}}}) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> got;
    for (const auto& m : decode_metadata_listing(entries, c.limit)) got.push_back(m.path());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace torvi::raft
