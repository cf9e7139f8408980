// Cluster security on the request path and on the revocation path, each beside what it is made
// of or what an operator would run instead, measured in the same run:
//   1. a cache-hit API-key resolution beside one bare OpenSSL HMAC-SHA256 of the same key, at
//      1 thread, and per call at 8 threads against the 1-thread figure;
//   2. reading and verifying a 10,000-serial revocation list beside `openssl crl -CAfile ca.pem
//      -noout` on the same file, the command's start-up (`openssl version`) subtracted.
// Each figure is taken 5 times; min and median of the ratios are printed.
// Optional argument: calls per thread per run (default 200000).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/mint.h"
#include "auth/provider.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace torvi;

// An in-memory key store for the bench. One mutex guards the map in every method, so threads
// sharing the store take turns; list() hands back a copy, in key order because the map is sorted.
class MapStore : public kernel::AuthKeyStore {
 public:
  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = map_.find(std::string(key));
    // A missing key is a successful result that holds an empty optional, not an error.
    if (it == map_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  kernel::AuthResult<void> put(std::string_view key, std::string value) override {
    std::lock_guard lock(mu_);
    map_[std::string(key)] = std::move(value);
    return {};
  }
  kernel::AuthResult<void> remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    // The count erase returns is ignored, so removing an absent key succeeds too.
    map_.erase(std::string(key));
    return {};
  }
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override {
    std::lock_guard lock(mu_);
    return std::vector<std::pair<std::string, std::string>>(map_.begin(), map_.end());
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

// Takes its vector by value because it sorts it. The vector must not be empty; five values give
// index 2, the third smallest, while an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Writes to a volatile must be kept, so the compiler cannot drop the timed calls as having unused
// results.
volatile unsigned char g_sink;

// Nanoseconds per call of `fn` on each of `threads` threads, all running at once.
template <typename F>
double ns_per_call(int threads, long calls, F fn) {
  // Threads count themselves in on `ready` and spin until `go`, which keeps thread creation out of
  // the timings and makes the calls overlap.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Sized before any thread starts: each thread writes only its own slot, and the slots are read
  // after the joins, so no lock is needed.
  std::vector<double> per_thread(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ++ready;
      while (!go) std::this_thread::yield();
      const auto start = Clock::now();
      for (long i = 0; i < calls; ++i) fn();
      per_thread[static_cast<std::size_t>(t)] =
          std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
          static_cast<double>(calls);
    });
  }
  while (ready < threads) std::this_thread::yield();
  go = true;
  for (auto& th : pool) th.join();
  double sum = 0;
  for (double d : per_thread) sum += d;
  // The mean time per call as one thread sees it, not throughput: 8 threads at 100 ns each give
  // 100, not 12.5, so perfect scaling shows as a ratio of 1 to the single-thread figure.
  return sum / threads;
}

// Wall time of the command including the shell that std::system starts. A non-zero status ends the
// bench, so a failed command is not counted as a fast one.
double run_seconds(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Must be at least 4: the 8-thread runs pass calls / 4, and ns_per_call divides by it.
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  constexpr int kRuns = 5;

  // ---- 1. cache-hit resolve beside bare HMAC
  auto store = std::make_shared<MapStore>();
  const std::string secret(32, 's');
  auth::AuthKeyRecord record;
  record.key_id = "bench";
  record.subject_type = auth::SubjectType::Service;
  record.subject_id = "bench";
  record.zone_perms = {{"z1", "rw"}};
  auto minted = auth::mint_key(*store, secret, record, true);
  if (!minted) return 1;
  const std::string key = minted->key;
  auto provider = auth::ApiKeyAuthProvider::create(store, secret);
  // Resolving once before the timing checks that the minted key is accepted and keeps the first
  // lookup out of the cache-hit figures.
  if (!provider->resolve(key, nullptr)) return 1;

  auto resolve = [&] { g_sink = provider->resolve(key, nullptr)->zone_id[0]; };
  auto bare_hmac = [&] {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Same secret and same key text as the resolve, so the two timings differ by what resolving
    // adds.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(key.data()), key.size(), out, &len);
    g_sink = out[0];
  };
  const unsigned cores = std::thread::hardware_concurrency();
  std::vector<double> vs_hmac, scaling, hmac_scaling;
  double last_resolve = 0, last_hmac = 0, last_8 = 0;
  for (int run = 0; run < kRuns; ++run) {
    last_hmac = ns_per_call(1, calls, bare_hmac);
    last_resolve = ns_per_call(1, calls, resolve);
    // By default 8 threads make 50,000 calls each, 400,000 together.
    last_8 = ns_per_call(8, calls / 4, resolve);
    // Both sides of each ratio come from the same run, so slow drift in machine speed largely
    // cancels out.
    vs_hmac.push_back(last_resolve / last_hmac);
    scaling.push_back(last_8 / last_resolve);
    // The bare HMAC lambda takes no lock, so its slowdown at 8 threads shows how much of the
    // resolve's figure may be due to the machine.
    hmac_scaling.push_back(ns_per_call(8, calls / 4, bare_hmac) / last_hmac);
  }
  // These absolute times are from the last run only; the ratios below cover all five.
  std::printf("cache-hit resolve %.0f ns, bare HMAC-SHA256 %.0f ns, 8 threads %.0f ns/call\n",
              last_resolve, last_hmac, last_8);
  std::printf("resolve / HMAC (1 thread):        min %.2f  median %.2f  (goal <= 2.0)\n",
              minimum(vs_hmac), median(vs_hmac));
  std::printf("8 threads / 1 thread per call:    min %.2f  median %.2f  (goal <= 1.5 on >= 8 cores;"
              " this machine has %u)\n",
              minimum(scaling), median(scaling), cores);
  std::printf("  the same for bare HMAC (machine): min %.2f  median %.2f\n", minimum(hmac_scaling),
              median(hmac_scaling));

  // ---- 2. a 10,000-serial revocation list
  const auto dir = std::filesystem::temp_directory_path() /
                   ("torvi-crl-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = raft::transport::generate_zone_ca("root");
  if (!ca) return 1;
  std::vector<raft::transport::Serial> serials;
  for (int i = 0; i < 10000; ++i) {
    raft::transport::Serial s(20);
    for (int b = 0; b < 20; ++b) s[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>((i * 131 + b * 17 + 1) & 0xff);
    // Keeps the first byte within 1 to 64: non-zero with the top bit clear, so the serial is a
    // positive DER integer that fills exactly 20 bytes.
    s[0] = static_cast<std::uint8_t>(0x01 + (i & 0x3f));
    serials.push_back(std::move(s));
  }
  auto crl = raft::transport::generate_crl(serials, serials.size(), ca->cert_pem, ca->key_pem);
  if (!crl) return 1;
  const auto crl_path = dir / "crl.pem";
  const auto ca_path = dir / "ca.pem";
  // The temporary stream closes at the end of the statement, so the file is written out before
  // anything reads it.
  std::ofstream(crl_path) << *crl;
  std::ofstream(ca_path) << ca->cert_pem;

  // Reading both files is inside the timing because the openssl command has to read them as well.
  auto ours = [&] {
    const auto start = Clock::now();
    std::ifstream in_crl(crl_path), in_ca(ca_path);
    std::string crl_text((std::istreambuf_iterator<char>(in_crl)), {});
    std::string ca_text((std::istreambuf_iterator<char>(in_ca)), {});
    auto out = raft::transport::crl_revoked_serials(crl_text, ca_text);
    // A wrong serial count ends the bench, so an incomplete parse never yields a figure.
    if (!out || out->serials.size() != 10000) std::exit(1);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const std::string openssl_crl = "openssl crl -in " + crl_path.string() + " -CAfile " +
                                  ca_path.string() + " -noout >/dev/null 2>&1";
  std::vector<double> vs_openssl;
  double last_ours = 0, last_net = 0;
  for (int run = 0; run < kRuns; ++run) {
    const double startup = run_seconds("openssl version >/dev/null 2>&1");
    const double theirs = run_seconds(openssl_crl);
    last_ours = ours();
    // With 12 ms for the command and 5 ms for start-up the net is 7 ms, and 3.5 ms of ours gives
    // 0.5. The floor keeps the divisor positive when noise makes start-up the longer of the two.
    last_net = std::max(theirs - startup, 1e-6);
    vs_openssl.push_back(last_ours / last_net);
  }
  std::printf("10,000-serial CRL: ours %.2f ms, openssl net %.2f ms\n", last_ours * 1e3,
              last_net * 1e3);
  std::printf("ours / openssl crl (net):         min %.2f  median %.2f  (goal <= 1.5)\n",
              minimum(vs_openssl), median(vs_openssl));
  std::filesystem::remove_all(dir);
  return 0;
}
