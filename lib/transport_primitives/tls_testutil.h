// Test certificate authorities and leaf certificates made with OpenSSL at test time (EC P-256,
// SHA-256 signatures), so no key material is checked in.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace torvi::transport_primitives::testutil {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
  std::vector<std::uint8_t> cert_der;
  std::shared_ptr<EVP_PKEY> key;
  std::string subject_cn;
};

// A self-signed CA certificate.
TestCert make_ca(const std::string& common_name);

struct LeafOptions {
  std::vector<std::string> dns_names = {"torvi-node", "localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  bool is_ca = false;  // an intermediate CA
};

// A certificate for `common_name` signed by `issuer`.
TestCert issue(const TestCert& issuer, const std::string& common_name,
               const LeafOptions& options = {});

// The key of `cert` in the traditional (non-PKCS#8) form, e.g. "EC PRIVATE KEY".
std::string traditional_key_pem(const TestCert& cert);

}  // namespace torvi::transport_primitives::testutil
