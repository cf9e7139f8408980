/*
 * Tests the BLAKE3 hasher and hash_content against fixed digests, against an installed b3sum
 * program, and against themselves by feeding the same bytes in different pieces. The B3sum class
 * finds the program on PATH, writes the input to a temporary file and reads the digest from the
 * program's output. Where the program is absent, comparisons with it are skipped, while the fixed
 * digests and the self-comparisons still run.
 */
#include "lib/hash/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/crypto/hex.h"
#include "lib/hash/content_hash.h"

namespace torvi::hash {
namespace {

// Walks the PATH entries and answers the first b3sum that access() reports as executable. When no
// colon is left, find gives npos, min clamps it to the size, and start then moves past the end and
// stops the loop: for /a:/b the ends are 2 and 5, and start becomes 6.
std::optional<std::filesystem::path> find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The reference digest of `data`, as printed by the b3sum tool of the system.
class B3sum {
 public:
  B3sum() : tool_(find_b3sum()) {
    // The process id keeps test processes running side by side from overwriting each other's input
    // file.
    dir_ = std::filesystem::temp_directory_path() /
           ("torvi-blake3-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~B3sum() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  bool available() const { return tool_.has_value(); }

  // Needs available() to be true, since tool_ is dereferenced unchecked. Calls reuse one input
  // file, so they must not overlap.
  std::string digest(const std::vector<std::uint8_t>& data) {
    const auto file = dir_ / "input";
    {
      // The inner scope closes the stream before the tool starts, so that buffered bytes have
      // reached the file.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = "'" + tool_->string() + "' --no-names '" + file.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    // This text is no hex digest, so the comparison in the test fails and shows it.
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::optional<std::filesystem::path> tool_;
  std::filesystem::path dir_;
};

// The period 251 does not divide into 64-byte blocks or 1024-byte chunks, so neighbouring ones
// differ: chunk 1 starts with byte 20 (1024 % 251). A hasher that swapped or repeated chunks would
// be noticed.
std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The lengths of the published test vectors: around block, chunk and tree-shape boundaries.
const std::vector<std::size_t> kVectorLengths = {
    0,    1,    2,    7,    8,    63,   64,   65,   127,  128,   129,   1023,  1024,  1025, 2048,
    2049, 3072, 3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168,  7169,  8192,  8193,  16384,
    31744, 102400};

// Fixed digests (the published test vectors' inputs, bytes i % 251), so that a wrong constant
// fails here even where no reference tool is installed.
TEST(Blake3, FixedDigests) {
  struct Case {
    std::size_t len;
    const char* hex;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    const auto input = pattern_input(c.len);
    EXPECT_EQ(crypto::to_hex(blake3(input)), c.hex) << "length " << c.len;
    EXPECT_EQ(hash_content(std::span<const std::uint8_t>(input)), c.hex) << "length " << c.len;
  }
  EXPECT_EQ(hash_content(std::string_view()), cases[0].hex);
  EXPECT_EQ(hash_content(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, MatchesB3sumOnTestVectorInputs) {
  B3sum ref;
  if (!ref.available()) GTEST_SKIP() << "b3sum not installed";
  for (std::size_t len : kVectorLengths) {
    const auto input = pattern_input(len);
    EXPECT_EQ(crypto::to_hex(blake3(input)), ref.digest(input)) << "length " << len;
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (std::size_t len : kVectorLengths) {
    const auto input = pattern_input(len);
    const auto want = blake3(input);
    // Each of the three piece limits serves two of the six rounds. Length 0 makes no update call,
    // so a fresh hasher is finalized.
    for (int round = 0; round < 6; ++round) {
      Blake3Hasher h;
      std::size_t pos = 0;
      while (pos < len) {
        // Tiny pieces, pieces that cross block and chunk edges, and runs of whole chunks.
        const std::size_t max_piece = round % 3 == 0 ? 70 : round % 3 == 1 ? 3000 : 20000;
        const std::size_t piece = std::min<std::size_t>(len - pos, 1 + rng() % max_piece);
        h.update(std::span(input).subspan(pos, piece));
        pos += piece;
      }
      ASSERT_EQ(h.finalize(), want) << "length " << len << " seed " << seed;
    }
  }
}

TEST(Blake3, FinalizeLeavesStateUsable) {
  const auto input = pattern_input(5000);
  Blake3Hasher h;
  // 2000 bytes are one full chunk and 976 bytes of the next, so the first finalize() has to join a
  // stacked chaining value with an unfinished chunk, and the next update must go on filling that
  // same chunk.
  h.update(std::span(input).first(2000));
  EXPECT_EQ(h.finalize(), blake3(std::span(input).first(2000)));
  h.update(std::span(input).subspan(2000));
  EXPECT_EQ(h.finalize(), blake3(input));
}

TEST(Blake3, MatchesB3sumOnRandomInputs) {
  B3sum ref;
  if (!ref.available()) GTEST_SKIP() << "b3sum not installed";
  std::uint64_t seed = std::random_device{}();
  // One seed fixes the lengths and bytes of all 40 cases, so a rerun repeats a failing case by
  // going through those before it.
  if (const char* s = std::getenv("TORVI_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 40; ++i) {
    // Half the cases stay small, where block and chunk edges are dense.
    const std::size_t len = (i % 2 == 0) ? rng() % 4200 : rng() % 300000;
    std::vector<std::uint8_t> input(len);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(crypto::to_hex(blake3(input)), ref.digest(input))
        << "length " << len << " case " << i << " seed " << seed
        << " (rerun with TORVI_TEST_SEED=" << seed << ")";
  }
}

TEST(HashContent, IsLowerHexBlake3OfAllBytes) {
  B3sum ref;
  const std::vector<std::string> inputs = {"", "a", "hello world", std::string(5000, 'x')};
  for (const auto& in : inputs) {
    const std::string h = hash_content(in);
    ASSERT_EQ(h.size(), kContentHashLen);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
    const std::vector<std::uint8_t> bytes(in.begin(), in.end());
    EXPECT_EQ(h, hash_content(std::span<const std::uint8_t>(bytes)));
    if (ref.available()) {
      EXPECT_EQ(h, ref.digest(bytes)) << "input of " << in.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace torvi::hash
