#include "lib/transport_primitives/federated_tls.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <optional>

#include "lib/crypto/hex.h"
#include "lib/crypto/pem.h"
#include "lib/transport_primitives/openssl_util.h"
#include "lib/transport_primitives/tls.h"

namespace torvi::transport_primitives {

// One standard verifier: a store of trust anchors. A new cell is made for every replacement; a
// handshake that loaded the old one keeps it alive until it is done.
// One store per anchor, cluster CA first: every cluster names its CA alike, and OpenSSL picks
// an issuer by name alone when the leaf carries no authority key id, so two anchors with one
// name in one store would make the second cluster's certificates fail on the first's key.
struct FederatedClientCertVerifier::VerifierCell {
  std::vector<X509_STORE*> stores;
  ~VerifierCell() {
    for (X509_STORE* s : stores) X509_STORE_free(s);
  }
};

namespace {

using Cell = FederatedClientCertVerifier::VerifierCell;

std::expected<std::shared_ptr<const Cell>, std::string> build_client_verifier(
    std::span<const std::uint8_t> cluster_ca_der,
    const std::vector<std::span<const std::uint8_t>>& foreign_ders) {
  ensure_crypto_provider();
  auto cell = std::make_shared<Cell>();
  // Adds one store trusting `der`; `prefix` begins its error texts.
  auto add_anchor = [&cell](std::span<const std::uint8_t> der, const std::string& prefix)
      -> std::expected<void, std::string> {
    std::string error;
    auto ca = detail::parse_certificate(der, error);
    if (!ca) return std::unexpected(prefix + error);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      return std::unexpected("client verifier build failed: " + detail::take_openssl_error("out of memory"));
    }
    cell->stores.push_back(store);
    // The anchor is trusted as it stands, self-signed or not.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_STORE_add_cert(store, ca.get()) != 1) {
      return std::unexpected(prefix + detail::take_openssl_error("refused by the trust store"));
    }
    return {};
  };
  if (auto added = add_anchor(cluster_ca_der, "cluster CA is not a valid root: "); !added) {
    return std::unexpected(added.error());
  }
  for (std::size_t i = 0; i < foreign_ders.size(); ++i) {
    const std::string prefix = "foreign CA #" + std::to_string(i) + " is not a valid root: ";
    if (auto added = add_anchor(foreign_ders[i], prefix); !added) return std::unexpected(added.error());
  }
  return cell;
}

std::string pem_chain(const std::vector<std::vector<std::uint8_t>>& ders) {
  std::string out;
  for (const auto& d : ders) out += crypto::encode_pem_block("CERTIFICATE", d);
  return out;
}

// Hands gRPC's verification requests to the shared verifier.
class GrpcClientVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit GrpcClientVerifier(std::shared_ptr<FederatedClientCertVerifier> verifier)
      : verifier_(std::move(verifier)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/,
              grpc::Status* sync_status) override {
    auto result = judge(request);
    *sync_status = result ? grpc::Status::OK
                          : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, result.error());
    return true;  // decided synchronously
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::expected<void, std::string> judge(
      grpc::experimental::TlsCustomVerificationCheckRequest* request) const {
    const grpc::string_ref leaf_ref = request->peer_cert();
    const std::string_view leaf_pem(leaf_ref.data(), leaf_ref.size());
    auto leaf = crypto::parse_pem_blocks(leaf_pem);
    if (!leaf || leaf->empty()) return std::unexpected(std::string("client certificate required"));
    std::vector<std::vector<std::uint8_t>> chain = {std::move((*leaf)[0].contents)};
    const grpc::string_ref chain_ref = request->peer_cert_full_chain();
    if (auto rest = crypto::parse_pem_blocks(std::string_view(chain_ref.data(), chain_ref.size()))) {
      for (auto& b : *rest) {
        if (b.label == "CERTIFICATE" && b.contents != chain[0]) chain.push_back(std::move(b.contents));
      }
    }
    return verifier_->verify_client_cert(chain);
  }

  std::shared_ptr<FederatedClientCertVerifier> verifier_;
};

}  // namespace

FederatedClientCertVerifier::~FederatedClientCertVerifier() = default;

std::expected<std::shared_ptr<FederatedClientCertVerifier>, std::string>
FederatedClientCertVerifier::create(std::string_view cluster_ca_pem) {
  auto der = first_certificate_der(cluster_ca_pem, "cluster CA");
  if (!der) return std::unexpected(std::move(der.error()));
  auto cell = build_client_verifier(*der, {});
  if (!cell) return std::unexpected(std::move(cell.error()));

  std::shared_ptr<FederatedClientCertVerifier> v(new FederatedClientCertVerifier());
  std::string error;
  auto ca = detail::parse_certificate(*der, error);
  unsigned char* name_der = nullptr;
  const int name_len = ca ? i2d_X509_NAME(X509_get_subject_name(ca.get()), &name_der) : -1;
  if (name_len <= 0) {
    return std::unexpected("client verifier build failed: " +
                           detail::take_openssl_error("cannot encode the CA subject"));
  }
  v->base_hints_.emplace_back(name_der, name_der + name_len);
  OPENSSL_free(name_der);
  v->cluster_ca_der_ = std::move(*der);
  v->inner_.store(std::move(*cell));
  v->anchors_.store(std::make_shared<const std::vector<ForeignCaAnchor>>());
  static std::atomic<std::uint64_t> next_id{1};
  v->id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  return v;
}

std::expected<void, std::string> FederatedClientCertVerifier::set_foreign_cas(
    const std::vector<ForeignCaAnchor>& anchors) {
  std::vector<std::span<const std::uint8_t>> ders;
  ders.reserve(anchors.size());
  for (const auto& a : anchors) ders.emplace_back(a.ca_cert_der);
  auto cell = build_client_verifier(cluster_ca_der_, ders);
  if (!cell) return std::unexpected(std::move(cell.error()));
  inner_.store(std::move(*cell));
  anchors_.store(std::make_shared<const std::vector<ForeignCaAnchor>>(anchors));
  anchors_generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

std::expected<void, std::string> FederatedClientCertVerifier::verify_client_cert(
    std::span<const std::vector<std::uint8_t>> chain) const {
  if (chain.empty()) return std::unexpected(std::string("client certificate required"));
  const std::shared_ptr<const VerifierCell> cell = inner_.load();
  std::string error;
  auto leaf = detail::parse_certificate(chain[0], error);
  if (!leaf) return std::unexpected("client certificate: " + error);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  std::vector<detail::X509Ptr> keep;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto c = detail::parse_certificate(chain[i], error);
    if (!c) {
      sk_X509_free(untrusted);
      return std::unexpected("client certificate chain: " + error);
    }
    sk_X509_push(untrusted, c.get());
    keep.push_back(std::move(c));
  }
  // Admitted when any anchor's store verifies the chain; refused with the cluster CA's reason.
  std::expected<void, std::string> result;
  for (std::size_t i = 0; i < cell->stores.size(); ++i) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::optional<std::string> failure;
    if (ctx == nullptr || X509_STORE_CTX_init(ctx, cell->stores[i], leaf.get(), untrusted) != 1) {
      failure = "client certificate: " + detail::take_openssl_error("cannot verify");
    } else {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
      if (X509_verify_cert(ctx) != 1) {
        failure = std::string("client certificate: ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
      }
    }
    X509_STORE_CTX_free(ctx);
    if (!failure) {
      result = {};
      break;
    }
    if (i == 0) result = std::unexpected(*failure);
  }
  sk_X509_free(untrusted);
  return result;
}

std::vector<ForeignCaAnchor> FederatedClientCertVerifier::anchors() const {
  return *anchors_.load();
}

std::string FederatedClientCertVerifier::debug_string() const {
  const auto anchors = anchors_.load();
  std::string out = "FederatedClientCertVerifier { cluster_ca_der: " +
                    std::to_string(cluster_ca_der_.size()) + " bytes, base_hints: [";
  for (std::size_t i = 0; i < base_hints_.size(); ++i) {
    if (i != 0) out += ", ";
    out += crypto::to_hex(base_hints_[i]);
  }
  out += "], inner: VerifierCell, anchors: [";
  for (std::size_t i = 0; i < anchors->size(); ++i) {
    if (i != 0) out += ", ";
    out += (*anchors)[i].trust_domain_id + " " + (*anchors)[i].fingerprint_hex();
  }
  return out + "] }";
}

std::expected<std::shared_ptr<grpc::ServerCredentials>, std::string> server_config(
    std::shared_ptr<FederatedClientCertVerifier> verifier, std::string_view cert_pem,
    std::string_view key_pem) {
  ensure_crypto_provider();
  auto certs = certificate_ders(cert_pem, "server cert");
  if (!certs) return std::unexpected(std::move(certs.error()));
  if (certs->empty()) return std::unexpected(std::string("server cert PEM has no CERTIFICATE block"));

  auto key_blocks = crypto::parse_pem_blocks(key_pem);
  if (!key_blocks) return std::unexpected("server key PEM: " + key_blocks.error());
  if (key_blocks->empty()) return std::unexpected(std::string("server key PEM: no PEM block found"));
  const crypto::PemBlock& key_block = key_blocks->front();
  if (key_block.label != "PRIVATE KEY") {
    return std::unexpected("server key must be a PKCS#8 `PRIVATE KEY` block, found `" +
                           key_block.label + "`");
  }

  // gRPC reports unusable material only when a client connects; refuse it here instead.
  std::string error;
  std::vector<detail::X509Ptr> parsed;
  for (const auto& der : *certs) {
    auto c = detail::parse_certificate(der, error);
    if (!c) return std::unexpected("server config: " + error);
    parsed.push_back(std::move(c));
  }
  auto key = detail::parse_private_key(key_block.contents, true, error);
  if (!key) return std::unexpected("server config: " + error);
  if (X509_check_private_key(parsed.front().get(), key.get()) != 1) {
    return std::unexpected("server config: " +
                           detail::take_openssl_error("the key does not match the certificate"));
  }

  namespace gx = grpc::experimental;
  // The root certificate given to gRPC only fills the certificate request's list of acceptable
  // issuers (the cluster CA alone); judging the client's chain is the verifier's job.
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      pem_chain({verifier->cluster_ca_der()}),
      std::vector<gx::IdentityKeyCertPair>{
          {crypto::encode_pem_block("PRIVATE KEY", key_block.contents), pem_chain(*certs)}});
  gx::TlsServerCredentialsOptions options(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  options.set_certificate_verifier(
      gx::ExternalCertificateVerifier::Create<GrpcClientVerifier>(std::move(verifier)));
  auto creds = gx::TlsServerCredentials(options);
  if (!creds) return std::unexpected(std::string("server config: credentials refused by gRPC"));
  return creds;
}

}  // namespace torvi::transport_primitives
