// A three-node cluster of real daemons used through its VFS as one node is used: directory calls,
// renames, copies and deletes through any node answer within a call's deadline, every file's bytes
// stay readable through every node under the name it has now, and the nodes are quiet afterwards.
#include <gmock/gmock.h>

#include <algorithm>

#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// What a call answered: done, or the error text (a failed call's status, else the reply's payload).
struct Answer {
  bool ok = false;
  std::string error;
};

// Every call gets this deadline: a call that does not answer within it has hung (a peer storm
// takes far longer), so it fails the test instead of holding it.
constexpr auto kCallLimit = 15s;

template <typename Resp>
Answer answer_of(const ::grpc::Status& st, const Resp& resp) {
  if (!st.ok()) return {false, "status " + std::to_string(st.error_code()) + ": " + st.error_message()};
  if constexpr (requires { resp.error_payload(); }) {
    if (resp.is_error()) return {false, resp.error_payload()};
    return {true, {}};
  } else {
    // A Call answers in its payload, an error's text too.
    return {!resp.is_error(), resp.payload()};
  }
}

// One call through `n`; the reply goes to `out` when given, for what else it carries.
template <typename Req, typename Resp, typename Call>
Answer call_on(const Node& n, const Req& req, Call call, Resp* out = nullptr) {
  auto s = n.stub();
  Resp resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  auto st = call(*s, &ctx, req, &resp);
  auto got = answer_of(st, resp);
  if (out) *out = std::move(resp);
  return got;
}

Answer mkdir_on(const Node& n, const std::string& path, bool parents, bool exist_ok = false) {
  vfs::MkdirRequest req;
  req.set_path(path);
  req.set_parents(parents);
  req.set_exist_ok(exist_ok);
  return call_on<vfs::MkdirRequest, vfs::MkdirResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Mkdir(c, r, o); });
}

Answer rename_on(const Node& n, const std::string& from, const std::string& to) {
  vfs::RenameRequest req;
  req.set_path(from);
  req.set_new_path(to);
  return call_on<vfs::RenameRequest, vfs::RenameResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Rename(c, r, o); });
}

Answer copy_on(const Node& n, const std::string& from, const std::string& to) {
  vfs::CopyRequest req;
  req.set_src(from);
  req.set_dst(to);
  return call_on<vfs::CopyRequest, vfs::CopyResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Copy(c, r, o); });
}

Answer delete_on(const Node& n, const std::string& path, bool recursive = false) {
  vfs::DeleteRequest req;
  req.set_path(path);
  req.set_recursive(recursive);
  return call_on<vfs::DeleteRequest, vfs::DeleteResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Delete(c, r, o); });
}

Answer write_on(const Node& n, const std::string& path, const std::string& content) {
  auto s = n.stub();
  std::string why;
  if (write_file(*s, path, content, &why, kCallLimit)) return {true, {}};
  return {false, why};
}

// Waits (bounded) until `path` reads `want` through every node: replicas apply a commit a little
// after the node that made it.
::testing::AssertionResult reads_everywhere(const std::vector<Node*>& nodes, const std::string& path,
                                            const std::string& want, std::chrono::seconds limit = 20s) {
  for (const Node* n : nodes) {
    const auto end = Clock::now() + limit;
    std::string why;
    std::optional<std::string> got;
    for (;;) {
      auto s = n->stub();
      got = read_back(*s, path, 5s, &why);
      if (got == want) break;
      if (Clock::now() >= end) {
        return ::testing::AssertionFailure()
               << n->name << " reads " << path << " as " << (got ? "\"" + *got + "\"" : "an error: " + why)
               << ", not \"" << want << "\"";
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return ::testing::AssertionSuccess();
}

// Waits (bounded) until `path` is gone through every node: no read, no stat.
::testing::AssertionResult gone_everywhere(const std::vector<Node*>& nodes, const std::string& path,
                                           std::chrono::seconds limit = 20s) {
  for (const Node* n : nodes) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto st = stat_on(*n, path);
      auto s = n->stub();
      const bool readable = read_back(*s, path, 5s).has_value();
      if (st && !st->found() && !readable) break;
      if (Clock::now() >= end) {
        return ::testing::AssertionFailure() << n->name << " still shows " << path << (readable ? " (readable)" : "")
                                             << (st && st->found() ? " (stat found)" : "");
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return ::testing::AssertionSuccess();
}

// Waits (bounded) until every node's replica shows `path` (stat finds it).
::testing::AssertionResult shown_everywhere(const std::vector<Node*>& nodes, const std::string& path,
                                            std::chrono::seconds limit = 20s) {
  for (const Node* n : nodes) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto st = stat_on(*n, path); st && st->found()) break;
      if (Clock::now() >= end) return ::testing::AssertionFailure() << n->name << " does not show " << path;
      std::this_thread::sleep_for(50ms);
    }
  }
  return ::testing::AssertionSuccess();
}

class ClusterVfsCalls : public ThreeNodeClusterE2E {
 protected:
  // The founder a (which leads the zone at first) and the joiners b and c, all ready.
  void start_three() {
    ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
    nodes = {&node("a"), &node("b"), &node("c")};
    // The zone's first write through each node lands within a bound (a joiner may still be
    // learning its leader).
    for (Node* n : nodes) {
      std::string why;
      ASSERT_TRUE(write_file_within(*n, "/shared/warm-" + n->name, n->name, &why)) << n->name << ": " << why;
    }
  }

  // Each node's log: its size now, to measure what it writes afterwards.
  std::vector<std::uintmax_t> log_sizes() const {
    std::vector<std::uintmax_t> out;
    for (const Node* n : nodes) {
      std::error_code ec;
      out.push_back(fs::file_size(n->log_file(), ec));
      // Unread sizes would compare equal and pass for quiet.
      if (ec) ADD_FAILURE() << n->log_file() << ": " << ec.message();
    }
    return out;
  }

  // Idle for `window` after the calls: no node writes more than a few lines of log, and none ever
  // dispatched a peer operation.
  void expect_quiet(std::chrono::seconds window) {
    std::this_thread::sleep_for(1s);  // the calls' own last lines
    const auto before = log_sizes();
    std::this_thread::sleep_for(window);  // the measurement window itself
    const auto after = log_sizes();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_LT(after[i] - before[i], 8u * 1024u)
          << nodes[i]->name << " wrote " << (after[i] - before[i]) << " bytes of log while idle";
      const auto log = nodes[i]->log();
      // A node with the zone's replica never hands a call on to its peers.
      EXPECT_EQ(log.find("federation peer dispatch"), std::string::npos) << nodes[i]->name;
      EXPECT_EQ(log.find("too many calls in flight"), std::string::npos) << nodes[i]->name;
    }
  }

  std::vector<Node*> nodes;
};

TEST_F(ClusterVfsCalls, DirectoryCallsThroughAnyNodeAnswerOnceAndLeaveTheNodesQuiet) {
  start_three();
  ASSERT_FALSE(HasFatalFailure());
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  Node& c = *nodes[2];

  struct Case {
    Node* via;
    std::string path;
    bool parents;
    bool exist_ok;
    bool ok;
    std::string error;  // part of the error text when not ok
  };
  const std::vector<Case> cases{
      // Without parents through a follower: made once, and seen as made by every node.
      {&b, "/shared/dir1", false, false, true, ""},
      {&c, "/shared/dir2", false, false, true, ""},
      {&a, "/shared/dir3", false, false, true, ""},
      {&c, "/shared/dir1", false, false, false, "Directory already exists"},
      {&a, "/shared/dir1", false, true, true, ""},
      {&b, "/shared/dir1/sub", false, false, true, ""},
      // With parents: new ancestors and an existing path.
      {&b, "/shared/p/q/r", true, false, true, ""},
      {&c, "/shared/p/q", true, false, true, ""},
  };
  for (const auto& k : cases) {
    const auto got = mkdir_on(*k.via, k.path, k.parents, k.exist_ok);
    EXPECT_EQ(got.ok, k.ok) << k.via->name << " mkdir " << k.path << ": " << got.error;
    if (!k.ok) {
      EXPECT_THAT(got.error, ::testing::HasSubstr(k.error)) << k.via->name << " " << k.path;
    }
    // The next case may go through another node: it starts once every replica has this one.
    if (got.ok) {
      EXPECT_TRUE(shown_everywhere(nodes, k.path));
    }
  }
  // Every node lists what was made through the others.
  for (Node* n : nodes) {
    const auto end = Clock::now() + 20s;
    std::optional<std::vector<std::string>> listed;
    for (;;) {
      auto s = n->stub();
      listed = list_dir(*s, "/shared");
      if (listed && std::ranges::count_if(*listed, [](const std::string& e) {
                      return e.find("dir") != std::string::npos;
                    }) == 3) {
        break;
      }
      ASSERT_LT(Clock::now(), end) << n->name << " does not list dir1, dir2 and dir3";
      std::this_thread::sleep_for(50ms);
    }
  }
  // Removal through another node than the maker.
  EXPECT_TRUE(delete_on(c, "/shared/dir3").ok);
  EXPECT_TRUE(gone_everywhere(nodes, "/shared/dir3"));
  expect_quiet(3s);
}

TEST_F(ClusterVfsCalls, RenamesCopiesAndDeletesKeepEveryFilesBytesReadableThroughEveryNode) {
  start_three();
  ASSERT_FALSE(HasFatalFailure());
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  Node& c = *nodes[2];

  // Renames through the writer and through the other nodes, of files and of a directory.
  struct Move {
    Node* writer;
    Node* via;
    std::string from;
    std::string to;
  };
  const std::vector<Move> moves{
      {&a, &a, "/shared/x1", "/shared/y1"},
      {&a, &b, "/shared/x2", "/shared/y2"},
      {&b, &c, "/shared/x3", "/shared/y3"},
      {&c, &a, "/shared/x4", "/shared/sub-made-by-rename/y4"},
  };
  ASSERT_TRUE(mkdir_on(b, "/shared/sub-made-by-rename", false).ok);
  for (const auto& m : moves) {
    const std::string content = "bytes of " + m.from + " written through " + m.writer->name;
    {
      const auto w = write_on(*m.writer, m.from, content);
      ASSERT_TRUE(w.ok) << m.from << w.error;
    }
    ASSERT_TRUE(reads_everywhere(nodes, m.from, content));
    const auto moved = rename_on(*m.via, m.from, m.to);
    ASSERT_TRUE(moved.ok) << m.from << " -> " << m.to << " through " << m.via->name << ": " << moved.error;
    EXPECT_TRUE(reads_everywhere(nodes, m.to, content)) << "after rename through " << m.via->name;
    EXPECT_TRUE(gone_everywhere(nodes, m.from));
    // The old name is free for a new file, which never meets the renamed one's bytes.
    {
      const auto w = write_on(*m.via, m.from, "new " + m.from);
      ASSERT_TRUE(w.ok) << w.error;
    }
    EXPECT_TRUE(reads_everywhere(nodes, m.from, "new " + m.from));
    EXPECT_TRUE(reads_everywhere(nodes, m.to, content));
  }
  {
    // A directory with files written through two nodes, renamed through the third.
    ASSERT_TRUE(mkdir_on(a, "/shared/d", false).ok);
    {
      const auto w = write_on(a, "/shared/d/f1", "one");
      ASSERT_TRUE(w.ok) << w.error;
    }
    {
      const auto w = write_on(b, "/shared/d/f2", "two");
      ASSERT_TRUE(w.ok) << w.error;
    }
    // (A node lists a directory from its own replica: the rename starts once it has both files.)
    ASSERT_TRUE(reads_everywhere(nodes, "/shared/d/f1", "one"));
    ASSERT_TRUE(reads_everywhere(nodes, "/shared/d/f2", "two"));
    const auto moved = rename_on(c, "/shared/d", "/shared/e");
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_TRUE(reads_everywhere(nodes, "/shared/e/f1", "one"));
    EXPECT_TRUE(reads_everywhere(nodes, "/shared/e/f2", "two"));
    EXPECT_TRUE(gone_everywhere(nodes, "/shared/d/f1"));
  }

  // A rename that fails leaves the file readable under its old name.
  {
    const auto w = write_on(c, "/shared/keep", "kept");
    ASSERT_TRUE(w.ok) << w.error;
  }
  {
    const auto w = write_on(a, "/shared/taken", "taken");
    ASSERT_TRUE(w.ok) << w.error;
  }
  ASSERT_TRUE(reads_everywhere(nodes, "/shared/taken", "taken"));
  ASSERT_TRUE(reads_everywhere(nodes, "/shared/keep", "kept"));
  for (Node* n : nodes) {
    const auto refused = rename_on(*n, "/shared/keep", "/shared/taken");
    EXPECT_FALSE(refused.ok) << n->name;
    EXPECT_THAT(refused.error, ::testing::HasSubstr("already exists")) << n->name;
  }
  EXPECT_TRUE(reads_everywhere(nodes, "/shared/keep", "kept"));
  EXPECT_TRUE(reads_everywhere(nodes, "/shared/taken", "taken"));
  EXPECT_FALSE(rename_on(b, "/shared/no-such-file", "/shared/whatever").ok);

  // Copies: onto a new name and onto an existing file, through a node that wrote neither; both
  // stay readable and independent of each other.
  struct Copy {
    Node* via;
    std::string from;
    std::string to;
    std::string want;
  };
  {
    const auto w = write_on(a, "/shared/src", "source bytes");
    ASSERT_TRUE(w.ok) << w.error;
  }
  {
    const auto w = write_on(b, "/shared/dst", "old destination bytes");
    ASSERT_TRUE(w.ok) << w.error;
  }
  ASSERT_TRUE(reads_everywhere(nodes, "/shared/src", "source bytes"));
  ASSERT_TRUE(reads_everywhere(nodes, "/shared/dst", "old destination bytes"));
  const std::vector<Copy> copies{
      {&c, "/shared/src", "/shared/copy-new", "source bytes"},
      {&c, "/shared/src", "/shared/dst", "source bytes"},
      {&a, "/shared/keep", "/shared/copy-of-keep", "kept"},
  };
  for (const auto& k : copies) {
    const auto copied = copy_on(*k.via, k.from, k.to);
    ASSERT_TRUE(copied.ok) << k.from << " -> " << k.to << ": " << copied.error;
    EXPECT_TRUE(reads_everywhere(nodes, k.to, k.want));
    EXPECT_TRUE(reads_everywhere(nodes, k.from, k.want));
  }
  {
    const auto w = write_on(b, "/shared/src", "source changed");
    ASSERT_TRUE(w.ok) << w.error;
  }
  EXPECT_TRUE(reads_everywhere(nodes, "/shared/copy-new", "source bytes"));
  EXPECT_TRUE(reads_everywhere(nodes, "/shared/src", "source changed"));

  // A delete and a new write of the same name: the new bytes through every node, never the old.
  struct Reuse {
    Node* writer;
    Node* deleter;
    Node* rewriter;
  };
  const std::vector<Reuse> reuses{{&a, &b, &c}, {&b, &b, &a}, {&c, &a, &c}};
  int round = 0;
  for (const auto& r : reuses) {
    const std::string path = "/shared/reused-" + std::to_string(round++);
    {
      const auto w = write_on(*r.writer, path, "old " + path);
      ASSERT_TRUE(w.ok) << w.error;
    }
    ASSERT_TRUE(reads_everywhere(nodes, path, "old " + path));
    const auto deleted = delete_on(*r.deleter, path);
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_TRUE(gone_everywhere(nodes, path));
    {
      const auto w = write_on(*r.rewriter, path, "new " + path);
      ASSERT_TRUE(w.ok) << w.error;
    }
    EXPECT_TRUE(reads_everywhere(nodes, path, "new " + path));
  }
  expect_quiet(3s);
}

}  // namespace

namespace {

// The content key `path`'s row names on node `n` now: nullopt when the node shows no such file.
std::optional<std::string> content_key_on(const Node& n, const std::string& path, bool* answered) {
  const auto st = stat_on(n, path);
  *answered = st.has_value();
  if (!st || !st->found()) return std::nullopt;
  return st->content_id();
}

// Bytes a node fetched from their writer serve its later reads only while its own row names
// them: once a node's replica shows that the file was overwritten, deleted, renamed away or copied
// onto, its first read answers what the row names now. And they do serve: with the writer
// stopped, a node that read a file before still reads it.
TEST_F(ClusterVfsCalls, FetchedBytesServeReadsOnlyWhileTheNodesRowNamesThem) {
  start_three();
  ASSERT_FALSE(HasFatalFailure());
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  Node& c = *nodes[2];

  struct Change {
    const char* name;
    Node* via;
    std::function<Answer(const Node&, const std::string& path, const std::string& fresh)> apply;
    bool still_there;
  };
  const auto overwrite = [](const Node& n, const std::string& path, const std::string& fresh) {
    return write_on(n, path, fresh);
  };
  const std::vector<Change> changes{
      {"overwritten through the writer", &a, overwrite, true},
      {"overwritten through a node that fetched it", &b, overwrite, true},
      {"deleted", &c, [](const Node& n, const std::string& path, const std::string&) { return delete_on(n, path); },
       false},
      {"renamed away", &b,
       [](const Node& n, const std::string& path, const std::string&) { return rename_on(n, path, path + "-moved"); },
       false},
      {"copied onto", &c,
       [](const Node& n, const std::string& path, const std::string& fresh) {
         const auto w = write_on(n, path + "-source", fresh);
         if (!w.ok) return w;
         return copy_on(n, path + "-source", path);
       },
       true},
  };
  int i = 0;
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    const std::string path = "/shared/kept-" + std::to_string(i++);
    // Old and new bytes of one length: only the bytes tell them apart.
    const std::string old_bytes = "old bytes of " + path, fresh = "new bytes of " + path;
    ASSERT_TRUE(write_on(a, path, old_bytes).ok);
    // Every node reads it, so b and c now hold a fetched copy.
    ASSERT_TRUE(reads_everywhere(nodes, path, old_bytes));
    ASSERT_TRUE(reads_everywhere(nodes, path, old_bytes));
    bool answered = false;
    const auto old_key = content_key_on(a, path, &answered);
    ASSERT_TRUE(old_key) << path;
    const auto done = ch.apply(*ch.via, path, fresh);
    ASSERT_TRUE(done.ok) << done.error;
    for (const Node* n : nodes) {
      // Once this node's replica shows the change, its first read answers the row as it is now.
      const auto end = Clock::now() + 20s;
      std::optional<std::string> key = old_key;
      while (key == old_key && Clock::now() < end) {
        key = content_key_on(*n, path, &answered);
        if (!answered) key = old_key;
        if (key == old_key) std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(key, old_key) << n->name << " never showed the change";
      auto s = n->stub();
      std::string why;
      const auto got = read_back(*s, path, 10s, &why);
      if (ch.still_there) {
        EXPECT_EQ(got, fresh) << n->name << ": " << why;
      } else {
        EXPECT_FALSE(got) << n->name << " still reads \"" << got.value_or("") << "\"";
      }
    }
  }

  // With the writer stopped, the nodes that fetched a file serve it from what they kept.
  const std::string held = "/shared/held";
  ASSERT_TRUE(write_on(a, held, "bytes written through a").ok);
  ASSERT_TRUE(reads_everywhere(nodes, held, "bytes written through a"));
  a.proc->signal(SIGTERM);
  ASSERT_TRUE(a.proc->wait_exit(20s).has_value()) << "a did not stop";
  for (Node* n : {&b, &c}) {
    auto s = n->stub();
    std::string why;
    EXPECT_EQ(read_back(*s, held, 10s, &why), "bytes written through a") << n->name << ": " << why;
  }
}

}  // namespace

// An append to a replicated stream through a node that does not lead the zone goes to the leader,
// which answers once it applied it: the node's own stat right after must count the entry, as one
// node's would. Every node takes its turn, so at least two append through a follower.
TEST_F(ClusterVfsCalls, AnAppendThroughAnyNodeCountsInThatNodesStatAtOnce) {
  start_three();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kAppends = 15;
  for (Node* n : nodes) {
    const std::string path = "/shared/stream-" + n->name;
    vfs::SetattrRequest mk;
    mk.set_path(path);
    mk.set_entry_type(4);
    mk.set_capacity(4096);
    mk.set_io_profile("wal");
    const auto made = call_on<vfs::SetattrRequest, vfs::SetattrResponse>(
        *n, mk, [](auto& s, auto* c, const auto& r, auto* o) { return s.Setattr(c, r, o); });
    ASSERT_TRUE(made.ok) << n->name << ": " << made.error;
    auto s = n->stub();
    std::vector<std::string> miscounted;
    int appended = 0;
    for (int i = 0; i < kAppends; ++i) {
      vfs::StreamWriteRequest w;
      w.set_path(path);
      w.set_data("e" + std::to_string(i));
      vfs::StreamWriteResponse wr;
      ::grpc::ClientContext wctx;
      wctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
      const auto answer = answer_of(s->StreamWriteNowait(&wctx, w, &wr), wr);
      // A leader that moves under the append drops it, and an append is never offered twice (it
      // could land twice): that refusal is another matter than the count here.
      if (!answer.ok && answer.error.find("proposal dropped") != std::string::npos) continue;
      ASSERT_TRUE(answer.ok) << n->name << " append " << i << ": " << answer.error;
      ++appended;
      vfs::StatRequest q;
      q.set_path(path);
      vfs::StatResponse st;
      ::grpc::ClientContext sctx;
      sctx.set_deadline(std::chrono::system_clock::now() + kCallLimit);
      const auto stated = answer_of(s->Stat(&sctx, q, &st), st);
      ASSERT_TRUE(stated.ok) << n->name << " stat " << i << ": " << stated.error;
      if (st.size() <= wr.offset()) {
        miscounted.push_back("entry " + std::to_string(wr.offset()) + " then size " + std::to_string(st.size()));
      }
    }
    EXPECT_GT(appended, 0) << n->name;
    EXPECT_THAT(miscounted, ::testing::IsEmpty()) << "appends through " << n->name;
  }
}

namespace {

// What a caller is told when the cluster cannot serve a call: a read whose bytes are on a node
// that is down, a write while the zone's leader hears from too few voters, and one while the zone
// has no leader. Each says what happened and what to do; a write's keeps the consensus text first.
TEST_F(ClusterVfsCalls, ACallerIsToldWhyAReadOrAWriteCannotBeServed) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(write_on(b, "/shared/by-b-1.txt", "one").ok);
  ASSERT_TRUE(write_on(b, "/shared/by-b-2.txt", "two").ok);
  ASSERT_TRUE(reads_everywhere({&c}, "/shared/by-b-1.txt", "one"));  // c keeps a channel to b
  ASSERT_TRUE(shown_everywhere({&a, &c}, "/shared/by-b-2.txt"));
  b.proc.reset();

  const std::string what = "the node that wrote these bytes does not answer: ";
  const std::string todo = "; read again once it is back";
  const struct {
    Node* via;
    std::string told;
  } reads[] = {
      {&c, "ReadBlob " + b.addr() + ": " + what + "UNAVAILABLE (14)" + todo},
      {&a, "peer channel " + b.addr() + ": " + what +
               "connection failed (refused, unreachable or TLS handshake refused)" + todo},
  };
  for (const auto& r : reads) {
    auto s = r.via->stub();
    std::string why;
    EXPECT_FALSE(read_back(*s, "/shared/by-b-2.txt", kCallLimit, &why)) << r.via->name;
    EXPECT_THAT(why, ::testing::HasSubstr(r.told)) << r.via->name;
  }

  // A write through `n` fails, telling its caller `told`.
  const auto refused = [](const Node& n, const std::string& path, const std::string& told) {
    Answer w = write_on(n, path, "x");
    EXPECT_FALSE(w.ok) << path;
    EXPECT_THAT(w.error, ::testing::HasSubstr("ZoneMetaStore.put(" + path + "): " + told));
  };
  // Whichever of a and c leads once b is gone is left alone: on a busy machine either may.
  Node* lead = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        lead = leads_zone(a) ? &a : leads_zone(c) ? &c : nullptr;
        return lead != nullptr;
      },
      true, 30s))
      << "no leader among a and c";
  Node* other = lead == &a ? &c : &a;
  // The leader alone, written to at once: the entry enters its log, then the leader hears no
  // voter and steps down within an election timeout. The write is not confirmed but may still
  // commit once the others are back, so it must not be told it was not made.
  other->proc.reset();
  refused(*lead, "/shared/in-log.txt",
          "proposal dropped \u2014 zone 'shared' has no leader (2 of its 3 voters must answer to "
          "elect one): the write is not confirmed and may still land when the others are back; "
          "start them, then check and retry");
  // Once it stepped down (the write above waited longer than that), a write finds no leader and
  // enters no log.
  refused(*lead, "/shared/no-quorum.txt",
          "not leader, leader hint: None \u2014 zone 'shared' has no leader (2 of its 3 voters "
          "must answer to elect one): the write was "
          "not made; "
          "start the stopped nodes, then retry");
  // A follower alone: no leader to take the write.
  other->start({});
  ASSERT_TRUE(other->wait_ready(60s)) << other->log();
  lead->proc.reset();
  refused(*other, "/shared/no-leader.txt",
          "not leader, leader hint: None \u2014 zone 'shared' has no leader (2 of its 3 voters "
          "must answer to elect one): the write was "
          "not made; "
          "start the stopped nodes, then retry");
}

}  // namespace

namespace {

Answer setattr_on(const Node& n, const std::string& path, int entry_type, const std::string& profile) {
  vfs::SetattrRequest req;
  req.set_path(path);
  req.set_entry_type(entry_type);
  req.set_capacity(4096);
  req.set_io_profile(profile);
  return call_on<vfs::SetattrRequest, vfs::SetattrResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Setattr(c, r, o); });
}

Answer append_on(const Node& n, const std::string& path, const std::string& data) {
  vfs::StreamWriteRequest req;
  req.set_path(path);
  req.set_data(data);
  return call_on<vfs::StreamWriteRequest, vfs::StreamWriteResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.StreamWriteNowait(c, r, o); });
}

// A pipe's next message (empty when none waits), or the error.
Answer take_on(const Node& n, const std::string& path) {
  auto s = n.stub();
  std::string why;
  auto got = read_back(*s, path, kCallLimit, &why);
  return got ? Answer{true, *got} : Answer{false, why};
}

// HasPipe: "hit" or "miss", or the error.
Answer has_pipe_on(const Node& n, const std::string& path) {
  vfs::IpcPathRequest req;
  req.set_path(path);
  vfs::IpcHasResponse resp;
  auto got = call_on<vfs::IpcPathRequest, vfs::IpcHasResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.HasPipe(c, r, o); }, &resp);
  if (got.ok) got.error = resp.hit() ? "hit" : "miss";
  return got;
}

// The entry of a stream at `offset`, or the error.
Answer entry_on(const Node& n, const std::string& path, std::uint64_t offset) {
  vfs::StreamReadAtRequest req;
  req.set_path(path);
  req.set_offset(offset);
  vfs::StreamReadAtResponse resp;
  auto got = call_on<vfs::StreamReadAtRequest, vfs::StreamReadAtResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.StreamReadAt(c, r, o); }, &resp);
  if (got.ok) got.error = resp.payload();
  return got;
}

Answer native_call_on(const Node& n, const std::string& method, const std::string& payload) {
  vfs::CallRequest req;
  req.set_method(method);
  req.set_payload(payload);
  return call_on<vfs::CallRequest, vfs::CallResponse>(
      n, req, [](auto& s, auto* c, const auto& r, auto* o) { return s.Call(c, r, o); });
}

// Pipes, streams and sessions keep their contents and their owner, a node named by its id: a
// directory holding a pipe and a stream is not renamed or copied, through any node, and keeps
// them; a wal pipe keeps its messages (and what was taken stays taken) through its owner's
// restart at another port, where the owner serves its objects and the others name it at its new
// address; HasPipe through another node names the owner; an owner frozen or killed is named as
// one that does not answer, for its pipes and for its sessions.
TEST_F(ClusterVfsCalls, PipesStreamsAndSessionsKeepTheirContentsAndTheirOwnerNode) {
  ASSERT_NO_FATAL_FAILURE(start_three());
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  const std::string b_id = node_id_text(b);
  ASSERT_FALSE(b_id.empty());
  const std::string pw = "/shared/w/pw", pm = "/shared/w/pm", sm = "/shared/w/sm";
  ASSERT_TRUE(setattr_on(b, pw, 3, "wal").ok);
  ASSERT_TRUE(setattr_on(b, pm, 3, "memory").ok);
  ASSERT_TRUE(setattr_on(b, sm, 4, "memory").ok);
  ASSERT_TRUE(write_on(b, pw, "m1").ok);
  ASSERT_TRUE(write_on(b, pw, "m2").ok);
  ASSERT_EQ(take_on(b, pw).error, "m1");
  ASSERT_TRUE(shown_everywhere(nodes, pw));
  const auto served_by = [&](const std::string& path) {
    return path + " is served by node " + b_id + " (" + b.addr() + ")";
  };

  // HasPipe answers as every other call on the pipe does.
  EXPECT_EQ(has_pipe_on(b, pw).error, "hit");
  for (Node* n : {&a, &c}) {
    auto has = has_pipe_on(*n, pw);
    EXPECT_FALSE(has.ok) << n->name;
    EXPECT_THAT(has.error, ::testing::HasSubstr(served_by(pw) + "; call it there")) << n->name;
  }

  // A directory of a wal pipe and a wal stream is neither renamed nor copied, through any node,
  // and keeps both with their contents.
  ASSERT_TRUE(setattr_on(a, "/shared/d/p", 3, "wal").ok);
  ASSERT_TRUE(setattr_on(a, "/shared/d/s", 4, "wal").ok);
  ASSERT_TRUE(write_on(a, "/shared/d/p", "pm1").ok);
  ASSERT_TRUE(append_on(a, "/shared/d/s", "se0").ok);
  ASSERT_TRUE(shown_everywhere(nodes, "/shared/d/s"));
  for (Node* n : nodes) {
    SCOPED_TRACE("through " + n->name);
    auto moved = rename_on(*n, "/shared/d", "/shared/e");
    EXPECT_FALSE(moved.ok);
    EXPECT_THAT(moved.error, ::testing::HasSubstr("rename not supported for entry type 3 at /shared/d/p, which "
                                                  "lies below /shared/d; nothing was moved"));
    EXPECT_FALSE(copy_on(*n, "/shared/d", "/shared/e").ok);
    auto stat = stat_on(*n, "/shared/e/s");
    EXPECT_FALSE(stat && stat->found());
  }
  for (Node* n : nodes) {
    const auto entry = entry_on(*n, "/shared/d/s", 0);
    EXPECT_EQ(entry.error, "se0") << n->name;
  }
  EXPECT_EQ(take_on(a, "/shared/d/p").error, "pm1");

  // The owner comes back at another port.
  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  const int old_port = b.port;
  b.port = free_port_pair();
  ASSERT_NE(b.port, old_port);
  b.start({});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  // The others name it at its new address once its zone committed that address.
  for (Node* n : {&a, &c}) {
    const auto named = eventually([&] { return take_on(*n, pw).error.find(served_by(pw)) != std::string::npos; },
                                  true, 40s);
    EXPECT_TRUE(named) << n->name << ": " << take_on(*n, pw).error;
  }
  // The wal pipe kept its messages: the one taken before the restart is not handed out again.
  EXPECT_EQ(take_on(b, pw).error, "m2");
  EXPECT_EQ(take_on(b, pw).error, "");
  EXPECT_EQ(has_pipe_on(b, pw).error, "hit");
  EXPECT_TRUE(write_on(b, pw, "m3").ok);
  for (Node* n : {&a, &c}) {
    SCOPED_TRACE("through " + n->name);
    const std::string there = "; call it there";
    auto w = write_on(*n, pw, "lost");
    EXPECT_FALSE(w.ok);
    EXPECT_THAT(w.error, ::testing::HasSubstr(served_by(pw) + there));
    EXPECT_THAT(take_on(*n, pw).error, ::testing::HasSubstr(served_by(pw) + there));
    auto del = delete_on(*n, pm);
    EXPECT_FALSE(del.ok);
    EXPECT_THAT(del.error, ::testing::HasSubstr(served_by(pm) + there));
  }
  EXPECT_EQ(take_on(b, pw).error, "m3");
  // The owner ends its own objects at its new address.
  EXPECT_TRUE(delete_on(b, pm).ok);
  EXPECT_TRUE(delete_on(b, sm).ok);
  EXPECT_TRUE(gone_everywhere(nodes, pm));
  EXPECT_TRUE(gone_everywhere(nodes, sm));

  // A session of the owner, then the owner frozen and killed: the others say it does not answer.
  auto started = native_call_on(b, "managed_agent.start_session_v1",
                                R"({"agent_id":"frozen","spawn_spec":{"cmd":"/bin/cat","args":[],"env":{}}})");
  ASSERT_TRUE(started.ok) << started.error;
  const auto id_at = started.error.find("\"session_id\":\"");
  ASSERT_NE(id_at, std::string::npos) << started.error;
  const std::string pid = started.error.substr(id_at + 14, 16);
  const std::string silent = "node " + b_id + " (" + b.addr() + "), which does not answer";
  const std::string maybe = " is not served by this node nor by any node that answers; " + silent + ", may serve it";
  for (const char* how : {"frozen", "killed"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "frozen") {
      b.proc->signal(SIGSTOP);
    } else {
      b.proc->signal(SIGCONT);
      b.proc->signal(SIGKILL);
      ASSERT_TRUE(b.proc->wait_exit(10s));
    }
    for (Node* n : {&a, &c}) {
      SCOPED_TRACE("through " + n->name);
      EXPECT_THAT(take_on(*n, pw).error, ::testing::HasSubstr(served_by(pw) + ", which does not answer"));
      auto got = native_call_on(*n, "managed_agent.get_session_v1", R"({"session_id":")" + pid + "\"}");
      EXPECT_FALSE(got.ok);
      EXPECT_THAT(got.error, ::testing::HasSubstr("session " + pid + maybe));
      auto fed = write_on(*n, "/proc/" + pid + "/fd/0", "x");
      EXPECT_FALSE(fed.ok);
      EXPECT_THAT(fed.error, ::testing::HasSubstr("/proc/" + pid + "/fd/0" + maybe));
    }
  }
}

}  // namespace
