/*
 * Pins the identity file from its JSON text up to its behaviour under races and kills. The codec
 * tests compare literal bytes, records and error messages without touching the disk. The directory
 * tests load and persist in a temporary folder, handing the identity returned by one operation to
 * the next and comparing it with what a fresh load reads back. Those run on a single thread and
 * mostly call the persist operations directly, while the thread and crash tests go through
 * `update`, which serialises load and persist within a process.
 */
#include "raft/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raft/node_id.h"
#include "raft/transport/certgen_testutil.h"

namespace torvi::raft::identity {
namespace {

namespace fs = std::filesystem;
using transport::testutil::TempDir;
using transport::testutil::read;
using transport::testutil::write;

// Each row is checked both ways: encoding the record must give these exact bytes, and decoding the
// bytes must give an equal record. A change to indentation, key order or escaping therefore fails
// here even if the reader would still accept the result.
TEST(IdentityFile, GoldenBytesAndRoundTrip) {
  struct Case {
    std::string name;
    Identity record;
    std::string bytes;
  };
  // The last row holds the largest u32 and u64. Its version is far above the supported one, yet
  // `decode` accepts it, because the refusal of newer versions belongs to `load`.
  const std::vector<Case> cases = {
      {"empty", Identity{}, "{\n  \"schema_version\": 2,\n  \"peers\": [],\n  \"zones\": []\n}"},
      {"members, set and null times, learner",
       Identity{2,
                {"10.0.0.1:2126"},
                {{"root", {"1@a:1", "b:2"}, Role::Voter, 1700000000},
                 {"team", {}, Role::Learner, std::nullopt}}},
       R"({
  "schema_version": 2,
  "peers": [
    "10.0.0.1:2126"
  ],
  "zones": [
    {
      "zone_id": "root",
      "members": [
        "1@a:1",
        "b:2"
      ],
      "as_role": "voter",
      "last_confirmed_unix_secs": 1700000000
    },
    {
      "zone_id": "team",
      "members": [],
      "as_role": "learner",
      "last_confirmed_unix_secs": null
    }
  ]
})"},
      {"escapes and UTF-8",
       Identity{2, {std::string("q\"b\\c\x01\x1f\n\t\xc3\xa9\xe2\x82\xac")}, {}},
       "{\n  \"schema_version\": 2,\n  \"peers\": [\n    \"q\\\"b\\\\c\\u0001\\u001f\\n\\t\xc3\xa9"
       "\xe2\x82\xac\"\n  ],\n  \"zones\": []\n}"},
      {"largest values",
       Identity{4294967295u, {}, {{"z", {"m"}, Role::Voter, ~std::uint64_t{0}}}},
       "{\n  \"schema_version\": 4294967295,\n  \"peers\": [],\n  \"zones\": [\n    {\n      "
       "\"zone_id\": \"z\",\n      \"members\": [\n        \"m\"\n      ],\n      \"as_role\": "
       "\"voter\",\n      \"last_confirmed_unix_secs\": 18446744073709551615\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.record), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.record);
  }
}

TEST(IdentityFile, Reader) {
  struct Case {
    std::string text;
    std::string error;  // the reader's message without its position; empty: accepted
    Identity want = {};
  };
  // What the reader fills in for an entry that gives just its id and members: the voter role and
  // no confirmation time.
  const IdentityZone voter_a{"a", {}, Role::Voter, std::nullopt};
  const IdentityZone learner_a{"a", {}, Role::Learner, std::nullopt};
  // Accepted rows cover optional fields, unknown keys at both levels and records written as arrays
  // in field order. For example, ["a",[]] supplies the id and members and defaults the rest, while
  // ["a"] is refused because members is required. Two zones with the same id decode to two
  // entries: the duplicate check concerns keys within one object, not zone ids.
  const std::vector<Case> cases = {
      {R"({"schema_version":2})", "", Identity{}},
      {R"({"zones":[],"schema_version":1,"peers":["p"]})", "", Identity{1, {"p"}, {}}},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[]}]})", "",
       Identity{2, {}, {voter_a}}},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":{"learner":null}}]})",
       "", Identity{2, {}, {learner_a}}},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":{"voter":null}}]})",
       "", Identity{2, {}, {voter_a}}},
      {R"({"schema_version":2,"zones":[["a",[]],["a",[],"learner",null]]})", "",
       Identity{2, {}, {voter_a, learner_a}}},
      {R"([2])", "", Identity{}},
      {R"([2,["x"],[]])", "", Identity{2, {"x"}, {}}},
      {R"({"schema_version":2,"o":{"k":[1,{"z":null}]},"a":[1,"x"],"n":1.5e3,"z":null,"t":true,)"
       R"("s":"x","zones":[{"zone_id":"a","x":{"y":1},"members":[],"w":[null]}]})",
       "", Identity{2, {}, {voter_a}}},
      {R"({"schema_version":4294967295})", "", Identity{4294967295u, {}, {}}},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],)"
       R"("last_confirmed_unix_secs":18446744073709551615}]})",
       "", Identity{2, {}, {{"a", {}, Role::Voter, ~std::uint64_t{0}}}}},
      // refusals
      {R"({"peers":[]})", "missing field `schema_version`"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","as_role":"voter","last_confirmed_unix_secs":null}]})",
       "missing field `members`"},
      {R"({"schema_version":2,"zones":[{"members":[]}]})", "missing field `zone_id`"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","zone_id":"b","members":[]}]})",
       "duplicate field `zone_id`"},
      {R"({"schema_version":2,"schema_version":2})", "duplicate field `schema_version`"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":"Voter"}]})",
       "unknown variant `Voter`, expected `voter` or `learner`"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":{"Learner":null}}]})",
       "unknown variant `Learner`, expected `voter` or `learner`"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":{"voter":1}}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"as_role":1}]})",
       "invalid type: integer `1`, expected enum Role"},
      {R"({"schema_version":2,"zones":[["a"]]})",
       "invalid length 1, expected struct IdentityZone with 4 elements"},
      {R"([])", "invalid length 0, expected struct Identity with 3 elements"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"schema_version":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"last_confirmed_unix_secs":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],)"
       R"("last_confirmed_unix_secs":18446744073709551616}]})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"schema_version":2,"zones":[{"zone_id":"a","members":[],"last_confirmed_unix_secs":1e3}]})",
       "invalid type: floating point `1e3`, expected u64"},
      {R"({"schema_version":2,"peers":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"schema_version":2,"peers":"p"})", "invalid type: string \"p\", expected a sequence"},
      {R"({"schema_version":2} x)", "trailing characters"},
      {R"({"schema_version":2}{})", "trailing characters"},
      {R"({"schema_version":2)", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode(c.text);
    // An empty `error` marks a row that must be accepted, so `want` has meaning for those rows
    // alone.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The position is where reading stopped.
  auto dup = decode("{\n  \"schema_version\": 2,\n  \"schema_version\": 2\n}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "duplicate field `schema_version` at line 3 column 3");
}

// googletest builds a new fixture object for each test, so each one starts with its own temporary
// folder and no identity file.
struct IdentityDir : ::testing::Test {
  TempDir t;
  fs::path file() const { return t.path / "identity.json"; }
  // Tells whether the file was replaced. A write creates the temporary while the old file still
  // exists and renames it over, so the new file has a different inode even if both writes fall
  // within one clock tick. An equal stamp therefore means nothing was written.
  struct Stamp {
    ino_t inode;
    std::int64_t mtime_ns;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const {
    struct stat st{};
    // A failed stat is recorded as a test failure and the zeroed struct is returned, so two
    // missing files cannot pass quietly as unchanged.
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
};

TEST_F(IdentityDir, LoadRefusesNewerVersionsAndUpgradesOlderOnNextPersist) {
  // With no file present, load returns the default record and leaves the disk alone; creating the
  // file is left to the persist operations.
  auto empty = load(t.path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Identity{});
  EXPECT_FALSE(fs::exists(file()));

  // This text is valid JSON and decodes, so the refusal comes from comparing version 3 with the
  // supported 2 after parsing.
  write(file(), R"({"schema_version":3})");
  auto newer = load(t.path);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(),
            "identity file '" + file().string() +
                "' schema_version=3 is newer than the supported version 2 — refusing to silently "
                "downgrade (a forward-incompatible schema exists on disk; inspect + upgrade the "
                "daemon, or remove the file if you know what you're doing)");

  write(file(), R"({"schema_version":2,"peers":[1]})");
  auto bad = load(t.path);
  ASSERT_FALSE(bad.has_value());
  // Counting from 1, column 30 is the digit inside the peers array, so the message points at the
  // offending value and not at its key.
  EXPECT_EQ(bad.error(), "parse identity file '" + file().string() +
                             "': invalid type: integer `1`, expected a string at line 1 column 30");

  write(file(), R"({"schema_version":1,"peers":["a"],"zones":[{"zone_id":"z","members":["m"]}]})");
  auto old = load(t.path);
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->schema_version, 1u);  // kept as read
  // Nothing changes but the version: written at 2 all the same, by each persist operation.
  auto up = persist_zone_members(t.path, *old, "z", {"m"}, 5);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(up->schema_version, 2u);
  EXPECT_EQ(load(t.path).value(), *up);
  // The old file held no confirmation time, and the write caused by the version change records 5
  // although the member list is the same.
  EXPECT_EQ(up->zones[0].last_confirmed_unix_secs, 5u);
}

TEST_F(IdentityDir, PersistWritesOnlyWhatChanged) {
  // Peers: empty texts and repeats are skipped, first-recorded order kept.
  Identity only_b{2, {"B"}, {}};
  // Merging into {"B"}: "A" is appended, "" is skipped, the second "A" and the "B" are already
  // present, giving {"B", "A"}. The starting record exists only in memory, so the load below also
  // proves that the merged result reached the disk.
  auto merged = persist_peers(t.path, only_b, std::vector<std::string>{"A", "", "A", "B"});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->peers, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(load(t.path).value(), *merged);
  const auto s0 = stamp();
  auto same = persist_peers(t.path, *merged, std::vector<std::string>{"A"});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *merged);
  EXPECT_EQ(stamp(), s0);

  // Members: same order is no write (time kept); another order is a material change.
  auto m1 = persist_zone_members(t.path, *merged, "z", {"a", "b"}, 100);
  ASSERT_TRUE(m1.has_value()) << m1.error();
  EXPECT_EQ(m1->zones.back(), (IdentityZone{"z", {"a", "b"}, Role::Voter, 100}));
  const auto s1 = stamp();
  // The time 200 is dropped because the list is unchanged. The stored time thus tells when the
  // recorded list was last written, not when it was last seen, which spares a disk write on each
  // repeated confirmation.
  auto m2 = persist_zone_members(t.path, *m1, "z", {"a", "b"}, 200);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(m2->zones.back().last_confirmed_unix_secs, 100u);
  EXPECT_EQ(stamp(), s1);
  // Lists are compared in order, so swapping two members counts as a change and brings the new
  // time with it.
  auto m3 = persist_zone_members(t.path, *m2, "z", {"b", "a"}, 300);
  ASSERT_TRUE(m3.has_value());
  EXPECT_EQ(m3->zones.back(), (IdentityZone{"z", {"b", "a"}, Role::Voter, 300}));
  EXPECT_NE(stamp(), s1);

  // Intent: same role is no write; the other role flips it and keeps members and time.
  const auto s3 = stamp();
  auto i1 = persist_zone_intent(t.path, *m3, "z", Role::Voter);
  ASSERT_TRUE(i1.has_value());
  EXPECT_EQ(stamp(), s3);
  auto i2 = persist_zone_intent(t.path, *i1, "z", Role::Learner);
  ASSERT_TRUE(i2.has_value());
  EXPECT_EQ(i2->zones.back(), (IdentityZone{"z", {"b", "a"}, Role::Learner, 300}));
  // An intent for an unknown zone appends an entry with no members and no time, so the role is on
  // disk before any membership has been seen.
  auto i3 = persist_zone_intent(t.path, *i2, "new", Role::Learner);
  ASSERT_TRUE(i3.has_value());
  EXPECT_EQ(i3->zones.back(), (IdentityZone{"new", {}, Role::Learner, std::nullopt}));
  EXPECT_EQ(load(t.path).value(), *i3);
  EXPECT_FALSE(fs::exists(t.path / "identity.json.tmp"));
}

TEST_F(IdentityDir, FirstPersistOfPeersWritesAMissingFileEvenWhenEmpty) {
  // The merged peers equal the current ones, yet the file must appear, along with its parent
  // directory. The absence of the file is itself a reason to write.
  auto w = persist_peers(t.path / "nested", Identity{}, {});
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(read(t.path / "nested" / "identity.json"), encode(Identity{}));
}

TEST_F(IdentityDir, WriteFailuresNameTheirStepAndKeepTheFile) {
  ASSERT_TRUE(persist_peers(t.path, Identity{}, std::vector<std::string>{"a"}).has_value());
  const std::string before = read(file());
  // A directory where the temporary goes cannot be opened for writing.
  fs::create_directory(t.path / "identity.json.tmp");
  // Opening the temporary fails before the rename, so the real file keeps its earlier bytes.
  auto w = persist_peers(t.path, load(t.path).value(), std::vector<std::string>{"b"});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "create tmp identity '" + (t.path / "identity.json.tmp").string() +
                           "': Is a directory");
  EXPECT_EQ(read(file()), before);
  // A leftover temporary file is truncated and reused.
  fs::remove(t.path / "identity.json.tmp");
  // The filler is longer than the new JSON. Without truncation its tail would stay behind the
  // closing brace, and the load below would fail on trailing characters.
  write(t.path / "identity.json.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(persist_peers(t.path, load(t.path).value(), std::vector<std::string>{"b"}));
  EXPECT_EQ(load(t.path).value().peers, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(t.path / "identity.json.tmp"));
  // A file where the directory should be.
  write(t.path / "blocker", "x");
  // The obstacle is the regular file one level up, but the error names the whole directory that
  // was to be created.
  auto d = write_identity(t.path / "blocker" / "sub" / "identity.json", Identity{});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "create identity dir '" + (t.path / "blocker" / "sub").string() +
                           "': File exists");
}

TEST(IdentityDefaults, DirectoryWithoutAHome) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Copies are taken before the environment changes, since setenv and unsetenv may invalidate the
  // pointers getenv returned. Afterwards the pointers serve just as flags for whether each
  // variable was set.
  const std::string saved_home = home ? home : "";
  const std::string saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  const auto got = default_identity_dir();
  ::setenv("HOME", "/home/someone", 1);
  const auto with_home = default_identity_dir();
  if (home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  EXPECT_EQ(got, fs::path(".") / "Torvi");
  EXPECT_EQ(with_home.filename(), "Torvi");
  // Only the two ends of the path are checked, because the folders between the home and "Torvi"
  // depend on the platform.
  EXPECT_TRUE(with_home.string().starts_with("/home/someone/"));
}

TEST(IdentityMembers, VotersThenLearnersWithSelfAndUnknownIds) {
  auto target = [](std::uint64_t id) -> std::optional<std::string> {
    if (id == 9) return std::nullopt;
    return "10.0.0." + std::to_string(id) + ":2126";
  };
  const std::vector<std::uint64_t> ids = {1, 2, 9, 3};
  // With self id 2, id 1 maps to its target, 2 to "self:1", 9 has no target and is left out, and 3
  // follows. The order of `ids` is kept across the gap.
  EXPECT_EQ(member_addresses(ids, 2, "self:1", target),
            (std::vector<std::string>{"10.0.0.1:2126", "self:1", "10.0.0.3:2126"}));
  EXPECT_EQ(member_addresses(ids, 2, "", target),
            (std::vector<std::string>{"10.0.0.1:2126", "10.0.0.3:2126"}));
}

// Membership callbacks of many zones race on one file: each record must end with the last list
// its own zone wrote, whatever the interleaving.
TEST_F(IdentityDir, ConcurrentUpdatersLoseNothing) {
  constexpr int kZones = 8;
  constexpr int kRounds = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int z = 0; z < kZones; ++z) {
    threads.emplace_back([&, z] {
      for (int round = 0; round < kRounds; ++round) {
        // The change must build on `loaded`, which was read under the lock. Using an identity
        // captured earlier would write back other zones' old entries. The first member differs in
        // each round, so every update has something to write.
        auto r = update(t.path, [&](const Identity& loaded) {
          return persist_zone_members(t.path, loaded, "zone" + std::to_string(z),
                                      {std::to_string(round), "m"}, 1);
        });
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final = load(t.path);
  ASSERT_TRUE(final.has_value()) << final.error();
  ASSERT_EQ(final->zones.size(), static_cast<std::size_t>(kZones));
  for (const auto& zone : final->zones) {
    // Rounds run from 0 to 11, so each zone must end with {"11", "m"}. An older number would mean
    // that another thread's write had restored a stale entry.
    EXPECT_EQ(zone.members, (std::vector<std::string>{std::to_string(kRounds - 1), "m"}))
        << zone.zone_id;
  }
}

// A writer killed at an arbitrary point leaves either the previous or the next complete
// version behind, never a mix; a node id file is absent or whole.
TEST(IdentityCrash, KilledWritersLeaveWholeFiles) {
  // The seed sets how many rounds each trial waits for, and the trace prints it on failure so that
  // those counts can be reproduced.
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 6; ++trial) {
    TempDir t;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed and sends one byte after each finished round. It leaves
    // through _exit on failure, so the destructor of the inherited TempDir does not delete the
    // folder the parent is about to inspect.
    if (pid == 0) {
      ::close(pipefd[0]);
      for (int i = 0;; ++i) {
        auto r = update(t.path, [&](const Identity& loaded) {
          return persist_zone_members(t.path, loaded, "z", {"v" + std::to_string(i)}, 1);
        });
        if (!r) ::_exit(2);
        (void)read_or_mint_node_id(t.path / ("n" + std::to_string(i)));
        const char done = 1;
        if (::write(pipefd[1], &done, 1) != 1) ::_exit(3);
      }
    }
    ::close(pipefd[1]);
    // Between 1 and 20 rounds. The parent has closed its own write end, so if the child dies early
    // the read below returns 0 and ends the loop instead of blocking forever.
    const int wait_for = 1 + static_cast<int>(rng() % 20);
    int seen = 0;
    char c;
    while (seen < wait_for && ::read(pipefd[0], &c, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipefd[0]);
    // Separates the intended kill from a child that exited with 2 (update failed) or 3 (pipe write
    // failed).
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    ASSERT_EQ(seen, wait_for);

    auto got = load(t.path);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->zones.size(), 1u);
    ASSERT_EQ(got->zones[0].members.size(), 1u);
    const int version = std::stoi(got->zones[0].members[0].substr(1));
    // The byte for round i is sent after version i is in place, so 5 bytes seen mean at least
    // "v4". The version may be higher, because the child keeps writing until the signal lands.
    EXPECT_GE(version, wait_for - 1);
    for (const auto& e : fs::directory_iterator(t.path)) {
      if (!e.path().filename().string().starts_with("n")) continue;
      const auto id_file = e.path() / ".node_id";
      // A kill can land before the id file is in place; absence is allowed, a partial file is not.
      if (!fs::exists(id_file)) continue;
      const std::string bytes = read(id_file);
      ASSERT_EQ(bytes.size(), 8u) << id_file;
      // Reading again must return the stored id rather than mint a new one.
      auto again = read_or_mint_node_id(e.path());
      ASSERT_TRUE(again.has_value()) << again.error();
      std::uint64_t v = 0;
      // Rebuilds the id with the first byte as the most significant: bytes ending in 01 02, with
      // zeros before, give 258. The cast matters where char is signed, since a byte such as 0xff
      // would otherwise widen to all ones and overwrite the higher bits.
      for (char b : bytes) v = (v << 8) | static_cast<std::uint8_t>(b);
      EXPECT_EQ(*again, v);
    }
  }
}

}  // namespace
}  // namespace torvi::raft::identity
