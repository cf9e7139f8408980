// Small OpenSSL helpers shared by the TLS code of this folder.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace torvi::transport_primitives::detail {

struct X509Deleter {
  void operator()(X509* x) const;
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct Asn1IntegerDeleter {
  void operator()(ASN1_INTEGER* i) const;
};
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Asn1IntegerDeleter>;

// The text of the oldest error on this thread's OpenSSL error queue, which is then cleared;
// `fallback` when the queue is empty.
std::string take_openssl_error(const std::string& fallback);

// One whole DER certificate (trailing bytes are refused), or null with the reason in `error`.
X509Ptr parse_certificate(std::span<const std::uint8_t> der, std::string& error);

// A private key from DER: PKCS#8 when `pkcs8`, else any traditional form OpenSSL knows.
PkeyPtr parse_private_key(std::span<const std::uint8_t> der, bool pkcs8, std::string& error);

// The content bytes of an INTEGER exactly as DER encodes them: a certificate serial keeps its
// 0x00 sign byte here, which OpenSSL's own accessors drop. Serials are compared and stored in
// this form everywhere (caller identities, revocation lists, the revoked-serials file).
std::vector<std::uint8_t> integer_content(const ASN1_INTEGER* value);

// The INTEGER whose DER content is `content`, so that encoding it gives those bytes back; null
// when they are empty or too long.
Asn1IntegerPtr integer_from_content(std::span<const std::uint8_t> content);

}  // namespace torvi::transport_primitives::detail
