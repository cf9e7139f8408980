// Fixtures for the certificate, token and revocation tests: temporary directories, file helpers,
// the openssl command line as an outside judge, and certificate parsing.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft::transport::testutil {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

std::string read(const std::filesystem::path& p);
void write(const std::filesystem::path& p, std::string_view text);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};
CommandResult run(const std::string& command);

using X509Owned = std::unique_ptr<X509, void (*)(X509*)>;
X509Owned parse_pem_cert(std::string_view pem);
std::vector<std::uint8_t> der_of_pem(std::string_view pem);

}  // namespace torvi::raft::transport::testutil
