// Certificates made at test time for caller-identity tests: CAs and leaves with URI subject
// alternative names (node and agent identities), odd common names and serials.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvi::transport::testutil {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::vector<std::uint8_t> cert_der;
  std::shared_ptr<EVP_PKEY> key;
};

TestCert make_ca(const std::string& common_name);

struct LeafSpec {
  std::string common_name = "leaf";
  bool bmp_common_name = false;  // the CN as a BMPString
  std::vector<std::string> uris;  // URI entries of the subject alternative names
  bool second_san_extension = false;
  bool tls_names = true;  // DNS torvi-node / localhost and IP 127.0.0.1 for TLS use
  long serial = 0;        // 0: a fresh one
  std::vector<std::uint8_t> serial_bytes;  // when set: the serial's two's-complement content
};

TestCert issue(const TestCert& issuer, const LeafSpec& spec);

inline LeafSpec leaf(std::string common_name, std::vector<std::string> uris = {}) {
  LeafSpec s;
  s.common_name = std::move(common_name);
  s.uris = std::move(uris);
  return s;
}

}  // namespace torvi::transport::testutil
