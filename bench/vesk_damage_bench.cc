// Stress driver of the damaged-file rounds: a million rounds (by default) of damage over the two
// images of the damaged-file test, clean and unclean close, each opened and used. Any round that
// ends the process prints the seed and the round to replay it with the test:
//   VESK_DAMAGE_SEED=<seed> VESK_DAMAGE_FIRST_ROUND=<round> VESK_DAMAGE_ROUNDS=1
//   torvi_vesk_tests --gtest_filter=DamagedFile.RandomDamageIsRefusedOrSurvived
// Options: --rounds N (or VESK_DAMAGE_ROUNDS), --threads N (default 3), VESK_DAMAGE_SEED.
// Reports rounds per second and, per damage shape, how many damaged images still opened.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "vesk/damage_testutil.h"

namespace {

using torvi::vesk::testing::DamageShape;
using torvi::vesk::testing::kDamageShapes;
namespace dt = torvi::vesk::testing;

std::int64_t flag(int argc, char** argv, const char* name, const char* env, std::int64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtoll(argv[i + 1], nullptr, 10);
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return std::strtoll(v, nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rounds = flag(argc, argv, "--rounds", "VESK_DAMAGE_ROUNDS", 1'000'000);
  const int threads = static_cast<int>(std::clamp<std::int64_t>(flag(argc, argv, "--threads", "VESK_DAMAGE_THREADS", 3), 1, 64));
  const std::uint64_t seed = dt::damage_seed_from_env();
  std::cerr << "vesk_damage_bench: " << rounds << " rounds on " << threads << " threads, VESK_DAMAGE_SEED=" << seed
            << std::endl;
  dt::report_rounds_on_fatal_signal(seed, threads);
  const auto images = dt::build_damage_images();

  std::atomic<std::int64_t> next{0};
  std::array<std::atomic<std::int64_t>, kDamageShapes> tried{}, opened{}, reopened{};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (true) {
        const std::int64_t round = next.fetch_add(1);
        if (round >= rounds) break;
        dt::set_current_round(t, round);
        auto rng = dt::round_rng(seed, static_cast<std::uint64_t>(round));
        auto image = round % 2 == 0 ? images.clean : images.unclean;
        const auto shape = static_cast<DamageShape>(rng() % kDamageShapes);
        dt::damage(image, shape, rng);
        const auto out = dt::open_and_exercise(std::move(image), rng() % 8 == 0);
        const int s = static_cast<int>(shape);
        tried[s].fetch_add(1);
        opened[s].fetch_add(out.opened);
        reopened[s].fetch_add(out.reopened);
        if (t == 0 && round % 20000 == 0 && round > 0) {
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          std::cerr << "  " << round << " rounds, " << static_cast<std::int64_t>(round / secs) << " rounds/s"
                    << std::endl;
        }
      }
      dt::set_current_round(t, -1);
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "vesk_damage_bench: " << rounds << " rounds in " << secs << " s, " << rounds / secs
            << " rounds/s, no round ended the process\n";
  for (int s = 0; s < kDamageShapes; ++s)
    std::cout << "  " << dt::shape_name(static_cast<DamageShape>(s)) << ": " << tried[s] << " rounds, opened "
              << opened[s] << ", reopened after use " << reopened[s] << "\n";
  return 0;
}
