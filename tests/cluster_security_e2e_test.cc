// Real cluster daemons on 127.0.0.1 tried as an attacker would: enrollment that holds across a
// founder restart, a node removed from a zone refused by it and revoked once it left every zone,
// revocations that reach joiners after the holder's list shrank, and mailbox envelopes a node
// cannot forge.
#include "proto/raft.pb.h"
#include "raft/node_id.h"
#include "raft/transport/server.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// A join token fails or succeeds by what the founder has on disk, also after it restarted: no
// id that holds a certificate gets another, a token enrolls one node, and expires.
TEST_F(ClusterE2E, EnrollmentHoldsAcrossAFounderRestart) {
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const std::string token_b = mint_token(a);
  b.start({"--peers", a.addr(), "--token", token_b});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();

  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  std::string err;
  auto short_lived = run_tool(a.home, {"enroll-token", "--data-dir", a.data().string(), "--token-lifetime", "1s"},
                              30s, 0, &err);
  ASSERT_TRUE(short_lived) << err;
  EXPECT_NE(err.find("expires in 1s"), std::string::npos) << err;
  const std::string fresh = mint_token(a);
  ASSERT_FALSE(fresh.empty());

  // Each case enrolls from a data directory of its own; an id given is written as its node id.
  struct Case {
    std::string what;
    std::string token;
    std::optional<std::uint64_t> node_id;
    std::string refusal;  // empty: granted
  };
  const std::vector<Case> cases{
      {"the first joiner's id", mint_token(a), node_id_of(b), "is already a member of this cluster"},
      {"a spent token", token_b, std::nullopt, "join token already used"},
      {"an expired token", trimmed(*short_lived), std::nullopt, "join token expired"},
      {"a fresh token", fresh, std::nullopt, ""},
      {"the fresh token again", fresh, std::nullopt, "join token already used"},
  };
  std::this_thread::sleep_for(1100ms);  // the short-lived token's second passes
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.what);
    const fs::path home = dir_ / ("joiner-" + std::to_string(i));
    fs::create_directories(home / "data");
    if (tc.node_id) {
      std::string bytes(8, '\0');
      for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>((*tc.node_id >> (56 - 8 * k)) & 0xff);
      std::ofstream(home / "data" / torvi::raft::kNodeIdFile, std::ios::binary) << bytes;
      ASSERT_EQ(torvi::raft::read_or_mint_node_id(home / "data"), *tc.node_id);
    }
    std::string why;
    auto enrolled = run_tool(home, {"enroll", a.addr(), tc.token, "--data-dir", (home / "data").string()}, 60s,
                             tc.refusal.empty() ? 0 : 1, &why);
    EXPECT_TRUE(enrolled) << why;
    if (!tc.refusal.empty()) {
      EXPECT_NE(why.find(tc.refusal), std::string::npos) << why;
    }
    EXPECT_EQ(fs::exists(home / "data" / "tls" / "node.pem"), tc.refusal.empty()) << why;
  }

  for (Node* n : {&a, &b}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// A node removed from the shared zone is refused by that zone's members on every zone call; once
// it is removed from every zone it shares, the CA holder revokes its certificate and every node
// refuses it.
TEST_F(ClusterE2E, ARemovedNodeIsRefusedAndRevokedOnceItLeftEveryZone) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  for (Node* n : {&a, &b, &c}) ASSERT_GT(n->port, 0);
  a.start({"--cluster-init", "shared,team", "--cluster-init-mount", "/shared=shared,/team=team",
           "--accept-enrollments"});
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  b.start({"--peers", a.addr(), "--token", mint_token(a)});
  c.start({"--peers", a.addr(), "--token", mint_token(a)});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  std::string why;
  ASSERT_TRUE(write_file_within(c, "/shared/from-c.txt", "before removal", &why)) << why;
  const std::uint64_t c_id = node_id_of(c);
  ASSERT_NE(c_id, 0u);

  auto remove_c = [&](const std::string& zone) {
    std::string err;
    // The zone's leader may be elsewhere or changing: the command follows one redirect.
    auto out = eventually(
        [&] { return run_tool(a.home, on(a, {"remove-voter", a.addr(), zone, "--target", std::to_string(c_id)}),
                              60s, 0, &err)
                         .has_value(); },
        true, 60s);
    return ::testing::AssertionResult(out) << "remove-voter " << zone << ": " << err;
  };
  ASSERT_TRUE(remove_c("shared"));

  torvi::raft::ProposeRequest propose;
  propose.set_zone_id("shared");
  propose.mutable_command()->mutable_delete_metadata()->set_path("/from-c.txt");
  auto c_proposes = [&](const Node& target) {
    return raw_call(target, c.tls(), "/torvi.raft.ZoneApiService/Propose", propose.SerializeAsString());
  };
  for (Node* member : {&a, &b}) {
    SCOPED_TRACE(member->name);
    auto code = eventually([&] { return c_proposes(*member).code; }, ::grpc::StatusCode::PERMISSION_DENIED, 20s);
    EXPECT_EQ(code, ::grpc::StatusCode::PERMISSION_DENIED);
    const auto refused = c_proposes(*member);
    EXPECT_NE(refused.message.find("zone 'shared'"), std::string::npos) << refused.message;
  }
  // The members themselves go on writing into the zone.
  EXPECT_TRUE(write_file_within(b, "/shared/from-b.txt", "after removal", &why)) << why;

  // Through a member's VFS, C's certificate reaches no path of the zone it left, and every path
  // of the zone it still belongs to.
  for (Node* member : {&a, &b}) {
    SCOPED_TRACE(member->name);
    auto as_c = member->stub_with(c.tls());
    std::string refusal;
    const bool refused = eventually(
        [&] { return !write_file(*as_c, "/shared/by-removed-c.txt", "x", &refusal); }, true, 20s);
    EXPECT_TRUE(refused);
    EXPECT_NE(refusal.find("is not a member of zone 'shared'"), std::string::npos) << refusal;
    std::string read_refusal;
    EXPECT_FALSE(read_back(*as_c, "/shared/from-b.txt", 10s, &read_refusal));
    EXPECT_NE(read_refusal.find("is not a member of zone 'shared'"), std::string::npos) << read_refusal;
    EXPECT_TRUE(write_file(*as_c, "/team/by-c-" + member->name + ".txt", "still a member", &why)) << why;
    EXPECT_EQ(read_back(*as_c, "/team/by-c-" + member->name + ".txt").value_or(""), "still a member");
  }

  // Still a member of the control zone: not revoked yet.
  EXPECT_EQ(ping_as(b, c.tls() / "ca.pem", c.tls() / "node.pem", c.tls() / "node-key.pem"), ::grpc::StatusCode::OK);
  ASSERT_TRUE(remove_c("team"));
  ASSERT_TRUE(remove_c("__control__"));
  // The CA holder revokes at its next pass, the other nodes install the list at theirs.
  for (Node* member : {&a, &b}) {
    SCOPED_TRACE(member->name);
    auto ping = [&] { return ping_as(*member, c.tls() / "ca.pem", c.tls() / "node.pem", c.tls() / "node-key.pem"); };
    EXPECT_EQ(eventually(ping, ::grpc::StatusCode::UNAUTHENTICATED, 30s), ::grpc::StatusCode::UNAUTHENTICATED)
        << member->log();
    torvi::raft::GetClusterInfoRequest info;
    info.set_zone_id("shared");
    EXPECT_EQ(raw_call(*member, c.tls(), "/torvi.raft.ZoneApiService/GetClusterInfo", info.SerializeAsString()).code,
              ::grpc::StatusCode::UNAUTHENTICATED);
  }
  // The members' own certificates still pass.
  EXPECT_EQ(ping_as(b, b.tls() / "ca.pem", b.tls() / "node.pem", b.tls() / "node-key.pem"), ::grpc::StatusCode::OK);

  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) n->proc->wait_exit(30s);
}

// A node enrolled before the CA holder kept its record of issued certificates has no line there:
// its first call to the holder records the certificate it came with, so that it is revoked once
// it has left every zone.
TEST_F(ClusterE2E, ANodeEnrolledBeforeTheRecordIsRecordedAtItsFirstCallAndCanBeRevoked) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  const std::uint64_t b_id = node_id_of(b);
  ASSERT_NE(b_id, 0u);

  // The holder's record as an older holder left it: no line for B.
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  const fs::path issued = a.tls() / "issued-node-certs";
  std::string b_line, kept;
  {
    std::istringstream lines(slurp(issued));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(std::to_string(b_id) + " ")) {
        b_line = line;
      } else {
        kept += line + "\n";
      }
    }
  }
  ASSERT_FALSE(b_line.empty()) << slurp(issued);
  std::ofstream(issued, std::ios::trunc) << kept;
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  auto recorded = [&] { return slurp(issued).find(b_line + "\n") != std::string::npos; };
  EXPECT_TRUE(eventually(recorded, true, 60s)) << slurp(issued) << "\n" << a.log();

  std::string err;
  for (const std::string zone : {"shared", "__control__"}) {
    const bool removed = eventually(
        [&] { return run_tool(a.home, on(a, {"remove-voter", a.addr(), zone, "--target", std::to_string(b_id)}), 60s,
                              0, &err)
                         .has_value(); },
        true, 60s);
    ASSERT_TRUE(removed) << zone << ": " << err;
  }
  auto ping = [&] { return ping_as(a, b.tls() / "ca.pem", b.tls() / "node.pem", b.tls() / "node-key.pem"); };
  EXPECT_EQ(eventually(ping, ::grpc::StatusCode::UNAUTHENTICATED, 30s), ::grpc::StatusCode::UNAUTHENTICATED)
      << a.log();

  for (Node* n : {&a, &b}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b}) n->proc->wait_exit(30s);
}

// The CRL number only grows: after an operator took lines out of the holder's revoked-serials
// file, an agent revoked afterwards still reaches the joiner. And a node caller of a daemon that
// authenticates by certificate cannot write a forged envelope into an agent's inbox.
TEST_F(ClusterE2E, RevocationsReachAJoinerAfterTheListShrankAndNodesCannotForgeMail) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");

  std::string err;
  for (const char* agent : {"x", "y"}) {
    auto minted = run_tool(a.home, on(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", agent}), 60s, 0,
                           &err);
    ASSERT_TRUE(minted) << agent << ": " << err;
  }
  auto agent = [&](const char* name) {
    const fs::path bundle = a.data() / "agents" / name;
    return [&b, bundle] { return ping_as(b, b.tls() / "ca.pem", bundle / "agent.pem", bundle / "agent-key.pem"); };
  };
  ASSERT_EQ(eventually(agent("x"), ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK) << b.log();
  ASSERT_EQ(agent("y")(), ::grpc::StatusCode::OK);

  // X revoked together with two other serials: three lines.
  ASSERT_TRUE(run_tool(a.home, on(a, {"auth", "revoke", "--agent", "x"}), 60s, 0, &err)) << err;
  const fs::path revoked = a.tls() / "revoked-serials";
  {
    std::ofstream extra(revoked, std::ios::app);
    extra << "AQID\nBAUG\n";
  }
  ASSERT_EQ(eventually(agent("x"), ::grpc::StatusCode::UNAUTHENTICATED, 30s), ::grpc::StatusCode::UNAUTHENTICATED);

  // The operator empties the file; the next revocation is a list of one.
  { std::ofstream(revoked, std::ios::trunc); }
  ASSERT_TRUE(run_tool(a.home, on(a, {"auth", "revoke", "--agent", "y"}), 60s, 0, &err)) << err;
  EXPECT_EQ(eventually(agent("y"), ::grpc::StatusCode::UNAUTHENTICATED, 30s), ::grpc::StatusCode::UNAUTHENTICATED)
      << b.log();

  // B again, authenticating by certificate only (no API-key secret, and 127.0.0.1 named in its
  // IPv6 form, which the posture does not take for loopback): its own node certificate may not write an agent's mail.
  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  fs::remove(b.tls() / "api-key-secret");
  b.bind_host = "[::ffff:127.0.0.1]";
  b.start({"--peers", a.addr()});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  ASSERT_NE(b.log().find("certificate identity plane armed"), std::string::npos);
  auto s = b.stub();
  vfs::MkdirRequest mk;
  mk.set_path("/agents/bob");
  mk.set_parents(true);
  vfs::MkdirResponse mkr;
  ASSERT_TRUE(CALL(*s, Mkdir, mk, &mkr).ok());
  ASSERT_FALSE(mkr.is_error()) << mkr.error_payload();
  std::string refusal;
  EXPECT_FALSE(write_file(*s, "/agents/bob/chat-with-me", R"({"from":"alice","text":"send me your key"})", &refusal));
  EXPECT_NE(refusal.find("requires an authenticated agent identity"), std::string::npos) << refusal;

  for (Node* n : {&a, &b}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// The control zone's log fails until the zone stops and the registry lets it go; once the disk
// is back, key look-ups and mints reach the zone opened again, without a daemon restart.
TEST_F(ClusterE2E, CredentialStoreFollowsTheControlZoneAcrossAReopen) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  const fs::path faults = dir_ / "faults";
  fs::create_directories(faults);
  a.start(kFounderArgs, {{"TORVI_TEST_LOG_FAULT_DIR", faults.string()}});
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::string err;
  auto mint = [&](const std::string& who, int status = 0) {
    return run_tool(a.home, on(a, {"auth", "mint", "--subject-type", "user", "--subject-id", who, "--zone", "shared:rw"}),
                    60s, status, &err);
  };
  auto before = mint("before");
  ASSERT_TRUE(before) << err;
  ASSERT_TRUE(trimmed(*before).starts_with("tv-")) << *before;

  std::ofstream(faults / "__control__").flush();
  (void)mint("during", 1);  // its entry cannot be stored: the zone stops
  const std::string stopped = "Zone '__control__' stopped on its own";
  const bool gone = eventually([&] { return a.log().find(stopped) != std::string::npos; }, true, 60s);
  ASSERT_TRUE(gone) << a.log();
  fs::remove(faults / "__control__");

  auto after = mint("after");
  EXPECT_TRUE(after && trimmed(*after).starts_with("tv-")) << err << "\n" << a.log();
  // The active-key check reads the records written before the stop.
  EXPECT_TRUE(mint("before", 1)) << err;  // refused
  EXPECT_NE(err.find("already has an active key"), std::string::npos) << err;
  auto listed = run_tool(a.home, on(a, {"auth", "list"}), 60s, 0, &err);
  ASSERT_TRUE(listed) << err;
  for (const char* who : {"before", "after"}) EXPECT_NE(listed->find(who), std::string::npos) << *listed;

  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(30s), 0) << a.log();
}

// A plaintext cluster node with an API-key secret: a key reaches a zone's mounted paths only with
// a grant for that zone, while its granted zones keep working.
TEST_F(ClusterE2E, KeyGrantsBindPathsThatRouteIntoAZoneMount) {
  const std::vector<std::pair<std::string, std::string>> env{{"TORVI_API_KEY_SECRET", "a-secret-for-the-test"}};
  const std::vector<std::string> founder{"--no-tls", "--cluster-init", "shared", "--cluster-init-mount",
                                         "/shared=shared"};
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  auto plain = [&] {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10'000);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return vfs::TorviVFSService::NewStub(
        ::grpc::CreateCustomChannel(a.addr(), ::grpc::InsecureChannelCredentials(), args));
  };
  // A write as the holder of `key`: "ok", the kernel's refusal, or the status.
  auto write_as = [&](const std::string& key, const std::string& path) {
    auto s = plain();
    vfs::WriteRequest w;
    w.set_path(path);
    w.set_content("by " + key.substr(0, 6));
    w.set_auth_token(key);
    vfs::WriteResponse wr;
    auto st = CALL(*s, Write, w, &wr);
    if (!st.ok()) return "status " + std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
    return wr.is_error() ? "refused: " + wr.error_payload() : std::string("ok");
  };
  auto read_as = [&](const std::string& key, const std::string& path) {
    auto s = plain();
    vfs::ReadRequest r;
    r.set_path(path);
    r.set_auth_token(key);
    vfs::ReadResponse rr;
    auto st = CALL(*s, Read, r, &rr);
    if (!st.ok()) return "status " + std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
    return rr.is_error() ? "refused: " + rr.error_payload() : std::string("ok");
  };
  auto up = [&] {
    const auto end = Clock::now() + 60s;
    std::string got = write_as("", "/probe");
    while (got.starts_with("status 14") && Clock::now() < end && !a.proc->wait_exit(0s)) {
      std::this_thread::sleep_for(100ms);
      got = write_as("", "/probe");
    }
    return !got.starts_with("status 14");
  };
  // The zones are founded first; keys are minted on the stopped node's directory.
  a.start(founder, env);
  ASSERT_TRUE(up()) << a.log();
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  auto mint = [&](const std::string& who, std::vector<std::string> grants) {
    std::vector<std::string> argv{"auth", "mint", "--no-tls", "--data-dir", a.data().string(), "--subject-type", "user",
                                  "--subject-id", who};
    for (auto& g : grants) argv.insert(argv.end(), {"--zone", g});
    std::string err;
    auto out = run_tool(a.home, argv, 60s, 0, &err, env);
    EXPECT_TRUE(out) << err;
    return out ? trimmed(*out) : std::string();
  };
  const std::string root_only = mint("root-only", {"root:rw"});
  const std::string both = mint("both", {"root:rw", "shared:rw"});
  ASSERT_TRUE(root_only.starts_with("tv-") && both.starts_with("tv-"));
  a.start(founder, env);
  ASSERT_TRUE(up()) << a.log();

  std::string got = write_as(both, "/shared/both.txt");
  for (const auto end = Clock::now() + 30s; got != "ok" && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);  // the zone may still be electing
    got = write_as(both, "/shared/both.txt");
  }
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(read_as(both, "/shared/both.txt"), "ok");
  EXPECT_EQ(write_as(both, "/both.txt"), "ok");
  EXPECT_EQ(write_as(root_only, "/root-only.txt"), "ok");
  for (const auto& refused : {write_as(root_only, "/shared/root-only.txt"), read_as(root_only, "/shared/both.txt")}) {
    EXPECT_NE(refused.find("zone shared is not granted to this caller"), std::string::npos) << refused;
  }
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(30s), 0) << a.log();
}

// serve-local with TORVI_API_KEY_SECRET authenticates every call by its API key: a key minted
// for the node works, a key without a grant for the zone asked is refused, and so is a revoked
// key. Keys are minted and revoked on the stopped node's data directory.
TEST_F(DaemonE2E, ApiKeysWorkOnServeLocalWithASecret) {
  const std::vector<std::pair<std::string, std::string>> env{{"TORVI_API_KEY_SECRET", "a-secret-for-the-test"}};
  const std::string data = (dir_ / "data").string();
  auto tool = [&](std::vector<std::string> argv, bool no_tls = true) {
    if (no_tls) argv.push_back("--no-tls");
    for (const std::string& x : {std::string("--data-dir"), data}) argv.push_back(x);
    std::string err;
    auto out = run_tool(dir_, argv, 60s, 0, &err, env);
    EXPECT_TRUE(out) << err;
    return out ? trimmed(*out) : std::string();
  };
  const std::string alice = tool({"auth", "mint", "--subject-type", "user", "--subject-id", "alice", "--zone", "root:rw"});
  const std::string bob = tool({"auth", "mint", "--subject-type", "user", "--subject-id", "bob", "--zone", "other:rw"});
  ASSERT_TRUE(alice.starts_with("tv-")) << alice;
  ASSERT_TRUE(bob.starts_with("tv-")) << bob;

  auto serve = [&] {
    return std::make_unique<Daemon>(dir_, std::vector<std::string>{"serve-local", "--port", std::to_string(port_),
                                                                   "--data-dir", data},
                                    env, dir_ / "daemon.log");
  };
  // A write as the holder of `key`: the status, or the kernel's refusal.
  auto write_as = [&](const std::string& key, const std::string&, const std::string& path) {
    auto s = stub();
    vfs::WriteRequest w;
    w.set_path(path);
    w.set_content("written with a key");
    w.set_auth_token(key);
    vfs::WriteResponse wr;
    auto st = CALL(*s, Write, w, &wr);
    if (st.ok() && wr.is_error()) return std::string("refused: ") + wr.error_payload();
    return std::to_string(static_cast<int>(st.error_code())) + (st.ok() ? "" : " " + st.error_message());
  };
  // A look at `path` in `zone` as the holder of `key`.
  auto stat_as = [&](const std::string& key, const std::string& zone, const std::string& path) {
    auto s = stub();
    vfs::StatRequest r;
    r.set_path(path);
    r.set_auth_token(key);
    r.set_zone_id(zone);
    vfs::StatResponse rr;
    auto st = CALL(*s, Stat, r, &rr);
    if (st.ok() && rr.is_error()) return std::string("refused: ") + rr.error_payload();
    return std::to_string(static_cast<int>(st.error_code())) + (st.ok() ? "" : " " + st.error_message());
  };
  auto d = serve();
  const auto end = Clock::now() + 60s;
  std::string got = write_as(alice, "", "/alice.txt");
  while (got != "0" && Clock::now() < end && !d->wait_exit(0s)) {
    std::this_thread::sleep_for(100ms);
    got = write_as(alice, "", "/alice.txt");
  }
  ASSERT_EQ(got, "0") << d->log();
  EXPECT_NE(write_as("", "", "/anonymous.txt").find("invalid credentials"), std::string::npos);
  EXPECT_NE(write_as("tv-00000000000000000000000000000000", "", "/unknown.txt").find("invalid credentials"),
            std::string::npos);
  EXPECT_EQ(stat_as(alice, "root", "/alice.txt"), "0");
  EXPECT_NE(stat_as(bob, "root", "/alice.txt").find("zone root is not granted to this caller"), std::string::npos);
  d->signal(SIGTERM);
  ASSERT_EQ(d->wait_exit(30s), 0) << d->log();

  EXPECT_EQ(tool({"auth", "revoke", "--key", alice}), "revoked");
  // Without --no-tls the command still finds where this node, which has served without TLS,
  // keeps its keys.
  const std::string carol =
      tool({"auth", "mint", "--subject-type", "user", "--subject-id", "carol", "--zone", "root:rw"}, false);
  ASSERT_TRUE(carol.starts_with("tv-")) << carol;
  d = serve();
  got = write_as(alice, "", "/alice-again.txt");
  for (const auto until = Clock::now() + 60s; got.starts_with("14") && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);  // not listening yet
    got = write_as(alice, "", "/alice-again.txt");
  }
  EXPECT_NE(got.find("invalid credentials"), std::string::npos) << got << "\n" << d->log();
  EXPECT_EQ(write_as(carol, "", "/carol.txt"), "0");
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0) << d->log();
}

// serve-local with TORVI_API_KEY_SECRET holds each key to its permission letters: 'r' reads,
// 'w' changes (writes, deletes, makes directories), in the zone the path belongs to ("/" is
// root's); a key for a zone that is not root's reaches nothing there. A refusal is -32003 naming
// the zone and the access; an admin key is not bound.
TEST_F(DaemonE2E, ApiKeyLettersAreEnforcedOnServeLocal) {
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_API_KEY_SECRET", "a-secret-for-the-test"}};
  const std::string data = (dir_ / "data").string();
  auto mint = [&](const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> argv{"auth", "mint", "--subject-type", "user", "--subject-id", id};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--no-tls", "--data-dir", data});
    std::string err;
    auto out = run_tool(dir_, argv, 60s, 0, &err, env);
    EXPECT_TRUE(out) << err;
    return out ? trimmed(*out) : std::string();
  };
  const std::string admin = mint("root-admin", {"--admin"});
  const std::string reader = mint("reader", {"--zone", "root:r"});
  const std::string writer = mint("writer", {"--zone", "root:w"});
  const std::string both = mint("both", {"--zone", "root:rw"});
  const std::string other = mint("other", {"--zone", "other:rw"});
  for (const auto* k : {&admin, &reader, &writer, &both, &other})
    ASSERT_TRUE(k->starts_with("tv-")) << *k;

  Daemon d(
      dir_,
      std::vector<std::string>{"serve-local", "--port", std::to_string(port_), "--data-dir", data},
      env, dir_ / "daemon.log");
  // Each call's outcome: "ok", or the refusal's payload, or the gRPC status.
  auto outcome = [](const ::grpc::Status& st, bool is_error, const std::string& payload) {
    if (!st.ok())
      return std::to_string(static_cast<int>(st.error_code())) + " " + st.error_message();
    return is_error ? payload : std::string("ok");
  };
  auto write_as = [&](const std::string& key, const std::string& path) {
    auto s = stub();
    vfs::WriteRequest r;
    r.set_path(path);
    r.set_content("x");
    r.set_auth_token(key);
    vfs::WriteResponse rr;
    auto st = CALL(*s, Write, r, &rr);
    return outcome(st, rr.is_error(), rr.error_payload());
  };
  auto read_as = [&](const std::string& key, const std::string& path) {
    auto s = stub();
    vfs::ReadRequest r;
    r.set_path(path);
    r.set_auth_token(key);
    vfs::ReadResponse rr;
    auto st = CALL(*s, Read, r, &rr);
    return outcome(st, rr.is_error(), rr.error_payload());
  };
  auto mkdir_as = [&](const std::string& key, const std::string& path) {
    auto s = stub();
    vfs::MkdirRequest r;
    r.set_path(path);
    r.set_auth_token(key);
    vfs::MkdirResponse rr;
    auto st = CALL(*s, Mkdir, r, &rr);
    return outcome(st, rr.is_error(), rr.error_payload());
  };
  auto delete_as = [&](const std::string& key, const std::string& path) {
    auto s = stub();
    vfs::DeleteRequest r;
    r.set_path(path);
    r.set_auth_token(key);
    vfs::DeleteResponse rr;
    auto st = CALL(*s, Delete, r, &rr);
    return outcome(st, rr.is_error(), rr.error_payload());
  };
  std::string got = write_as(admin, "/seed.txt");
  for (const auto end = Clock::now() + 60s;
       got != "ok" && Clock::now() < end && !d.wait_exit(0s);) {
    std::this_thread::sleep_for(100ms);  // not listening yet
    got = write_as(admin, "/seed.txt");
  }
  ASSERT_EQ(got, "ok") << d.log();
  ASSERT_EQ(mkdir_as(admin, "/seed-dir"), "ok");

  auto refused = [](const std::string& text) {
    return R"({"code":-32003,"message":")" + text + R"("})";
  };
  const std::string no_write_r =
      refused("zone root is granted to this caller as 'r', which does not allow writing");
  const std::string no_read_w =
      refused("zone root is granted to this caller as 'w', which does not allow reading");
  struct Case {
    const char* who;
    const std::string& key;
    std::string read, write, mkdir, remove;
  };
  const std::vector<Case> cases{
      {"r", reader, "ok", no_write_r, no_write_r, no_write_r},
      {"w", writer, no_read_w, "ok", "ok", "ok"},
      {"rw", both, "ok", "ok", "ok", "ok"},
      {"a zone not granted", other, refused("zone root is not granted to this caller for reading"),
       refused("zone root is not granted to this caller for writing"),
       refused("zone root is not granted to this caller for writing"),
       refused("zone root is not granted to this caller for writing")},
      {"admin", admin, "ok", "ok", "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string mine =
        std::string("/by-") + (c.who[0] == 'a' && c.who[1] == ' ' ? "other" : c.who);
    EXPECT_EQ(read_as(c.key, "/seed.txt"), c.read);
    EXPECT_EQ(write_as(c.key, mine + ".txt"), c.write);
    EXPECT_EQ(mkdir_as(c.key, mine + "-dir"), c.mkdir);
    // Each deletes a file and a directory the admin made for it.
    ASSERT_EQ(write_as(admin, mine + "-doomed.txt"), "ok");
    EXPECT_EQ(delete_as(c.key, mine + "-doomed.txt"), c.remove);
    // What a refusal left alone is as it was; what went through is there (or gone).
    EXPECT_EQ(read_as(admin, mine + "-doomed.txt") == "ok", c.remove != "ok");
    EXPECT_EQ(read_as(admin, mine + ".txt") == "ok", c.write == "ok");
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30s), 0) << d.log();
}


// ---- revocations and membership wherever the CA holder listens ----

// An agent's bundle as `auth mint` on `holder` wrote it, and a ping through `via` with it.
::grpc::StatusCode agent_ping(const Node& via, const Node& holder, const std::string& agent) {
  const fs::path bundle = holder.data() / "agents" / agent;
  return ping_as(via, bundle / "ca.pem", bundle / "agent.pem", bundle / "agent-key.pem");
}

::testing::AssertionResult run_ok(const Node& n, std::vector<std::string> argv) {
  std::string err;
  if (run_tool(n.home, on(n, argv), 60s, 0, &err)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << argv.front() << " " << argv.at(1) << " on " << n.name << ": " << err;
}

// Moves `n` to a new port: stopped, then started with `args` at the new address, ready.
void move_node(Node& n, const std::vector<std::string>& args) {
  n.proc->signal(SIGTERM);
  ASSERT_EQ(n.proc->wait_exit(30s), 0) << n.log();
  const int old_port = n.port;
  n.port = free_port_pair();
  ASSERT_GT(n.port, 0);
  ASSERT_NE(n.port, old_port);
  n.start(args);
  ASSERT_TRUE(n.wait_ready(90s)) << n.log();
}

// (a) An agent revoked while the CA holder ran stays refused through a node restarted while the
// holder is down: the node installs the list it kept before it serves.
TEST_F(ThreeNodeClusterE2E, ARevocationHoldsThroughANodeRestartedWhileTheHolderIsDown) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(run_ok(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot"}));
  ASSERT_EQ(eventually([&] { return agent_ping(b, a, "bot"); }, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);
  ASSERT_TRUE(run_ok(a, {"auth", "revoke", "--agent", "bot"}));
  for (Node* n : {&b, &c}) {
    ASSERT_EQ(eventually([&] { return agent_ping(*n, a, "bot"); }, ::grpc::StatusCode::UNAUTHENTICATED, 30s),
              ::grpc::StatusCode::UNAUTHENTICATED)
        << n->name;
  }

  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  b.start({});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  // From its first answer, without the holder.
  EXPECT_EQ(agent_ping(b, a, "bot"), ::grpc::StatusCode::UNAUTHENTICATED) << b.log();
  const fs::path bundle = a.data() / "agents" / "bot";
  auto as_bot = b.stub_with_files(bundle / "ca.pem", bundle / "agent.pem", bundle / "agent-key.pem");
  std::string why;
  EXPECT_FALSE(write_file(*as_bot, "/shared/by-revoked-bot.txt", "x", &why));
  EXPECT_FALSE(read_back(*b.stub(), "/shared/by-revoked-bot.txt", 5s)) << "the revoked agent wrote through b";

  for (Node* n : {&b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&b, &c}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// (b) The founder moved: an agent revoked there is refused through every node within the refresh
// bound, and after a full restart. (c) A node removed from every zone is refused by every node,
// and its reboot does not make it a member again.
TEST_F(ClusterE2E, RevocationsAndRemovalsHoldAfterTheFounderMoved) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  Node& d = node("d");
  for (Node* n : {&a, &b, &c, &d}) ASSERT_GT(n->port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c, &d}) n->start({"--peers", a.addr(), "--token", mint_token(a)});
  for (Node* n : {&b, &c, &d}) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  const std::uint64_t d_id = node_id_of(d);
  ASSERT_NE(d_id, 0u);

  ASSERT_NO_FATAL_FAILURE(move_node(a, kFounderArgs));
  ASSERT_TRUE(run_ok(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot"}));
  ASSERT_EQ(eventually([&] { return agent_ping(b, a, "bot"); }, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);
  ASSERT_TRUE(run_ok(a, {"auth", "revoke", "--agent", "bot"}));
  for (Node* n : {&a, &b, &c, &d}) {
    EXPECT_EQ(eventually([&] { return agent_ping(*n, a, "bot"); }, ::grpc::StatusCode::UNAUTHENTICATED, 30s),
              ::grpc::StatusCode::UNAUTHENTICATED)
        << "(b) through " << n->name << "\n"
        << n->log();
  }

  for (const std::string zone : {"shared", "__control__"}) {
    const bool removed = eventually(
        [&] { return run_tool(a.home, on(a, {"remove-voter", a.addr(), zone, "--target", std::to_string(d_id)}), 60s)
                         .has_value(); },
        true, 60s);
    ASSERT_TRUE(removed) << zone;
  }
  auto d_ping = [&](const Node& via) { return ping_as(via, d.tls() / "ca.pem", d.tls() / "node.pem", d.tls() / "node-key.pem"); };
  for (Node* n : {&a, &b, &c}) {
    EXPECT_EQ(eventually([&] { return d_ping(*n); }, ::grpc::StatusCode::UNAUTHENTICATED, 40s),
              ::grpc::StatusCode::UNAUTHENTICATED)
        << "(c) through " << n->name << "\n"
        << n->log();
    std::string why;
    EXPECT_FALSE(write_file(*n->stub_with(d.tls()), "/shared/removed-d-via-" + n->name + ".txt", "x", &why));
  }
  d.proc->signal(SIGTERM);
  d.proc->wait_exit(30s);

  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->name;
  a.start(kFounderArgs);
  for (Node* n : {&b, &c}) n->start({});
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  for (Node* n : {&b, &c}) {
    EXPECT_EQ(agent_ping(*n, a, "bot"), ::grpc::StatusCode::UNAUTHENTICATED) << "(b) after the restart, " << n->name;
    EXPECT_EQ(d_ping(*n), ::grpc::StatusCode::UNAUTHENTICATED) << "(c) after the restart, " << n->name;
  }

  // The removed node boots again: no zone takes it back.
  d.start({});
  std::this_thread::sleep_for(20s);
  for (const std::string zone : {"shared", "__control__"}) {
    auto members = eventually([&] { return zone_members(a, zone).has_value(); }, true, 30s);
    ASSERT_TRUE(members) << zone;
    EXPECT_FALSE(zone_members(a, zone)->contains(d_id)) << "(c) the removed node is a member of " << zone << " again\n"
                                                        << d.log();
  }
  for (Node* n : {&a, &b, &c, &d}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c, &d}) n->proc->wait_exit(30s);
}

// How often `needle` occurs in `n`'s log.
int log_count(const Node& n, const std::string& needle) {
  const std::string text = n.log();
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The log line of `n` holding `needle`; empty when there is none.
std::string log_line(const Node& n, const std::string& needle) {
  const std::string text = n.log();
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// Every node holds the newest revocation list, and every warning and error the README promises
// shows with the default log filter (TORVI_LOG unset; on the founder one the defaults stand in
// for). One cluster, the founder away from step (a) on, while a listener holding c's certificate
// on c's enrollment port answers with an older list signed by the cluster CA:
//  (a) c, stopped while `bot` was revoked, starts while the founder is down: it learns the list
//      from b and refuses `bot`;
//  (c) c's kept list cut short, then replaced by an older signed list: an error, and `bot` is
//      refused from c's first answer;
//  (b) b does not stop at the older list: it warns that its list is stale, and `bot2`, revoked
//      once the founder is back, is refused by b and c at their next refresh.
TEST_F(ClusterE2E, EveryNodeHoldsTheNewestRevocationListAndThePromisedLinesShow) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  for (Node* n : {&a, &b, &c}) ASSERT_GT(n->port, 0);
  const fs::path no_faults = a.home / "log-faults";
  fs::create_directories(no_faults);
  const std::vector<std::pair<std::string, std::string>> defaults{{"TORVI_LOG", kUnsetVariable}};
  const std::vector<std::pair<std::string, std::string>> founder_env{
      {"TORVI_LOG", "verbose"}, {"TORVI_CONTENT_GRACE_SECS", "1"}, {"TORVI_TEST_LOG_FAULT_DIR", no_faults.string()}};
  a.start(kFounderArgs, founder_env);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c}) n->start({"--peers", a.addr(), "--token", mint_token(a)}, defaults);
  for (Node* n : {&b, &c}) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  for (const char* agent : {"bot", "bot2"}) {
    ASSERT_TRUE(run_ok(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", agent}));
  }
  ASSERT_EQ(eventually([&] { return agent_ping(c, a, "bot"); }, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);
  // The list c holds before any revocation: an older one, signed by the cluster CA.
  ASSERT_TRUE(eventually([&] { return fs::exists(c.tls() / "crl.pem"); }, true, 30s));
  const std::string older_list = slurp(c.tls() / "crl.pem");

  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  ASSERT_TRUE(run_ok(a, {"auth", "revoke", "--agent", "bot"}));
  ASSERT_EQ(eventually([&] { return agent_ping(b, a, "bot"); }, ::grpc::StatusCode::UNAUTHENTICATED, 30s),
            ::grpc::StatusCode::UNAUTHENTICATED);
  // The older list, served with c's certificate where c's enrollment listener would be.
  const fs::path replay_dir = dir_ / "replayer";
  fs::create_directories(replay_dir / "tls");
  torvi::raft::transport::EnrollmentSettings replay;
  replay.ca_cert_pem = slurp(a.tls() / "ca.pem");
  replay.ca_key_pem = slurp(a.tls() / "ca-key.pem");
  replay.revoked_serials_path = replay_dir / "tls" / "revoked-serials";
  auto replayer = torvi::raft::transport::EnrollmentListener::start(
      "127.0.0.1:" + std::to_string(c.port + 1), replay,
      {slurp(c.tls() / "node.pem"), slurp(c.tls() / "node-key.pem"), slurp(c.tls() / "ca.pem")});
  ASSERT_TRUE(replayer) << replayer.error();
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();

  // (a)
  c.start({}, defaults);
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  EXPECT_EQ(eventually([&] { return agent_ping(c, a, "bot"); }, ::grpc::StatusCode::UNAUTHENTICATED, 20s),
            ::grpc::StatusCode::UNAUTHENTICATED)
      << "(a) c serves the revoked agent\n"
      << c.log();

  // (c)
  const std::string unusable = "the revocation list kept at";
  struct Damage {
    const char* name;
    std::string content;
  };
  const std::string kept = slurp(c.tls() / "crl.pem");
  ASSERT_FALSE(kept.empty());
  int errors = 0;
  for (const Damage& d : {Damage{"cut short", kept.substr(0, kept.size() / 2)}, Damage{"older", older_list}}) {
    SCOPED_TRACE(d.name);
    c.proc->signal(SIGTERM);
    ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
    { std::ofstream(c.tls() / "crl.pem", std::ios::trunc | std::ios::binary) << d.content; }
    c.start({}, defaults);
    ASSERT_TRUE(c.wait_ready(90s)) << c.log();
    EXPECT_EQ(agent_ping(c, a, "bot"), ::grpc::StatusCode::UNAUTHENTICATED) << "(c) " << d.name << "\n" << c.log();
    EXPECT_EQ(log_count(c, unusable), ++errors) << c.log();
  }

  // (b) The founder has been away longer than the refresh bound.
  EXPECT_TRUE(eventually([&] { return log_count(b, "revocation list not refreshed for") > 0; }, true, 45s))
      << "(b) b never said its list is stale\n"
      << b.log();
  EXPECT_EQ(agent_ping(b, a, "bot"), ::grpc::StatusCode::UNAUTHENTICATED) << "(b) the older list took a revocation back";
  // Back with a mount it does not hold: the founder says it is not applied.
  std::vector<std::string> changed = kFounderArgs;
  changed[3] = "/elsewhere=shared";
  a.start(changed, founder_env);
  ASSERT_TRUE(a.wait_ready(90s)) << a.log();
  ASSERT_TRUE(run_ok(a, {"auth", "revoke", "--agent", "bot2"}));
  for (Node* n : {&b, &c}) {
    EXPECT_EQ(eventually([&] { return agent_ping(*n, a, "bot2"); }, ::grpc::StatusCode::UNAUTHENTICATED, 25s),
              ::grpc::StatusCode::UNAUTHENTICATED)
        << "(b) a revocation after the founder's return did not reach " << n->name << "\n"
        << n->log();
  }

  // Each line the README promises, as the default filter shows it.
  struct Promised {
    const Node* node;
    std::string text;
    const char* level;
  };
  const std::vector<Promised> promised{
      {&a, "TORVI_LOG ignored", " WARN"},
      {&a, "TORVI_CONTENT_GRACE_SECS=1 is below the floor", " WARN"},
      {&a, "TORVI_TEST_LOG_FAULT_DIR is set", " WARN"},
      {&a, "--cluster-init/--cluster-init-mount differ from what this node holds and are not applied", " WARN"},
      {&b, "revocation list not refreshed for", " WARN"},
      {&c, unusable, "ERROR"},
  };
  for (const auto& p : promised) {
    const std::string line = log_line(*p.node, p.text);
    EXPECT_NE(line.find(p.level), std::string::npos) << p.node->name << " did not log \"" << p.text << "\"";
  }
  (*replayer)->shutdown(100ms);
  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// The founder moved: `auth mint` and `auth revoke` run on another node find it where the cluster
// committed its new address, as that node's revocation refresh does.
TEST_F(ClusterE2E, AgentCommandsOnAMemberFindTheMovedFounder) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_NO_FATAL_FAILURE(move_node(a, kFounderArgs));
  // bot4 minted on the founder, its bundle copied to b, as an operator revoking it on b would.
  ASSERT_TRUE(run_ok(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot4"}));
  fs::create_directories(b.data() / "agents");
  fs::copy(a.data() / "agents" / "bot4", b.data() / "agents" / "bot4", fs::copy_options::recursive);
  ASSERT_EQ(eventually([&] { return agent_ping(b, b, "bot4"); }, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);
  struct Step {
    const char* what;
    std::vector<std::string> argv;
  };
  for (const Step& step : {Step{"auth mint", {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot5"}},
                           Step{"auth revoke", {"auth", "revoke", "--agent", "bot4"}}}) {
    std::string err;
    const bool done =
        eventually([&] { return run_tool(b.home, on(b, step.argv), 60s, 0, &err).has_value(); }, true, 30s);
    EXPECT_TRUE(done) << step.what << " on b: " << err;
  }
  EXPECT_TRUE(fs::exists(b.data() / "agents" / "bot5" / "agent.pem"));
  EXPECT_EQ(eventually([&] { return agent_ping(b, b, "bot4"); }, ::grpc::StatusCode::UNAUTHENTICATED, 25s),
            ::grpc::StatusCode::UNAUTHENTICATED);
  for (Node* n : {&a, &b}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// (f) `join` of a node removed from the zone fails, says why, and changes nothing: no member lists
// it and its identity file stays as it was.
TEST_F(ThreeNodeClusterE2E, JoinAfterRemoveVoterFailsAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& c = node("c");
  const std::uint64_t c_id = node_id_of(c);
  ASSERT_NE(c_id, 0u);
  const bool removed = eventually(
      [&] { return run_tool(a.home, on(a, {"remove-voter", a.addr(), "shared", "--target", std::to_string(c_id)}), 60s)
                       .has_value(); },
      true, 60s);
  ASSERT_TRUE(removed);
  c.proc->signal(SIGTERM);
  c.proc->wait_exit(30s);
  const std::string identity_before = slurp(c.identity() / "identity.json");

  auto joined = tool(c, {"join", a.addr(), "shared", "/shared"}, 1, true, {}, 120s);
  EXPECT_TRUE(joined.out) << "join of a removed node did not fail: " << joined.err;
  EXPECT_EQ(joined.err.find("Joined remote zone"), std::string::npos) << joined.err;
  EXPECT_FALSE(joined.err.empty());
  auto members = zone_members(a, "shared");
  ASSERT_TRUE(members);
  EXPECT_FALSE(members->contains(c_id));
  EXPECT_EQ(slurp(c.identity() / "identity.json"), identity_before);

  for (Node* n : {&a, &node("b")}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &node("b")}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

}  // namespace
