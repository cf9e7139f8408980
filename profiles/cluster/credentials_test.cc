/*
 * Tests the credential steps on temporary data directories, mostly through the files they leave
 * and the errors they return. The table tests cover when a secret is written and when enrollment
 * is attempted, without a peer to talk to. The last test runs the real TLS bootstrap and starts a
 * listener on loopback, then breaks one precondition at a time. Captured log lines serve to check
 * the operator's messages and that no token appears in them.
 */
#include "profiles/cluster/credentials.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/daemon.h"
#include "raft/node_id.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::slurp;

TEST(Credentials, SecretProvisioning) {
  struct Case {
    bool holds_ca;
    std::optional<std::string> existing;  // file content before
    std::optional<std::string> env;
    bool wrote;
    std::string want;  // file content after ("" with `generated`: 32 hex digits)
    bool generated = false;
  };
  // Rows in order: no CA key, so no file; the variable's value; the same with its spaces kept;
  // blank and unset, which both generate; and two existing files, one of them empty, that stay as
  // they are.
  const std::vector<Case> cases = {
      {false, {}, "envsecret", false, "<none>"},
      {true, {}, "envsecret", true, "envsecret"},
      {true, {}, " spaced ", true, " spaced "},
      {true, {}, "   ", true, "", true},
      {true, {}, {}, true, "", true},
      {true, "", "envsecret", false, ""},
      {true, "kept\n", "other", false, "kept\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Neither parent directory exists in the rows without a file, so the call must create the
    // whole path.
    const auto tls = d.path / "nested" / "tls";
    if (c.existing) {
      fs::create_directories(tls);
      std::ofstream(tls / "api-key-secret") << *c.existing;
    }
    auto r = provision_api_key_secret(tls, c.holds_ca, c.env);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.wrote);
    const auto file = tls / "api-key-secret";
    if (!fs::exists(file)) {
      EXPECT_EQ(c.want, "<none>");
      continue;
    }
    const auto text = slurp(file);
    if (c.generated) {
      EXPECT_EQ(text.size(), 32u);
      EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    if (c.wrote) {
      // Only a file written by the call is checked for its mode, since the existing ones were made
      // by the test under the process's umask.
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(Credentials, SecretThenPosture) {
  // The written secret is what the posture and the provider then read.
  TempDir d;
  const auto tls = d.path / "tls";
  fs::create_directories(tls);
  // Any content will do, because holding the CA is judged by the file's presence.
  std::ofstream(tls / "ca-key.pem") << "key";
  ASSERT_TRUE(holds_cluster_ca(tls));
  ASSERT_TRUE(*provision_api_key_secret(tls, holds_cluster_ca(tls), std::nullopt));
  CommonArgs a;
  a.data_dir = d.path;
  a.no_tls = true;
  // Even with TLS off and the no-auth switch set, the stored secret makes the posture ApiKeys.
  a.insecure_no_auth = true;
  auto p = auth_posture(a, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, AuthPosture::ApiKeys);
  // The file wins over the variable's value "other".
  EXPECT_EQ(effective_api_key_secret(tls, "other"), slurp(tls / "api-key-secret"));
  // A joiner (no CA key) never mints a secret of its own.
  TempDir j;
  EXPECT_FALSE(holds_cluster_ca(j.path / "tls"));
  EXPECT_FALSE(*provision_api_key_secret(j.path / "tls", holds_cluster_ca(j.path / "tls"), "x"));
  EXPECT_FALSE(fs::exists(j.path / "tls"));
}

TEST(Credentials, EnrollmentHintCarriesNoToken) {
  CommonArgs a;
  a.data_dir = "/var/lib/torvi";
  const std::string tail =
      " --token <TOKEN: see /var/lib/torvi/tls/join-token or run `torvid-cluster enroll-token`>";
  EXPECT_EQ(enrollment_hint(a, true),
            "cluster accepts enrollments. To add a node, run THERE:\n  torvid-cluster "
            "--advertise-addr <THAT_NODE_OVERLAY:PORT> --peers <FOUNDER_OVERLAY_IP:2126>" +
                tail);
  a.advertise_addr = "100.64.0.1:7000";
  EXPECT_EQ(enrollment_hint(a, true).substr(enrollment_hint(a, true).find("--peers")),
            "--peers 100.64.0.1:7000" + tail);
  // Without an advertised address the hint falls back to the bind port, and an unreadable port
  // such as "nope" yields the default 2126.
  a.advertise_addr.reset();
  a.bind_addr = "0.0.0.0:nope";
  EXPECT_NE(enrollment_hint(a, true).find("<FOUNDER_OVERLAY_IP:2126>"), std::string::npos);
  EXPECT_EQ(enrollment_hint(a, false),
            "cluster accepts enrollments, but no join token is stored here — mint one with "
            "`torvid-cluster enroll-token` and hand it to the new node.");
}

TEST(Credentials, AutoEnrollGates) {
  struct Case {
    bool no_tls;
    std::optional<std::string> token;
    std::string peers;
    bool cert_present;
    std::string want;  // "" success without contact
    bool ignored_line = false;
  };
  // The first four rows succeed without contacting anyone, and only the one with certificates logs
  // that the token was ignored. The next two fail on the address: a port that is no number, and
  // 65535, which has no port after it. The last row alone gets as far as minting an id.
  const std::vector<Case> cases = {
      {true, "T01x", "10.0.0.1:2126", false, ""},
      {false, {}, "10.0.0.1:2126", false, ""},
      {false, "T01x", " , ", false, ""},
      {false, "T01x", "10.0.0.1:2126", true, "", true},
      {false, "T01x", "10.0.0.1:x", false, "--peers parse for auto-enroll: "},
      {false, "T01x", "10.0.0.1:65535", false,
       "data-plane port 65535 leaves no room for the +1 enrollment port"},
      // A token that does not parse fails before any dial, and the node id minted for it goes.
      {false, "garbage", "127.0.0.1:1", false, "auto-enroll against 127.0.0.1:2: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    TargetCapture cap({"torvi_cluster"});
    if (c.cert_present) {
      fs::create_directories(d.path / "tls");
      std::ofstream(d.path / "tls" / "node.pem") << "n";
      std::ofstream(d.path / "tls" / "ca.pem") << "c";
    }
    CommonArgs a;
    a.data_dir = d.path;
    a.no_tls = c.no_tls;
    a.token = c.token;
    a.peers = c.peers;
    auto r = auto_enroll(a);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      // A skipped enrollment must leave no id behind, which shows that the gates come before the
      // minting.
      EXPECT_FALSE(fs::exists(d.path / ".node_id"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
    }
    EXPECT_EQ(cap.count("--token ignored: this node already holds a cluster cert"),
              c.ignored_line ? 1 : 0);
    if (c.token == "garbage") {
      EXPECT_FALSE(fs::exists(d.path / ".node_id"));
      EXPECT_TRUE(fs::exists(d.path));  // the directory was there before
      // The error must not repeat the token, even one that does not parse, since errors end up in
      // logs and terminals.
      EXPECT_EQ(r.error().message.find("garbage"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace torvi::profile::cluster

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/transport_primitives/loopback_testutil.h"
#include "raft/transport/certgen.h"
#include "raft/transport/server.h"

namespace torvi::profile::cluster {
namespace {

using torvi::testutil::free_port_pair;

TEST(Credentials, EnrollmentListenerWiring) {
  TempDir d;
  // Creates real CA material, node certificate and join token, all of which the listener's start
  // depends on.
  ASSERT_TRUE(raft::transport::bootstrap_tls(d.path, "root", "founder", 7, std::nullopt));
  const std::string token = slurp(d.path / "tls" / "join-token");
  ASSERT_FALSE(token.empty());
  // Two neighbouring free ports are needed: the bind port given in the arguments and the one after
  // it, where enrollment listens.
  const int port = free_port_pair();
  ASSERT_GT(port, 0);
  CommonArgs a;
  a.data_dir = d.path;
  a.accept_enrollments = true;
  a.bind_addr = "127.0.0.1:" + std::to_string(port);
  {
    // Both loggers are captured: the hint is logged under `torvid_cluster`, the warnings under
    // `torvi_cluster`.
    TargetCapture cap({"torvi_cluster", "torvid_cluster"});
    auto l = start_enrollment_listener(a, nullptr);
    ASSERT_TRUE(l) << l.error().message;
    ASSERT_TRUE(*l);
    EXPECT_EQ((*l)->port(), port + 1);
    EXPECT_EQ(cap.count("cluster accepts enrollments. To add a node, run THERE:"), 1);
    for (const auto& line : cap.lines()) {
      // Searches for a 64-character stretch from inside the token, so a line that carries the
      // secret part without its first three characters is caught too.
      EXPECT_EQ(line.find(token.substr(3, 64)), std::string::npos) << "a token password was logged";
    }
    (*l)->shutdown(std::chrono::milliseconds(100));
  }
  // Not asked for, or under --no-tls: nothing starts.
  CommonArgs off = a;
  off.accept_enrollments = false;
  // Dereferencing the result also requires success: a null listener, not an error, means nothing
  // was started.
  EXPECT_EQ(*start_enrollment_listener(off, nullptr), nullptr);
  CommonArgs plain = a;
  plain.no_tls = true;
  {
    TargetCapture cap({"torvi_cluster"});
    EXPECT_EQ(*start_enrollment_listener(plain, nullptr), nullptr);
    EXPECT_EQ(cap.count("--accept-enrollments ignored"), 1);
  }
  // The reported address is the derived one, so the message shows the port plus one and not the
  // port that was configured.
  CommonArgs named = a;
  named.bind_addr = "localhost:" + std::to_string(port);
  auto bad = start_enrollment_listener(named, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "enrollment listener addr 'localhost:" + std::to_string(port + 1) +
                                     "': invalid socket address syntax");
  // Comes last because it damages the shared directory. The hash file is checked before the
  // address and the bind, so this error appears without a port being taken.
  fs::remove(d.path / "tls" / "join-token-hash");
  auto no_hashes = start_enrollment_listener(a, nullptr);
  ASSERT_FALSE(no_hashes);
  EXPECT_TRUE(no_hashes.error().message.starts_with(
      "accept-enrollments: read " + (d.path / "tls" / "join-token-hash").string() +
      " — the TLS bootstrap mints one on first boot"));
}

}  // namespace
}  // namespace torvi::profile::cluster
