#include "lib/transport_primitives/tls.h"

#include <openssl/ssl.h>

#include <mutex>

namespace torvi::transport_primitives {

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL 3's default provider offers the TLS 1.3 suites and the ECDHE suites of TLS 1.2.
    // A failure here leaves whatever set-up already happened in force, which is all we need.
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                           nullptr);
  });
}

}  // namespace torvi::transport_primitives
