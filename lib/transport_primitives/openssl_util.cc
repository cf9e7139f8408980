#include "lib/transport_primitives/openssl_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace torvi::transport_primitives::detail {

void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string take_openssl_error(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fallback;
}

X509Ptr parse_certificate(std::span<const std::uint8_t> der, std::string& error) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    error = take_openssl_error("not a DER certificate");
    return nullptr;
  }
  if (p != der.data() + der.size()) {
    error = "trailing data after the certificate";
    return nullptr;
  }
  return cert;
}

PkeyPtr parse_private_key(std::span<const std::uint8_t> der, bool pkcs8, std::string& error) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  PkeyPtr key;
  if (pkcs8) {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info != nullptr) {
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  }
  if (!key) error = take_openssl_error("not a readable private key");
  return key;
}

}  // namespace torvi::transport_primitives::detail
