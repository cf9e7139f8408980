// The routine of an operator over months, on three real daemons on 127.0.0.1: full restarts, then
// the loss of any one node (the founder included); a node restarted at another port; a leader cut
// off from the others. After each, the survivors elect, agree on one leader and take writes.
#include <gmock/gmock.h>

#include "proto/raft.grpc.pb.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// What `n` says of zone "shared": none when it did not answer.
std::optional<torvi::raft::GetClusterInfoResponse> cluster_info(const Node& n) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = slurp(n.tls() / "ca.pem");
  o.pem_cert_chain = slurp(n.tls() / "node.pem");
  o.pem_private_key = slurp(n.tls() / "node-key.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = torvi::raft::ZoneApiService::NewStub(
      ::grpc::CreateCustomChannel(n.addr(), ::grpc::SslCredentials(o), args));
  torvi::raft::GetClusterInfoRequest req;
  req.set_zone_id("shared");
  torvi::raft::GetClusterInfoResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  if (!stub->GetClusterInfo(&ctx, req, &resp).ok()) return std::nullopt;
  return resp;
}

// "leader L at term T" when every node names the same leader at the same term, else what each says.
std::string agreement(const std::vector<Node*>& nodes) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::string each;
  for (Node* n : nodes) {
    auto info = cluster_info(*n);
    if (!info) {
      each += n->name + ": no answer; ";
      seen.emplace(0, 0);
      continue;
    }
    each += n->name + ": leader " + std::to_string(info->leader_id()) + " term " +
            std::to_string(info->term()) + (info->is_leader() ? " (is_leader)" : "") + "; ";
    seen.emplace(info->leader_id(), info->term());
  }
  if (seen.size() == 1 && seen.begin()->first != 0) {
    return "leader " + std::to_string(seen.begin()->first) + " at term " +
           std::to_string(seen.begin()->second);
  }
  return each;
}

bool agreed(const std::string& text) {
  return text.rfind("leader ", 0) == 0 && text.find(';') == std::string::npos;
}

// Waits until every node of `nodes` names one leader at one term, at most `limit`; the last word.
std::string wait_agreement(const std::vector<Node*>& nodes, std::chrono::seconds limit) {
  std::string last = agreement(nodes);
  for (const auto end = Clock::now() + limit; !agreed(last) && Clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    last = agreement(nodes);
  }
  return last;
}

::testing::AssertionResult reads_back(const Node& n, const std::string& path,
                                      const std::string& want, std::chrono::seconds limit = 30s) {
  const auto end = Clock::now() + limit;
  std::string why;
  while (Clock::now() < end) {
    auto s = n.stub();
    auto got = read_back(*s, path, 5s, &why);
    if (got == want) return ::testing::AssertionSuccess();
    if (got) why = "other content: " + got->substr(0, 80);
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << n.name << " reads " << path << ": " << why;
}

class RestartsE2E : public ThreeNodeClusterE2E {
 protected:
  std::vector<Node*> all() { return {&node("a"), &node("b"), &node("c")}; }

  // Stops every node with SIGTERM, then starts each again with no option but its directories and
  // address, as an operator does after an upgrade.
  void full_restart() {
    for (Node* n : all()) n->proc->signal(SIGTERM);
    for (Node* n : all()) ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->name << "\n" << n->log();
    for (Node* n : all()) n->start({});
    for (Node* n : all()) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  }

  void kill(Node& n) {
    n.proc->signal(SIGKILL);
    ASSERT_TRUE(n.proc->wait_exit(10s));
  }

  // The node that names itself leader of "shared", or null.
  Node* leader() {
    for (Node* n : all()) {
      if (auto info = cluster_info(*n); info && info->is_leader()) return n;
    }
    return nullptr;
  }
};

struct LossCase {
  std::string name;
  int full_restarts;
  bool founder;  // else a joiner that does not lead
};

class LossAfterRestartE2E : public RestartsE2E, public ::testing::WithParamInterface<LossCase> {};

// After full restarts the cluster still survives the loss of any one node: the two left take
// writes within 15 s, and the node that was lost reads them once it is back.
TEST_P(LossAfterRestartE2E, TheTwoLeftTakeWritesAndTheLostNodeReadsThem) {
  const LossCase& k = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/before.txt", "before the restarts", &why)) << why;
  for (int i = 0; i < k.full_restarts; ++i) ASSERT_NO_FATAL_FAILURE(full_restart());
  const std::string settled = wait_agreement(all(), 40s);
  ASSERT_TRUE(agreed(settled)) << settled;

  Node* victim = &a;
  if (!k.founder) {
    Node* lead = leader();
    victim = lead == &node("b") ? &node("c") : &node("b");
  }
  std::vector<Node*> left;
  for (Node* n : all()) {
    if (n != victim) left.push_back(n);
  }
  ASSERT_NO_FATAL_FAILURE(kill(*victim));
  const auto killed = Clock::now();
  for (Node* n : left) {
    const std::string path = "/shared/after-" + victim->name + "-via-" + n->name + ".txt";
    ASSERT_TRUE(write_file_within(*n, path, "written by " + n->name, &why, 15s))
        << "no write through " << n->name << " within 15 s of losing " << victim->name << ": "
        << why << "\n"
        << agreement(left) << "\n"
        << n->log();
  }
  EXPECT_LE(Clock::now() - killed, 20s);
  for (Node* n : left) {
    for (Node* m : left) {
      EXPECT_TRUE(reads_back(*m, "/shared/after-" + victim->name + "-via-" + n->name + ".txt",
                             "written by " + n->name));
    }
  }

  victim->start({});
  ASSERT_TRUE(victim->wait_ready(90s)) << victim->log();
  for (Node* n : left) {
    EXPECT_TRUE(reads_back(*victim, "/shared/after-" + victim->name + "-via-" + n->name + ".txt",
                           "written by " + n->name));
  }
  EXPECT_TRUE(reads_back(*victim, "/shared/before.txt", "before the restarts"));
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LossAfterRestartE2E,
                         ::testing::Values(LossCase{"FounderAfterOneFullRestart", 1, true},
                                           LossCase{"FollowerAfterOneFullRestart", 1, false},
                                           LossCase{"FounderAfterTwoFullRestarts", 2, true}),
                         [](const auto& info) { return info.param.name; });

// A node stopped and started at another port is found again: all three name one leader at one
// term within 40 s, and a write through each node reads back through every node. The same after
// the others restart, which must remember where the moved node now listens.
TEST_F(RestartsE2E, ANodeMovedToAnotherPortIsFoundAgain) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/first.txt", "first", &why)) << why;
  // The founder lost and back: another node leads when the move comes.
  ASSERT_NO_FATAL_FAILURE(kill(a));
  ASSERT_TRUE(write_file_within(b, "/shared/without-a.txt", "without a", &why)) << why;
  a.start({});
  ASSERT_TRUE(a.wait_ready(90s)) << a.log();
  const std::string before = wait_agreement(all(), 40s);
  ASSERT_TRUE(agreed(before)) << before;

  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  const int old_port = b.port;
  b.port = free_port_pair();
  ASSERT_GT(b.port, 0);
  ASSERT_NE(b.port, old_port);
  b.start({});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();

  const auto check_all = [&](const std::string& round) {
    SCOPED_TRACE(round);
    const std::string settled = wait_agreement(all(), 40s);
    ASSERT_TRUE(agreed(settled)) << settled;
    for (Node* writer : all()) {
      const std::string path = "/shared/" + round + "-via-" + writer->name + ".txt";
      ASSERT_TRUE(write_file_within(*writer, path, round + " " + writer->name, &why, 20s))
          << writer->name << ": " << why << "\n"
          << agreement(all());
      for (Node* reader : all()) EXPECT_TRUE(reads_back(*reader, path, round + " " + writer->name));
    }
  };
  ASSERT_NO_FATAL_FAILURE(check_all("moved"));
  // Files written before the move by the nodes that did not move read back everywhere too. Files
  // the moved node wrote before its move are fetched from the address recorded in their rows, which
  // no longer answers: reading those is a change of the read path, not checked here.
  for (Node* reader : all()) EXPECT_TRUE(reads_back(*reader, "/shared/first.txt", "first"));

  // The nodes that stayed restart; the moved node's new address is kept, not learned again.
  for (Node* n : {&a, &node("c")}) {
    n->proc->signal(SIGTERM);
    ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->log();
    n->start({});
    ASSERT_TRUE(n->wait_ready(90s)) << n->log();
  }
  ASSERT_NO_FATAL_FAILURE(check_all("after-restarts"));
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// Two nodes stopped together and both started at other ports, neither knowing where the other
// went: within 40 s of their return the three name one leader, and a write through each node
// reads back through every node. The same once all three restart where they now are.
TEST_F(RestartsE2E, TwoNodesMovedDuringOneOutageFindEachOther) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/first.txt", "first", &why)) << why;
  std::vector<Node*> movers{&node("b"), &node("c")};
  for (Node* n : movers) n->proc->signal(SIGTERM);
  for (Node* n : movers) ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->log();
  for (Node* n : movers) {
    const int old_port = n->port;
    n->port = free_port_pair();
    ASSERT_GT(n->port, 0);
    ASSERT_NE(n->port, old_port);
  }
  for (Node* n : movers) n->start({});
  const auto back = Clock::now();
  for (Node* n : movers) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();

  const auto check_all = [&](const std::string& round, Clock::time_point from) {
    SCOPED_TRACE(round);
    const std::string settled = wait_agreement(all(), 40s);
    ASSERT_TRUE(agreed(settled)) << settled;
    for (Node* writer : all()) {
      const std::string path = "/shared/" + round + "-via-" + writer->name + ".txt";
      ASSERT_TRUE(write_file_within(*writer, path, round + " " + writer->name, &why, 40s))
          << writer->name << ": " << why << "\n"
          << agreement(all()) << "\n"
          << writer->log();
      for (Node* reader : all()) EXPECT_TRUE(reads_back(*reader, path, round + " " + writer->name));
    }
    EXPECT_LE(Clock::now() - from, 60s);
  };
  ASSERT_NO_FATAL_FAILURE(check_all("both-moved", back));
  for (Node* reader : all()) EXPECT_TRUE(reads_back(*reader, "/shared/first.txt", "first"));

  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) ASSERT_EQ(n->proc->wait_exit(30s), 0) << n->log();
  for (Node* n : all()) n->start({});
  const auto restarted = Clock::now();
  for (Node* n : all()) ASSERT_TRUE(n->wait_ready(90s)) << n->name << "\n" << n->log();
  ASSERT_NO_FATAL_FAILURE(check_all("after-restart", restarted));
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// A node that joins after a member moved dials that member where it now is: it reads the files
// the member wrote before its move (large enough to live outside the rows).
TEST_F(RestartsE2E, ANodeJoinedAfterAMoveReadsTheMovedMembersOlderFiles) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& c = node("c");
  Node& d = node("d");
  ASSERT_GT(d.port, 0);
  std::string why;
  const std::string content(1 << 20, 'c');
  ASSERT_TRUE(write_file_within(c, "/shared/by-c.bin", content, &why)) << why;
  for (Node* n : all()) ASSERT_TRUE(reads_back(*n, "/shared/by-c.bin", content)) << n->name;

  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  c.port = free_port_pair();
  ASSERT_GT(c.port, 0);
  c.start({});
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  ASSERT_TRUE(write_file_within(c, "/shared/by-c-moved.txt", "after the move", &why, 40s)) << why;

  d.start({"--peers", a.addr(), "--token", mint_token(a)});
  ASSERT_TRUE(d.wait_ready(90s)) << d.log();
  EXPECT_TRUE(reads_back(d, "/shared/by-c.bin", content)) << d.log();
  EXPECT_TRUE(reads_back(d, "/shared/by-c-moved.txt", "after the move"));
  for (Node* n : {&a, &node("b"), &c, &d}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &node("b"), &c, &d}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// A leader whose peers are frozen stops calling itself leader within a bound, and once they
// resume the three agree on one leader again and take writes.
TEST_F(RestartsE2E, ALeaderCutOffFromTheOthersStepsDown) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  const std::string settled = wait_agreement(all(), 40s);
  ASSERT_TRUE(agreed(settled)) << settled;
  Node* lead = leader();
  ASSERT_NE(lead, nullptr);
  std::vector<Node*> others;
  for (Node* n : all()) {
    if (n != lead) others.push_back(n);
  }
  for (Node* n : others) n->proc->signal(SIGSTOP);
  const auto frozen = Clock::now();
  const auto still_leader = [&] {
    auto info = cluster_info(*lead);
    return !info || info->is_leader();
  };
  const bool stepped_down = !eventually(still_leader, false, 10s);
  const auto took = Clock::now() - frozen;
  for (Node* n : others) n->proc->signal(SIGCONT);
  EXPECT_TRUE(stepped_down) << lead->name
                            << " still calls itself leader 10 s after losing both peers\n"
                            << agreement({lead});
  EXPECT_LE(took, 5s);

  const std::string again = wait_agreement(all(), 40s);
  ASSERT_TRUE(agreed(again)) << again;
  std::string why;
  for (Node* n : all()) {
    ASSERT_TRUE(
        write_file_within(*n, "/shared/thawed-via-" + n->name + ".txt", "thawed", &why, 20s))
        << n->name << ": " << why;
  }
  for (Node* n : all()) n->proc->signal(SIGTERM);
  for (Node* n : all()) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

}  // namespace
