// Small OpenSSL helpers shared by the TLS code of this folder.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace torvi::transport_primitives::detail {

struct X509Deleter {
  void operator()(X509* x) const;
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The text of the oldest error on this thread's OpenSSL error queue, which is then cleared;
// `fallback` when the queue is empty.
std::string take_openssl_error(const std::string& fallback);

// One whole DER certificate (trailing bytes are refused), or null with the reason in `error`.
X509Ptr parse_certificate(std::span<const std::uint8_t> der, std::string& error);

// A private key from DER: PKCS#8 when `pkcs8`, else any traditional form OpenSSL knows.
PkeyPtr parse_private_key(std::span<const std::uint8_t> der, bool pkcs8, std::string& error);

}  // namespace torvi::transport_primitives::detail
