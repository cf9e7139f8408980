// BLAKE3 (ours, portable) beside OpenSSL SHA-256 on the same buffers. Prints MB/s for each and the
// ratio BLAKE3 / SHA-256. Optional argument: seconds per measurement (default 0.5).
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "lib/hash/blake3.h"

namespace {

// Volatile, so the store of each digest byte must happen and the compiler cannot drop the hashing
// as unused work.
volatile std::uint8_t g_sink;

double measure_mb_per_s(std::size_t size, double seconds,
                        const std::function<std::uint8_t(const std::vector<std::uint8_t>&)>& fn) {
  std::vector<std::uint8_t> buf(size);
  // The cast keeps the low 8 bits, so the bytes run 7, 138, 13 (269 - 256), and both hashes see
  // identical input.
  for (std::size_t i = 0; i < size; ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
  using Clock = std::chrono::steady_clock;
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  // The clock is read once per 8 calls, which keeps its cost small on short buffers. The overshoot
  // past `seconds` does no harm, as the rate divides by the time really elapsed.
  do {
    for (int i = 0; i < 8; ++i) {
      g_sink = fn(buf);
      bytes += size;
    }
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return static_cast<double>(bytes) / elapsed.count() / 1e6;
}

std::uint8_t run_blake3(const std::vector<std::uint8_t>& buf) {
  return torvi::hash::blake3(buf)[0];
}

std::uint8_t run_sha256(const std::vector<std::uint8_t>& buf) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), out, &len, EVP_sha256(), nullptr);
  return out[0];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0, and each measurement then runs a single batch of 8 calls.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::printf("%-10s %14s %14s %8s\n", "size", "blake3 MB/s", "sha256 MB/s", "ratio");
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    const double b3 = measure_mb_per_s(size, seconds, run_blake3);
    const double sha = measure_mb_per_s(size, seconds, run_sha256);
    // Above 1.00 BLAKE3 is the faster.
    std::printf("%-10zu %14.1f %14.1f %8.2f\n", size, b3, sha, b3 / sha);
  }
  return 0;
}
