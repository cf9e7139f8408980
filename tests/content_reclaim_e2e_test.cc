// Bytes of zone files that no row names any more are given back by the node that holds them,
// whichever node replaced or removed the row, also when that node was down at the time; bytes a
// row still names (a renamed file) stay and read back through every node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include "tests/cluster_testutil.h"

namespace torvi::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// The content files a node keeps for the zone mounted at /shared.
fs::path content_dir(const Node& n) {
  return n.data() / "federation-cache" / "shared" / ".torvi-content";
}

std::size_t content_files(const Node& n) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(content_dir(n), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) ++count;
  }
  return count;
}

// Waits (bounded) until each node keeps the number of content files given; the counts seen last.
std::map<std::string, std::size_t> holdings_within(
    const std::vector<std::pair<Node*, std::size_t>>& want, std::chrono::seconds limit = 30s) {
  std::map<std::string, std::size_t> seen;
  const auto end = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const auto& [n, count] : want) {
      seen[n->name] = content_files(*n);
      all = all && seen[n->name] == count;
    }
    if (all || Clock::now() >= end) return seen;
    std::this_thread::sleep_for(100ms);
  }
}

bool remove(const Node& n, const std::string& path, bool recursive = false);

// As holdings_within, after each node wrote and deleted a probe file of its own: once the probe's
// bytes are gone, every removal applied on that node before it has been handled too, so a count
// that must not change is looked at only after the change would have shown.
std::map<std::string, std::size_t> settled_holdings(
    const std::vector<std::pair<Node*, std::size_t>>& want) {
  for (const auto& [n, count] : want) {
    const std::string probe = "/shared/probe-" + n->name;
    if (!write_file_within(*n, probe, "probe") || !remove(*n, probe)) return {};
  }
  return holdings_within(want);
}

std::map<std::string, std::size_t> counts(const std::vector<std::pair<Node*, std::size_t>>& want) {
  std::map<std::string, std::size_t> out;
  for (const auto& [n, count] : want) out[n->name] = count;
  return out;
}

// One call through `n` that must succeed within a bound: `done` judges the answer.
template <typename Req, typename Resp>
bool succeeds(const Node& n,
              ::grpc::Status (vfs::TorviVFSService::Stub::*method)(::grpc::ClientContext*,
                                                                   const Req&, Resp*),
              const Req& q, const std::function<bool(const Resp&)>& done) {
  const auto end = Clock::now() + 30s;
  for (;;) {
    auto s = n.stub();
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    Resp r;
    if (((*s).*method)(&ctx, q, &r).ok()) return done(r);
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool remove(const Node& n, const std::string& path, bool recursive) {
  vfs::DeleteRequest q;
  q.set_path(path);
  q.set_recursive(recursive);
  return succeeds<vfs::DeleteRequest, vfs::DeleteResponse>(
      n, &vfs::TorviVFSService::Stub::Delete, q,
      [](const auto& r) { return !r.is_error() && r.success(); });
}

bool rename(const Node& n, const std::string& from, const std::string& to) {
  vfs::RenameRequest q;
  q.set_path(from);
  q.set_new_path(to);
  return succeeds<vfs::RenameRequest, vfs::RenameResponse>(
      n, &vfs::TorviVFSService::Stub::Rename, q, [](const auto& r) { return r.success(); });
}

bool copy(const Node& n, const std::string& from, const std::string& to) {
  vfs::CopyRequest q;
  q.set_src(from);
  q.set_dst(to);
  return succeeds<vfs::CopyRequest, vfs::CopyResponse>(n, &vfs::TorviVFSService::Stub::Copy, q,
                                                       [](const auto& r) { return r.success(); });
}

bool make_dir(const Node& n, const std::string& path) {
  vfs::MkdirRequest q;
  q.set_path(path);
  q.set_parents(true);
  q.set_exist_ok(true);
  return succeeds<vfs::MkdirRequest, vfs::MkdirResponse>(
      n, &vfs::TorviVFSService::Stub::Mkdir, q, [](const auto& r) { return !r.is_error(); });
}

bool reads_back(const Node& n, const std::string& path, const std::string& want) {
  const auto end = Clock::now() + 20s;
  for (;;) {
    auto s = n.stub();
    if (read_back(*s, path) == want) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

std::string body(const std::string& tag) {
  std::string out(64 << 10, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = tag[i % tag.size()];
  return out;
}

class ContentReclaimE2E : public ThreeNodeClusterE2E {};

TEST_F(ContentReclaimE2E, ReplacedAndRemovedContentIsGivenBackByItsHolderWhicheverNodeActs) {
  start_founder_and_two_joiners(kFounderArgs);
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");

  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        write_file_within(a, "/shared/f" + std::to_string(i), body("first " + std::to_string(i))));
  }
  ASSERT_TRUE(write_file_within(a, "/shared/keep", body("kept")));

  // Each step through some node, then what each node must hold: the writers of live rows only.
  struct Step {
    std::string what;
    std::function<bool()> act;
    std::vector<std::pair<Node*, std::size_t>> holds;
  };
  const std::vector<Step> steps{
      {"written through a", [] { return true; }, {{&a, 9}, {&b, 0}, {&c, 0}}},
      {"overwritten through b",
       [&] {
         for (int i = 0; i < 8; ++i) {
           if (!write_file_within(b, "/shared/f" + std::to_string(i),
                                  body("second " + std::to_string(i))))
             return false;
         }
         return true;
       },
       {{&a, 1}, {&b, 8}, {&c, 0}}},
      {"four renamed through c: their bytes stay on b",
       [&] {
         for (int i = 0; i < 4; ++i) {
           if (!rename(c, "/shared/f" + std::to_string(i), "/shared/r" + std::to_string(i)))
             return false;
         }
         return true;
       },
       {{&a, 1}, {&b, 8}, {&c, 0}}},
      {"a renamed file copied through a onto an existing one",
       [&] { return copy(a, "/shared/r0", "/shared/keep"); },
       {{&a, 1}, {&b, 8}, {&c, 0}}},
      {"four deleted through c",
       [&] {
         for (int i = 4; i < 8; ++i) {
           if (!remove(c, "/shared/f" + std::to_string(i))) return false;
         }
         return true;
       },
       {{&a, 1}, {&b, 4}, {&c, 0}}},
      {"a directory written through a and c, removed recursively through b",
       [&] {
         // b removes what its own replica lists: it must have applied both writes first, or
         // the file it has not seen yet rightly stays (and so do its bytes).
         return make_dir(c, "/shared/d/e") && write_file_within(a, "/shared/d/x", body("x")) &&
                write_file_within(c, "/shared/d/e/y", body("y")) &&
                reads_back(b, "/shared/d/x", body("x")) &&
                reads_back(b, "/shared/d/e/y", body("y")) && remove(b, "/shared/d", true);
       },
       {{&a, 1}, {&b, 4}, {&c, 0}}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    EXPECT_EQ(settled_holdings(step.holds), counts(step.holds)) << step.what;
  }

  for (Node* n : {&a, &b, &c}) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(
          reads_back(*n, "/shared/r" + std::to_string(i), body("second " + std::to_string(i))))
          << n->name << " r" << i;
    }
    EXPECT_TRUE(reads_back(*n, "/shared/keep", body("second 0"))) << n->name;
  }
}

TEST_F(ContentReclaimE2E, AWriterDownDuringTheDeleteGivesItsBytesBackOnceItIsBack) {
  start_founder_and_two_joiners(kFounderArgs);
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        write_file_within(b, "/shared/g" + std::to_string(i), body("g " + std::to_string(i))));
  }
  ASSERT_EQ(holdings_within({{&b, 6}}), counts({{&b, 6}}));

  b.proc.reset();  // SIGKILL
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(remove(i % 2 ? a : c, "/shared/g" + std::to_string(i))) << i;

  // While b is down its directory gets what a crash between storing bytes and committing their
  // row leaves: content no row names, one file long past any write in flight, one just stored.
  // The named content is made old too: the sweep must keep it for its rows, not for its age.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  const fs::path stale = content_dir(b) / "0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const fs::path fresh = content_dir(b) / "aaaaaaaa-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  for (const auto& p : {stale, fresh}) {
    std::ofstream(p, std::ios::binary) << "orphan";
  }
  for (const auto& e : fs::directory_iterator(content_dir(b))) {
    if (e.path() != fresh) fs::last_write_time(e.path(), past);
  }

  b.start({"--peers", a.addr()});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  // Two live files, and the fresh orphan that the grace period keeps.
  EXPECT_EQ(settled_holdings({{&b, 3}}), counts({{&b, 3}})) << b.log();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  for (Node* n : {&a, &b, &c}) {
    for (int i = 4; i < 6; ++i) {
      EXPECT_TRUE(reads_back(*n, "/shared/g" + std::to_string(i), body("g " + std::to_string(i))))
          << n->name << i;
    }
  }
}

// Sets the content id of `path`'s row through `n`; the refusal when it was refused.
std::optional<std::string> set_content_id(const Node& n, const std::string& path,
                                          const std::string& id) {
  vfs::SetattrRequest q;
  q.set_path(path);
  q.set_entry_type(0);  // a regular file
  q.set_content_id(id);
  std::string why = "no answer";
  const bool done = succeeds<vfs::SetattrRequest, vfs::SetattrResponse>(
      n, &vfs::TorviVFSService::Stub::Setattr, q, [&why](const auto& r) {
        why = r.error_payload();
        return !r.is_error();
      });
  return done ? std::nullopt : std::optional<std::string>(why);
}

// A row's content id is a caller's or a peer's word. One that names the bytes of a live file by
// another spelling than `<mount>/.torvi-content/<id>` is not content of the mount's own: Setattr
// refuses to give a row such a key, and when the row goes, the bytes stay and the live file reads
// back.
TEST_F(ContentReclaimE2E, ARowNamingBytesOutsideItsMountsContentDirectoryNeverRemovesThem) {
  Node& a = node("a");
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  ASSERT_TRUE(write_file_within(a, "/shared/live", body("live")));
  const auto live = stat_on(a, "/shared/live");
  ASSERT_TRUE(live);
  const std::string key = live->content_id();
  ASSERT_TRUE(key.starts_with("/shared/.torvi-content/")) << key;
  ASSERT_EQ(holdings_within({{&a, 1}}), counts({{&a, 1}}));

  // Spellings that reach the live file's bytes on this node's disk.
  const std::vector<std::string> spellings = {
      key.substr(1),               // without the leading slash
      "." + key,                   // through "."
      "shared/." + key.substr(7),  // "." inside the mount path
  };
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    const std::string decoy = "/shared/decoy" + std::to_string(i);
    ASSERT_TRUE(write_file_within(a, decoy, body("decoy")));
    const auto refused = set_content_id(a, decoy, spellings[i]);
    ASSERT_NE(refused, std::nullopt);
    EXPECT_THAT(*refused, ::testing::HasSubstr("does not lie under the mount of " + decoy));
    ASSERT_TRUE(remove(a, decoy));
    // The decoy's own bytes went when its row stopped naming them; the live file's stay.
    EXPECT_EQ(settled_holdings({{&a, 1}}), counts({{&a, 1}}));
    EXPECT_TRUE(fs::exists(content_dir(a) / fs::path(key).filename()));
    EXPECT_TRUE(reads_back(a, "/shared/live", body("live")));
  }
}

// A node that was away long enough to be sent a snapshot of the zone sweeps once the snapshot
// is in: content that no row of the new state names, and that is past the grace period, goes.
// The node's boot sweep is over before the orphan is made, so only that sweep can remove it.
TEST_F(ContentReclaimE2E, ASnapshotInstalledOnALaggingNodeIsFollowedByASweep) {
  const std::vector<std::pair<std::string, std::string>> env{{"TORVI_SC_SNAPSHOT_THRESHOLD", "16"}};
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start(kFounderArgs, env);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c}) {
    const std::string token = mint_token(a);
    ASSERT_FALSE(token.empty());
    n->start({"--peers", a.addr(), "--token", token}, env);
    ASSERT_TRUE(n->wait_ready(90s)) << n->log();
  }
  ASSERT_TRUE(write_file_within(c, "/shared/by-c", body("c")));
  ASSERT_TRUE(write_file_within(a, "/shared/by-a", body("a")));
  ASSERT_TRUE(reads_back(c, "/shared/by-a", body("a")));
  ASSERT_EQ(holdings_within({{&c, 1}}), counts({{&c, 1}}));
  // What a crash between storing bytes and committing their row leaves, made old.
  auto plant_orphan = [&c](const std::string& id) {
    const fs::path p = content_dir(c) / id;
    std::ofstream(p, std::ios::binary) << "orphan";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24));
    return p;
  };
  auto gone_within = [](const fs::path& p, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (!fs::exists(p)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return !fs::exists(p);
  };
  // c restarts over one orphan: once its boot sweep gave that back, no sweep is left to come.
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  const fs::path boot_orphan = plant_orphan("1b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b");
  c.start({"--peers", a.addr()}, env);
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  ASSERT_TRUE(gone_within(boot_orphan, 30s)) << "no sweep at c's start\n" << c.log();

  c.proc->signal(SIGSTOP);
  const auto log_from = c.log().size();
  const fs::path orphan = plant_orphan("0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b");
  // Far more entries than the threshold: a and b snapshot and compact past what c has.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(write_file_within(a, "/shared/w" + std::to_string(i % 4), body(std::to_string(i))))
        << i;
  }
  c.proc->signal(SIGCONT);
  ASSERT_TRUE(reads_back(c, "/shared/w3", body("119"))) << c.log();
  ASSERT_THAT(c.log(), ::testing::HasSubstr("Applying snapshot from leader"))
      << "c caught up without a snapshot";
  EXPECT_TRUE(gone_within(orphan, 30s)) << "the orphan outlived the snapshot\n" << c.log();
  EXPECT_THAT(
      c.log().substr(log_from),
      ::testing::HasSubstr("content reclaim: sweep gave back 1 unnamed file(s) zone_id=shared"));
  // c's own file stays for its row.
  EXPECT_EQ(content_files(c), 1u);
  EXPECT_TRUE(reads_back(b, "/shared/by-c", body("c")));
}

// b's files are overwritten through a while b is down and while it starts again, as a workload
// that goes on through a restart, and before a SIGTERM also up to the moment b stops. The bytes
// b held are given back once it is back: those whose overwrites it applied as it caught up, and
// those it had queued, or not yet looked at, when it stopped; not at a sweep a grace period
// later. (A SIGKILL is sent to a b that applies nothing: one that lands between an apply's
// commit and its observers loses what they would have heard.)
TEST_F(ContentReclaimE2E, BytesDisplacedWhileTheirHolderRestartedAreGivenBackOnceItCaughtUp) {
  start_founder_and_two_joiners(kFounderArgs);
  Node& a = node("a");
  Node& b = node("b");
  constexpr int kFiles = 6;
  struct Stop {
    const char* name;
    int signal;
    bool overwrites_before;  // a overwrites while b still runs, up to the stop
  };
  for (const Stop stop : {Stop{"SIGTERM", SIGTERM, true}, Stop{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(stop.name);
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(write_file_within(b, "/shared/g" + std::to_string(i), std::string("by b ") + stop.name));
    }
    ASSERT_EQ(eventually([&] { return content_files(b); }, std::size_t{kFiles}, 30s),
              std::size_t{kFiles});

    bool stopped = false;
    if (!stop.overwrites_before) {
      b.proc->signal(stop.signal);
      stopped = b.proc->wait_exit(30s).has_value();
    }
    // Overwrites through a until after b is back.
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
      for (int n = 0; !done; ++n) {
        auto s = a.stub();
        (void)write_file(*s, "/shared/g" + std::to_string(n % kFiles), "by a " + std::to_string(n));
        if (n % kFiles == kFiles - 1) ++rounds;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto wait_rounds = [&](int more) {
      const int until = rounds + more;
      for (const auto end = Clock::now() + 60s; rounds < until && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
      return rounds >= until;
    };
    bool wrote = wait_rounds(1);
    if (stop.overwrites_before) {
      b.proc->signal(stop.signal);
      stopped = b.proc->wait_exit(30s).has_value();
      wrote = wrote && wait_rounds(1);
    }
    b.start({"--peers", a.addr()});
    const bool ready = b.wait_ready(90s);
    wrote = wrote && wait_rounds(2);
    done = true;
    writer.join();
    ASSERT_TRUE(stopped && ready) << b.log();
    ASSERT_TRUE(wrote) << "a's overwrites did not go on";

    // Every file now names bytes a wrote: none of b's is named any more.
    EXPECT_EQ(eventually([&] { return content_files(b); }, std::size_t{0}, 60s), 0u)
        << stop.name << "\n" << b.log();
    for (int i = 0; i < kFiles; ++i) {
      auto s = b.stub();
      const auto got = read_back(*s, "/shared/g" + std::to_string(i));
      EXPECT_TRUE(got && got->starts_with("by a ")) << i << ": " << got.value_or("(unreadable)");
    }
  }
}

// A writer that kept bytes for a write whose outcome it could not know, and restarted before the
// grace was over, gives them back once the grace is over if their entry never committed: its boot
// sweep found them too young, and the sweep it had asked for before the stop is gone with the
// process. Bytes a row names stay, young or old.
TEST_F(ContentReclaimE2E, BytesOfANeverCommittedWriteAreGivenBackAfterTheGraceAcrossARestart) {
  constexpr auto kGrace = 60s;  // the shortest grace a node takes
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_CONTENT_GRACE_SECS", std::to_string(kGrace.count())}};
  Node& a = node("a");
  a.start(kFounderArgs, env);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  ASSERT_TRUE(write_file_within(a, "/shared/live", body("live")));
  ASSERT_EQ(holdings_within({{&a, 1}}), counts({{&a, 1}}));
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();

  // The bytes of the write whose entry never committed, stored a while before the stop, and an
  // old orphan whose going shows that the boot sweep has run.
  constexpr auto kLeft = 25s;  // how much of the grace is left at the restart
  const auto now = fs::file_time_type::clock::now();
  const fs::path kept = content_dir(a) / "0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const fs::path old = content_dir(a) / "1b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  std::ofstream(kept, std::ios::binary) << "never committed";
  std::ofstream(old, std::ios::binary) << "orphan";
  fs::last_write_time(kept, now - kGrace + kLeft);
  fs::last_write_time(old, now - std::chrono::hours(24));
  const auto past_grace = Clock::now() + kLeft;

  a.start({}, env);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  ASSERT_EQ(eventually([&] { return fs::exists(old); }, false, 60s), false) << "no boot sweep\n" << a.log();
  // Looked at by the boot sweep while still within the grace, it stayed.
  if (Clock::now() < past_grace) {
    EXPECT_TRUE(fs::exists(kept));
  }

  // Given back within the grace and one sweep; the live file's young bytes stay.
  std::this_thread::sleep_until(past_grace);
  EXPECT_EQ(eventually([&] { return fs::exists(kept); }, false, 15s), false)
      << "kept past the grace\n" << a.log();
  EXPECT_EQ(content_files(a), 1u);
  EXPECT_TRUE(reads_back(a, "/shared/live", body("live")));
}

}  // namespace
}  // namespace torvi::e2e
