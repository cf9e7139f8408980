/*
 * Exercises the zone manager opening on temporary directories, from the peer merge up to a live
 * manager. Two tests call the preparation alone and check its fields, refusals and captured log
 * lines; one covers the boot secret for a founder and a joiner; the last runs the doctor on a data
 * directory while a manager holds it and again after shutdown. Each test has directories of its
 * own, but steps inside a test build on the files left by earlier ones.
 */
#include "profiles/cluster/zm_opening.h"

#include <fstream>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/credentials.h"
#include "raft/node_id.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using testing::TempDir;
namespace fs = std::filesystem;

// Answers none for every variable, so settings on the machine running the tests do not reach the
// lookups made through it.
auto no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };

TEST(ZoneManagerOpening, MergesPeersAndDerivesTheBook) {
  TempDir t;
  CommonArgs a;
  a.data_dir = t.path / "data";
  a.identity_dir = t.path / "ident";
  a.no_tls = true;
  a.hostname = "nodea";
  a.advertise_addr = "127.0.0.1:7000";
  // Seeds the identity file as an earlier start would have, so the merge has a stored peer to
  // keep.
  ASSERT_TRUE(raft::identity::persist_peers(*a.identity_dir, raft::identity::Identity{},
                                            std::vector<std::string>{"127.0.0.1:7010"}));
  // One new peer, one already stored and the node's own address, to cover appending, duplicates
  // and leaving self out of the book.
  a.peers = "127.0.0.1:7020,127.0.0.1:7010,127.0.0.1:7000";
  TargetCapture cap({"torvi_cluster"});
  auto o = prepare_zone_manager_opening(a, no_env);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(cap.count("TLS disabled (--no-tls / TORVI_NO_TLS); plaintext gRPC"), 1);
  EXPECT_FALSE(o->tls);
  // Reading the id again gives the same number only if the preparation stored it in the data
  // directory.
  EXPECT_EQ(o->node_id, *raft::read_or_mint_node_id(a.data_dir));
  ASSERT_EQ(o->peers.size(), 3u);
  EXPECT_TRUE(o->peers[0].endpoint.starts_with("http://"));
  // The stored peer keeps its place; new ones follow in the given order.
  EXPECT_EQ(o->identity_peers,
            (std::vector<std::string>{"127.0.0.1:7010", "127.0.0.1:7020", "127.0.0.1:7000"}));
  // No bind address was given: the port follows the advertised address, while the host is the
  // wildcard.
  EXPECT_EQ(o->bind_addr, "0.0.0.0:7000");
  EXPECT_EQ(o->self_address, "127.0.0.1:7000");
  ASSERT_EQ(o->peer_book.size(), 2u);
  EXPECT_TRUE(o->peer_book[0].ends_with("@127.0.0.1:7010"));
  EXPECT_TRUE(o->peer_book[1].ends_with("@127.0.0.1:7020"));
  EXPECT_EQ(cap.count("identity_dir lives under data_dir"), 0);
}

TEST(ZoneManagerOpening, TlsIdentityWarningAndRefusals) {
  TempDir t;
  CommonArgs a;
  a.data_dir = t.path / "data";
  a.identity_dir = t.path / "data" / "ident";
  a.hostname = "nodea";
  a.advertise_addr = "10.0.0.5:2126";
  TargetCapture cap({"torvi_cluster"});
  // TLS is on and the default options allow a new CA, so this call founds one in an empty
  // directory. The refusal cases below copy these arguments and reuse that directory.
  auto o = prepare_zone_manager_opening(a, no_env);
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_TRUE(o->tls);
  EXPECT_TRUE(fs::exists(o->tls->node_cert_path));
  EXPECT_EQ(cap.count("identity_dir lives under data_dir"), 1);

  struct Case {
    std::string peers;
    std::optional<std::string> advertise;
    std::string want;
  };
  // The first two cases pair a non-loopback peer with an address it could not dial. The third
  // fails while --peers is parsed, before the self address is resolved, so it needs no advertise
  // address.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.9:2126", "0.0.0.0:2126", "refusing to boot: advertise self_address `0.0.0.0:2126` binds a wildcard"},
           {"10.0.0.9:2126", "127.0.0.1:2126", "refusing to boot: advertise self_address `127.0.0.1:2126` is a loopback"},
           {"bad:port", {}, "--peers/TORVI_PEERS parse: "},
       }) {
    CommonArgs b = a;
    // Peers are persisted before the address is judged, so a refused case still leaves its peer
    // recorded; a separate directory keeps it out of the next case. The name comes from the length
    // of the expected message, so a new case needs a message of a different length.
    b.identity_dir = t.path / ("ident-" + std::to_string(c.want.size()));
    b.peers = c.peers;
    b.advertise_addr = c.advertise;
    auto r = prepare_zone_manager_opening(b, no_env);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
}

TEST(ZoneManagerOpening, SecretAfterTheTlsBootstrap) {
  // A founder's first boot: CA material made first, so the secret exists before any listener.
  TempDir f;
  CommonArgs founder;
  founder.data_dir = f.path;
  founder.cluster_init = {"shared"};
  TargetCapture cap({"torvi_cluster"});
  ASSERT_TRUE(provision_boot_secret(founder, "founder", std::nullopt));
  EXPECT_TRUE(fs::exists(f.path / "tls" / "ca-key.pem"));
  EXPECT_TRUE(fs::exists(f.path / "tls" / "api-key-secret"));
  EXPECT_EQ(cap.count("founder provisioned cluster api-key secret"), 1);
  // A repeated boot succeeds without provisioning again, so the log count stays at 1 over both
  // calls.
  ASSERT_TRUE(provision_boot_secret(founder, "founder", std::nullopt));
  EXPECT_EQ(cap.count("founder provisioned cluster api-key secret"), 1);

  // An enrolled joiner started with --cluster-init: no CA key, no stray secret.
  TempDir j;
  fs::create_directories(j.path / "tls");
  // The CA key is left out of the copy; that is what sets this node apart from the founder.
  for (auto file : {"ca.pem", "node.pem", "node-key.pem"}) {
    fs::copy_file(f.path / "tls" / file, j.path / "tls" / file);
  }
  CommonArgs joiner;
  joiner.data_dir = j.path;
  joiner.cluster_init = {"shared"};
  // The secret passed in is accepted, yet must not end up as a file.
  ASSERT_TRUE(provision_boot_secret(joiner, "joiner", std::string("from-env")));
  EXPECT_FALSE(fs::exists(j.path / "tls" / "api-key-secret"));
  EXPECT_FALSE(fs::exists(j.path / "tls" / "ca-key.pem"));
}

}  // namespace
}  // namespace torvi::profile::cluster

#include <sstream>

#include "profiles/cluster/offline.h"
#include "raft/zone_handle.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {
namespace {

TEST(ZoneManagerOpening, DoctorSeesTheStoreARunningManagerHolds) {
  TempDir t;
  CommonArgs a;
  a.data_dir = t.path / "data";
  a.identity_dir = t.path / "ident";
  a.no_tls = true;
  a.hostname = "solo";
  // Port 0 lets the system choose a free port; the self address still reads 7000 because it comes
  // from the advertise address.
  a.bind_addr = "127.0.0.1:0";
  a.advertise_addr = "127.0.0.1:7000";
  auto opened = open_zone_manager(a, std::nullopt, std::nullopt, no_env);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->self_address, "127.0.0.1:7000");
  EXPECT_EQ(opened->node_id, *raft::read_or_mint_node_id(a.data_dir));
  auto zm = opened->zone_manager;
  // With no peers the node is the sole voter and can elect itself within the wait.
  auto root = zm->create_zone("root", {});
  ASSERT_TRUE(root) << root.error().to_string();
  ASSERT_TRUE((*root)->wait_for_leader(std::chrono::seconds(10)));
  auto view = boot_zone_manager(zm);
  EXPECT_TRUE(view->has_zone("root"));
  EXPECT_FALSE(view->has_zone("elsewhere"));
  EXPECT_TRUE(view->pending_mounts().empty());

  std::ostringstream held;
  // The manager still holds the store, so the doctor has to report the lock as an alarm in its
  // result and not fail as a whole.
  auto locked = run_doctor(a.data_dir, std::nullopt, held);
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_EQ(locked->alarmed, 1);
  EXPECT_NE(held.str().find("## zone 'root'\n  ALARM  STORAGE_LOCKED: "), std::string::npos) << held.str();

  // The zone handle, the view and the opened result each hold a share, and all are released around
  // the shutdown. One left alive could keep the store open, and the second doctor run would find
  // it locked.
  root->reset();
  view.reset();
  opened->zone_manager.reset();
  zm->shutdown();
  zm.reset();
  std::ostringstream stopped;
  auto healthy = run_doctor(a.data_dir, std::nullopt, stopped);
  ASSERT_TRUE(healthy) << healthy.error().message;
  EXPECT_EQ(healthy->alarmed, 0) << stopped.str();
  EXPECT_NE(stopped.str().find("  OK\n"), std::string::npos) << stopped.str();
}

}  // namespace
}  // namespace torvi::profile::cluster
