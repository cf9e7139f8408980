// The TLS material of a node and the once-per-process set-up of the TLS layer.
#pragma once

#include <string>

namespace torvi::transport_primitives {

struct TlsConfig {
  std::string cert_pem;  // the node's certificate chain
  std::string key_pem;   // the node's private key (PKCS#8 "PRIVATE KEY" where a server uses it)
  std::string ca_pem;    // the cluster CA certificate
  bool operator==(const TlsConfig&) const = default;
};

// Initialises OpenSSL's TLS layer (ciphers, digests, error strings) once for the whole process;
// every TLS builder calls it first. Safe from any number of threads; later callers wait until
// the first has finished.
void ensure_crypto_provider();

}  // namespace torvi::transport_primitives
