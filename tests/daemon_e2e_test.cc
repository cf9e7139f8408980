// Starts the real daemon as a process (serve-local on a free loopback port), talks to it over
// gRPC, stops it with SIGTERM and starts it again on the same data directory.
#include "tests/cluster_testutil.h"

#include <sys/mount.h>

#include <cstring>

#include "raft/storage/closed_file_testutil.h"

namespace {

using namespace torvi::e2e;

std::string read_file(vfs::TorviVFSService::Stub& s, const std::string& path, bool* is_error) {
  vfs::ReadRequest req;
  req.set_path(path);
  vfs::ReadResponse resp;
  auto st = CALL(s, Read, req, &resp);
  *is_error = !st.ok() || resp.is_error();
  return resp.content();
}

TEST_F(DaemonE2E, ServesStopsOnSigtermAndKeepsDataAcrossRestart) {
  {
    auto d = start();
    auto s = stub();
    ASSERT_TRUE(wait_ready(*d, std::chrono::seconds(30))) << d->log();

    vfs::PingRequest ping;
    vfs::PingResponse pong;
    ASSERT_TRUE(CALL(*s, Ping, ping, &pong).ok());
    EXPECT_EQ(pong.version(), "v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)");

    vfs::MkdirRequest mk;
    mk.set_path("/docs");
    vfs::MkdirResponse mkr;
    ASSERT_TRUE(CALL(*s, Mkdir, mk, &mkr).ok());
    ASSERT_FALSE(mkr.is_error()) << mkr.error_payload();

    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"/docs/a.txt", "hello daemon"}, {"/gone.txt", "temporary"}}) {
      vfs::WriteRequest w;
      w.set_path(path);
      w.set_content(content);
      vfs::WriteResponse wr;
      ASSERT_TRUE(CALL(*s, Write, w, &wr).ok()) << path;
      ASSERT_FALSE(wr.is_error()) << path << " " << wr.error_payload();
      EXPECT_EQ(wr.size(), content.size());
    }

    bool err = false;
    EXPECT_EQ(read_file(*s, "/docs/a.txt", &err), "hello daemon");
    EXPECT_FALSE(err);

    vfs::StatRequest st;
    st.set_path("/docs/a.txt");
    vfs::StatResponse str;
    ASSERT_TRUE(CALL(*s, Stat, st, &str).ok());
    EXPECT_TRUE(str.found());
    EXPECT_EQ(str.size(), 12u);
    EXPECT_FALSE(str.is_directory());

    vfs::RenameRequest rn;
    rn.set_path("/docs/a.txt");
    rn.set_new_path("/docs/b.txt");
    vfs::RenameResponse rnr;
    ASSERT_TRUE(CALL(*s, Rename, rn, &rnr).ok());
    EXPECT_TRUE(rnr.success());

    vfs::DeleteRequest del;
    del.set_path("/gone.txt");
    vfs::DeleteResponse delr;
    ASSERT_TRUE(CALL(*s, Delete, del, &delr).ok());
    EXPECT_FALSE(delr.is_error()) << delr.error_payload();

    vfs::ReaddirRequest rd;
    rd.set_path("/docs");
    vfs::ReaddirResponse rdr;
    ASSERT_TRUE(CALL(*s, Readdir, rd, &rdr).ok());
    ASSERT_FALSE(rdr.is_error()) << rdr.error_payload();
    ASSERT_EQ(rdr.entries_size(), 1);
    EXPECT_NE(rdr.entries(0).name().find("b.txt"), std::string::npos);

    // Spellings of one path name one file, on the host and in the namespace.
    for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {"/al.txt", "abc"}, {"//al.txt", "abcdef"}, {"/./al.txt", "abcdefg"}}) {
      vfs::WriteRequest w;
      w.set_path(path);
      w.set_content(content);
      vfs::WriteResponse wr;
      ASSERT_TRUE(CALL(*s, Write, w, &wr).ok()) << path;
      ASSERT_FALSE(wr.is_error()) << path << " " << wr.error_payload();
    }
    for (const char* spelling : {"/al.txt", "//al.txt", "/./al.txt/"}) {
      vfs::StatRequest as;
      as.set_path(spelling);
      vfs::StatResponse asr;
      ASSERT_TRUE(CALL(*s, Stat, as, &asr).ok());
      EXPECT_TRUE(asr.found()) << spelling;
      EXPECT_EQ(asr.size(), 7u) << spelling;
    }
    EXPECT_EQ(slurp(dir_ / "torvi-cluster-data/fs/al.txt"), "abcdefg");

    // Mounts of type "remote" reach the daemon's backend builder.
    vfs::SetattrRequest mount;
    mount.set_path("/hub");
    mount.set_entry_type(2);
    mount.set_backend_type("remote");
    (*mount.mutable_backend_params())["server_address"] =
        "grpc://127.0.0.1:" + std::to_string(port_);
    vfs::SetattrResponse mounted;
    ASSERT_TRUE(CALL(*s, Setattr, mount, &mounted).ok());
    EXPECT_EQ(mounted.error_payload().find("no ObjectStoreProvider registered"), std::string::npos)
        << mounted.error_payload();
    EXPECT_FALSE(mounted.is_error()) << mounted.error_payload();
    vfs::DeleteRequest unmount;
    unmount.set_path("/hub");
    vfs::DeleteResponse unmounted;
    ASSERT_TRUE(CALL(*s, Delete, unmount, &unmounted).ok());

    // A second daemon on the same port (with a data directory of its own) fails plainly
    // instead of sharing the port.
    {
      fs::create_directories(dir_ / "other");
      Daemon second(dir_ / "other", port_, dir_ / "second.log");
      auto code = second.wait_exit(std::chrono::seconds(30));
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, 1);
      EXPECT_NE(second.log().find("bind 127.0.0.1:" + std::to_string(port_)), std::string::npos)
          << second.log();
    }

    d->signal(SIGTERM);
    auto code = d->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << d->log();
    EXPECT_EQ(*code, 0) << d->log();
    EXPECT_NE(d->log().find("Received SIGTERM"), std::string::npos) << d->log();
  }

  // The served tree holds user content only; the daemon's state lives beside it.
  const fs::path data = dir_ / "torvi-cluster-data";
  EXPECT_TRUE(fs::exists(data / "metastore.vesk"));
  // Stopped by a signal, the daemon closed every database it had open: no in-use mark is left,
  // and each file opens from the allocator state its close recorded, without the repair walk.
  {
    std::vector<std::string> found;
    for (const auto& f : node_database_files(data)) {
      const std::string name = fs::relative(f, data).string();
      found.push_back(name);
      EXPECT_FALSE(in_use_mark_set(f)) << name;
      EXPECT_EQ(torvi::testutil::reopen_failure(f), "") << name;
    }
    EXPECT_EQ(found, (std::vector<std::string>{"metastore.vesk", "root/raft/raft.vesk", "root/sm"}));
  }
  EXPECT_EQ(slurp(data / "fs" / "docs" / "b.txt"), "hello daemon");

  {
    auto d = start();
    auto s = stub();
    ASSERT_TRUE(wait_ready(*d, std::chrono::seconds(30))) << d->log();
    bool err = false;
    EXPECT_EQ(read_file(*s, "/docs/b.txt", &err), "hello daemon");
    EXPECT_FALSE(err);

    struct Absent {
      std::string path;
    };
    for (const auto& c : std::vector<Absent>{{"/docs/a.txt"}, {"/gone.txt"}, {"/metastore.vesk"}}) {
      vfs::StatRequest st;
      st.set_path(c.path);
      vfs::StatResponse str;
      ASSERT_TRUE(CALL(*s, Stat, st, &str).ok()) << c.path;
      EXPECT_FALSE(str.found() && !str.is_error()) << c.path;
    }

    d->signal(SIGINT);
    auto code = d->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << d->log();
    EXPECT_EQ(*code, 0) << d->log();
  }
}

}  // namespace

namespace {

using namespace torvi::e2e;

// With an API-key secret the loopback daemon authenticates every caller: a request without a
// key, or with one no record holds, is refused before it reaches the file system.
TEST_F(DaemonE2E, ServeLocalWithASecretAcceptsItsKeysAndRefusesOthers) {
  const std::vector<std::pair<std::string, std::string>> secret{
      {"TORVI_API_KEY_SECRET", "0123456789abcdef0123456789abcdef"}};
  // A key minted offline into the data directory the daemon will serve.
  std::string err;
  auto minted = run_tool(dir_,
                         {"auth", "mint", "--no-tls", "--data-dir", "torvi-cluster-data", "--subject-type",
                          "user", "--subject-id", "alice", "--admin"},
                         std::chrono::seconds(60), 0, &err, secret);
  ASSERT_TRUE(minted) << err;
  const std::string key = trimmed(*minted);
  ASSERT_TRUE(key.starts_with("tv-")) << key;

  Daemon d(dir_, {"serve-local", "--port", std::to_string(port_)}, secret, dir_ / "daemon.log");
  auto s = stub();
  // Up once a call gets past the transport to the authentication (bounded wait).
  const auto end = Clock::now() + std::chrono::seconds(30);
  ::grpc::Status ping_status;
  while (Clock::now() < end) {
    vfs::PingRequest ping;
    vfs::PingResponse pong;
    ping_status = CALL(*stub(), Ping, ping, &pong);
    if (ping_status.error_code() != ::grpc::StatusCode::UNAVAILABLE &&
        ping_status.error_code() != ::grpc::StatusCode::DEADLINE_EXCEEDED) {
      break;
    }
    ASSERT_FALSE(d.wait_exit(std::chrono::seconds(0))) << d.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ping_status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << d.log();
  struct Case {
    std::string name;
    std::string token;
  };
  for (const auto& k : std::vector<Case>{{"no key", ""},
                                         {"unknown key", "tv-0123456789abcdef0123456789abcdef"},
                                         {"malformed key", "not-a-key"}}) {
    vfs::WriteRequest w;
    w.set_path("/refused.txt");
    w.set_content("x");
    w.set_auth_token(k.token);
    vfs::WriteResponse wr;
    auto st = CALL(*s, Write, w, &wr);
    // Data calls carry the refusal in the reply, under the unauthenticated error code.
    ASSERT_TRUE(st.ok()) << k.name << ": " << st.error_message();
    EXPECT_TRUE(wr.is_error()) << k.name;
    EXPECT_EQ(wr.error_payload(), R"({"code":-32018,"message":"invalid credentials"})") << k.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "torvi-cluster-data" / "fs" / "refused.txt"));
  {
    vfs::WriteRequest w;
    w.set_path("/accepted.txt");
    w.set_content("with a key");
    w.set_auth_token(key);
    vfs::WriteResponse wr;
    ASSERT_TRUE(CALL(*s, Write, w, &wr).ok());
    EXPECT_FALSE(wr.is_error()) << wr.error_payload();
    EXPECT_EQ(slurp(dir_ / "torvi-cluster-data" / "fs" / "accepted.txt"), "with a key");
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(30)), 0) << d.log();
}

}  // namespace

namespace {

using namespace torvi::e2e;

// A daemon whose data directory lives on a small file system of its own (a 24 MiB tmpfs, which
// only root may mount) fills it through the VFS, then deletes half its files: the deletes go
// through, writes work again, and nothing acknowledged is lost, all without a restart.
class FullDisk : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0) {
      GTEST_SKIP() << "mount tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    daemon_.reset();  // killed by pid if still running, before its files go
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    DaemonE2E::TearDown();
  }
  fs::path disk_;
  bool mounted_ = false;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FullDisk, DeletesFreeTheSpaceAndWritesResumeWithoutARestart) {
  // The log stays off the small disk: only the daemon's data fills it.
  daemon_ = std::make_unique<Daemon>(disk_, std::vector<std::string>{"serve-local", "--port", std::to_string(port_)},
                                     std::vector<std::pair<std::string, std::string>>{}, dir_ / "daemon.log");
  auto s = stub();
  ASSERT_TRUE(wait_ready(*daemon_, std::chrono::seconds(60))) << daemon_->log();

  auto write = [&](const std::string& path, const std::string& content) {
    vfs::WriteRequest w;
    w.set_path(path);
    w.set_content(content);
    vfs::WriteResponse wr;
    auto st = CALL(*s, Write, w, &wr);
    return st.ok() && !wr.is_error();
  };
  auto content_of = [](int i) { return std::string(512 << 10, static_cast<char>('a' + i % 26)); };

  // Files until the disk refuses one.
  std::vector<int> files;
  for (int i = 0; i < 200 && write("/f" + std::to_string(i), content_of(i)); ++i) files.push_back(i);
  ASSERT_LT(files.size(), 200u) << "the disk never filled";
  ASSERT_GT(files.size(), 10u);
  // Then metadata alone: directories, each inside the last, until one is refused.
  std::vector<std::string> dirs;
  std::string deep;
  for (int i = 0; i < 3000; ++i) {
    const std::string next = deep + "/d" + std::to_string(i) + std::string(36, 'x');
    vfs::MkdirRequest mk;
    mk.set_path(next);
    vfs::MkdirResponse mkr;
    auto st = CALL(*s, Mkdir, mk, &mkr);
    if (!st.ok() || mkr.is_error()) break;
    dirs.push_back(next);
    deep = next;
    if (deep.size() > 3000) deep.clear();  // stay under the host's path length limit
  }
  ASSERT_LT(dirs.size(), 3000u) << "metadata never filled the disk";

  // Half the files go: every delete must succeed on the full disk.
  std::vector<int> kept;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string path = "/f" + std::to_string(files[k]);
    if (k % 2 == 1) {
      kept.push_back(files[k]);
      continue;
    }
    vfs::DeleteRequest del;
    del.set_path(path);
    vfs::DeleteResponse delr;
    auto st = CALL(*s, Delete, del, &delr);
    ASSERT_TRUE(st.ok()) << path << " " << st.error_message();
    ASSERT_FALSE(delr.is_error()) << path << " " << delr.error_payload() << "\n" << daemon_->log();
  }
  // The space is back: writes and directories work again.
  for (int i = 1000; i < 1004; ++i) {
    ASSERT_TRUE(write("/f" + std::to_string(i), content_of(i))) << i << "\n" << daemon_->log();
    kept.push_back(i);
  }
  {
    vfs::MkdirRequest mk;
    mk.set_path("/after");
    vfs::MkdirResponse mkr;
    ASSERT_TRUE(CALL(*s, Mkdir, mk, &mkr).ok());
    EXPECT_FALSE(mkr.is_error()) << mkr.error_payload();
  }
  // Everything acknowledged is there, and nothing deleted came back.
  for (int i : kept) {
    bool err = false;
    const std::string got = read_file(*s, "/f" + std::to_string(i), &err);
    EXPECT_FALSE(err) << i;
    EXPECT_TRUE(got == content_of(i)) << i << " holds " << got.size() << " bytes";
  }
  for (std::size_t k = 0; k < files.size(); k += 2) {
    vfs::StatRequest st;
    st.set_path("/f" + std::to_string(files[k]));
    vfs::StatResponse str;
    ASSERT_TRUE(CALL(*s, Stat, st, &str).ok());
    EXPECT_FALSE(str.found() && !str.is_error()) << files[k];
  }
  for (const auto& d : dirs) {
    vfs::StatRequest st;
    st.set_path(d);
    vfs::StatResponse str;
    ASSERT_TRUE(CALL(*s, Stat, st, &str).ok());
    EXPECT_TRUE(str.found() && str.is_directory()) << d;
  }
  daemon_->signal(SIGTERM);
  auto code = daemon_->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value()) << daemon_->log();
  EXPECT_EQ(*code, 0) << daemon_->log();
}

}  // namespace

namespace {

using namespace torvi::e2e;

// A file is never copied or renamed below itself, nor a directory renamed into itself: each is
// refused at once with a sentence naming both paths, never answered after the lock that its own
// first lock holds was waited for. Nothing is made.
TEST_F(DaemonE2E, ACopyOrRenameIntoItselfIsRefusedSayingSo) {
  auto d = start();
  auto s = stub();
  ASSERT_TRUE(wait_ready(*d, std::chrono::seconds(30))) << d->log();
  std::string why;
  ASSERT_TRUE(write_file(*s, "/f", "x", &why)) << why;
  ASSERT_TRUE(write_file(*s, "/d/x", "1", &why)) << why;
  struct Row {
    bool copy;
    std::string from, to, refusal;
  };
  const std::vector<Row> rows{
      {true, "/f", "/f/c", "sys_copy: cannot copy /f into itself (/f/c)"},
      {true, "/d/x", "/d/x/y/z", "sys_copy: cannot copy /d/x into itself (/d/x/y/z)"},
      {false, "/f", "/f/r", "sys_rename: cannot move /f into itself (/f/r)"},
      {false, "/d", "/d/sub", "sys_rename: cannot move /d into itself (/d/sub)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.from + " -> " + r.to);
    std::string payload;
    if (r.copy) {
      vfs::CopyRequest q;
      q.set_src(r.from);
      q.set_dst(r.to);
      vfs::CopyResponse resp;
      auto st = CALL(*s, Copy, q, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(resp.is_error());
      payload = resp.error_payload();
    } else {
      vfs::RenameRequest q;
      q.set_path(r.from);
      q.set_new_path(r.to);
      vfs::RenameResponse resp;
      auto st = CALL(*s, Rename, q, &resp);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(resp.is_error());
      payload = resp.error_payload();
    }
    EXPECT_NE(payload.find(r.refusal), std::string::npos) << payload;
    vfs::StatRequest q;
    q.set_path(r.to);
    vfs::StatResponse st;
    ASSERT_TRUE(CALL(*s, Stat, q, &st).ok());
    EXPECT_FALSE(st.found());
  }
  bool err = false;
  EXPECT_EQ(read_file(*s, "/f", &err), "x");
  EXPECT_EQ(read_file(*s, "/d/x", &err), "1");
}

}  // namespace
