// Work cut short is finished on real daemons: a directory rename cut by the death of the node
// serving it is finished by the same call through another node; a directory with no row of its
// own is deleted like one with a row.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/cluster_testutil.h"

namespace torvi::e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// The call's answer within `limit` on fresh channels (a node may be electing or starting); the
// transport status when no call got through.
template <typename Req, typename Resp>
::grpc::Status call_within(const std::function<std::unique_ptr<vfs::TorviVFSService::Stub>()>& stub,
                           ::grpc::Status (vfs::TorviVFSService::Stub::*method)(::grpc::ClientContext*,
                                                                              const Req&, Resp*),
                           const Req& q, Resp* r, std::chrono::seconds limit = 30s) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto s = stub();
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto st = ((*s).*method)(&ctx, q, r);
    if (st.ok() || Clock::now() >= end) return st;
    std::this_thread::sleep_for(200ms);
  }
}

std::function<std::unique_ptr<vfs::TorviVFSService::Stub>()> stub_of(const Node& n) {
  return [&n] { return n.stub(); };
}

// The rename's answer: empty when it succeeded, else the error it gave.
std::string rename_on(const Node& n, const std::string& from, const std::string& to) {
  vfs::RenameRequest q;
  q.set_path(from);
  q.set_new_path(to);
  vfs::RenameResponse r;
  auto st = call_within(stub_of(n), &vfs::TorviVFSService::Stub::Rename, q, &r, 60s);
  if (!st.ok()) return "status: " + st.error_message();
  if (r.is_error()) return r.error_payload();
  return r.success() ? std::string() : std::string("not done");
}

// Names directly below `dir` through `n`; none when the listing failed.
std::optional<std::set<std::string>> names_in(const Node& n, const std::string& dir) {
  auto s = n.stub();
  auto names = list_dir(*s, dir);
  if (!names) return std::nullopt;
  std::set<std::string> out;
  for (auto& name : *names) out.insert(name.substr(name.rfind('/') + 1));
  return out;
}

std::string file_name(int i) { return "f" + std::to_string(i); }
std::string file_body(int i) { return "body of file " + std::to_string(i) + std::string(100, 'x'); }

class CutShortE2E : public ThreeNodeClusterE2E {};

// 300 files renamed through b; b is killed while the rows move, at a point given by what a sees:
// some rows under the new name, or some rows gone from the old one. The same rename through a
// finishes it: one tree, every file readable through every node.
TEST_F(CutShortE2E, ADirectoryRenameCutByTheDeathOfItsNodeIsFinishedByRepeatingIt) {
  constexpr int kFiles = 300;
  struct Cut {
    const char* name;
    std::string from, to;
    // Whether the move is far enough for the kill, from the two listings through a.
    std::function<bool(std::size_t old_count, std::size_t new_count)> far_enough;
  };
  const std::vector<Cut> cuts{
      {"among the new rows", "/shared/r2", "/shared/r2-new",
       [](std::size_t, std::size_t fresh) { return fresh >= 30; }},
      {"among the old rows", "/shared/r5", "/shared/r5-new",
       [](std::size_t old, std::size_t) { return old + 30 <= kFiles; }},
  };
  start_founder_and_two_joiners(kFounderArgs);
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");

  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    // A directory made as such: its own row moves with the rows below it.
    vfs::MkdirRequest mk;
    mk.set_path(cut.from);
    vfs::MkdirResponse mr;
    ASSERT_TRUE(call_within(stub_of(a), &vfs::TorviVFSService::Stub::Mkdir, mk, &mr).ok());
    ASSERT_FALSE(mr.is_error()) << mr.error_payload();
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(write_file_within(a, cut.from + "/" + file_name(i), file_body(i))) << i;
    }
    ASSERT_EQ(eventually([&] { return names_in(b, cut.from).value_or(std::set<std::string>{}).size(); },
                         std::size_t{kFiles}, 30s),
              std::size_t{kFiles});

    std::atomic<bool> answered{false};
    std::string answer;
    std::thread renamer([&] {
      vfs::RenameRequest q;
      q.set_path(cut.from);
      q.set_new_path(cut.to);
      vfs::RenameResponse r;
      auto s = b.stub();
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      auto st = s->Rename(&ctx, q, &r);
      answer = st.ok() ? (r.is_error() ? r.error_payload() : "done") : st.error_message();
      answered = true;
    });
    bool reached = false;
    for (const auto end = Clock::now() + 60s; !answered && Clock::now() < end;) {
      const auto old_names = names_in(a, cut.from);
      const auto new_names = names_in(a, cut.to);
      if (old_names && new_names && cut.far_enough(old_names->size(), new_names->size())) {
        reached = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    b.proc.reset();  // SIGKILL
    renamer.join();
    ASSERT_TRUE(reached) << "the rename was not seen part-way before it answered: " << answer;

    const auto old_left = names_in(a, cut.from).value_or(std::set<std::string>{}).size();
    const auto new_made = names_in(a, cut.to).value_or(std::set<std::string>{}).size();
    std::cerr << cut.name << ": after the kill " << old_left << " old and " << new_made
              << " new names\n";

    EXPECT_EQ(rename_on(a, cut.from, cut.to), "");
    b.start({"--peers", a.addr()});
    ASSERT_TRUE(b.wait_ready(90s)) << b.log();

    std::set<std::string> want;
    for (int i = 0; i < kFiles; ++i) want.insert(file_name(i));
    for (Node* n : {&a, &b, &c}) {
      SCOPED_TRACE(n->name);
      EXPECT_EQ(eventually([&] { return names_in(*n, cut.to).value_or(std::set<std::string>{}); }, want,
                           30s),
                want);
      EXPECT_EQ(eventually([&] { return names_in(*n, cut.from).value_or(std::set<std::string>{}).size(); },
                           std::size_t{0}, 30s),
                0u);
      int unreadable = 0;
      for (int i = 0; i < kFiles; ++i) {
        auto s = n->stub();
        if (read_back(*s, cut.to + "/" + file_name(i)) != file_body(i)) ++unreadable;
      }
      EXPECT_EQ(unreadable, 0);
    }
  }
}

// A directory no row of its own names, only the files written below it: a plain Delete is
// refused as not empty and takes nothing; a recursive one takes the whole tree. On a zone mount
// of a cluster node and on the local mount of serve-local.
TEST_F(CutShortE2E, AnImplicitDirectoryIsDeletedAsOneWithARow) {
  Node& a = node("a");
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const fs::path local_home = dir_ / "local";
  fs::create_directories(local_home);
  const int local_port = testutil::free_port();
  ASSERT_GT(local_port, 0);
  Daemon local(local_home, local_port, local_home / "daemon.log");
  auto local_stub = [local_port] {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return vfs::TorviVFSService::NewStub(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(local_port), ::grpc::InsecureChannelCredentials(), args));
  };

  struct Mount {
    const char* name;
    std::function<std::unique_ptr<vfs::TorviVFSService::Stub>()> stub;
    std::string dir;
  };
  const std::vector<Mount> mounts{
      {"zone mount", stub_of(a), "/shared/imp2"},
      {"serve-local", local_stub, "/imp2"},
  };
  for (const auto& m : mounts) {
    SCOPED_TRACE(m.name);
    for (const auto& p : std::vector<std::string>{m.dir + "/f1", m.dir + "/sub/f2"}) {
      vfs::WriteRequest w;
      w.set_path(p);
      w.set_content("content of " + p);
      vfs::WriteResponse wr;
      ASSERT_TRUE(call_within(m.stub, &vfs::TorviVFSService::Stub::Write, w, &wr).ok());
      ASSERT_FALSE(wr.is_error()) << wr.error_payload();
    }
    auto listed = [&] {
      auto s = m.stub();
      return list_dir(*s, m.dir).value_or(std::vector<std::string>{}).size();
    };
    ASSERT_EQ(listed(), 2u);

    vfs::DeleteRequest plain;
    plain.set_path(m.dir);
    vfs::DeleteResponse pr;
    ASSERT_TRUE(call_within(m.stub, &vfs::TorviVFSService::Stub::Delete, plain, &pr).ok());
    EXPECT_TRUE(pr.is_error());
    EXPECT_NE(pr.error_payload().find("Directory not empty"), std::string::npos) << pr.error_payload();
    EXPECT_EQ(listed(), 2u);

    vfs::DeleteRequest all = plain;
    all.set_recursive(true);
    vfs::DeleteResponse ar;
    ASSERT_TRUE(call_within(m.stub, &vfs::TorviVFSService::Stub::Delete, all, &ar).ok());
    EXPECT_FALSE(ar.is_error()) << ar.error_payload();
    EXPECT_TRUE(ar.success());
    EXPECT_EQ(listed(), 0u);
    auto s = m.stub();
    EXPECT_EQ(read_back(*s, m.dir + "/sub/f2"), std::nullopt);
  }
}

}  // namespace
}  // namespace torvi::e2e
