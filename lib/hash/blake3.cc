#include "lib/hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace torvi::hash {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                       1, 11, 12, 5,  9, 14, 15, 8};

// Message word order of each of the seven rounds: the permutation applied round-many times, so
// the rounds index the original block instead of shuffling it between rounds.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

inline __attribute__((always_inline)) void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                                             std::uint32_t& d, std::uint32_t mx,
                                             std::uint32_t my) {
  a = a + b + mx;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 12);
  a = a + b + my;
  d = std::rotr(d ^ a, 8);
  c = c + d;
  b = std::rotr(b ^ c, 7);
}

// One round with compile-time message indices, so the state stays in registers.
template <std::size_t R>
inline __attribute__((always_inline)) void round(std::uint32_t* s, const std::uint32_t* m) {
  constexpr auto& r = kSchedule[R];
  g(s[0], s[4], s[8], s[12], m[r[0]], m[r[1]]);
  g(s[1], s[5], s[9], s[13], m[r[2]], m[r[3]]);
  g(s[2], s[6], s[10], s[14], m[r[4]], m[r[5]]);
  g(s[3], s[7], s[11], s[15], m[r[6]], m[r[7]]);
  g(s[0], s[5], s[10], s[15], m[r[8]], m[r[9]]);
  g(s[1], s[6], s[11], s[12], m[r[10]], m[r[11]]);
  g(s[2], s[7], s[8], s[13], m[r[12]], m[r[13]]);
  g(s[3], s[4], s[9], s[14], m[r[14]], m[r[15]]);
}

// The compression function; answers the full 16-word state (the first 8 words are the new
// chaining value).
std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::uint32_t* m, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  round<0>(s, m);
  round<1>(s, m);
  round<2>(s, m);
  round<3>(s, m);
  round<4>(s, m);
  round<5>(s, m);
  round<6>(s, m);
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<std::uint32_t, 8> compress_cv(const std::array<std::uint32_t, 8>& cv,
                                         const std::uint32_t* m, std::uint64_t counter,
                                         std::uint32_t block_len, std::uint32_t flags) {
  const auto full = compress(cv, m, counter, block_len, flags);
  std::array<std::uint32_t, 8> out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

void load_block(const std::uint8_t* block, std::uint32_t* m) {
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
}

void parent_words(const std::array<std::uint32_t, 8>& left,
                  const std::array<std::uint32_t, 8>& right, std::uint32_t* m) {
  std::copy(left.begin(), left.end(), m);
  std::copy(right.begin(), right.end(), m + 8);
}

// Four whole chunks at once, one per vector lane. GCC's generic vectors map to SSE2 on x86-64
// and NEON on ARM without intrinsics or run-time dispatch; elsewhere they fall back to scalars.
using V4 = std::uint32_t __attribute__((vector_size(16)));

inline V4 splat(std::uint32_t x) { return V4{x, x, x, x}; }

template <int N>
inline __attribute__((always_inline)) V4 rotr4(V4 x) {
  return (x >> N) | (x << (32 - N));
}

inline __attribute__((always_inline)) void g4(V4& a, V4& b, V4& c, V4& d, V4 mx, V4 my) {
  a = a + b + mx;
  d = rotr4<16>(d ^ a);
  c = c + d;
  b = rotr4<12>(b ^ c);
  a = a + b + my;
  d = rotr4<8>(d ^ a);
  c = c + d;
  b = rotr4<7>(b ^ c);
}

template <std::size_t R>
inline __attribute__((always_inline)) void round4(V4* s, const V4* m) {
  constexpr auto& r = kSchedule[R];
  g4(s[0], s[4], s[8], s[12], m[r[0]], m[r[1]]);
  g4(s[1], s[5], s[9], s[13], m[r[2]], m[r[3]]);
  g4(s[2], s[6], s[10], s[14], m[r[4]], m[r[5]]);
  g4(s[3], s[7], s[11], s[15], m[r[6]], m[r[7]]);
  g4(s[0], s[5], s[10], s[15], m[r[8]], m[r[9]]);
  g4(s[1], s[6], s[11], s[12], m[r[10]], m[r[11]]);
  g4(s[2], s[7], s[8], s[13], m[r[12]], m[r[13]]);
  g4(s[3], s[4], s[9], s[14], m[r[14]], m[r[15]]);
}

// Chaining values of the four chunks input[0..4096) numbered counter .. counter + 3; none of
// them may be the root.
void hash4_chunks(const std::uint8_t* input, std::uint64_t counter,
                  std::array<std::array<std::uint32_t, 8>, 4>& out) {
  constexpr std::size_t kChunk = 1024;
  V4 cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = splat(kIv[i]);
  V4 ctr_lo, ctr_hi;
  for (int j = 0; j < 4; ++j) {
    ctr_lo[j] = static_cast<std::uint32_t>(counter + j);
    ctr_hi[j] = static_cast<std::uint32_t>((counter + j) >> 32);
  }
  for (std::size_t b = 0; b < 16; ++b) {
    V4 m[16];
    for (std::size_t w = 0; w < 16; ++w) {
      const std::uint8_t* p = input + b * 64 + w * 4;
      m[w] = V4{load_le32(p), load_le32(p + kChunk), load_le32(p + 2 * kChunk),
                load_le32(p + 3 * kChunk)};
    }
    const std::uint32_t flags = (b == 0 ? kChunkStart : 0u) | (b == 15 ? kChunkEnd : 0u);
    V4 st[16] = {cv[0],        cv[1],        cv[2],        cv[3],  cv[4],  cv[5],
                 cv[6],        cv[7],        splat(kIv[0]), splat(kIv[1]), splat(kIv[2]),
                 splat(kIv[3]), ctr_lo,      ctr_hi,       splat(64),     splat(flags)};
    round4<0>(st, m);
    round4<1>(st, m);
    round4<2>(st, m);
    round4<3>(st, m);
    round4<4>(st, m);
    round4<5>(st, m);
    round4<6>(st, m);
    for (int i = 0; i < 8; ++i) cv[i] = st[i] ^ st[i + 8];
  }
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 8; ++i) out[j][i] = cv[i][j];
}

}  // namespace

Blake3Hasher::Blake3Hasher() { reset_chunk(0); }

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = kIv;
  chunk_.chunk_counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3Hasher::update_chunk(const std::uint8_t* data, std::size_t len) {
  std::uint32_t m[16];
  while (len > 0) {
    // A full buffered block is compressed only once more input proves it is not the chunk's last.
    if (chunk_.block_len == kBlockLen) {
      load_block(chunk_.block.data(), m);
      chunk_.cv = compress_cv(chunk_.cv, m, chunk_.chunk_counter, kBlockLen,
                              chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    // Whole blocks straight from the input, keeping the last one buffered.
    while (chunk_.block_len == 0 && len > kBlockLen) {
      load_block(data, m);
      chunk_.cv = compress_cv(chunk_.cv, m, chunk_.chunk_counter, kBlockLen,
                              chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      ++chunk_.blocks_compressed;
      data += kBlockLen;
      len -= kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

std::array<std::uint32_t, 8> Blake3Hasher::chunk_output_cv(std::uint32_t flags_extra) const {
  std::uint32_t m[16];
  load_block(chunk_.block.data(), m);
  const std::uint32_t flags =
      (chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd | flags_extra;
  return compress_cv(chunk_.cv, m, chunk_.chunk_counter, chunk_.block_len, flags);
}

void Blake3Hasher::push_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: every trailing zero bit of the chunk count closes one level.
  std::uint32_t m[16];
  while ((total_chunks & 1) == 0) {
    parent_words(cv_stack_[--cv_stack_len_], cv, m);
    cv = compress_cv(kIv, m, 0, kBlockLen, kParent);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_.len() == kChunkLen) {
      const auto cv = chunk_output_cv(0);
      const std::uint64_t total = chunk_.chunk_counter + 1;
      push_cv(cv, total);
      reset_chunk(total);
    }
    // Runs of whole chunks go four at a time; the last chunk of the input always stays in
    // chunk_, since only it (or a parent above it) may be the root.
    while (chunk_.len() == 0 && len > 4 * kChunkLen) {
      std::array<std::array<std::uint32_t, 8>, 4> cvs;
      hash4_chunks(p, chunk_.chunk_counter, cvs);
      for (std::uint64_t j = 0; j < 4; ++j) push_cv(cvs[j], chunk_.chunk_counter + j + 1);
      reset_chunk(chunk_.chunk_counter + 4);
      p += 4 * kChunkLen;
      len -= 4 * kChunkLen;
    }
    const std::size_t take = std::min(kChunkLen - chunk_.len(), len);
    update_chunk(p, take);
    p += take;
    len -= take;
  }
}

Blake3Digest Blake3Hasher::finalize() const {
  // The root node is whatever node would be compressed last: the current chunk when it is the
  // only one, else the parent that joins the stack with it.
  std::uint32_t m[16];
  std::array<std::uint32_t, 8> in_cv;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  if (cv_stack_len_ == 0) {
    load_block(chunk_.block.data(), m);
    in_cv = chunk_.cv;
    counter = chunk_.chunk_counter;
    block_len = chunk_.block_len;
    flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd;
  } else {
    auto right = chunk_output_cv(0);
    std::size_t i = cv_stack_len_;
    while (i > 1) {
      parent_words(cv_stack_[--i], right, m);
      right = compress_cv(kIv, m, 0, kBlockLen, kParent);
    }
    parent_words(cv_stack_[0], right, m);
    in_cv = kIv;
    counter = 0;
    block_len = kBlockLen;
    flags = kParent;
  }
  const auto words = compress(in_cv, m, counter, block_len, flags | kRoot);
  Blake3Digest out;
  for (int i = 0; i < 8; ++i) store_le32(out.data() + 4 * i, words[i]);
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3(std::string_view data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

}  // namespace torvi::hash
