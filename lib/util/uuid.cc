/*
 * Makes version-4 UUID text from random bytes, either drawn for one id or cut from a store of 64
 * ids held per thread. Both ways end in the same formatter and fill through a helper that aborts
 * the process when the entropy source fails. A process-wide fork count, compared with the one
 * noted at the last refill, tells a child that the store it holds was copied from its parent.
 */
#include "lib/util/uuid.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/platform/platform.h"

namespace torvi::util {

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b) {
  // Keeps the low half: 0xFF becomes 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Top two bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

void fill_or_stop(std::span<std::uint8_t> out) {
  if (auto r = platform::fill_random(out); !r) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n",
                 r.error().message().c_str());
    std::abort();
  }
}

// Bumped in every forked child: a thread's store made before the fork is the parent's too.
std::atomic<unsigned> g_forks{0};

}  // namespace

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_or_stop(bytes);
  return uuid_v4_from_bytes(bytes);
}

std::string uuid_v4_batched() {
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  constexpr std::size_t kIds = 64;
  struct Store {
    std::array<std::uint8_t, 16 * kIds> bytes{};
    // Counts as used up, so a thread's first call refills.
    std::size_t used = 16 * kIds;
    unsigned forks = 0;
  };
  thread_local Store store;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (store.used == store.bytes.size() || store.forks != forks) {
    fill_or_stop(store.bytes);
    store.used = 0;
    store.forks = forks;
  }
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), store.bytes.data() + store.used, bytes.size());
  // Each byte serves one id only.
  std::memset(store.bytes.data() + store.used, 0, bytes.size());
  store.used += bytes.size();
  return uuid_v4_from_bytes(bytes);
}

}  // namespace torvi::util
