#include "lib/transport_primitives/channel.h"

#include <grpcpp/create_channel.h>
#include <openssl/x509.h>

#include "lib/crypto/pem.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "lib/transport_primitives/openssl_util.h"

namespace torvi::transport_primitives {
namespace {

std::unexpected<TransportError> refused(std::string text) {
  return std::unexpected(TransportError::grpc_transport(std::move(text)));
}

}  // namespace

std::shared_ptr<grpc::Channel> ClientEndpoint::connect() const {
  return grpc::CreateCustomChannel(target, credentials, arguments);
}

ClientEndpoint client_endpoint(std::string target) {
  ClientEndpoint e{std::move(target), grpc::InsecureChannelCredentials(), {}};
  e.arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return e;
}

std::expected<ClientEndpoint, TransportError> apply_tls(ClientEndpoint endpoint,
                                                        const TlsConfig& tls) {
  ensure_crypto_provider();
  // gRPC accepts any text here and fails only at connect time; check the material now so the
  // caller learns at once what is wrong.
  auto ca = certificate_ders(tls.ca_pem, "CA");
  if (!ca) return refused(ca.error());
  if (ca->empty()) return refused("CA PEM has no CERTIFICATE block");
  std::string error;
  for (const auto& der : *ca) {
    if (!detail::parse_certificate(der, error)) return refused("CA certificate: " + error);
  }
  auto chain = certificate_ders(tls.cert_pem, "client cert");
  if (!chain) return refused(chain.error());
  if (chain->empty()) return refused("client cert PEM has no CERTIFICATE block");
  std::vector<detail::X509Ptr> certs;
  for (const auto& der : *chain) {
    auto c = detail::parse_certificate(der, error);
    if (!c) return refused("client certificate: " + error);
    certs.push_back(std::move(c));
  }
  auto key_blocks = crypto::parse_pem_blocks(tls.key_pem);
  if (!key_blocks) return refused("client key PEM: " + key_blocks.error());
  const crypto::PemBlock* key_block = nullptr;
  for (const auto& b : *key_blocks) {
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) return refused("client key PEM has no private key block");
  auto key = detail::parse_private_key(key_block->contents, key_block->label == "PRIVATE KEY", error);
  if (!key) return refused("client key: " + error);
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    return refused("client key: " +
                   detail::take_openssl_error("the key does not match the certificate"));
  }

  grpc::SslCredentialsOptions options;
  for (const auto& der : *ca) options.pem_root_certs += crypto::encode_pem_block("CERTIFICATE", der);
  for (const auto& der : *chain) options.pem_cert_chain += crypto::encode_pem_block("CERTIFICATE", der);
  options.pem_private_key = crypto::encode_pem_block(key_block->label, key_block->contents);
  auto creds = grpc::SslCredentials(options);
  if (!creds) return refused("TLS credentials refused by gRPC");
  endpoint.credentials = std::move(creds);
  endpoint.arguments.SetSslTargetNameOverride(kTlsServerName);
  return endpoint;
}

}  // namespace torvi::transport_primitives
