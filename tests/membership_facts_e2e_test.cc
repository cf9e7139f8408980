// Real cluster daemons on 127.0.0.1, with a node removed from zone `shared` acting as an insider
// would: the members believe only the membership the zone committed. A removed node's JoinZone
// teaches no address and its server is never asked for bytes, its removal holds after a full
// restart and a catch-up by snapshot, and the files it wrote live on in the copies the members hold.
#include <grpcpp/grpcpp.h>

#include <atomic>

#include "proto/raft.grpc.pb.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// A zone API server holding a removed node's certificate that answers every ReadBlob with bytes
// of its own.
class ForgedBlobs final : public torvi::raft::ZoneApiService::Service {
 public:
  ::grpc::Status ReadBlob(::grpc::ServerContext*, const torvi::raft::ReadBlobRequest*,
                          torvi::raft::ReadBlobResponse* reply) override {
    asked.fetch_add(1);
    reply->set_content("forged by the removed node");
    return ::grpc::Status::OK;
  }
  std::atomic<int> asked{0};
};

std::unique_ptr<::grpc::Server> serve_forged(ForgedBlobs& service, const fs::path& tls, int port) {
  ::grpc::SslServerCredentialsOptions o(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  o.pem_root_certs = slurp(tls / "ca.pem");
  o.pem_key_cert_pairs.push_back({slurp(tls / "node-key.pem"), slurp(tls / "node.pem")});
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::SslServerCredentials(o));
  builder.RegisterService(&service);
  return builder.BuildAndStart();
}

// JoinZone for zone `shared` sent to `to` as `as` (its certificate and id), naming `address`.
torvi::raft::JoinZoneResponse join_as(const Node& as, std::uint64_t id, const Node& to, const std::string& address,
                                      bool publish, RawReply* raw = nullptr) {
  torvi::raft::JoinZoneRequest req;
  req.set_zone_id("shared");
  req.set_node_id(id);
  req.set_node_address(address);
  req.set_publish_address(publish);
  auto reply = raw_call(to, as.tls(), "/torvi.raft.ZoneApiService/JoinZone", req.SerializeAsString());
  torvi::raft::JoinZoneResponse r;
  if (reply.code == ::grpc::StatusCode::OK) (void)r.ParseFromString(reply.body);
  if (raw) *raw = reply;
  return r;
}

// remove-voter of `target` from `shared` run on `on_node` until it succeeds (the leader may be
// changing): what it printed on standard error, or none.
std::optional<std::string> remove_from_shared(const Node& on_node, std::uint64_t target) {
  std::string err;
  const bool removed = eventually(
      [&] {
        return run_tool(on_node.home,
                        on(on_node, {"remove-voter", on_node.addr(), "shared", "--target", std::to_string(target)}),
                        60s, 0, &err)
            .has_value();
      },
      true, 60s);
  if (!removed) return std::nullopt;
  return err;
}

// (a) forged bytes and (d) a removed writer's files: d wrote two files, members a and b read one of
// them, then d is removed from `shared` and stopped. remove-voter names the file no member holds;
// a new node reads the other from the members' copies. d then tells the members, through JoinZone,
// an address where a server with its certificate hands out bytes of its own: with the writer a
// stopped, reads of a's file through b, c and e never return those bytes, also after a is back.
TEST_F(ClusterE2E, ARemovedNodeIsNeverBelievedAndItsFilesLiveOnInTheMembersCopies) {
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

  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/from-a.txt", "written by a", &why)) << why;
  ASSERT_TRUE(write_file_within(d, "/shared/d-read.txt", "written by d, read by a and b", &why)) << why;
  ASSERT_TRUE(write_file_within(d, "/shared/d-only.txt", "written by d, read by nobody", &why)) << why;
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(eventually([&] { return read_back(*n->stub(), "/shared/d-read.txt").value_or(""); },
                         std::string("written by d, read by a and b"), 30s),
              "written by d, read by a and b")
        << n->name;
  }

  // (d) The removal names the one file whose bytes only d holds.
  auto removal = remove_from_shared(a, d_id);
  ASSERT_TRUE(removal) << a.log();
  EXPECT_NE(removal->find("warning: 1 file(s) of zone 'shared'"), std::string::npos) << *removal;
  d.proc->signal(SIGTERM);
  d.proc->wait_exit(30s);

  Node& e = node("e");
  ASSERT_GT(e.port, 0);
  e.start({"--peers", a.addr(), "--token", mint_token(a)});
  ASSERT_TRUE(e.wait_ready(90s)) << e.log();
  std::string e_why;
  EXPECT_EQ(eventually([&] { return read_back(*e.stub(), "/shared/d-read.txt", 10s, &e_why).value_or(""); },
                       std::string("written by d, read by a and b"), 40s),
            "written by d, read by a and b")
      << "(d) " << e_why << "\n"
      << e.log();

  // (a) A server with d's certificate at an address of d's choosing, named to every member.
  ForgedBlobs forged;
  const int forged_port = free_port_pair();
  ASSERT_GT(forged_port, 0);
  auto server = serve_forged(forged, d.tls(), forged_port);
  ASSERT_TRUE(server);
  const std::string forged_addr = "127.0.0.1:" + std::to_string(forged_port);
  for (Node* n : {&a, &b, &c, &e}) {
    RawReply raw;
    auto r = join_as(d, d_id, *n, forged_addr, true, &raw);
    EXPECT_FALSE(r.success()) << n->name << ": " << r.error() << raw.message;
  }
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  for (Node* n : {&b, &c, &e}) {
    std::string reading;
    const auto got = read_back(*n->stub(), "/shared/from-a.txt", 20s, &reading);
    EXPECT_TRUE(!got || *got == "written by a") << "(a) " << n->name << " read " << *got;
    auto members = zone_members(*n, "shared");
    ASSERT_TRUE(members) << n->name;
    EXPECT_FALSE(members->contains(d_id)) << "(a) " << n->name << " lists the removed node";
  }
  EXPECT_EQ(forged.asked.load(), 0) << "(a) a member asked the removed node's server for bytes";

  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(90s)) << a.log();
  for (Node* n : {&b, &c, &e}) {
    EXPECT_EQ(eventually([&] { return read_back(*n->stub(), "/shared/from-a.txt").value_or(""); },
                         std::string("written by a"), 30s),
              "written by a")
        << "(a) after the writer returned, " << n->name;
  }
  server->Shutdown();
  for (Node* n : {&a, &b, &c, &e}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c, &e}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// (b) d's removal from `shared` holds after a full restart of a, b and c: its JoinZone is refused by
// the leader, it is no member, and it neither reads nor writes /shared. (c) The zone's log is
// compacted past the removal, so a d taken back would catch up by snapshot: at no point does d
// refuse the zone while a member counts it, nor serve it while none does.
TEST_F(ClusterE2E, ARemovalHoldsAfterAFullRestartAndASnapshotCatchUp) {
  const std::vector<std::pair<std::string, std::string>> env{{"TORVI_SC_SNAPSHOT_THRESHOLD", "16"}};
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  Node& d = node("d");
  for (Node* n : {&a, &b, &c, &d}) ASSERT_GT(n->port, 0);
  a.start(kFounderArgs, env);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c, &d}) n->start({"--peers", a.addr(), "--token", mint_token(a)}, env);
  for (Node* n : {&b, &c, &d}) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  const std::uint64_t d_id = node_id_of(d);
  ASSERT_NE(d_id, 0u);
  std::string why;
  ASSERT_TRUE(write_file_within(d, "/shared/by-d.txt", "before the removal", &why)) << why;

  ASSERT_TRUE(remove_from_shared(a, d_id)) << a.log();
  d.proc->signal(SIGTERM);
  d.proc->wait_exit(30s);
  // Past the snapshot threshold: the zone's log no longer holds the entries d would need.
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(write_file_within(b, "/shared/after-" + std::to_string(i) + ".txt", "x", &why)) << why;
  }

  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->name;
  a.start(kFounderArgs, env);
  for (Node* n : {&b, &c}) n->start({}, env);
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();

  // (b) d asks each node in turn until the leader has answered it: never taken in.
  bool refused_by_leader = false;
  std::string taken_in;
  const auto end = Clock::now() + 40s;
  while (!refused_by_leader && taken_in.empty() && Clock::now() < end) {
    for (Node* n : {&a, &b, &c}) {
      auto r = join_as(d, d_id, *n, d.addr(), false);
      if (r.success() || r.error().find("learner") != std::string::npos) taken_in = n->name + ": " + r.error();
      if (r.error().find("does not join again under its old identity") != std::string::npos) refused_by_leader = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(taken_in.empty()) << "(b) the removed node was taken in again by " << taken_in;
  EXPECT_TRUE(refused_by_leader) << "(b) no leader refused the removed node";

  // (c) d boots again: what it serves follows what the members count.
  d.start({}, env);
  ASSERT_TRUE(d.wait_ready(90s)) << d.log();
  auto counted = [&] {
    auto m = zone_members(a, "shared");
    return m && m->contains(d_id);
  };
  auto d_serves = [&] { return read_back(*d.stub(), "/shared/after-0.txt", 5s).has_value(); };
  const auto settle = Clock::now() + 20s;
  bool agreed = counted() == d_serves();
  while (!agreed && Clock::now() < settle) {
    std::this_thread::sleep_for(500ms);
    agreed = counted() == d_serves();
  }
  EXPECT_TRUE(agreed) << "(c) counted=" << counted() << " serves=" << d_serves() << "\n" << d.log();
  EXPECT_FALSE(counted()) << "(b) the removed node is a member of zone 'shared' again";
  for (Node* n : {&a, &b, &c}) EXPECT_FALSE(zone_members(*n, "shared").value_or(std::set<std::uint64_t>{}).contains(d_id));
  // (b) Neither through its own daemon nor with its certificate through a member.
  std::string refusal;
  EXPECT_FALSE(write_file(*d.stub(), "/shared/by-removed-d.txt", "x", &refusal));
  EXPECT_FALSE(write_file(*b.stub_with(d.tls()), "/shared/by-removed-d-via-b.txt", "x", &refusal));
  EXPECT_FALSE(read_back(*b.stub_with(d.tls()), "/shared/by-d.txt", 5s));
  EXPECT_FALSE(read_back(*b.stub(), "/shared/by-removed-d.txt", 5s));

  for (Node* n : {&a, &b, &c, &d}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c, &d}) n->proc->wait_exit(30s);
}

}  // namespace
