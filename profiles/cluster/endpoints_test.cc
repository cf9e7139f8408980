/*
 * Checks address derivation, TLS loading, suggested command options and peer lists, then the rules
 * for the address a node advertises or records. Most tests run a table of cases through one
 * function and compare complete messages, so a change of wording in the code has to be made here
 * as well. Tests that need files build them in a TempDir and point data_dir or identity_dir at it.
 * Environment lookups go through a lambda that ignores the variable's name and returns the row's
 * value, so the process environment does not supply that answer.
 */
#include "profiles/cluster/endpoints.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/self_address.h"
#include "raft/identity.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using testing::TempDir;
namespace tp = torvi::transport_primitives;

// Success and failure share one expected string: an error is compared with "ERR " in front, so it
// cannot be mistaken for an address.
TEST(Endpoints, EnrollPortAddr) {
  struct Case {
    std::string in, want;
  };
  // The rows around the limit differ in kind: 65536 does not parse as a port at all, while 65535
  // parses but has no port after it. "a:b:7" shows that the last colon splits the text, and
  // "host:+80" that the sign is lost when the port is written back.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.1:2126", "10.0.0.1:2127"},
           {"[fd00::1]:2126", "[fd00::1]:2127"},
           {"host:+80", "host:81"},
           {"0.0.0.0:0", "0.0.0.0:1"},
           {"a:b:7", "a:b:8"},
           {"nocolon", "ERR address 'nocolon' is not host:port"},
           {"h:", "ERR address 'h:' has a non-numeric port: cannot parse integer from empty string"},
           {"h:2x", "ERR address 'h:2x' has a non-numeric port: invalid digit found in string"},
           {"h:-1", "ERR address 'h:-1' has a non-numeric port: invalid digit found in string"},
           {"h:+", "ERR address 'h:+' has a non-numeric port: cannot parse integer from empty string"},
           {"h:65536",
            "ERR address 'h:65536' has a non-numeric port: number too large to fit in target type"},
           {"h:65535", "ERR data-plane port 65535 leaves no room for the +1 enrollment port"},
       }) {
    auto r = enroll_port_addr(c.in);
    EXPECT_EQ(r ? *r : "ERR " + r.error().message, c.want) << c.in;
  }
}

// One pair of options is followed through the bind, enrollment and local daemon addresses, so a
// row shows that the three stay consistent.
TEST(Endpoints, DerivedFromOneAddress) {
  struct Case {
    std::optional<std::string> bind, advertise;
    std::string bind_want, enroll_want;
    std::optional<std::string> local_want;
  };
  // data_dir is not set here, so the row without either address reaches port 2126 only while that
  // directory records no daemon, running or past. The "host" and "host:70000" rows give an
  // advertise address without a usable port and fall back to the same default.
  for (const auto& c : std::vector<Case>{
           {{}, {}, "0.0.0.0:2126", "0.0.0.0:2127", "https://127.0.0.1:2126"},
           {{}, "100.64.0.27:7000", "0.0.0.0:7000", "0.0.0.0:7001", "https://127.0.0.1:7000"},
           {{}, "[fd00::1]:7000", "0.0.0.0:7000", "0.0.0.0:7001", "https://127.0.0.1:7000"},
           {{}, "host", "0.0.0.0:2126", "0.0.0.0:2127", "https://127.0.0.1:2126"},
           {{}, "host:70000", "0.0.0.0:2126", "0.0.0.0:2127", "https://127.0.0.1:2126"},
           // A daemon bound to one address is reached there, never on another loopback.
           {"[::1]:2126", {}, "[::1]:2126", "[::1]:2127", "https://[::1]:2126"},
           {"127.0.0.2:2126", {}, "127.0.0.2:2126", "127.0.0.2:2127", "https://127.0.0.2:2126"},
           {"justahost", {}, "justahost", "ERR", std::nullopt},
       }) {
    CommonArgs a;
    a.bind_addr = c.bind;
    a.advertise_addr = c.advertise;
    EXPECT_EQ(effective_bind_addr(a), c.bind_want);
    auto e = effective_enroll_addr(a);
    EXPECT_EQ(e ? *e : "ERR", c.enroll_want) << c.bind_want;
    EXPECT_EQ(self_daemon_endpoint(a), c.local_want) << c.bind_want;
  }
  // No TLS files are prepared for this call: the missing port has to be noticed before the files
  // are read, or the message would name node.pem instead.
  CommonArgs a;
  a.bind_addr = "justahost";
  auto t = local_daemon_target(a);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "cannot derive the local daemon endpoint from bind addr");
  // The bind address itself stays "bad"; the number comes from the fallback in bind_port.
  a.bind_addr = "bad";
  EXPECT_EQ(bind_port(a), 2126);
}

TEST(Endpoints, NodeTlsReadInOrder) {
  TempDir d;
  std::filesystem::create_directories(d.path / "tls");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(d.path / "tls" / "node-key.pem") << "K";
  std::ofstream(d.path / "tls" / "ca.pem") << "C";
  // The other two files exist, so the error can name node.pem only if that file is tried and its
  // failure is not skipped.
  auto r = load_node_tls(d.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + (d.path / "tls" / "node.pem").string());
  std::ofstream(d.path / "tls" / "node.pem") << "N";
  CommonArgs a;
  a.data_dir = d.path;
  auto t = local_daemon_target(a);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoint, "https://127.0.0.1:2126");
  // Each file holds a different letter, so joining the fields in this order shows a swap of any
  // two of them.
  EXPECT_EQ(t->tls.node_cert_pem + t->tls.node_key_pem + t->tls.ca_pem, "NKC");
}

// The options a suggested command carries to find this node's files: doctor always names the
// data directory as given; a logged line leaves out the default one (a command run from the
// daemon's directory finds it, and remove-voter finds a running daemon's itself) and names any
// other as an absolute path; a node without a certificate adds --no-tls.
TEST(Endpoints, NodeCommandOptionsNameTheDataDirectory) {
  TempDir tmp;
  // The working directory belongs to the whole process, so it is kept here and restored at the
  // end. The checks in between use EXPECT, because a failed ASSERT would return early and leave
  // later tests in the temporary directory.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path);
  const auto with_cert = [](const std::filesystem::path& d) {
    std::filesystem::create_directories(d / "tls");
    std::ofstream(d / "tls" / "node.pem") << "cert";
  };
  with_cert(tmp.path / "torvi-cluster-data");
  with_cert(tmp.path / "my node");
  std::filesystem::create_directories(tmp.path / "plain");
  // Read back from the system instead of taken from tmp.path, since a temporary path that goes
  // through a symbolic link may be reported in its resolved form, and absolute paths are built
  // from that. The unquoted rows expect a path that needs no shell quoting.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::filesystem::path dir;
    std::string doctor, logged;
  };
  // "./plain" and its absolute form must give the same logged text, which shows that the leading
  // "./" is normalized away. The "it's" directory is never created: the options are built all the
  // same, and its absent certificate adds --no-tls.
  for (const auto& c : std::vector<Case>{
           {"./torvi-cluster-data", " --data-dir ./torvi-cluster-data", ""},
           {"my node", " --data-dir 'my node'", " --data-dir '" + here + "/my node'"},
           {"./plain", " --data-dir ./plain --no-tls", " --data-dir " + here + "/plain --no-tls"},
           {here + "/plain", " --data-dir " + here + "/plain --no-tls",
            " --data-dir " + here + "/plain --no-tls"},
           {"it's", " --data-dir 'it'\\''s' --no-tls",
            " --data-dir '" + here + "/it'\\''s' --no-tls"},
       }) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(node_command_options(c.dir), c.doctor);
    EXPECT_EQ(logged_node_command_options(c.dir), c.logged);
  }
  // With the certificate gone the default directory is still left out, but --no-tls has to remain,
  // so the two options are decided independently.
  std::filesystem::remove_all(tmp.path / "torvi-cluster-data" / "tls");
  EXPECT_EQ(logged_node_command_options("./torvi-cluster-data"), " --no-tls");
  std::filesystem::current_path(before);
}

TEST(Endpoints, FounderCandidatesMergeIdentityPeers) {
  TempDir d;
  auto stored = raft::identity::persist_peers(d.path, raft::identity::Identity{},
                                              std::vector<std::string>{"b:2", "c:3"});
  ASSERT_TRUE(stored) << stored.error();
  CommonArgs a;
  a.identity_dir = d.path;
  // Covers blanks around entries, an empty piece and an overlap with the stored peers: b:2 is
  // listed once, at its place in --peers, and c:3 follows from the identity file.
  a.peers = " a:1 , ,b:2 ";
  auto r = founder_candidate_endpoints(a);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{"https://a:1", "https://b:2", "https://c:3"}));

  // A directory without an identity file and a list of blanks and a comma leave no peers, which
  // counts as success and not as a parse error.
  TempDir empty;
  a.identity_dir = empty.path;
  a.peers = " , ";
  auto none = founder_candidate_endpoints(a);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  a.peers = "a:notaport";
  auto bad = founder_candidate_endpoints(a);
  ASSERT_FALSE(bad);
  // Only the start is compared, because the rest of the message comes from the address parser.
  EXPECT_TRUE(bad.error().message.starts_with("parse peers for remote agent mint: "));
}

// A function that returns a value cannot use ASSERT, so a list that does not parse is recorded as
// a failure and an empty list is returned for the caller to go on with.
std::vector<tp::PeerAddress> peers_of(const std::string& list) {
  auto p = tp::PeerAddress::parse_peer_list_operator(list, true);
  EXPECT_TRUE(p) << list;
  return p ? *p : std::vector<tp::PeerAddress>{};
}

TEST(SelfAddress, NonLoopbackPeer) {
  struct Case {
    std::string peers;
    bool want;
  };
  // One peer off loopback is enough for true, as the mixed row shows. Case does not matter for
  // localhost, but "localhost.:1" with its trailing dot is expected to count as another host, as
  // is any other name in the table.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"127.0.0.1:2127", false},
                                         {"localhost:1,[::1]:2", false},
                                         {"LocalHost:1", false},
                                         {"127.0.0.1:1,10.0.0.2:2", true},
                                         {"localhost.:1", true},
                                         {"[fe80::1]:2126", true},
                                         {"node-b:2126", true}}) {
    EXPECT_EQ(has_non_loopback_peer(peers_of(c.peers)), c.want) << c.peers;
  }
}

// Walks the boot check of the advertised address through accepted and refused forms. The number of
// peers and whether one is off loopback are given separately, because the refusals depend on
// different ones: a wildcard or a missing port is refused as soon as there is one peer, a loopback
// address only when a peer is off loopback.
TEST(SelfAddress, Guard) {
  const std::string tail =
      " Set --advertise-addr to this machine's overlay/network IP (e.g. its Tailscale 100.x "
      "address) with an explicit :port.";
  struct Case {
    std::optional<std::string> advertise;
    std::string host;
    bool non_loopback;
    std::size_t peers;
    std::optional<std::string> allow;
    std::string want;  // accepted address, or the refusal's detail after the candidate
    // Counts the general hostname warning. A bare name let through by the override expects 0 here,
    // since it is logged with a message of its own.
    int hostname_warnings = 0;
  };
  // A want of "B" stands for the bare hostname refusal, whose full text is spelled out in the
  // loop. The override takes "1" and "true" in exactly that form, so "TRUE" and "yes" are still
  // refused. A blank or absent advertise address becomes the host name with the port passed in,
  // "myhost:2126".
  const std::vector<Case> cases = {
      {"0.0.0.0:2126", "h", false, 0, {}, "0.0.0.0:2126"},
      {":2126", "h", false, 0, {}, ":2126"},
      {"barename", "h", false, 0, {}, "barename"},
      {"0.0.0.0:2126", "h", true, 1, {}, "R binds a wildcard address peers cannot dial."},
      {"[::]:2126", "h", true, 1, {}, "R binds a wildcard address peers cannot dial."},
      {":2126", "h", false, 1, {}, "R binds a wildcard address peers cannot dial."},
      {"barename", "h", false, 1, {}, "R has no :port — peers cannot dial it."},
      {"[::1]:2126", "h", true, 1, {},
       "R is a loopback address a peer on another machine cannot reach."},
      {"127.0.0.9:2126", "h", true, 1, {},
       "R is a loopback address a peer on another machine cannot reach."},
      {"LocalHost:2126", "h", true, 1, {},
       "R is a loopback address a peer on another machine cannot reach."},
      {"127.0.0.9:2126", "h", false, 1, {}, "127.0.0.9:2126"},
      {"10.0.0.999:2126", "h", true, 1, {}, "10.0.0.999:2126"},
      {"node.example.com:2126", "h", true, 1, {}, "node.example.com:2126", 1},
      {"node.example.com:2126", "h", false, 1, {}, "node.example.com:2126", 0},
      {"[fe80::1]:2126", "h", true, 1, {}, "[fe80::1]:2126"},
      {"  ", "myhost", false, 0, {}, "myhost:2126"},
      {{}, "myhost", false, 0, {}, "myhost:2126"},
      {" 10.1.2.3:9 ", "h", true, 1, {}, "10.1.2.3:9"},
      {"name:2126", "h", true, 1, "1", "name:2126"},
      {"name:2126", "h", true, 1, "true", "name:2126"},
      {"name:2126", "h", true, 1, "TRUE", "B"},
      {"name:2126", "h", true, 1, "yes", "B"},
      {"name:2126", "h", true, 1, {}, "B"},
      {"name:2126", "h", false, 1, {}, "name:2126"},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so the counts below cover this row's call alone.
    TargetCapture cap({"torvid_cluster"});
    auto env = [&](const char*) { return c.allow; };
    auto r = resolve_self_address(c.advertise, c.host, 2126, c.non_loopback, c.peers, env);
    const std::string label = c.advertise.value_or("<none>");
    if (c.want.starts_with("R ")) {
      ASSERT_FALSE(r) << label;
      // The message quotes the candidate, which equals the raw option here because no row refused
      // this way has blanks around its address.
      const std::string cand = c.advertise.value_or(c.host);
      EXPECT_EQ(r.error().message,
                "refusing to boot: advertise self_address `" + cand + "` " + c.want.substr(2) + tail)
          << label;
    } else if (c.want == "B") {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message,
                "refusing to boot: advertise self_address `name:2126` is a bare hostname that does "
                "not resolve across an overlay (Tailscale/VPN). Set --advertise-addr to this "
                "machine's overlay/network IP (e.g. its Tailscale 100.x address) with an explicit "
                ":port — or, if it DOES resolve for every peer (Docker/k8s private DNS), set "
                "TORVI_ALLOW_HOSTNAME_ADVERTISE=1.");
    } else {
      // The streamed text is evaluated only when the assertion fails, which is also the only time
      // r holds an error to read.
      ASSERT_TRUE(r) << label << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << label;
      EXPECT_EQ(cap.count("advertise self_address is a hostname"), c.hostname_warnings) << label;
      // Rows whose override value is not accepted have gone to the refusal branch, so one that
      // arrives here with a value must have logged that it was used.
      if (c.allow) {
        EXPECT_EQ(cap.count("allowed by TORVI_ALLOW_HOSTNAME_ADVERTISE=1"), 1) << label;
      }
    }
  }
}

// A node not told how peers reach it says what it advertises instead, unless no peer dials it.
TEST(SelfAddress, AnUnadvertisedNodeSaysWhatItAdvertises) {
  struct Case {
    std::optional<std::string> advertise;
    std::string bind;
    bool cluster_node;
    std::optional<std::string> example;  // none: no warning
  };
  // Blank advertise text counts as none. The suggested address is a documentation address with the
  // bind port, even where the node binds a single host, except for the loopback cluster node,
  // which is shown its own bind address.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "0.0.0.0:7000", true, "192.0.2.10:7000"},
           {"  ", "[::]:7000", false, "192.0.2.10:7000"},
           {std::nullopt, "10.0.0.5:7000", true, "192.0.2.10:7000"},
           {"10.0.0.5:7000", "0.0.0.0:7000", true, std::nullopt},
           {std::nullopt, "127.0.0.1:7000", false, std::nullopt},  // serve-local
           {std::nullopt, "[::1]:7000", false, std::nullopt},
           // A loopback cluster node: its peers on this host dial the host name as well.
           {std::nullopt, "127.0.0.1:7000", true, "127.0.0.1:7000"},
           {"127.0.0.1:7000", "127.0.0.1:7000", true, std::nullopt},
       }) {
    auto w = unadvertised_warning(c.advertise, c.bind, "myhost:7000", c.cluster_node);
    // Has to be an ASSERT: the comparison below dereferences c.example, which holds a value only
    // if it agrees with w.
    ASSERT_EQ(w.has_value(), c.example.has_value()) << c.bind;
    if (w) {
      EXPECT_EQ(
          *w,
          "no --advertise-addr: peers are told to dial this node at self_address=\"myhost:7000\" "
          "(the host "
          "name and the bind port); a peer that cannot resolve that name cannot reach it. Set "
          "--advertise-addr to an address every peer can dial, e.g. --advertise-addr " +
              *c.example);
    }
  }
}

// What `share` and `join` record as this node's address: an address told, else one its last
// daemon was told or bound to one host; a form no peer can dial, or the host name taken for want
// of an address, is refused with why and what to pass.
TEST(SelfAddress, ShareAndJoinRecordOnlyAnAddressPeersCanDial) {
  // The two addresses handed to DataDirLock::acquire, which a later command finds in the data
  // directory.
  struct Lock {
    std::string bind;
    std::optional<std::string> advertised;
  };
  struct Case {
    const char* name;
    std::optional<Lock> last;  // the last daemon of the data directory
    std::optional<std::string> advertise, bind, hostname, allow;
    std::optional<std::string> want;  // the address recorded; none: the host-name fallback
    std::string refused;              // the refusal's address and why, when refused
  };
  // The expected texts contain this machine's name, so it is taken from the same lookup with no
  // name given rather than written out.
  const std::string host = resolve_hostname(std::nullopt);
  // Serves twice: as the end of the expected reason in the host-name rows, and as the mark by
  // which the loop recognises those rows.
  const std::string by_name =
      "no --advertise-addr was given, so it is this machine's host name, which peers may not "
      "resolve to this node, and a port its daemon may not listen on";
  const std::vector<Case> cases = {
      {"told", {}, "10.0.0.5:7000", {}, {}, {}, "10.0.0.5:7000", ""},
      {"told beats the last daemon's",
       Lock{"0.0.0.0:7000", "10.0.0.6:7000"},
       " 10.0.0.5:7000 ",
       {},
       {},
       {},
       "10.0.0.5:7000",
       ""},
      {"told a wildcard",
       {},
       "0.0.0.0:7000",
       {},
       {},
       {},
       {},
       "`0.0.0.0:7000`, which no peer can dial: it names no host (a wildcard address)"},
      {"told no port",
       {},
       "10.0.0.5",
       {},
       {},
       {},
       {},
       "`10.0.0.5`, which no peer can dial: it has no :port"},
      {"told an IPv6 host without port",
       {},
       "[fe80::1]",
       {},
       {},
       {},
       {},
       "`[fe80::1]`, which no peer can dial: it has no :port"},
      {"told port 0",
       {},
       "10.0.0.5:0",
       {},
       {},
       {},
       {},
       "`10.0.0.5:0`, which no peer can dial: its port is not one a daemon can listen on"},
      {"the last daemon's told address",
       Lock{"0.0.0.0:7000", "10.0.0.6:7000"},
       {},
       "127.0.0.1:9",
       {},
       {},
       "10.0.0.6:7000",
       ""},
      {"a bind address naming one host", {}, {}, "127.0.0.1:7001", {}, {}, "127.0.0.1:7001", ""},
      {"the last daemon's bind naming one host",
       Lock{"127.0.0.1:7002", {}},
       {},
       {},
       {},
       {},
       "127.0.0.1:7002",
       ""},
      {"the last daemon bound a wildcard",
       Lock{"0.0.0.0:7003", {}},
       {},
       {},
       {},
       {},
       {},
       "`" + host + ":7003`, which no peer can dial: " + by_name},
      {"nothing known",
       {},
       {},
       {},
       {},
       {},
       {},
       "`" + host + ":2126`, which no peer can dial: " + by_name},
      {"a wildcard bind given",
       {},
       {},
       "[::]:7004",
       {},
       {},
       {},
       "`" + host + ":7004`, which no peer can dial: " + by_name},
      {"the host named by the operator", {}, {}, {}, "node-x", {}, std::nullopt, "fallback"},
      {"host names allowed", {}, {}, {}, {}, "1", std::nullopt, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    CommonArgs args;
    args.data_dir = d.path / "data";
    // held is destroyed at the closing brace, before address_to_record runs, so the call works
    // from what acquire left in the directory. Each row has its own TempDir, which keeps one row's
    // record out of the next.
    if (c.last) {
      auto held = DataDirLock::acquire(args.data_dir, c.last->bind, c.last->advertised);
      ASSERT_TRUE(held) << held.error().message;
    }
    args.advertise_addr = c.advertise;
    args.bind_addr = c.bind;
    args.hostname = c.hostname;
    auto env = [&](const char*) { return c.allow; };
    auto r = address_to_record("share", args, env);
    if (c.refused.empty() || c.refused == "fallback") {
      ASSERT_TRUE(r) << r.error().message;
      // Covers both kinds of success: r holds an optional, which must equal the row's address, or
      // be empty in the fallback rows.
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r) << r->value_or("<fallback>");
    // The advice about the environment variable is expected just where the host name was the
    // problem; for a wildcard or a missing port the message ends after the --advertise-addr hint.
    const bool named = c.refused.ends_with(by_name);
    EXPECT_EQ(r.error().message,
              "share: this node's address would be recorded as " + c.refused +
                  ". Nothing was changed. Pass --advertise-addr with the address this node's peers "
                  "dial (the "
                  "one its daemon is given, e.g. --advertise-addr 192.0.2.10:2126)" +
                  (named ? " — or, if the host name resolves to this node for every peer, set "
                           "TORVI_ALLOW_HOSTNAME_ADVERTISE=1"
                         : ""));
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
