#include "raft/transport/node_server_testutil.h"

#include "lib/transport_primitives/loopback_testutil.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvi::raft::transport::testutil {

Pki::Pki() {
  ca = *generate_zone_ca("root");
  server = *generate_node_cert(1, "root", ca.cert_pem, ca.key_pem, {}, "one");
  node7 = *generate_node_cert(7, "alpha", ca.cert_pem, ca.key_pem, {}, "seven");
  agent = *generate_agent_cert("bob", ca.cert_pem, ca.key_pem);
  foreign_ca = *generate_zone_ca("root");
  // Same node id as node7, but signed with foreign_ca's key, so the id alone cannot tell the two
  // apart.
  foreign_node = *generate_node_cert(7, "root", foreign_ca.cert_pem, foreign_ca.key_pem, {}, "f7");
  stranger_ca = *generate_zone_ca("root");
  stranger = *generate_node_cert(7, "root", stranger_ca.cert_pem, stranger_ca.key_pem, {}, "s7");
}

const Pki& pki() {
  static const Pki p;
  return p;
}

std::shared_ptr<::grpc::Channel> mtls_client(int port, const CertAndKey* identity) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = pki().ca.cert_pem;
  if (identity != nullptr) {
    o.pem_cert_chain = identity->cert_pem;
    o.pem_private_key = identity->key_pem;
  }
  ::grpc::ChannelArguments args;
  // The dialled target is an IP address; this is the name the server's certificate is checked
  // against instead.
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt("grpc.enable_http_proxy", 0);
  // Without a local pool, gRPC may share one connection between channels with equal target and
  // settings.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::SslCredentials(o), args);
}

LoopbackSocket loopback_socket(bool listen) {
  LoopbackSocket out;
  if (!listen) {
    // A port nothing listens on, reserved so that no other test binds it meanwhile.
    out.port = torvi::testutil::free_port();
    return out;
  }
  out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel choose; getsockname then reads the choice back.
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listen && ::listen(out.fd, 64) != 0) || ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return out;
  }
  out.port = ntohs(a.sin_port);
  return out;
}

}  // namespace torvi::raft::transport::testutil
