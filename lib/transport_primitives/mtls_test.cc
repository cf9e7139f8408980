// End-to-end mutual TLS over gRPC on 127.0.0.1: the federated verifier admits cluster clients,
// foreign clients only while their CA is registered, and nobody without a certificate.
#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/server_limits.h"
#include "lib/transport_primitives/tls_testutil.h"

namespace torvi::transport_primitives {
namespace {

namespace tu = testutil;

// Answers every call on any method with the request bytes.
class EchoService final : public grpc::CallbackGenericService {
  // Called once per incoming call. The reactor owns itself from here on and goes away in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      // The first read is queued at construction; after that each completed read starts a write
      // and each completed write starts the next read. With only one operation in flight, a single
      // buffer is enough.
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        // A failed read means the client has sent its last message (or the call is broken), so the
        // echo ends with OK.
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWrite(&buf_);
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        StartRead(&buf_);
      }
      // gRPC calls this last, when no other reaction can follow, so this is the one place where
      // deleting is possible.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Reactor();
  }
};

struct EchoServer {
  // Declared before the server so that it is destroyed after it: the server holds a plain pointer
  // to the service.
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  explicit EchoServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder builder;
    // Without this, port sharing could let another server listen on the same port and receive some
    // of the connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    apply_server_limits(builder);
    // Port 0 lets the kernel choose; the chosen number is written to the port member during
    // BuildAndStart, so target() is meaningful only afterwards.
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    builder.RegisterCallbackGenericService(&service);
    // Null when the server cannot start, which is why tests check this pointer before calling.
    server = builder.BuildAndStart();
  }
  ~EchoServer() {
    // Calls still running after five seconds are cancelled, so a stuck test cannot block the
    // teardown forever.
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

struct CallResult {
  grpc::Status status;
  std::string reply;
};

CallResult echo_call(const ClientEndpoint& endpoint, const std::string& payload) {
  // A copy, so that the argument set below does not change the caller's endpoint, which some tests
  // use for several calls.
  ClientEndpoint e = endpoint;
  // A fresh connection per call, so one call's handshake never serves another.
  e.arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = e.connect();
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // The generic service answers any method name, so this path needs no proto definition.
  stub.UnaryCall(&ctx, "/torvi.test.Echo/Echo", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  auto fut = done.get_future();
  // The 10-second deadline should end the call well before this limit. If not, the call is
  // cancelled and waited for again, because the callback and gRPC still refer to the locals of
  // this function.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ctx.TryCancel();
    fut.wait();
  }
  CallResult out{fut.get(), {}};
  if (out.status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    // A reply may arrive split over several slices, so they are joined in order.
    for (const auto& s : slices) out.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

class MutualTls : public ::testing::Test {
 protected:
  // The two CAs are made once and shared by the whole suite, as the tests only read them.
  static void SetUpTestSuite() {
    cluster_ca_ = new tu::TestCert(tu::make_ca("torvi cluster CA"));
    foreign_ca_ = new tu::TestCert(tu::make_ca("other org CA"));
  }
  static void TearDownTestSuite() {
    delete cluster_ca_;
    delete foreign_ca_;
  }

  // Each test gets its own verifier and server, so foreign CAs registered by one test are not seen
  // by the next.
  void SetUp() override {
    auto v = FederatedClientCertVerifier::create(cluster_ca_->cert_pem);
    ASSERT_TRUE(v) << v.error();
    verifier_ = *v;
    const auto server_cert = tu::issue(*cluster_ca_, "node-1");
    auto creds = server_config(verifier_, server_cert.cert_pem, server_cert.key_pem);
    ASSERT_TRUE(creds) << creds.error();
    server_ = std::make_unique<EchoServer>(*creds);
    ASSERT_TRUE(server_->server) << "server did not start";
  }

  ClientEndpoint tls_endpoint(const tu::TestCert& client) {
    auto e = apply_tls(client_endpoint(server_->target()),
                       TlsConfig{client.cert_pem, client.key_pem, cluster_ca_->cert_pem});
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }

  static tu::TestCert* cluster_ca_;
  static tu::TestCert* foreign_ca_;
  // Kept by the test as well as handed to the server credentials, so a test can change the foreign
  // CAs while the server runs.
  std::shared_ptr<FederatedClientCertVerifier> verifier_;
  std::unique_ptr<EchoServer> server_;
};

tu::TestCert* MutualTls::cluster_ca_ = nullptr;
tu::TestCert* MutualTls::foreign_ca_ = nullptr;

TEST_F(MutualTls, AdmitsClusterClientOverIpAddress) {
  const auto client = tu::issue(*cluster_ca_, "node-2");
  const auto r = echo_call(tls_endpoint(client), "hello");
  ASSERT_TRUE(r.status.ok()) << r.status.error_code() << " " << r.status.error_message();
  EXPECT_EQ(r.reply, "hello");
}

TEST_F(MutualTls, ForeignClientAdmittedOnlyWhileItsCaIsRegistered) {
  const auto client = tu::issue(*foreign_ca_, "agent-of-other-org");
  // The same endpoint serves all three calls; only the verifier changes between them, and the
  // fresh connection per call makes each one face the current set.
  const auto endpoint = tls_endpoint(client);
  EXPECT_FALSE(echo_call(endpoint, "x").status.ok()) << "foreign CA not yet registered";

  ASSERT_TRUE(verifier_->set_foreign_cas({ForeignCaAnchor{"other.org", foreign_ca_->cert_der}}));
  const auto admitted = echo_call(endpoint, "federated");
  ASSERT_TRUE(admitted.status.ok()) << admitted.status.error_message();
  EXPECT_EQ(admitted.reply, "federated");

  // The new list replaces the old one, so an empty list withdraws the anchor without a server
  // restart.
  ASSERT_TRUE(verifier_->set_foreign_cas({}));
  // The handshake ends the connection: the client hears of no authentication failure, only of a
  // connection that went away (as the README says).
  const auto refused = echo_call(endpoint, "x");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << "anchor removed: " << refused.status.error_message();
  // The cluster's own clients are unaffected throughout.
  EXPECT_TRUE(echo_call(tls_endpoint(tu::issue(*cluster_ca_, "node-3")), "y").status.ok());
}

TEST_F(MutualTls, AdmitsClientPresentingAnIntermediate) {
  const auto mid = tu::issue(*cluster_ca_, "agents CA", {.is_ca = true});
  auto agent = tu::issue(mid, "agent-7");
  EXPECT_FALSE(echo_call(tls_endpoint(agent), "x").status.ok()) << "intermediate not presented";
  // The server knows only the cluster CA, so the client must send the link between it and the
  // leaf. The leaf stays first and the intermediate follows.
  agent.cert_pem += mid.cert_pem;
  const auto r = echo_call(tls_endpoint(agent), "chain");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.reply, "chain");
}

TEST_F(MutualTls, RefusesClientWithoutCertificate) {
  grpc::SslCredentialsOptions opts;
  // The root and the name override let the client accept the server, which leaves the missing
  // client certificate as the reason for the refusal.
  opts.pem_root_certs = cluster_ca_->cert_pem;
  ClientEndpoint e = client_endpoint(server_->target());
  e.credentials = grpc::SslCredentials(opts);
  e.arguments.SetSslTargetNameOverride(kTlsServerName);
  const auto r = echo_call(e, "x");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE) << r.status.error_message();
}

TEST_F(MutualTls, RefusesSelfSignedClient) {
  const auto self = tu::make_ca("self-signed");
  // The client's certificate is issued by a CA that is neither the cluster's nor registered as
  // foreign.
  const auto r = echo_call(tls_endpoint(tu::issue(self, "mallory")), "x");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE) << r.status.error_message();
}

// A raw TLS handshake shows what the server asks for and what it negotiates.
struct RawHandshake {
  std::vector<std::string> requested_issuers;  // one-line subject names
  std::string alpn;
  // Set once the client side of the handshake is complete. Under TLS 1.3 that comes before the
  // server has judged the client certificate, so it does not prove admission.
  bool connected = false;
};

RawHandshake raw_handshake(int port, const tu::TestCert& client) {
  RawHandshake out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten seconds for each blocking send or receive, so a silent server fails the handshake instead
  // of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* b = BIO_new_mem_buf(client.cert_pem.data(), static_cast<int>(client.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The context takes its own reference to the certificate, so the local one is released below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, client.key.get());
  X509_free(cert);
  // ALPN wire form: each protocol name is preceded by its length in one byte, here 2 for "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, kTlsServerName);
  if (SSL_connect(ssl) == 1) {
    out.connected = true;
    // On the client side this is the list of CA names the server sent in its certificate request.
    // It belongs to the connection and is not freed here.
    if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        char buf[256];
        X509_NAME_oneline(sk_X509_NAME_value(names, i), buf, sizeof buf);
        out.requested_issuers.emplace_back(buf);
      }
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // The name is not NUL-terminated and lives inside the connection object, so it is copied by
    // length before SSL_free.
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  }
  // SSL_set_fd does not hand over the descriptor, hence the separate close.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

TEST_F(MutualTls, CertificateRequestNamesOnlyTheClusterCaAndAlpnIsH2) {
  // A foreign CA is registered first, so the check below shows that it is accepted without being
  // announced to every client.
  ASSERT_TRUE(verifier_->set_foreign_cas({ForeignCaAnchor{"other.org", foreign_ca_->cert_der}}));
  const auto hs = raw_handshake(server_->port, tu::issue(*cluster_ca_, "node-4"));
  ASSERT_TRUE(hs.connected);
  EXPECT_EQ(hs.requested_issuers, std::vector<std::string>{"/CN=torvi cluster CA"});
  EXPECT_EQ(hs.alpn, "h2");
}

TEST(ClientChannel, RefusesServerCertificateWithoutTheNodeName) {
  const auto ca = tu::make_ca("name-check CA");
  auto verifier = FederatedClientCertVerifier::create(ca.cert_pem);
  ASSERT_TRUE(verifier);
  // The certificate chains to the right CA and even names the dialled IP address, so only the
  // missing node name can make the client refuse it.
  const auto wrong = tu::issue(ca, "node-x", {.dns_names = {"node-x"}, .ip_addresses = {"127.0.0.1"}});
  auto creds = server_config(*verifier, wrong.cert_pem, wrong.key_pem);
  ASSERT_TRUE(creds) << creds.error();
  EchoServer server(*creds);
  ASSERT_TRUE(server.server);
  const auto client = tu::issue(ca, "node-y");
  auto e = apply_tls(client_endpoint(server.target()), {client.cert_pem, client.key_pem, ca.cert_pem});
  ASSERT_TRUE(e);
  EXPECT_FALSE(echo_call(*e, "x").status.ok());
}

TEST(ClientChannel, RefusesServerChainingToAnotherCa) {
  const auto ca = tu::make_ca("trusted CA");
  const auto other = tu::make_ca("untrusted CA");
  auto verifier = FederatedClientCertVerifier::create(ca.cert_pem);
  ASSERT_TRUE(verifier);
  // The client's own certificate is from the CA the verifier knows, so the call must fail on the
  // server's chain. Building the credentials still succeeds: the client is the one to notice.
  const auto server_cert = tu::issue(other, "impostor");
  auto creds = server_config(*verifier, server_cert.cert_pem, server_cert.key_pem);
  ASSERT_TRUE(creds);
  EchoServer server(*creds);
  ASSERT_TRUE(server.server);
  const auto client = tu::issue(ca, "node-y");
  auto e = apply_tls(client_endpoint(server.target()), {client.cert_pem, client.key_pem, ca.cert_pem});
  ASSERT_TRUE(e);
  EXPECT_FALSE(echo_call(*e, "x").status.ok());
}

}  // namespace
}  // namespace torvi::transport_primitives
