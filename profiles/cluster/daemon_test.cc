#include "profiles/cluster/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "profiles/cluster/data_dir_lock.h"
#include "proto/vfs.grpc.pb.h"
#include "raft/distributed_coordinator.h"
#include "raft/storage/closed_file_testutil.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/torvid-daemon-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(Daemon, BindAddressDerivation) {
  struct Case {
    std::optional<std::string> bind, advertise;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, "0.0.0.0:2126"},
           {{}, "100.64.0.27:7000", "0.0.0.0:7000"},
           {{}, "[fd00::1]:7000", "0.0.0.0:7000"},
           {{}, "host", "0.0.0.0:2126"},
           {{}, "host:65536", "0.0.0.0:2126"},
           {{}, "host:+80", "0.0.0.0:80"},
           {" odd ", "host:9", " odd "},
       }) {
    CommonArgs a;
    a.bind_addr = c.bind;
    a.advertise_addr = c.advertise;
    EXPECT_EQ(effective_bind_addr(a), c.want) << c.want;
  }
}

TEST(Daemon, LoopbackBinds) {
  struct Case {
    std::string bind;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:2126", true},
                                         {"127.9.9.9:1", true},
                                         {"[::1]:2126", true},
                                         {"localhost:2126", true},
                                         {"localhost.:2126", true},
                                         {"::1", true},
                                         {"LOCALHOST:2126", false},
                                         {"0.0.0.0:2126", false},
                                         {"10.0.0.1:2126", false},
                                         {"[fd00::1]:2126", false}}) {
    EXPECT_EQ(is_loopback_bind(c.bind), c.loopback) << c.bind;
  }
}

TEST(Daemon, ApiKeySecretFileWinsOverVariable) {
  TempDir d;
  EXPECT_EQ(effective_api_key_secret(d.path, nullptr), std::nullopt);
  EXPECT_EQ(effective_api_key_secret(d.path, ""), std::nullopt);
  EXPECT_EQ(effective_api_key_secret(d.path, " env "), " env ");
  std::ofstream(d.path / "api-key-secret") << "  \n";
  EXPECT_EQ(effective_api_key_secret(d.path, "env"), "env");
  std::ofstream(d.path / "api-key-secret") << "file-secret\n";
  EXPECT_EQ(effective_api_key_secret(d.path, "env"), "file-secret");
}

TEST(Daemon, AuthPostures) {
  TempDir d;
  struct Case {
    std::string bind;
    bool no_tls, insecure;
    const char* env;
    std::optional<AuthPosture> want;  // none: refused
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:2126", true, false, nullptr, AuthPosture::NoAuth},
           {"[::1]:2126", false, false, nullptr, AuthPosture::NoAuth},
           {"LOCALHOST:2126", false, false, nullptr, AuthPosture::CertIdentityOnly},
           {"LOCALHOST:2126", true, false, nullptr, std::nullopt},
           {"0.0.0.0:2126", true, false, nullptr, std::nullopt},
           {"0.0.0.0:2126", true, true, nullptr, AuthPosture::NoAuth},
           {"0.0.0.0:2126", true, true, "s", AuthPosture::ApiKeys},
           {"127.0.0.1:2126", true, false, "s", AuthPosture::ApiKeys},
       }) {
    CommonArgs a;
    a.data_dir = d.path;
    a.bind_addr = c.bind;
    a.no_tls = c.no_tls;
    a.insecure_no_auth = c.insecure;
    auto r = auth_posture(a, c.env);
    if (c.want) {
      ASSERT_TRUE(r) << c.bind;
      EXPECT_EQ(*r, *c.want) << c.bind;
    } else {
      ASSERT_FALSE(r) << c.bind;
      EXPECT_TRUE(r.error().message.starts_with(
          "refusing to start: this daemon would serve an UNAUTHENTICATED gRPC socket on " +
          c.bind + ", which is not loopback."));
    }
  }
}

// The served tree must never reach the daemon's own state files.
// The sweep's grace period never drops below the floor, which lies well above the time a write's
// row may take to commit; a value below it is raised with one warning, a word keeps the default.
TEST(Daemon, ContentGraceHasAFloor) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> text;
    std::chrono::milliseconds grace;
    std::string warning;  // empty: none
  };
  const std::string below =
      " is below the floor of 60 s: a write stores its bytes before its row commits, which may "
      "take the whole proposal wait (10 s) and more, and a shorter grace lets the sweep remove "
      "them; using 60 s";
  const std::string word = " is not a number of seconds; keeping 900 s";
  const std::vector<Case> cases{
      {std::nullopt, std::chrono::minutes(15), ""},
      {"3600", seconds(3600), ""},
      {"60", seconds(60), ""},
      {"59", seconds(60), "TORVI_CONTENT_GRACE_SECS=59" + below},
      {"0", seconds(60), "TORVI_CONTENT_GRACE_SECS=0" + below},
      {"-1", std::chrono::minutes(15), "TORVI_CONTENT_GRACE_SECS=-1" + word},
      {"1m", std::chrono::minutes(15), "TORVI_CONTENT_GRACE_SECS=1m" + word},
      {"", std::chrono::minutes(15), "TORVI_CONTENT_GRACE_SECS=" + word},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    const auto got = content_grace_from(c.text);
    EXPECT_EQ(got.grace, c.grace);
    EXPECT_EQ(got.warning.value_or(""), c.warning);
  }
  EXPECT_GE(kMinContentGrace, seconds(5 * kProposalWaitSecs));
}

TEST(Daemon, RootPathKeepsStateOutOfReach) {
  CommonArgs a;
  a.data_dir = "/srv/data";
  EXPECT_EQ(root_fs_path(a), fs::path("/srv/data/fs"));
  struct Case {
    std::string root;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"/srv/data/fs", true},
                                         {"/srv/data/fs/sub", true},
                                         {"/srv/files", true},
                                         {"/srv/data", false},
                                         {"/srv/data/", false},
                                         {"/srv", false},
                                         {"/", false},
                                         {"/srv/data/root", false},
                                         {"/srv/data/tls", false},
                                         {"/srv/data/fs/../tls", false}}) {
    EXPECT_EQ(check_root_fs_path(c.root, a.data_dir).has_value(), c.ok) << c.root;
  }
}

// Two first-time daemons given one identity directory that does not exist yet: the one that
// loses the identity lock takes back what it made itself, never the directory the winner made.
TEST(Daemon, ALoserOfTheIdentityLockLeavesTheWinnersDirectory) {
  TempDir d;
  CommonArgs args;
  args.data_dir = d.path / "data";
  args.identity_dir = d.path / "identity";
  args.hostname = "test-host";
  args.bind_addr = "127.0.0.1:" + std::to_string(testutil::free_port_pair());
  args.no_tls = true;
  std::optional<DataDirLock> winner;
  DaemonSeams seams;
  // The winner creates the directory and takes its lock after this boot looked for it.
  seams.after_noting = [&] {
    ASSERT_FALSE(fs::exists(*args.identity_dir));
    auto held = DataDirLock::acquire_identity(*args.identity_dir, d.path / "winner-data");
    ASSERT_TRUE(held) << held.error().message;
    winner.emplace(std::move(*held));
    std::ofstream(*args.identity_dir / "identity.json") << "{}";
  };
  auto runtime = rt::Runtime::create(main_runtime_options(2));
  ASSERT_TRUE(runtime) << runtime.error();
  CliResult r;
  std::thread daemon([&] {
    auto entered = (*runtime)->handle().enter();
    r = run_daemon_with(args, make_builtin_services(), std::move(seams));
  });
  daemon.join();
  ASSERT_TRUE(winner);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("the identity file " +
                                            (*args.identity_dir / "identity.json").string() +
                                            " is in use by another daemon"))
      << r.error().message;
  EXPECT_FALSE(fs::exists(args.data_dir)) << "the loser takes back its own data directory";
  EXPECT_TRUE(fs::exists(*args.identity_dir / "identity.json"));
  EXPECT_TRUE(fs::exists(*args.identity_dir / kIdentityLockFile));
  // The winner still holds the lock on the file it made.
  auto again = DataDirLock::acquire_identity(*args.identity_dir, d.path / "third-data");
  EXPECT_FALSE(again);
}

TEST(Daemon, DurableMetastoreTargets) {
  TempDir d;
  auto kernel = kernel::Kernel::create();
  struct Case {
    std::optional<fs::path> option;
    std::optional<fs::path> want;  // opened file; none: stays temporary
    const char* error;             // the start of the refusal, when it fails
  };
  const fs::path absolute = d.path / "elsewhere/abs.vesk";
  for (const auto& c : std::vector<Case>{
           {{}, d.path / "metastore.vesk", nullptr},
           {fs::path("meta/ns.vesk"), d.path / "meta/ns.vesk", nullptr},
           {fs::path(" ephemeral "), {}, nullptr},
           {fs::path("Ephemeral"), d.path / "Ephemeral", nullptr},  // letter case counts
           {fs::path(" spaced.vesk\t"), d.path / "spaced.vesk", nullptr},
           {absolute, absolute, nullptr},
           {fs::path("   "), {}, "metastore path (--metastore-path"},
           {fs::path("bad\xff.vesk"), {}, "metastore path must be UTF-8"},
           {fs::path(" sub\xfe/x.vesk "), {}, "metastore path must be UTF-8"},
       }) {
    auto r = wire_durable_metastore(*kernel, c.option, d.path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
    if (c.want) {
      EXPECT_TRUE(fs::exists(*c.want));
    }
  }
  // Not UTF-8: the bytes are kept untrimmed (the directory is made under that very name), and no
  // store file is created.
  EXPECT_TRUE(fs::is_directory(d.path / " sub\xfe"));
  EXPECT_FALSE(fs::exists(d.path / "bad\xff.vesk"));
}


std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client of the node's VFS service: plaintext, or mTLS with the node's own tls/ files.
std::unique_ptr<grpc::vfs::TorviVFSService::Stub> vfs_client(int port, const std::optional<fs::path>& tls) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials();
  if (tls) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = slurp(*tls / "ca.pem");
    o.pem_cert_chain = slurp(*tls / "node.pem");
    o.pem_private_key = slurp(*tls / "node-key.pem");
    creds = ::grpc::SslCredentials(o);
    args.SetSslTargetNameOverride("torvi-node");
  }
  return grpc::vfs::TorviVFSService::NewStub(
      ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args));
}

// The database files under `dir`: the kernel's "*.vesk" files and each zone's state machine
// ("<zone>/sm") and log ("<zone>/raft/raft.vesk").
std::vector<fs::path> database_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    if (name == "sm" || name.ends_with(".vesk")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A daemon booted in this process must leave nothing running once it has returned: the zone
// manager, the kernel and the coordinator hold one another while serving (node-server routes ->
// VFS service -> kernel -> coordinator -> zone manager, and the zone manager's blob fetcher and
// key-store hooks back to the kernel), and any of them left alive keeps zone threads running
// into the process's exit.
TEST(Daemon, OrderlyShutdownFreesZoneManagerKernelAndCoordinator) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{{"loopback without TLS", false}, {"founder over mutual TLS", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const int port = testutil::free_port_pair();
    CommonArgs args;
    args.data_dir = d.path / "data";
    args.identity_dir = d.path / "identity";
    args.hostname = "test-host";
    args.bind_addr = "127.0.0.1:" + std::to_string(port);
    args.advertise_addr = args.bind_addr;
    args.no_tls = !c.tls;
    if (c.tls) {
      args.cluster_init = {"shared"};
      args.cluster_init_mount = {"/shared=shared"};
      args.accept_enrollments = true;
    }

    std::promise<DaemonWatch> wired;
    std::promise<void> stop;
    auto stop_signal = stop.get_future().share();
    DaemonSeams seams;
    seams.on_wired = [&wired](const DaemonWatch& w) { wired.set_value(w); };
    seams.wait_for_stop = [stop_signal] { stop_signal.wait(); };

    auto runtime = rt::Runtime::create(main_runtime_options(2));
    ASSERT_TRUE(runtime) << runtime.error();
    std::promise<CliResult> result;
    std::thread daemon([&] {
      auto entered = (*runtime)->handle().enter();
      result.set_value(run_daemon_with(args, make_builtin_services(), std::move(seams)));
    });
    auto returned = result.get_future();
    auto watched = wired.get_future();
    while (watched.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (returned.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    }
    if (watched.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      daemon.join();
      auto r = returned.get();
      FAIL() << "boot ended early: " << (r ? std::string("ok") : r.error().message);
    }
    const DaemonWatch watch = watched.get();

    // Serve one write and read through the gate so the VFS road has run.
    {
      const std::optional<fs::path> tls =
          c.tls ? std::optional<fs::path>(args.data_dir / "tls") : std::nullopt;
      auto client = vfs_client(port, tls);
      const std::string path = c.tls ? "/shared/f.txt" : "/f.txt";
      bool written = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!written && std::chrono::steady_clock::now() < deadline) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        grpc::vfs::WriteRequest req;
        req.set_path(path);
        req.set_content("hello");
        grpc::vfs::WriteResponse resp;
        written = client->Write(&ctx, req, &resp).ok() && !resp.is_error();
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(written);
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      grpc::vfs::ReadRequest req;
      req.set_path(path);
      grpc::vfs::ReadResponse resp;
      ASSERT_TRUE(client->Read(&ctx, req, &resp).ok());
      EXPECT_EQ(resp.content(), "hello");
    }

    stop.set_value();
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    daemon.join();
    auto r = returned.get();
    ASSERT_TRUE(r) << r.error().message;
    // A task or blocking job of the runtime may still be letting go of its reference when the
    // daemon returns; a ring never lets go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(watch.zone_manager.expired() && watch.coordinator.expired() && watch.kernel.expired()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(watch.zone_manager.expired());
    EXPECT_TRUE(watch.coordinator.expired());
    EXPECT_TRUE(watch.kernel.expired());

    // Every zone the node hosted was stopped and its databases closed, each with its last commit:
    // none is held by an object that outlived the daemon.
    const auto files = database_files(args.data_dir);
    std::vector<std::string> want = {"metastore.vesk", "root/raft/raft.vesk", "root/sm"};
    if (c.tls) {
      want = {"__control__/raft/raft.vesk", "__control__/sm", "metastore.vesk", "root/raft/raft.vesk",
              "root/sm",  "shared/raft/raft.vesk", "shared/sm"};
    }
    std::vector<std::string> found;
    for (const auto& f : files) found.push_back(fs::relative(f, args.data_dir).string());
    EXPECT_EQ(found, want);
    for (const auto& f : files) {
      std::string failure = testutil::reopen_failure(f);
      while (!failure.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        failure = testutil::reopen_failure(f);
      }
      EXPECT_EQ(failure, "") << f;
    }
    (*runtime)->shutdown();
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
