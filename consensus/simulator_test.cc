// Seeded whole-cluster simulations. Each case runs a fixed set of seeds; a failure names its seed,
// which scripts/consensus-seeds (or TORVI_SIM_SEEDS=first:count) replays; TORVI_SIM_TRACE=1 prints
// every delivered message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "consensus/sim_testutil.h"

namespace torvi::consensus {
namespace {

using sim::SimOptions;

void run_seeds(uint64_t first, uint64_t count, const SimOptions& opts) {
  for (uint64_t seed = first; seed < first + count; ++seed) {
    auto violations = sim::run_simulation(seed, opts);
    if (!violations.empty()) {
      std::string all;
      for (const auto& v : violations) all += "\n  " + v;
      ADD_FAILURE() << "simulation failed for seed " << seed << " (nodes " << opts.nodes << ", conf changes "
                    << opts.conf_changes << ", pre-vote " << opts.pre_vote << "):" << all;
    }
  }
}

constexpr int kSteps = 6000;
#ifdef __SANITIZE_ADDRESS__
// Sanitized builds run about ten times slower: fewer seeds keep the suite within its budget.
constexpr uint64_t kSeeds = 25;
#else
constexpr uint64_t kSeeds = 600;
#endif

struct SeedSet {
  const char* name;
  uint64_t first;
  uint64_t count;
  SimOptions opts;
};

class Simulator : public ::testing::TestWithParam<SeedSet> {};

TEST_P(Simulator, SafeUnderFaultsAndLiveAfterHealing) {
  const SeedSet& s = GetParam();
  run_seeds(s.first, s.count, s.opts);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, Simulator,
    ::testing::Values(SeedSet{"three_a", 1, kSeeds, SimOptions{3, kSteps, false, false, false}},
                      SeedSet{"three_b", 1001, kSeeds, SimOptions{3, kSteps, false, false, false}},
                      SeedSet{"five", 2001, kSeeds, SimOptions{5, kSteps, false, false, false}},
                      SeedSet{"conf_changes", 3001, kSeeds, SimOptions{3, kSteps, true, false, false}},
                      SeedSet{"five_conf_changes", 4001, kSeeds, SimOptions{5, kSteps, true, false, false}},
                      SeedSet{"pre_vote_check_quorum", 5001, kSeeds, SimOptions{3, kSteps, false, true, true}}),
    [](const ::testing::TestParamInfo<SeedSet>& info) { return std::string(info.param.name); });

// Replays seeds given in TORVI_SIM_SEEDS ("first:count"); skipped when unset.
TEST(SimulatorExtra, SeedsFromEnvironment) {
  const char* env = std::getenv("TORVI_SIM_SEEDS");
  if (env == nullptr) GTEST_SKIP() << "set TORVI_SIM_SEEDS=first:count to run";
  std::string seeds(env);
  auto colon = seeds.find(':');
  uint64_t first = std::stoull(seeds.substr(0, colon));
  uint64_t count = colon == std::string::npos ? 1 : std::stoull(seeds.substr(colon + 1));
  const char* nodes = std::getenv("TORVI_SIM_NODES");
  for (size_t n : {3u, 5u}) {
    if (nodes != nullptr && std::stoul(nodes) != n) continue;
    for (bool conf : {false, true}) {
      for (bool pv : {false, true}) run_seeds(first, count, SimOptions{n, kSteps, conf, pv, pv});
    }
  }
}

}  // namespace
}  // namespace torvi::consensus
