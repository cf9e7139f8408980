/*
 * Wraps OpenSSL's C calls so that results are owned by smart pointers and failures come back as
 * text or null. The parsers clear the thread's error queue first and then take the reason from it,
 * so an older failure is not reported as theirs. The two INTEGER functions are inverses, going
 * between OpenSSL's object and the raw DER content bytes.
 */
#include "lib/transport_primitives/openssl_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace torvi::transport_primitives::detail {

void X509Deleter::operator()(X509* x) const { X509_free(x); }
void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void Asn1IntegerDeleter::operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }

std::string take_openssl_error(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // Some codes have no reason text, and then the fallback is used as well.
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
  // d2i_X509 moves p past what it consumed, so anything short of the end means extra bytes.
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
      // The key is built as a separate object, so the PKCS#8 structure is freed whether or not
      // this worked.
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else {
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  }
  if (!key) error = take_openssl_error("not a readable private key");
  return key;
}

std::vector<std::uint8_t> integer_content(const ASN1_INTEGER* value) {
  std::vector<std::uint8_t> out;
  if (value == nullptr) return out;
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(value, &der);
  // Covers a failed encoding (negative length) and one with no content after tag and length.
  if (len <= 2 || der == nullptr) {
    OPENSSL_free(der);
    ERR_clear_error();
    return out;
  }
  // Tag, then a short or long length, then the content.
  std::size_t pos = 1;
  std::size_t content_len = der[pos++];
  // In the long form the low seven bits count the length octets: 82 01 00 means two octets and a
  // length of 256.
  if (content_len & 0x80) {
    const std::size_t octets = content_len & 0x7f;
    content_len = 0;
    for (std::size_t i = 0; i < octets && pos < static_cast<std::size_t>(len); ++i, ++pos) {
      content_len = (content_len << 8) | der[pos];
    }
  }
  if (pos + content_len <= static_cast<std::size_t>(len)) {
    out.assign(der + pos, der + pos + content_len);
  }
  OPENSSL_free(der);
  return out;
}

Asn1IntegerPtr integer_from_content(std::span<const std::uint8_t> content) {
  // Short-form lengths cover every serial we meet (at most 20 bytes, 21 with the sign byte).
  if (content.empty() || content.size() > 127) return nullptr;
  std::vector<std::uint8_t> der;
  der.reserve(content.size() + 2);
  // 0x02 is the DER tag of INTEGER; content 00 80 becomes 02 02 00 80.
  der.push_back(0x02);
  der.push_back(static_cast<std::uint8_t>(content.size()));
  der.insert(der.end(), content.begin(), content.end());
  const unsigned char* p = der.data();
  Asn1IntegerPtr value(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
  if (!value || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return value;
}

}  // namespace torvi::transport_primitives::detail
