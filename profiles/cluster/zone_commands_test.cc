// `share` and `join` on real data directories: a zone manager opened for the command alone, the
// lines each prints, and what stays in the directory for the daemon that starts later.
#include "profiles/cluster/zone_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "backends/storage/path_local.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/zm_opening.h"
#include "raft/identity.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_bringup.h"
#include "raft/zone_handle.h"
#include "raft/zone_helpers.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

namespace torvi::profile::cluster {
namespace {

using namespace std::chrono_literals;

// Only computes paths and addresses and creates nothing on disk, so a test can tell whether a
// command made the data directory. Data and identity sit side by side under `dir`, neither inside
// the other.
CommonArgs node_args(const std::filesystem::path& dir, int port) {
  CommonArgs a;
  a.data_dir = dir / "data";
  a.identity_dir = dir / "identity";
  a.hostname = "node";
  a.no_tls = true;
  a.bind_addr = "127.0.0.1:" + std::to_string(port);
  a.advertise_addr = a.bind_addr;  // peers reach this node on loopback, never by host name
  return a;
}

// Polls `pred` every 10 ms until it holds or `limit` has passed. The steady clock keeps the limit
// right when the system time is changed during the wait.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a zero limit still evaluates `pred` once.
  return pred();
}

// A stopped node whose root zone holds /projects, /projects/a and /projects/sub/b.
struct StoppedNode {
  // Must stay declared before `args`, because members are initialised in declaration order and the
  // initialiser of `args` reads `dir.path`.
  testing::TempDir dir;
  CommonArgs args = node_args(dir.path, testutil::free_port());

  // Uses EXPECT with a plain return, since the ASSERT macros return from the function with a value
  // expression, which a constructor does not allow.
  StoppedNode() {
    auto opened = open_zone_manager(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return;
    auto zm = opened->zone_manager;
    // The arguments after the address are the peers (none), the bootstrap flag, the number of
    // attempts (unset) and the learner flag; the lambda in the join test shows the same order.
    EXPECT_TRUE(raft::bootstrap_or_join_zone(zm, "root", opened->node_id, opened->self_address, {}, false,
                                             std::nullopt, false));
    auto root = zm->get_zone("root");
    // Even a zone with a single voter has to elect itself first, and the proposals below need a
    // leader to commit them.
    EXPECT_TRUE(root && root->wait_for_leader(10s));
    // Three rows go in, matching the "3 entries copied" that the share tests expect. No row is
    // written for /projects/sub, so the subtree holds a file whose parent directory has no row of
    // its own here.
    for (auto [key, type] : {std::pair{"/projects", raft::kEntryDir}, std::pair{"/projects/a", raft::kEntryRegular},
                             std::pair{"/projects/sub/b", raft::kEntryRegular}}) {
      EXPECT_TRUE(raft::propose_entry_row(zm->runtime_handle(), *root->node(), key,
                                          raft::make_entry_row(key, type, "root", "")));
    }
    // The node has to be stopped before the constructor ends, because each command opens a zone
    // manager of its own on the same data directory.
    zm->shutdown();
  }
};

TEST(ShareCommand, CopiesTheSubtreeAndMountsOnlyWhenAsked) {
  StoppedNode n;
  struct Row {
    const char* what;
    std::string path;
    std::optional<std::string> mount_at;
    std::string out;
  };
  // The order matters, as both rows run on one node: the first makes zone 'proj', the second
  // shares into it again. The count stays 3 the second time, and only the row with a mount path
  // expects the second line.
  const std::vector<Row> rows = {
      {"no mount: one line", "/projects", std::nullopt,
       "Shared '/projects' from zone 'root' as new zone 'proj' (3 entries copied)\n"},
      {"again into the existing zone, mounted: two lines", "/projects", std::string("/mnt-proj"),
       "Shared '/projects' from zone 'root' as new zone 'proj' (3 entries copied)\n"
       "Mounted zone 'proj' at '/mnt-proj' in parent zone 'root'\n"},
  };
  for (const Row& row : rows) {
    std::ostringstream out;
    // The fields of Share are, in order, the source path, the new zone, the parent zone and the
    // optional mount path.
    auto r = run_share(cmd::Share{row.path, "proj", "root", row.mount_at}, n.args, out);
    ASSERT_TRUE(r) << row.what << ": " << r.error().message;
    EXPECT_EQ(out.str(), row.out) << row.what;
  }
  // The daemon finds the new zone and the mount row when it starts.
  auto opened = open_zone_manager(n.args, std::nullopt, std::vector<std::string>{"root", "proj"});
  ASSERT_TRUE(opened) << opened.error().message;
  auto zm = opened->zone_manager;
  ASSERT_TRUE(zm->get_zone("proj"));
  auto root = zm->get_zone("root");
  ASSERT_TRUE(root);
  auto mount_row = raft::read_mount_entry(zm->runtime_handle(), *root->node(), "/mnt-proj");
  // The outer check says that the read worked, the next one that a row exists under the key. A
  // missing mount would fail only the second.
  ASSERT_TRUE(mount_row);
  EXPECT_TRUE(mount_row->has_value());
  zm->shutdown();
}

// Files written through the node's VFS under a path of "/" live in its own store and host
// directory, not in the root zone: `share` copies what the VFS shows, and the mounted zone serves
// the same contents.
TEST(ShareCommand, CopiesWhatTheVfsShows) {
  StoppedNode n;
  {
    // The kernel lives in a block of its own, so this handle is dropped before run_share opens the
    // same data directory.
    auto k = kernel::Kernel::create();
    ASSERT_TRUE(wire_durable_metastore(*k, n.args.metastore_path, n.args.data_dir));
    const auto root = root_fs_path(n.args);
    std::filesystem::create_directories(root);
    auto backend = backends::PathLocalBackend::create(root, false);
    ASSERT_TRUE(backend);
    // Mounts a host directory at "/" in zone 'root', so that the writes below go through this
    // backend instead of being proposed as rows, as StoppedNode does.
    kernel::SetattrRequest req;
    req.path = "/";
    req.entry_type = kernel::DT_MOUNT;
    req.backend_name = "local";
    req.zone_id = "root";
    req.backend = *backend;
    ASSERT_TRUE(k->sys_setattr(std::move(req)));
    const auto ctx = contracts::OperationContext::make("u", "root", true, std::nullopt, false);
    ASSERT_TRUE(k->sys_mkdir("/work/sub", ctx, true, false));
    ASSERT_TRUE(k->sys_write_one("/work/a.txt", ctx, "alpha", 0, true));
    ASSERT_TRUE(k->sys_write_one("/work/sub/b.txt", ctx, "beta", 0, true));
    // Begins with the same characters as "/work" but is not below it. A copy that compared bare
    // string prefixes would take this file too and report 4 entries instead of 3.
    ASSERT_TRUE(k->sys_write_one("/workshop.txt", ctx, "not below /work", 0, true));
  }
  std::ostringstream out;
  // The mount path equals the source path, so the new zone takes the place of the subtree it was
  // copied from.
  auto r = run_share(cmd::Share{"/work", "work", "root", std::string("/work")}, n.args, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out.str(),
            "Shared '/work' from zone 'root' as new zone 'work' (3 entries copied)\n"
            "Mounted zone 'work' at '/work' in parent zone 'root'\n");

  auto opened = open_zone_manager(n.args, std::nullopt, std::vector<std::string>{"root", "work"});
  ASSERT_TRUE(opened) << opened.error().message;
  auto zm = opened->zone_manager;
  auto zone = zm->get_zone("work");
  ASSERT_TRUE(zone);
  struct Want {
    std::string key;
    std::uint8_t type;
    std::uint64_t size;
    std::string content;
  };
  // Keys in the new zone are relative to the shared path: /work/sub/b.txt is looked up as
  // /sub/b.txt. The sizes are the byte counts of the contents, 5 for "alpha" and 4 for "beta".
  for (const Want& w : {Want{"/sub", kernel::DT_DIR, 0, ""}, Want{"/a.txt", kernel::DT_REG, 5, "alpha"},
                        Want{"/sub/b.txt", kernel::DT_REG, 4, "beta"}}) {
    auto bytes = raft::read_mount_entry(zm->runtime_handle(), *zone->node(), w.key);
    ASSERT_TRUE(bytes && *bytes) << w.key;
    // `text` refers into `bytes` and the span views the same memory, so `bytes` must stay alive
    // until the row is decoded.
    const auto& text = **bytes;
    auto row = raft::decode_zone_row(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(row) << w.key;
    EXPECT_EQ(row->entry_type, w.type) << w.key;
    EXPECT_EQ(row->size, w.size) << w.key;
    if (w.type == kernel::DT_REG) {
      EXPECT_EQ(row->last_writer_address, opened->self_address) << w.key;
      // Under a content key of the mount, as a write through it stores bytes.
      ASSERT_TRUE(row->content_id) << w.key;
      EXPECT_TRUE(kernel::is_federated_content_key(*row->content_id)) << *row->content_id;
      EXPECT_TRUE(row->content_id->starts_with("/work/.torvi-content/")) << *row->content_id;
      // The content key starts with '/', and joining an absolute path with operator/ would discard
      // the data directory on its left. Dropping the first character gives
      // federation-cache/work/.torvi-content/... below the data directory.
      std::ifstream in(n.args.data_dir / "federation-cache" / row->content_id->substr(1),
                       std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), w.content) << w.key;
    }
  }
  zm->shutdown();
}

TEST(ShareCommand, RefusalsBeforeAnyZoneIsTouched) {
  testing::TempDir dir;
  CommonArgs args = node_args(dir.path, 1);
  struct Row {
    cmd::Share share;
    std::string starts;
  };
  // Each message names the option at fault. 'root' is refused as a new zone although the same row
  // uses it as the parent, and the last row has a valid new zone so that the check of the parent
  // is reached.
  const std::vector<Row> rows = {
      {{"/p", "Upper", "root", std::nullopt}, "--new-zone Upper is not a valid zone id: "},
      {{"/p", "root", "root", std::nullopt}, "--new-zone root is not a valid zone id: "},
      {{"/p", "__control__", "root", std::nullopt}, "--new-zone __control__ is not a valid zone id: "},
      {{"/p", "good-zone", "../x", std::nullopt}, "--parent-zone ../x is not a valid zone id: "},
  };
  for (const Row& row : rows) {
    std::ostringstream out;
    auto r = run_share(row.share, args, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(row.starts)) << r.error().message;
    EXPECT_EQ(out.str(), "");
  }
  // Since node_args makes no directories, a data directory here would mean that a refused command
  // had already begun to open the node.
  EXPECT_FALSE(std::filesystem::exists(args.data_dir));
}

// A share that fails leaves nothing: a mount point that cannot take the zone is refused before
// the zone is made, and a failure after the zone was made takes it back, directory and identity
// entry. Neither prints a line.
TEST(ShareCommand, AFailedShareLeavesNothing) {
  // All rows use this one node and the same zone name, so each also depends on the row before it
  // having left no 'proj' behind.
  StoppedNode n;
  struct Row {
    const char* what;
    cmd::Share share;
    std::string error_holds;
    bool taken_back;
  };
  // `taken_back` is false where the mount point is refused before the zone exists, and true where
  // the zone had to be removed again. The misspelling "/projcets" is intended: the correct path
  // exists on this node, and sharing it would succeed.
  const std::vector<Row> rows = {
      {"mount point is a file", {"/projects", "proj", "root", std::string("/projects/a")},
       "mount(/projects/a): invalid state: Mount point '/projects/a' is not a directory", false},
      {"the copy fails after the zone was made", {"//", "proj", "root", std::nullopt},
       "share_subtree: invalid state: share_subtree: empty prefix (got '//')", true},
      {"a path that is nowhere", {"/projcets", "proj", "root", std::nullopt},
       "share_subtree: '/projcets' does not exist in zone 'root'; nothing was shared", true},
  };
  for (const Row& row : rows) {
    std::ostringstream out;
    auto r = run_share(row.share, n.args, out);
    ASSERT_FALSE(r) << row.what;
    EXPECT_NE(r.error().message.find(row.error_holds), std::string::npos) << row.what << ": " << r.error().message;
    // Compares for equality, so the first row also checks that the message does not claim a
    // removal that never took place.
    EXPECT_EQ(r.error().message.ends_with("; nothing of it is left: zone 'proj' was taken back from this node"),
              row.taken_back)
        << row.what << ": " << r.error().message;
    EXPECT_EQ(out.str(), "") << row.what;
    EXPECT_FALSE(std::filesystem::exists(n.args.data_dir / "proj")) << row.what;
    auto identity = raft::identity::load(*n.args.identity_dir);
    ASSERT_TRUE(identity);
    for (const auto& z : identity->zones) EXPECT_NE(z.zone_id, "proj") << row.what;
  }
  // The node shares the same subtree afterwards as if nothing had happened.
  std::ostringstream out;
  auto again = run_share(cmd::Share{"/projects", "proj", "root", std::string("/mnt-proj")}, n.args, out);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(out.str(),
            "Shared '/projects' from zone 'root' as new zone 'proj' (3 entries copied)\n"
            "Mounted zone 'proj' at '/mnt-proj' in parent zone 'root'\n");
}

// Runs the founder and the joiner in one process, each with its own directories and port. The
// founder stays up to the end, because the later refusals are tested against a live peer as well.
TEST(JoinCommand, JoinsALiveMembersZoneMountsItAndRemembersThePeer) {
  // The live member: a zone manager serving "shared" on a loopback port.
  testing::TempDir founder_dir;
  CommonArgs founder_args = node_args(founder_dir.path, testutil::free_port());
  auto founder = open_zone_manager(founder_args, std::nullopt, std::nullopt);
  ASSERT_TRUE(founder) << founder.error().message;
  auto fzm = founder->zone_manager;
  ASSERT_TRUE(raft::bootstrap_or_join_zone(fzm, "root", founder->node_id, founder->self_address, {}, false,
                                           std::nullopt, false));
  ASSERT_TRUE(raft::bootstrap_or_join_zone(fzm, "shared", founder->node_id, founder->self_address, {}, true,
                                           std::nullopt, false));
  // In Raft a membership change goes through the leader, so the founder must lead 'shared' before
  // anyone can join it.
  ASSERT_TRUE(eventually([&] { return fzm->cluster_status("shared").is_leader; }));

  // Short pauses keep the retries quick. `bring_up` holds this object by reference, so it must
  // outlive every call, and a field changed later in the test takes effect in the joins that
  // follow.
  raft::BringUpOptions fast;
  fast.join_retry_pause = 50ms;
  fast.probe_pause = 10ms;
  // The inner lambda copies the shared pointer, which keeps the command's zone manager alive as
  // long as the returned function exists, while the options remain a reference.
  auto bring_up = [&fast](const std::shared_ptr<raft::ZoneManager>& zm) -> ZoneBringUp {
    return [zm, &fast](const std::string& zone, std::uint64_t id, const std::string& self,
                       const std::vector<PeerAddress>& peers, bool bootstrap, std::optional<std::uint32_t> attempts,
                       bool learner) {
      return raft::bootstrap_or_join_zone(zm, zone, id, self, peers, bootstrap, attempts, learner, fast);
    };
  };

  testing::TempDir joiner_dir;
  CommonArgs joiner = node_args(joiner_dir.path, testutil::free_port());
  const std::string peer = *founder_args.bind_addr;
  std::ostringstream out;
  // The fields of Join are, in order, the peer address, the remote zone, the local path, the
  // parent zone and the role.
  auto r = run_join(cmd::Join{peer, "shared", "/remote", "root", JoinRole::Voter}, joiner, bring_up, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out.str(), "Joined remote zone 'shared' as voter (via " + peer +
                           "); mounted at '/remote' inside zone 'root'; peer '" + peer +
                           "' persisted to identity '" + joiner.identity_dir->string() + "'\n");
  // Two voters are the founder and the joiner. The count is read on the founder's side and polled,
  // as its view may change a little after the command returns.
  EXPECT_TRUE(eventually([&] { return fzm->cluster_status("shared").voter_count == 2; }));
  auto identity = raft::identity::load(*joiner.identity_dir);
  ASSERT_TRUE(identity);
  EXPECT_NE(std::find(identity->peers.begin(), identity->peers.end(), peer), identity->peers.end());
  EXPECT_TRUE(std::filesystem::exists(joiner.data_dir / "shared"));

  // Refusals: a bad address connects nowhere; a bad zone id is refused before the data directory.
  testing::TempDir other;
  CommonArgs fresh = node_args(other.path, testutil::free_port());
  std::ostringstream none;
  auto bad_peer = run_join(cmd::Join{"no-port", "shared", "/r", "root", JoinRole::Learner}, fresh, bring_up, none);
  ASSERT_FALSE(bad_peer);
  EXPECT_TRUE(bad_peer.error().message.starts_with("--peer-addr parse 'no-port': ")) << bad_peer.error().message;
  // Gets a directory of its own below `other`, so the check that it does not exist is not
  // disturbed by what `fresh` creates beside it.
  auto bad_zone = run_join(cmd::Join{peer, "Shared", "/r", "root", JoinRole::Voter}, node_args(other.path / "x", 1),
                           bring_up, none);
  ASSERT_FALSE(bad_zone);
  EXPECT_TRUE(bad_zone.error().message.starts_with("remote zone id Shared is not a valid zone id: "));
  EXPECT_FALSE(std::filesystem::exists(other.path / "x"));
  // Both refusals wrote to this one stream, and the failed join below uses it again, so it has to
  // stay empty throughout.
  EXPECT_EQ(none.str(), "");

  // A zone no peer hosts: the join ends and leaves neither a replica nor an identity entry.
  fast.stop_when_not_found = true;
  // Reuses `fresh` with the founder's real address, so the failure comes from the zone being
  // unknown and not from a peer that cannot be reached.
  auto unknown = run_join(cmd::Join{peer, "nosuchzone", "/n", "root", JoinRole::Voter}, fresh, bring_up, none);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("no peer hosts zone 'nosuchzone'"), std::string::npos)
      << unknown.error().message;
  EXPECT_NE(unknown.error().message.find("nothing of it is left: zone 'nosuchzone' was taken back"), std::string::npos)
      << unknown.error().message;
  EXPECT_FALSE(std::filesystem::exists(fresh.data_dir / "nosuchzone"));
  auto fresh_identity = raft::identity::load(*fresh.identity_dir);
  ASSERT_TRUE(fresh_identity);
  for (const auto& z : fresh_identity->zones) EXPECT_NE(z.zone_id, "nosuchzone");
  EXPECT_EQ(none.str(), "");
  fzm->shutdown();
}

}  // namespace
}  // namespace torvi::profile::cluster
