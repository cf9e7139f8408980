// Two registries, each behind its own node server on 127.0.0.1 with mutual TLS and a node
// certificate naming its ".node_id": one zone replicated between them, written on one and read on
// both, peers learned only from the verified sender, then removed.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>

#include "lib/rt/block_on.h"
#include "raft/node_id.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/certgen.h"
#include "raft/transport/node_server.h"
#include "raft/transport/node_server_testutil.h"
#include "raft/transport/wait_testutil.h"
#include "raft/transport/zone_transport_service.h"
#include "raft/zone_helpers.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
namespace tp = transport_primitives;
using testing::eventually;
using transport::CertAndKey;

constexpr std::uint64_t kStranger = 77;

struct Ca {
  CertAndKey ca = *transport::generate_zone_ca("root");
  // A node of this cluster that hosts no replica of the zone.
  CertAndKey stranger = *transport::generate_node_cert(kStranger, "root", ca.cert_pem, ca.key_pem, {}, std::nullopt);
};

struct Node {
  testing::TempDir dir{"zreg-node"};
  std::uint64_t id = 0;
  CertAndKey cert;
  std::shared_ptr<ZoneRaftRegistry> registry;
  std::unique_ptr<transport::RunningNodeServer> server;

  Node(const Ca& ca, const rt::Handle& runtime) {
    id = read_or_mint_node_id(dir.path).value();
    cert = *transport::generate_node_cert(id, "root", ca.ca.cert_pem, ca.ca.key_pem, {}, std::nullopt);
    const tp::TlsConfig tls{cert.cert_pem, cert.key_pem, ca.ca.cert_pem};
    registry = ZoneRaftRegistry::with_tls(dir.path / "zones", id, tls);
    auto reg = registry;
    transport::NodeServices services{
        std::make_shared<transport::ZoneTransportServiceImpl>(zone_service_registry(registry, runtime), runtime),
        nullptr, [reg] { return reg->list_zones().size(); }};
    auto started = transport::RaftGrpcServer(tls, "127.0.0.1:0", std::move(services)).start();
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    server = std::move(*started);
    registry->set_self_address(address());
  }
  ~Node() {
    registry->shutdown_all();
    registry->await_stopped_loops(std::chrono::seconds(20));
    server->shutdown(std::chrono::milliseconds(0));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
  tp::PeerAddress peer() const {
    return tp::PeerAddress::parse(std::to_string(id) + "@" + address(), true, true).value();
  }
};

// StepMessage as the stranger node sends it: a stale heartbeat answer that changes no zone.
::torvi::transport::testutil::RawResult step_as_stranger(const Ca& ca, const Node& target, std::uint64_t from,
                                                         const std::string& sender_address) {
  const CertAndKey& cert = ca.stranger;
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = ca.ca.cert_pem;
  o.pem_cert_chain = cert.cert_pem;
  o.pem_private_key = cert.key_pem;
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(target.address(), ::grpc::SslCredentials(o), args);
  consensus::Message m;
  m.msg_type = consensus::MessageType::MsgHeartbeatResponse;
  m.from = from;
  m.to = target.id;
  m.term = 1;
  StepMessageRequest r;
  r.set_zone_id("alpha");
  r.set_message(m.encode());
  r.set_sender_address(sender_address);
  return ::torvi::transport::testutil::call_raw(channel, std::string(proto::kZoneTransportPrefix) + "StepMessage",
                                                {r.SerializeAsString()});
}

TEST(ZoneRegistryPair, OneZoneReplicatedOverMutualTls) {
  auto runtime = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "zreg-pair", .worker_threads = 3}));
  const rt::Handle rt = runtime->handle();
  const Ca ca;
  {
    Node a(ca, rt);
    Node b(ca, rt);
    ASSERT_NE(a.id, b.id);
    auto za = a.registry->create_zone("alpha", {b.peer()}, rt);
    auto zb = b.registry->create_zone("alpha", {a.peer()}, rt);
    ASSERT_TRUE(za.has_value()) << za.error().to_string();
    ASSERT_TRUE(zb.has_value()) << zb.error().to_string();
    ASSERT_TRUE(eventually([&] { return (*za)->is_leader() || (*zb)->is_leader(); }, std::chrono::seconds(30)));
    ZoneNode leader = (*za)->is_leader() ? *za : *zb;

    const std::string row = make_entry_row("/m", kEntryMount, "alpha", "beta");
    ASSERT_TRUE(propose_entry_row(rt, *leader, "/m", row).has_value());
    for (const ZoneNode& z : {*za, *zb}) {
      EXPECT_TRUE(eventually([&] {
        auto got = read_mount_entry(rt, *z, "/m");
        return got && *got == std::optional<std::string>(row);
      }, std::chrono::seconds(30)));
    }
    EXPECT_EQ(increment_links_count(rt, *leader, 5).value(), std::optional<std::uint64_t>(5));

    // Peer maps: each knows the other, under its own id.
    EXPECT_EQ(a.registry->get_peers("alpha")->at(b.id).endpoint, "https://" + b.address());
    EXPECT_EQ(b.registry->get_peers("alpha")->at(a.id).endpoint, "https://" + a.address());

    // A message speaking for another node is refused before its address is learned.
    const std::uint64_t stranger = kStranger;
    auto refused = step_as_stranger(ca, a, b.id, "127.0.0.1:1");
    EXPECT_EQ(refused.code, 7) << refused.message;  // PERMISSION_DENIED
    EXPECT_EQ(refused.message, proto::sender_mismatch_text("StepMessage", b.id, stranger));
    EXPECT_EQ(a.registry->get_peers("alpha")->at(b.id).endpoint, "https://" + b.address());
    EXPECT_FALSE(a.registry->get_peers("alpha")->contains(stranger));
    // One speaking for itself is still no member of the zone: refused, and its address is not
    // learned (a node removed from a zone keeps its certificate).
    auto heard = step_as_stranger(ca, a, stranger, "127.0.0.1:9");
    EXPECT_EQ(heard.code, 7) << heard.message;
    EXPECT_EQ(heard.message, transport::not_a_member_text(stranger, "alpha"));
    EXPECT_FALSE(a.registry->get_peers("alpha")->contains(stranger));

    // Removal on one node: gone there, the other keeps its replica.
    za->reset();
    zb->reset();
    leader.reset();
    ASSERT_TRUE(b.registry->remove_zone_blocking("alpha", rt).has_value());
    EXPECT_FALSE(fs::exists(b.dir.path / "zones" / "alpha"));
    EXPECT_EQ(b.registry->get_node("alpha"), nullptr);
    ZoneNode kept = a.registry->get_node("alpha");
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_mount_entry(rt, *kept, "/m").value(), std::optional<std::string>(row));
    // Its stray messages do not bring the zone back on the removed node within the hold-off.
    EXPECT_TRUE(b.registry->removed_at("alpha").has_value());
    EXPECT_TRUE(b.registry->list_zones().empty());
  }
  runtime->shutdown();
}

}  // namespace
}  // namespace torvi::raft
