#include "profiles/cluster/crl_loop.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "auth/provider.h"
#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/endpoints.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_ledger.h"
#include "raft/transport/server.h"
#include "transport/peer_identity.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using testing::TempDir;
namespace fs = std::filesystem;
namespace rt = raft::transport;
using namespace std::chrono_literals;

using testing::slurp;

class CrlLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::make_test_runtime("crl-test");
    ASSERT_TRUE(rt::bootstrap_tls(founder_.path, "root", "founder", 7, std::nullopt));
  }
  void TearDown() override { runtime_->shutdown(); }

  void pass(const CrlSource& s) {
    auto p = provider_;
    auto fut = runtime_->handle().spawn([s, p]() { return crl_refresh_pass(s, p); });
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    fut.get();
  }
  // Whether an agent certificate with this serial is admitted.
  bool admitted(const rt::Serial& serial) const {
    transport::PeerIdentity id;
    id.agent_name = "bot";
    id.serial = serial;
    return provider_->resolve("", &id).has_value();
  }

  // A node of the same cluster: the founder's CA and a certificate it signed.
  void make_member(const TempDir& node) const {
    fs::create_directories(node.path / "tls");
    for (auto f : {"ca.pem", "node.pem", "node-key.pem"}) {
      fs::copy_file(founder_.path / "tls" / f, node.path / "tls" / f);
    }
  }
  // The founder's enrollment listener on a free port, answering from its revoked-serials file.
  std::expected<std::unique_ptr<rt::EnrollmentListener>, std::string> holder_listener() const {
    const auto tls = founder_.path / "tls";
    return rt::EnrollmentListener::start(
        "127.0.0.1:0", holder_settings(),
        rt::ListenerIdentity{slurp(tls / "node.pem"), slurp(tls / "node-key.pem"), slurp(tls / "ca.pem")});
  }
  rt::EnrollmentSettings holder_settings() const {
    const auto tls = founder_.path / "tls";
    rt::EnrollmentSettings settings;
    settings.ca_cert_pem = slurp(tls / "ca.pem");
    settings.ca_key_pem = slurp(tls / "ca-key.pem");
    settings.revoked_serials_path = rt::revoked_serials_path(founder_.path);
    return settings;
  }

  std::unique_ptr<torvi::rt::Runtime> runtime_;
  TempDir founder_;
  std::shared_ptr<auth::ApiKeyAuthProvider> provider_ = auth::ApiKeyAuthProvider::cert_identity_only();
  const rt::Serial s1{0x01, 0x02}, s2{0x03, 0x04};
};

TEST_F(CrlLoop, EndpointOfThisBoot) {
  EXPECT_EQ(crl_endpoint_for("10.0.0.1:2126,10.0.0.2:2126", false, false), "10.0.0.1:2127");
  EXPECT_EQ(crl_endpoint_for("10.0.0.1:2126", false, true), std::nullopt);
  EXPECT_EQ(crl_endpoint_for("", false, false), std::nullopt);
  EXPECT_EQ(crl_endpoint_for("bad:port", false, false), std::nullopt);
  EXPECT_EQ(crl_endpoint_for("10.0.0.1:65535", true, false), std::nullopt);
}

TEST_F(CrlLoop, HolderReadsItsOwnFile) {
  const auto file = rt::revoked_serials_path(founder_.path);
  ASSERT_TRUE(rt::add_revoked_serial(file, s1));
  CrlSource s{founder_.path, std::nullopt, true};
  pass(s);
  EXPECT_FALSE(admitted(s1));
  EXPECT_TRUE(admitted(s2));
  fs::remove(file);
  pass(s);
  EXPECT_TRUE(admitted(s1));
}

// Only a removal makes a node depart: a zone missing from a pass keeps what it had.
TEST(DepartedNodes, OnlyNodesRemovedFromEveryZoneDepart) {
  DepartedNodes d;
  struct Step {
    const char* what;
    ZoneMemberships now;
    std::vector<std::uint64_t> departed;
  };
  const std::vector<Step> steps = {
      {"first sight", {{"shared", {1, 2, 3}}, {"__control__", {1, 2, 3}}}, {}},
      {"3 leaves shared only", {{"shared", {1, 2}}, {"__control__", {1, 2, 3}}}, {}},
      {"the control zone is closed for a while", {{"shared", {1, 2}}}, {}},
      {"3 leaves the control zone", {{"shared", {1, 2}}, {"__control__", {1, 2}}}, {3}},
      {"nothing changed", {{"shared", {1, 2}}, {"__control__", {1, 2}}}, {}},
      {"4 joins, then 2 and 4 leave", {{"shared", {1, 4}}, {"__control__", {1, 4}}}, {2}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(d.update(st.now), st.departed);
  }
  // A look that lags behind a change already heard departs no one, and only adds new zones.
  d.observe({{"shared", {1, 4, 5}}});
  d.seed({{"shared", {1, 4}}, {"other", {6}}});
  EXPECT_TRUE(d.take().empty());
  d.observe({{"shared", {1, 4}}});
  EXPECT_EQ(d.take(), std::vector<std::uint64_t>{5});
  d.observe({{"other", {}}});
  EXPECT_EQ(d.take(), std::vector<std::uint64_t>{6});
}

TEST_F(CrlLoop, HolderRevokesTheRecordedCertificateOfADepartedNode) {
  rt::IssuedNodeCert cert{42, s1, "root"};
  ASSERT_TRUE(rt::record_issued_node_cert(founder_.path / "tls" / std::string(rt::kIssuedNodeCertsFile), cert));
  CrlSource s;
  s.data_dir = founder_.path;
  s.ca_holder = true;
  ZoneMemberships members{{"__control__", {7}}};
  s.memberships = [&members] { return members; };
  s.departed = std::make_shared<DepartedNodes>();
  pass(s);
  // Joined and removed between two passes: the membership changes themselves tell.
  s.departed->observe({{"__control__", {7, 42}}});
  EXPECT_FALSE(provider_->is_revoked(s1));
  s.departed->observe({{"__control__", {7}}});
  pass(s);
  EXPECT_TRUE(provider_->is_revoked(s1));
  EXPECT_EQ(rt::read_revoked_serials(rt::revoked_serials_path(founder_.path)), std::vector<rt::Serial>{s1});
}

// A node the holder has no record of is recorded with the certificate of its first call; one
// already recorded, a second call and the holder itself leave the record as it is.
TEST_F(CrlLoop, HolderRecordsTheCertificateOfANodeItHasNoRecordOf) {
  const fs::path tls = founder_.path / "tls";
  const fs::path file = tls / std::string(rt::kIssuedNodeCertsFile);
  ASSERT_TRUE(rt::record_issued_node_cert(file, {42, s1, "root"}));
  auto seen = unrecorded_node_cert_recorder(tls, 7);
  seen(42, s2, "root");  // recorded at enrollment: its record stands
  seen(7, s2, "root");   // the holder itself
  seen(43, s2, "shared");
  seen(43, s1, "shared");  // looked up once
  EXPECT_EQ(rt::read_issued_node_certs(file),
            (std::vector<rt::IssuedNodeCert>{{42, s1, "root"}, {43, s2, "shared"}}));
}

TEST_F(CrlLoop, FetchVerifiesAndRefusesAnOlderList) {
  TempDir node;
  make_member(node);
  const rt::EnrollmentSettings settings = holder_settings();
  auto listener = holder_listener();
  ASSERT_TRUE(listener) << listener.error();
  const CrlSource s{node.path, "127.0.0.1:" + std::to_string((*listener)->port()), false, 10s, 5};

  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s1));
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s2));
  pass(s);
  EXPECT_FALSE(admitted(s1));
  EXPECT_FALSE(admitted(s2));

  // The founder's file shrinks (an operator took s2 out): the list it serves next still has a
  // higher number than the installed one, so the node follows it, and a revocation made after
  // the shrinking reaches it too.
  fs::remove(*settings.revoked_serials_path);
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s1));
  {
    TargetCapture cap({"torvi_cluster"});
    pass(s);
    EXPECT_EQ(cap.count("warning CRL number went backwards; keeping current set"), 0)
        << ::testing::PrintToString(cap.lines());
  }
  EXPECT_FALSE(admitted(s1));
  EXPECT_TRUE(admitted(s2));
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s2));
  pass(s);
  EXPECT_FALSE(admitted(s2));

  // An unreachable source keeps the set and says so at DEBUG.
  (*listener)->shutdown(100ms);
  {
    TargetCapture cap({"torvi_cluster"});
    pass(s);
    EXPECT_EQ(cap.count("debug CRL fetch failed; keeping current set error="), 1)
        << ::testing::PrintToString(cap.lines());
  }
  EXPECT_FALSE(admitted(s1));
  EXPECT_FALSE(admitted(s2));

  // A node without a source makes no call and changes nothing.
  pass(CrlSource{node.path, std::nullopt, false});
  EXPECT_FALSE(admitted(s1));
}

TEST_F(CrlLoop, ListenerOfAnotherClusterIsNeverRead) {
  // The listener is this cluster's, but the node on the other end trusts another CA on disk:
  // the handshake fails before any list is read.
  TempDir node;
  auto other = rt::generate_zone_ca("root");
  ASSERT_TRUE(other);
  auto leaf = rt::generate_node_cert(9, "root", other->cert_pem, other->key_pem, {}, std::nullopt);
  ASSERT_TRUE(leaf);
  fs::create_directories(node.path / "tls");
  std::ofstream(node.path / "tls" / "ca.pem") << other->cert_pem;
  std::ofstream(node.path / "tls" / "node.pem") << leaf->cert_pem;
  std::ofstream(node.path / "tls" / "node-key.pem") << leaf->key_pem;
  const auto tls = founder_.path / "tls";
  rt::EnrollmentSettings settings;
  settings.ca_cert_pem = slurp(tls / "ca.pem");
  settings.ca_key_pem = slurp(tls / "ca-key.pem");
  settings.revoked_serials_path = rt::revoked_serials_path(founder_.path);
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s1));
  auto listener = rt::EnrollmentListener::start(
      "127.0.0.1:0", settings,
      rt::ListenerIdentity{slurp(tls / "node.pem"), slurp(tls / "node-key.pem"), slurp(tls / "ca.pem")});
  ASSERT_TRUE(listener);
  TargetCapture cap({"torvi_cluster"});
  pass(CrlSource{node.path, "127.0.0.1:" + std::to_string((*listener)->port()), false, 10s, 5});
  EXPECT_TRUE(admitted(s1));
  EXPECT_EQ(cap.count("CRL fetch failed; keeping current set"), 1);
  (*listener)->shutdown(100ms);
}

// The CA holder is found wherever it listens now (a member's address, not only the configured
// one); the list fetched is kept and installed by the next boot before any refresh; a node that
// cannot refresh past the bound says where it looked.
TEST_F(CrlLoop, ListFoundAtAnyMemberIsKeptForTheNextBootAndStalenessIsReported) {
  TempDir node;
  make_member(node);
  const rt::EnrollmentSettings settings = holder_settings();
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s1));
  auto listener = holder_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::string holder = "127.0.0.1:" + std::to_string((*listener)->port());

  // The configured address is the holder's old one; the members' addresses name the new one.
  CrlSource s{node.path, "127.0.0.1:1", false, 10s, 5};
  s.candidates = [holder] { return std::vector<std::string>{"127.0.0.1:1", holder}; };
  pass(s);
  EXPECT_FALSE(admitted(s1));
  const fs::path kept = node.path / "tls" / kStoredCrlFile;
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(s.state->last_good, holder);

  // The next boot, the holder away: the kept list holds from the start.
  auto rebooted = auth::ApiKeyAuthProvider::cert_identity_only();
  CrlRefreshState boot;
  EXPECT_EQ(install_stored_crl(node.path, *rebooted, boot), KeptCrl::Installed);
  EXPECT_EQ(boot.highest, 1u);
  transport::PeerIdentity id;
  id.agent_name = "bot";
  id.serial = s1;
  EXPECT_FALSE(rebooted->resolve("", &id).has_value());
  // A kept list that cannot stand for the newest seen is not installed and is an error: one
  // signed by another CA, one cut short, an older one of this CA, and none where one was kept.
  auto other = rt::generate_zone_ca("root");
  ASSERT_TRUE(other);
  auto foreign = rt::generate_crl({s2}, 1, other->cert_pem, other->key_pem);
  ASSERT_TRUE(foreign);
  auto older = rt::generate_crl({}, 0, slurp(founder_.path / "tls" / "ca.pem"),
                                slurp(founder_.path / "tls" / "ca-key.pem"));
  ASSERT_TRUE(older);
  const std::string good = slurp(kept);
  struct Case {
    const char* name;
    std::optional<std::string> content;
    const char* why;
  };
  for (const Case& c : {Case{"foreign", *foreign, "does not verify against tls/ca.pem"},
                        Case{"truncated", good.substr(0, good.size() / 2), "does not verify against tls/ca.pem"},
                        Case{"older", *older, "older than list 1 seen before"},
                        Case{"missing", std::nullopt, "is missing while"}}) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      std::ofstream(kept, std::ios::trunc) << *c.content;
    } else {
      fs::remove(kept);
    }
    TargetCapture cap({"torvi_cluster"});
    CrlRefreshState st;
    EXPECT_EQ(install_stored_crl(node.path, *auth::ApiKeyAuthProvider::cert_identity_only(), st), KeptCrl::Unusable);
    EXPECT_EQ(st.highest, 1u);
    EXPECT_EQ(cap.count("error the revocation list kept at"), 1) << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(cap.count(c.why), 1) << ::testing::PrintToString(cap.lines());
  }
  // Nothing kept at all: a node that never fetched a list.
  fs::remove(node.path / "tls" / kSeenCrlNumberFile);
  CrlRefreshState none;
  EXPECT_EQ(install_stored_crl(node.path, *auth::ApiKeyAuthProvider::cert_identity_only(), none), KeptCrl::None);

  // The holder gone: past the bound, one warning naming every address tried, then quiet until
  // the bound passes again.
  (*listener)->shutdown(100ms);
  s.stale_after = 0s;
  {
    TargetCapture cap({"torvi_cluster"});
    pass(s);
    EXPECT_EQ(cap.count("revocation list not refreshed for"), 1) << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(cap.count("tried the CA holder's enrollment listener at " + holder + ", 127.0.0.1:1"), 1)
        << ::testing::PrintToString(cap.lines());
  }
  EXPECT_FALSE(admitted(s1));
  s.stale_after = 1h;
  {
    TargetCapture cap({"torvi_cluster"});
    pass(s);
    EXPECT_EQ(cap.count("revocation list not refreshed for"), 0);
  }
}

// Every source is asked and the highest number wins, whichever answers first; a listener that
// replays an older list signed by the same CA never takes a revocation back, and is no refresh.
TEST_F(CrlLoop, TheNewestListWinsAndAnOlderOneIsNeverInstalled) {
  TempDir node;
  make_member(node);
  const rt::EnrollmentSettings settings = holder_settings();
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s1));
  ASSERT_TRUE(rt::add_revoked_serial(*settings.revoked_serials_path, s2));
  auto holder = holder_listener();
  ASSERT_TRUE(holder) << holder.error();
  // The replayer holds the cluster's CA key but an older file: its lists are numbered 1.
  TempDir replay_dir;
  fs::create_directories(replay_dir.path / "tls");
  rt::EnrollmentSettings old_settings = settings;
  old_settings.revoked_serials_path = rt::revoked_serials_path(replay_dir.path);
  ASSERT_TRUE(rt::add_revoked_serial(*old_settings.revoked_serials_path, s1));
  const auto tls = founder_.path / "tls";
  auto replayer = rt::EnrollmentListener::start(
      "127.0.0.1:0", old_settings,
      rt::ListenerIdentity{slurp(tls / "node.pem"), slurp(tls / "node-key.pem"), slurp(tls / "ca.pem")});
  ASSERT_TRUE(replayer) << replayer.error();
  const std::string old_at = "127.0.0.1:" + std::to_string((*replayer)->port());
  const std::string new_at = "127.0.0.1:" + std::to_string((*holder)->port());

  CrlSource s{node.path, old_at, false, 10s, 5};
  s.candidates = [new_at] { return std::vector<std::string>{new_at}; };
  pass(s);
  EXPECT_FALSE(admitted(s1));
  EXPECT_FALSE(admitted(s2));
  EXPECT_EQ(slurp(node.path / "tls" / kSeenCrlNumberFile), "2\n");

  // The holder away, only the replayer answers: the set stays, the list kept stays, and the
  // node counts it as no refresh.
  (*holder)->shutdown(100ms);
  const std::string kept = slurp(node.path / "tls" / kStoredCrlFile);
  s.stale_after = 0s;
  {
    TargetCapture cap({"torvi_cluster"});
    pass(s);
    EXPECT_EQ(cap.count("older than the newest seen here"), 1) << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(cap.count("revocation list not refreshed for"), 1) << ::testing::PrintToString(cap.lines());
  }
  EXPECT_FALSE(admitted(s2));
  EXPECT_EQ(slurp(node.path / "tls" / kStoredCrlFile), kept);
  EXPECT_EQ(slurp(node.path / "tls" / kSeenCrlNumberFile), "2\n");
  // What the node passes on to members is the newest list, not the replayed one.
  auto served = served_crl(node.path, false, *s.state);
  ASSERT_TRUE(served) << served.error();
  auto listed = rt::crl_revoked_serials(*served, slurp(tls / "ca.pem"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->crl_number, 2u);
  (*replayer)->shutdown(100ms);
}

TEST(CrlCandidates, EnrollmentPortsOfTheMembersEachOnceWithoutThisNode) {
  const auto addresses = ca_holder_addresses(
      {"https://10.0.0.1:2126", "10.0.0.2:2136", "10.0.0.1:2126", "10.0.0.3:2146", "no-port"},
      {"10.0.0.4:65535", "https://10.0.0.2:2136", "10.0.0.5:2156"}, "https://10.0.0.3:2146");
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"10.0.0.1:2126", "10.0.0.2:2136", "10.0.0.4:65535", "10.0.0.5:2156"}));
  EXPECT_EQ(enrollment_candidates(addresses),
            (std::vector<std::string>{"10.0.0.1:2127", "10.0.0.2:2137", "10.0.0.5:2157"}));
}

TEST_F(CrlLoop, LoopStopsPromptly) {
  auto stop = std::make_shared<TaskStop>(runtime_->handle().executor());
  auto p = provider_;
  CrlSource s{founder_.path, std::nullopt, true, 1h};
  auto fut = runtime_->handle().spawn([s, p, stop]() { return crl_refresh_loop(s, p, stop); });
  stop->stop();
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace torvi::profile::cluster
