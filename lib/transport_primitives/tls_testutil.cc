/*
 * Builds throwaway certificates for tests. Both makers generate a fresh key, fill in an unsigned
 * certificate, add extensions and sign last, because the signature covers all that was set before
 * it. The result leaves as a TestCert holding PEM, DER and the live key, so a CA made here can be
 * handed straight back in as the issuer of the next certificate. OpenSSL failures that are checked
 * surface as std::runtime_error.
 */
#include "lib/transport_primitives/tls_testutil.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace torvi::transport_primitives::testutil {

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Takes ownership of `bio`. The text is copied out first because `data` points into the buffer
// that BIO_free releases.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "EC key generation");
  return std::shared_ptr<EVP_PKEY>(k, PkeyDeleter{});
}

// The context names issuer and subject so that computed values work: "hash" is derived from the
// subject's public key, which must therefore be set already. X509_add_ext stores a copy, hence the
// free afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Consumes `cert`: it is freed here and must not be used by the caller afterwards.
TestCert finish(X509* cert, std::shared_ptr<EVP_PKEY> key, const std::string& cn) {
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert_pem = bio_text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(b);
  // A null pointer makes i2d_X509 allocate the buffer itself, to be released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  check(len > 0, "DER encoding");
  out.cert_der.assign(der, der + len);
  OPENSSL_free(der);
  out.key = std::move(key);
  out.subject_cn = cn;
  X509_free(cert);
  return out;
}

X509* new_cert(const std::string& cn, EVP_PKEY* key) {
  // Shared by all certificates of the process, so two from the same issuer never carry the same
  // serial; the first gets 1000.
  static std::atomic<long> serial{1000};
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past tolerates small clock differences; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCert make_ca(const std::string& common_name) {
  auto key = new_key();
  X509* cert = new_cert(common_name, key.get());
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "self-signing");
  return finish(cert, std::move(key), common_name);
}

TestCert issue(const TestCert& issuer, const std::string& common_name,
               const LeafOptions& options) {
  auto key = new_key();
  X509* cert = new_cert(common_name, key.get());
  // d2i_X509 advances the pointer it is given, so it works on a copy.
  const unsigned char* p = issuer.cert_der.data();
  X509* issuer_cert = d2i_X509(nullptr, &p, static_cast<long>(issuer.cert_der.size()));
  check(issuer_cert != nullptr, "issuer certificate");
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (options.is_ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    // Both usages let one leaf serve as either end of a mutual TLS connection.
    add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san;
  for (const auto& d : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  X509_free(issuer_cert);
  // Signed with the issuer's key, while the certificate itself carries the new one.
  check(X509_sign(cert, issuer.key.get(), EVP_sha256()) > 0, "signing");
  return finish(cert, std::move(key), common_name);
}

std::string traditional_key_pem(const TestCert& cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(b);
}

}  // namespace torvi::transport_primitives::testutil
