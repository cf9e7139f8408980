// A node that hangs (SIGSTOP) while three real daemons share a zone: the reads that need it fail
// within a bounded time, and only those; reads and writes that do not need it keep working
// through the healthy nodes. The stopped node is continued and every daemon stopped by pid at the
// end, also when the test fails.
#include "tests/cluster_testutil.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// Continues a stopped node when it goes, whatever ended the test; the node's Daemon then kills it
// if it still runs.
struct Continued {
  Node& node;
  ~Continued() {
    if (node.proc) node.proc->signal(SIGCONT);
  }
};

struct Timed {
  bool ok = false;
  Clock::duration took{};
  std::string why;
};

Timed timed_read(const Node& n, const std::string& path, const std::string& want, std::chrono::seconds limit) {
  Timed t;
  auto s = n.stub();
  const auto start = Clock::now();
  auto got = read_back(*s, path, limit, &t.why);
  t.took = Clock::now() - start;
  t.ok = got == want;
  if (got && !t.ok) t.why = "other content";
  return t;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bounds of the recoveries, from what they wait for at most: a hung leader costs the write on the
// wire its 3 s deadline plus an election (100-200 ms of ticks); a continued node is tried again
// once its pass-over (2 s) ran out, by the next of the reads made every 200 ms. Pinned to two
// cores they took 0.5 s and 0.9 s; each bound is twice the longest wait, well short of the 30 s
// the loops allow.
constexpr auto kWritesResumeWithin = 6s;
constexpr auto kServedAgainWithin = 5s;

class HungPeer : public ThreeNodeClusterE2E {
 protected:
  // Three nodes sharing "/shared": `a` founds it, `b` and `c` enroll.
  void start_three() { start_founder_and_two_joiners(kFounderArgs); }

  // Writes `n` files named "<prefix>-<i>" through `writer`.
  void write_through(const Node& writer, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string path = prefix + "-" + std::to_string(i);
      std::string why;
      ASSERT_TRUE(write_file_within(writer, path, content_of(path), &why)) << path << ": " << why;
    }
  }

  // Writes `n` files named "<prefix>-<i>" through `writer` and waits until `reader` reads each.
  void write_files(const Node& writer, const Node& reader, const std::string& prefix, int n) {
    ASSERT_NO_FATAL_FAILURE(write_through(writer, prefix, n));
    for (int i = 0; i < n; ++i) {
      const std::string path = prefix + "-" + std::to_string(i);
      const auto end = Clock::now() + 30s;
      Timed t;
      while (!(t = timed_read(reader, path, content_of(path), 5s)).ok && Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(t.ok) << reader.name << " reads " << path << ": " << t.why;
    }
  }

  // Writes `n` files named "<prefix>-<i>" through `writer` whose bytes `reader` never holds: it
  // shows each (its replica has the row) but has not read it, so reading them through `reader`
  // needs `writer`.
  void write_files_only_the_writer_holds(const Node& writer, const Node& reader, const std::string& prefix, int n) {
    ASSERT_NO_FATAL_FAILURE(write_through(writer, prefix, n));
    for (int i = 0; i < n; ++i) {
      const std::string path = prefix + "-" + std::to_string(i);
      const auto end = Clock::now() + 30s;
      for (;;) {
        if (auto st = stat_on(reader, path); st && st->found()) break;
        ASSERT_LT(Clock::now(), end) << reader.name << " never showed " << path;
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  static std::string content_of(const std::string& path) { return "content of " + path; }

  void stop_all() {
    for (auto& [_, n] : nodes_) {
      if (n.proc) n.proc->signal(SIGTERM);
    }
    for (auto& [name, n] : nodes_) {
      if (n.proc) {
        EXPECT_EQ(n.proc->wait_exit(30s), 0) << name << "\n" << n.log();
      }
    }
  }
};

// About 30 concurrent reads of files whose content only the stopped node holds (the reading node
// never fetched them): each fails within
// the peer call's deadline, most of them at once, and meanwhile the same healthy node reads the
// files another healthy node wrote and takes writes, none of them failing or waiting long.
TEST_F(HungPeer, ReadsThatNeedAStoppedNodeFailBoundedAndNothingElseWaits) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  constexpr int kFiles = 8;
  // A node keeps the bytes it fetched: the files that need c are ones a never read.
  ASSERT_NO_FATAL_FAILURE(write_files_only_the_writer_holds(c, a, "/shared/on-c", kFiles));
  ASSERT_NO_FATAL_FAILURE(write_files(b, a, "/shared/on-b", kFiles));

  Continued continued{c};
  c.proc->signal(SIGSTOP);
  const auto stopped = Clock::now();

  // The readers of c's files, all at once through a.
  constexpr int kHung = 30;
  std::vector<Timed> hung(kHung);
  std::vector<std::thread> readers;
  for (int i = 0; i < kHung; ++i) {
    readers.emplace_back([&, i] {
      const std::string path = "/shared/on-c-" + std::to_string(i % kFiles);
      hung[i] = timed_read(a, path, content_of(path), 30s);
    });
  }
  // Meanwhile a reads b's files and takes writes; every call has 5 s and should need far less.
  std::atomic<bool> done{false};
  std::mutex mu;
  int healthy_calls = 0;
  int leader_changes = 0;
  std::vector<std::string> healthy_failures;
  Clock::duration slowest{};
  std::thread healthy([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string path = "/shared/on-b-" + std::to_string(i % kFiles);
      Timed r = timed_read(a, path, content_of(path), 5s);
      const std::string wpath = "/shared/during-" + std::to_string(i);
      auto s = a.stub();
      const auto wstart = Clock::now();
      std::string why;
      const bool wrote = write_file(*s, wpath, content_of(wpath), &why, 5s);
      const auto wtook = Clock::now() - wstart;
      std::lock_guard lock(mu);
      healthy_calls += 2;
      if (!r.ok) healthy_failures.push_back("read " + path + " after " + std::to_string(secs(r.took)) + " s: " + r.why);
      // A busy machine may move the zone's leader at any time; a write that meets that fails at
      // once and says so. That is not the hung node's doing; a write that waited is.
      const bool leader_moved = why.find("proposal dropped") != std::string::npos ||
                                why.find("not leader") != std::string::npos;
      if (!wrote && leader_moved && wtook < 2s) {
        ++leader_changes;
      } else if (!wrote) {
        healthy_failures.push_back("write " + wpath + " after " + std::to_string(secs(wtook)) + " s: " + why);
      }
      slowest = std::max({slowest, r.took, wtook});
    }
  });
  for (auto& t : readers) t.join();
  const auto readers_done = Clock::now();

  // Once the stopped node has failed a call it is passed over: of a few more reads that need it,
  // one at most goes to it (to try it again once the pass-over ran out), the rest are refused.
  constexpr int kLater = 4;
  std::vector<Timed> later(kLater);
  std::vector<std::thread> later_readers;
  for (int i = 0; i < kLater; ++i) {
    later_readers.emplace_back([&, i] {
      const std::string path = "/shared/on-c-" + std::to_string(i);
      later[i] = timed_read(a, path, content_of(path), 30s);
    });
  }
  for (auto& t : later_readers) t.join();
  done.store(true);
  healthy.join();

  int quick = 0;
  Clock::duration longest{};
  for (const auto& h : hung) {
    EXPECT_FALSE(h.ok);
    longest = std::max(longest, h.took);
    if (h.took < 5s) ++quick;
  }
  std::cerr << "hung reads: longest " << secs(longest) << " s, " << quick << " of " << kHung
            << " within 5 s, all within " << secs(readers_done - stopped) << " s; healthy calls: " << healthy_calls
            << ", slowest " << secs(slowest) << " s, writes that met a change of leader: " << leader_changes << "\n";
  // At most the calls that are let onto the wire wait for the peer's deadline (10 s).
  EXPECT_LT(longest, 15s);
  EXPECT_GE(quick, kHung - 8);
  int refused_at_once = 0;
  for (const auto& l : later) {
    EXPECT_FALSE(l.ok);
    if (l.took < 2s) ++refused_at_once;
  }
  EXPECT_GE(refused_at_once, kLater - 1) << later[0].why;
  {
    std::lock_guard lock(mu);
    EXPECT_GT(healthy_calls, 0);
    EXPECT_LE(leader_changes * 10, healthy_calls);
    EXPECT_TRUE(healthy_failures.empty()) << healthy_failures.size() << " of " << healthy_calls
                                          << " failed; first: " << healthy_failures.front();
  }

  // Continued, the node serves its files again once its pass-over (2 s) ran out and one call
  // found it answering.
  c.proc->signal(SIGCONT);
  const auto continued_at = Clock::now();
  const auto end = continued_at + 30s;
  Timed back;
  while (!(back = timed_read(a, "/shared/on-c-1", content_of("/shared/on-c-1"), 5s)).ok && Clock::now() < end) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(back.ok) << back.why;
  const auto served_again = Clock::now() - continued_at;
  std::cerr << "reads of c's files through a succeed " << secs(served_again)
            << " s after c continued\n";
  EXPECT_LT(served_again, kServedAgainWithin);
  stop_all();
}

// The founder (the zone's first leader) hangs: writes through a joiner resume once the other two
// elected a leader, and the files the healthy nodes wrote read back through them meanwhile.
TEST_F(HungPeer, WritesResumeWhileTheLeaderHangs) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_NO_FATAL_FAILURE(write_files(b, c, "/shared/on-b", 2));

  std::mutex mu;
  std::vector<Clock::time_point> acked;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto s = b.stub();
    for (int i = 0; !stop.load(); ++i) {
      const std::string path = "/shared/w-" + std::to_string(i);
      if (write_file(*s, path, content_of(path), nullptr, 3s)) {
        std::lock_guard lock(mu);
        acked.push_back(Clock::now());
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  });
  auto acked_after = [&](Clock::time_point t) {
    std::lock_guard lock(mu);
    return std::count_if(acked.begin(), acked.end(), [&](const auto& at) { return at > t; });
  };
  const auto warm_end = Clock::now() + 30s;
  while (acked_after(Clock::time_point{}) < 3 && Clock::now() < warm_end) std::this_thread::sleep_for(20ms);

  Continued continued{a};
  a.proc->signal(SIGSTOP);
  const auto stopped = Clock::now();
  const auto end = stopped + 30s;
  while (acked_after(stopped) < 3 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  std::optional<Clock::time_point> first;
  {
    std::lock_guard lock(mu);
    for (const auto& at : acked) {
      if (at > stopped) {
        first = at;
        break;
      }
    }
  }
  stop.store(true);
  writer.join();
  ASSERT_TRUE(first) << "writes through b did not resume while a hung\n" << b.log();
  EXPECT_GE(acked_after(stopped), 3);
  std::cerr << "writes through b resumed " << secs(*first - stopped) << " s after the founder hung\n";
  EXPECT_LT(*first - stopped, kWritesResumeWithin);
  Timed r = timed_read(c, "/shared/on-b-1", content_of("/shared/on-b-1"), 10s);
  EXPECT_TRUE(r.ok) << r.why;

  a.proc->signal(SIGCONT);
  stop_all();
}

// A node continued after a freeze takes changes at once, while its replica may still lack the
// writes acknowledged meanwhile through the others. A rename, copy or attribute change made
// through it must start from those writes: one made from the replica's older row would put the
// older bytes back, and the acknowledged write would be lost.
TEST_F(HungPeer, ChangesThroughANodeJustContinuedStartFromTheWritesAcknowledgedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  Node& a = node("a");
  Node& c = node("c");
  constexpr int kFiles = 18;
  const auto name = [](int i) { return "/shared/lag-" + std::to_string(i); };
  const auto second = [](const std::string& path) { return "second content of " + path; };
  ASSERT_NO_FATAL_FAILURE(write_files(a, c, "/shared/lag", kFiles));

  Continued continued{c};
  c.proc->signal(SIGSTOP);
  for (int i = 0; i < kFiles; ++i) {
    std::string why;
    ASSERT_TRUE(write_file_within(a, name(i), second(name(i)), &why)) << name(i) << ": " << why;
  }
  c.proc->signal(SIGCONT);

  // All at once through c, as soon as it runs again: a third of the files renamed, a third
  // copied, a third given a type.
  std::vector<std::string> failures(kFiles);
  std::vector<std::thread> changes;
  for (int i = 0; i < kFiles; ++i) {
    changes.emplace_back([&, i] {
      auto s = c.stub();
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      ::grpc::Status st;
      bool done = false;
      if (i % 3 == 0) {
        vfs::RenameRequest q;
        q.set_path(name(i));
        q.set_new_path(name(i) + "-moved");
        vfs::RenameResponse r;
        st = s->Rename(&ctx, q, &r);
        done = r.success();
      } else if (i % 3 == 1) {
        vfs::CopyRequest q;
        q.set_src(name(i));
        q.set_dst(name(i) + "-copy");
        vfs::CopyResponse r;
        st = s->Copy(&ctx, q, &r);
        done = r.success();
      } else {
        vfs::SetattrRequest q;
        q.set_path(name(i));
        q.set_mime_type("text/plain");
        vfs::SetattrResponse r;
        st = s->Setattr(&ctx, q, &r);
        done = !r.is_error();
        if (!done) failures[i] = r.error_payload();
      }
      if (!st.ok() || !done) failures[i] = "not done: " + st.error_message() + " " + failures[i];
    });
  }
  for (auto& t : changes) t.join();

  // Whatever each change did, it did to the second content: read back through a, which took
  // the writes.
  int lost = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (!failures[i].empty()) {
      ADD_FAILURE() << name(i) << ": " << failures[i];
      continue;
    }
    const std::string path = i % 3 == 0   ? name(i) + "-moved"
                             : i % 3 == 1 ? name(i) + "-copy"
                                          : name(i);
    Timed t;
    const auto end = Clock::now() + 20s;
    while (!(t = timed_read(a, path, second(name(i)), 5s)).ok && Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    if (!t.ok) {
      ++lost;
      auto s = a.stub();
      const auto got = read_back(*s, path);
      ADD_FAILURE() << path << " reads \"" << got.value_or("(nothing)") << "\"";
    }
  }
  EXPECT_EQ(lost, 0);
  stop_all();
}

}  // namespace
