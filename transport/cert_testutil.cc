/*
 * Builds short-lived P-256 certificates with OpenSSL and hands them back as PEM text, DER bytes
 * and a live key. make_ca and issue take the same path: new_key, new_cert for the shared fields,
 * then names and extensions, a SHA-256 signature, and finish, which encodes the certificate and
 * frees it. The signature covers the fields as they stand, so all of them must be set before
 * X509_sign. An issuer travels as a TestCert: its DER is parsed again for the name, and its key
 * signs.
 */
#include "transport/cert_testutil.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace torvi::transport::testutil {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Takes ownership of bio. The text is copied out before BIO_free because the pointer from
// BIO_get_mem_data refers to memory the BIO owns.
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
  return std::shared_ptr<EVP_PKEY>(k, [](EVP_PKEY* p) { EVP_PKEY_free(p); });
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The value "hash" of the subject key identifier is computed from the subject certificate in
  // this context, so the public key must already be set, as new_cert does.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, hence the free below; -1 appends, so adding the same nid twice
  // yields two extensions.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, long serial) {
  static std::atomic<long> next{5000};
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial != 0 ? serial : next++);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  return cert;
}

TestCert finish(X509* cert, std::shared_ptr<EVP_PKEY> key) {
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  out.cert_pem = bio_text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(b);
  // With a null pointer i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  check(len > 0, "DER encoding");
  out.cert_der.assign(der, der + len);
  OPENSSL_free(der);
  out.key = std::move(key);
  X509_free(cert);
  return out;
}

}  // namespace

TestCert make_ca(const std::string& common_name) {
  auto key = new_key();
  X509* cert = new_cert(key.get(), 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "self-signing");
  return finish(cert, std::move(key));
}

TestCert issue(const TestCert& issuer, const LeafSpec& spec) {
  auto key = new_key();
  X509* cert = new_cert(key.get(), spec.serial);
  // Replaces the number new_cert has already set, so serial_bytes wins over serial.
  if (!spec.serial_bytes.empty()) {
    // Two's-complement content bytes, encoded as given.
    ASN1_INTEGER* serial = X509_get_serialNumber(cert);
    ASN1_STRING_set(serial, spec.serial_bytes.data(), static_cast<int>(spec.serial_bytes.size()));
  }
  X509_NAME* name = X509_get_subject_name(cert);
  if (spec.bmp_common_name) {
    std::string bmp;
    // A BMPString holds two bytes per character, high byte first: "a" becomes 00 61.
    for (char c : spec.common_name) {
      bmp.push_back('\0');
      bmp.push_back(c);
    }
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                               reinterpret_cast<const unsigned char*>(bmp.data()),
                               static_cast<int>(bmp.size()), -1, 0);
  } else {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                               -1, -1, 0);
  }
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = issuer.cert_der.data();
  X509* issuer_cert = d2i_X509(nullptr, &p, static_cast<long>(issuer.cert_der.size()));
  check(issuer_cert != nullptr, "issuer certificate");
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  // Items are joined with commas, the separator of OpenSSL's extension syntax, so a URI must not
  // contain one.
  auto add = [&san](const std::string& item) { san += (san.empty() ? "" : ",") + item; };
  if (spec.tls_names) {
    add("DNS:torvi-node");
    add("DNS:localhost");
    add("IP:127.0.0.1");
  }
  for (const auto& u : spec.uris) add("URI:" + u);
  if (!san.empty()) add_ext(cert, issuer_cert, NID_subject_alt_name, san);
  if (spec.second_san_extension) add_ext(cert, issuer_cert, NID_subject_alt_name, "DNS:extra");
  X509_free(issuer_cert);
  check(X509_sign(cert, issuer.key.get(), EVP_sha256()) > 0, "signing");
  return finish(cert, std::move(key));
}

}  // namespace torvi::transport::testutil
