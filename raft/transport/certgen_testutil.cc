/*
 * Gives the tests scratch directories, whole-file reads and writes, a shell runner and PEM
 * decoding. The read, command and PEM helpers report failure as a value to assert on: empty data,
 * a null certificate or status -1. The one shared state is the counter that keeps directory names
 * apart.
 */
#include "raft/transport/certgen_testutil.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/crypto/pem.h"

namespace torvi::raft::transport::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path = fs::temp_directory_path() /
         ("torvi-sec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same id may have left this directory behind.
  fs::remove_all(path);
  fs::create_directories(path);
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw on a filesystem error, which would end the
  // program inside a destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

CommandResult run(const std::string& command) {
  CommandResult out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

X509Owned parse_pem_cert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in the thread's error queue that a later OpenSSL check could
  // mistake for its own.
  ERR_clear_error();
  return X509Owned(cert, X509_free);
}

std::vector<std::uint8_t> der_of_pem(std::string_view pem) {
  auto blocks = crypto::parse_pem_blocks(pem);
  if (!blocks || blocks->empty()) return {};
  return blocks->front().contents;
}

}  // namespace torvi::raft::transport::testutil
