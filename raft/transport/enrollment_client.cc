/*
 * Lets a node that has no certificate yet join a cluster over a pinned TLS connection.
 * join_cluster_and_provision_tls splits the join token, calls request_join_cluster and stores the
 * returned material. request_join_cluster checks the endpoint and drives the channel to READY
 * before it builds the request, so PinnedCaVerifier has judged the founder's chain before the
 * password is sent. A refusal travels back through the shared Refusal, because the channel state
 * alone says only that the dial failed.
 */
#include "raft/transport/enrollment_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "lib/crypto/pem.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/openssl_util.h"
#include "lib/transport_primitives/tls.h"
#include "proto/raft.grpc.pb.h"
#include "raft/transport/certgen.h"

namespace torvi::raft::transport {

namespace tp = ::torvi::transport_primitives;
using tp::TransportError;

namespace {

// Characters a URI may hold (RFC 3986 unreserved, reserved and '%').
bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// "https://host:port" (an optional trailing "/") -> "host:port".
std::expected<std::string, std::string> target_of(std::string_view endpoint) {
  auto fail = [&](std::string_view why) { return std::unexpected("'" + std::string(endpoint) + "': " + std::string(why)); };
  if (!std::all_of(endpoint.begin(), endpoint.end(), is_uri_char)) return fail("invalid character in URI");
  constexpr std::string_view kScheme = "https://";
  if (!endpoint.starts_with(kScheme)) return fail("expected an https:// URI");
  std::string_view authority = endpoint.substr(kScheme.size());
  if (authority.ends_with("/")) authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) {
    return fail("expected https://host:port");
  }
  const std::size_t colon = authority.rfind(':');
  const bool bracketed_end = authority.back() == ']';
  // Without a port the default is 443. The bracket test keeps the last colon inside an IPv6
  // literal from being read as a port separator: "[::1]" becomes "[::1]:443", while "[::1]:2126"
  // goes on to the port check.
  if (colon == std::string_view::npos || bracketed_end) return std::string(authority) + ":443";
  const std::string_view port = authority.substr(colon + 1);
  // The order matters: at most five characters, all of them digits, is settled before std::stoul
  // runs, so it can neither throw nor overflow. 65535 passes and 65536 does not; a colon at
  // position 0 means the host is missing.
  if (colon == 0 || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535) {
    return fail("invalid port");
  }
  return std::string(authority);
}

// Accepts the founder only when a certificate of its chain has the pinned fingerprint and that
// CA verifies the leaf as a server certificate for "torvi-node".
// Why the last handshake was refused, for the dial's error text.
struct Refusal {
  // The handshake may run on a gRPC thread while the dialling thread reads the text, hence the
  // lock; get returns a copy so that nothing is read outside it.
  mutable std::mutex mu;
  std::string text;
  void set(std::string t) {
    std::lock_guard lock(mu);
    text = std::move(t);
  }
  std::string get() const {
    std::lock_guard lock(mu);
    return text;
  }
};

// gRPC calls this during the handshake. The verdict goes two ways: the status ends or continues
// the handshake, and the Refusal carries the reason to request_join_cluster.
class PinnedCaVerifier final : public ::grpc::experimental::ExternalCertificateVerifier {
 public:
  PinnedCaVerifier(std::string pin, std::shared_ptr<Refusal> refusal)
      : pin_(std::move(pin)), refusal_(std::move(refusal)) {}

  bool Verify(::grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(::grpc::Status)> /*callback*/, ::grpc::Status* sync_status) override {
    auto judged = judge(request);
    if (!judged) refusal_->set(judged.error());
    *sync_status = judged ? ::grpc::Status::OK : ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, judged.error());
    // True tells gRPC that the verdict is already in sync_status and the callback will not be
    // called, so Cancel has nothing to stop.
    return true;
  }
  void Cancel(::grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  // Takes the first PEM block as the leaf and searches the rest for the pin. The first match that
  // parses decides: a CA with the right fingerprint that did not issue the leaf ends in a refusal,
  // not in a further search.
  std::expected<void, std::string> judge(::grpc::experimental::TlsCustomVerificationCheckRequest* request) const {
    const ::grpc::string_ref chain_ref = request->peer_cert_full_chain();
    auto blocks = crypto::parse_pem_blocks(std::string_view(chain_ref.data(), chain_ref.size()));
    if (!blocks || blocks->empty() || (*blocks)[0].label != "CERTIFICATE") {
      return std::unexpected(std::string("the server presented no certificate"));
    }
    std::string error;
    auto leaf = tp::detail::parse_certificate((*blocks)[0].contents, error);
    if (!leaf) return std::unexpected("server certificate: " + error);
    // Starts at 1, so the leaf cannot stand in as its own CA; a chain of the leaf alone falls
    // through to the last error.
    for (std::size_t i = 1; i < blocks->size(); ++i) {
      const auto& block = (*blocks)[i];
      if (block.label != "CERTIFICATE") continue;
      auto fingerprint = ca_fingerprint(crypto::encode_pem_block("CERTIFICATE", block.contents));
      if (!fingerprint || *fingerprint != pin_) continue;
      auto ca = tp::detail::parse_certificate(block.contents, error);
      if (!ca) continue;
      if (leaf_signed_for_node(leaf.get(), ca.get())) return {};
      return std::unexpected(std::string("the pinned CA did not issue the server's certificate for torvi-node"));
    }
    return std::unexpected(std::string("the server's chain holds no CA with the join token's fingerprint"));
  }

  // The store holds just the pinned CA, so no system root can vouch for the leaf. The leaf must
  // validate for TLS server use and also carry the expected name. The result starts as false, so a
  // failed allocation or set-up counts as a refusal.
  static bool leaf_signed_for_node(X509* leaf, X509* ca) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (store != nullptr && ctx != nullptr && X509_STORE_add_cert(store, ca) == 1) {
      // Lets the pinned certificate end the chain even when it is not self-signed.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      // The null chain supplies no intermediates, so the pinned CA must have signed the leaf
      // directly.
      if (X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1) {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        ok = X509_verify_cert(ctx) == 1 &&
             X509_check_host(leaf, tp::kTlsServerName, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
      }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  }

  std::string pin_;
  std::shared_ptr<Refusal> refusal_;
};

}  // namespace

std::expected<::torvi::raft::JoinClusterResponse, TransportError> request_join_cluster(const JoinClusterCall& call) {
  auto target = target_of(call.endpoint);
  if (!target) return std::unexpected(TransportError::invalid_address(target.error()));
  tp::ensure_crypto_provider();

  auto refusal = std::make_shared<Refusal>();
  ::grpc::experimental::TlsChannelCredentialsOptions options;
  // The pin replaces the usual trust roots: the verifier above judges the whole chain.
  options.set_verify_server_certs(false);
  // gRPC's host check is off as well; leaf_signed_for_node checks the name instead.
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      ::grpc::experimental::ExternalCertificateVerifier::Create<PinnedCaVerifier>(call.ca_fingerprint, refusal));
  auto credentials = ::grpc::experimental::TlsCredentials(options);
  if (!credentials) return std::unexpected(TransportError::connection("JoinCluster connect failed: TLS credentials refused"));
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A private pool keeps this channel from reusing a connection that another channel made to the
  // same address, so the handshake and its pin check take place for this call.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetSslTargetNameOverride(tp::kTlsServerName);
  auto channel = ::grpc::CreateCustomChannel("dns:///" + *target, credentials, args);

  const auto timeout = std::chrono::seconds(call.timeout_seconds);
  auto deadline = std::chrono::system_clock::now() + timeout;
  bool connected = false;
  bool failed_fast = false;
  for (;;) {
    // True asks an idle channel to start connecting; without it nothing would begin the dial.
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) {
      connected = true;
      break;
    }
    // A refused connection or a failed handshake ends the dial at once.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      failed_fast = true;
      break;
    }
    // False means the deadline passed with the state unchanged. Both flags then stay false, which
    // selects the "within" text below.
    if (!channel->WaitForStateChange(state, deadline)) break;
  }
  if (!connected) {
    // The verifier's reason wins when there is one. An empty text means no chain was refused, so
    // the message is chosen by how the loop ended.
    std::string why = refusal->get();
    if (why.empty()) {
      // Said as the operator meets it: a refused dial is a node that is not running there, not a
      // wait that ran out.
      why = failed_fast ? "no enrollment listener answers at " + *target + " (the connection was refused)"
                        : "no connection to " + *target + " within " + tp::format_duration(timeout);
      why += ": the node that enrolls new nodes there (the founder) is down or does not listen on that address; "
             "start it (or name a running founder's address) and try again";
    }
    return std::unexpected(TransportError::connection("JoinCluster connect failed: " + why));
  }

  ::torvi::raft::JoinClusterRequest request;
  request.set_password(call.password);
  request.set_node_id(call.node_id);
  request.set_node_address(call.node_address);
  request.set_zone_id(call.zone_id);
  ::torvi::raft::JoinClusterResponse response;
  ::grpc::ClientContext context;
  // The call gets a fresh deadline: with 30 s, a slow connection and a slow call can take up to 60
  // s together.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  auto stub = ::torvi::raft::NodeEnrollmentService::NewStub(channel);
  const ::grpc::Status status = stub->JoinCluster(&context, request, &response);
  if (!status.ok()) return std::unexpected(TransportError::rpc("JoinCluster RPC failed: " + tp::status_display(status)));
  if (!response.success()) {
    return std::unexpected(TransportError::rpc("JoinCluster rejected: " + (response.has_error() ? response.error() : "")));
  }
  return response;
}

std::expected<void, RaftError> join_cluster_and_provision_tls(std::string_view peer_address, std::string_view token,
                                                              std::uint64_t node_id,
                                                              const std::filesystem::path& tls_dir) {
  auto parts = parse_join_token(token);
  if (!parts) return std::unexpected(RaftError::config(parts.error()));
  std::string_view host = peer_address;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  JoinClusterCall call{"https://" + std::string(host), "", "root", parts->password, node_id, 30, parts->fingerprint};
  auto reply = request_join_cluster(call);
  if (!reply) return std::unexpected(RaftError::raft("JoinCluster RPC failed: " + reply.error().text()));
  JoinedMaterial material{reply->ca_pem(), reply->node_cert_pem(), reply->node_key_pem(), std::nullopt};
  if (reply->has_api_key_secret()) material.api_key_secret = reply->api_key_secret();
  // The kind of error hangs on the wording: if store_joined_material changed one of the two
  // prefixes tested here, that failure would turn from a Raft error into a Config error.
  if (auto stored = store_joined_material(tls_dir, parts->fingerprint, material); !stored) {
    // A CA that cannot be read or is not the pinned one is the founder's fault; the rest are this
    // node's files.
    if (stored.error().starts_with("CA fingerprint mismatch") ||
        stored.error().starts_with("Failed to compute CA fingerprint")) {
      return std::unexpected(RaftError::raft(stored.error()));
    }
    return std::unexpected(RaftError::config(stored.error()));
  }
  return {};
}

}  // namespace torvi::raft::transport
