// BLAKE3, plain (unkeyed) hashing with the default 32-byte output. Portable C++; runs of whole
// chunks are hashed four at a time in compiler vector lanes (no intrinsics, no run-time
// dispatch). bench/blake3_bench.cc measures it beside SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace torvi::hash {

inline constexpr std::size_t kBlake3OutLen = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

// Incremental hasher. Feed any number of update() calls with pieces of any size; finalize() does
// not change the state, so it can be called again after more updates.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  Blake3Digest finalize() const;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  // A tree over 2^54 chunks is beyond any input a 64-bit counter of bytes can describe.
  static constexpr std::size_t kMaxDepth = 54;

  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void reset_chunk(std::uint64_t counter);
  void update_chunk(const std::uint8_t* data, std::size_t len);
  std::array<std::uint32_t, 8> chunk_output_cv(std::uint32_t flags_extra) const;
  void push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// One-shot hashing.
Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3(std::string_view data);

}  // namespace torvi::hash
