// What counting a client's calls on the blocking pool costs per call, with N threads each
// serving its own client (one call at a time, as a synchronous client makes them), beside one
// lock over one map whose entry is made and removed on every call. Each call claims, does a
// little work, and gives back. Options: --threads=1,8,32 --calls=N (per thread) --rounds=N.
// Prints ns per call (wall time over all threads' calls) for both and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/grpc/pool_shares.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

// One lock, and a client's entry made on its first call in flight and removed with its last.
class OneLockMap {
 public:
  explicit OneLockMap(std::size_t per_caller) : per_caller_(per_caller) {}
  bool claim(const std::string& caller) {
    std::lock_guard lock(mu_);
    auto& n = counts_[caller];
    if (n >= per_caller_) {
      if (n == 0) counts_.erase(caller);
      return false;
    }
    ++n;
    return true;
  }
  void release(const std::string& caller) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(caller);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  std::size_t per_caller_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_;
};

volatile std::uint64_t g_sink = 0;

void work() {
  std::uint64_t x = 0;
  for (int i = 0; i < 50; ++i) x += static_cast<std::uint64_t>(i) * 2654435761u;
  g_sink = g_sink + x;
}

template <typename Claim>
double ns_per_call(int threads, int calls, Claim one_call) {
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string caller = "ipv4:127.0.0.1:" + std::to_string(40000 + t);
      for (int i = 0; i < calls; ++i) one_call(caller);
    });
  }
  for (auto& th : pool) th.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (static_cast<double>(threads) * calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = std::max(1, std::atoi(option(argc, argv, "calls", "200000").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "5").c_str()));
  std::vector<int> thread_counts;
  std::stringstream list(option(argc, argv, "threads", "1,8,32"));
  for (std::string item; std::getline(list, item, ',');)
    thread_counts.push_back(std::atoi(item.c_str()));
  std::printf("%-8s %6s %14s %14s %8s\n", "threads", "round", "one lock ns", "shards ns", "ratio");
  for (int threads : thread_counts) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      OneLockMap old(64);
      torvi::transport::PoolShares shares(64);
      auto old_call = [&](const std::string& caller) {
        if (!old.claim(caller)) std::abort();
        work();
        old.release(caller);
      };
      auto new_call = [&](const std::string& caller) {
        auto claim = shares.claim(caller);
        if (!claim) std::abort();
        work();
        shares.release(claim);
      };
      // Alternate which goes first.
      double a = 0, b = 0;
      if (r % 2 == 0) {
        a = ns_per_call(threads, calls, old_call);
        b = ns_per_call(threads, calls, new_call);
      } else {
        b = ns_per_call(threads, calls, new_call);
        a = ns_per_call(threads, calls, old_call);
      }
      ratios.push_back(b / a);
      std::printf("%-8d %6d %14.1f %14.1f %8.3f\n", threads, r + 1, a, b, b / a);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("threads %d: shards / one lock, ns per call: min %.3f median %.3f\n", threads,
                ratios.front(), ratios[ratios.size() / 2]);
  }
  return 0;
}
