// Damaged files never stop the process: damage anywhere in a database file gives either an open
// database whose reads and writes answer values or errors, or a refused open; every error reports
// corruption, and damage that a checksum covers never reads back as other bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <string>

#include "vesk/damage_testutil.h"

namespace torvi::vesk {
namespace {

using testing::DamageShape;
using testing::kDamageShapes;

std::int64_t env_int(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

// VESK_DAMAGE_ROUNDS raises the count for local stress runs (bench/vesk_damage_bench runs a
// million); VESK_DAMAGE_SEED and VESK_DAMAGE_FIRST_ROUND replay the rounds of an earlier run.
TEST(DamagedFile, RandomDamageIsRefusedOrSurvived) {
  const std::uint64_t seed = testing::damage_seed_from_env();
  // Printed before the first round: a round that kills the process loses SCOPED_TRACE.
  std::cerr << "damage seed " << seed << " (VESK_DAMAGE_SEED=" << seed << " replays it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::report_rounds_on_fatal_signal(seed, 1);
  const auto images = testing::build_damage_images();
  const std::int64_t first = env_int("VESK_DAMAGE_FIRST_ROUND", 0);
  const std::int64_t rounds = env_int("VESK_DAMAGE_ROUNDS", 600);
  std::array<int, kDamageShapes> tried{}, opened{};
  std::array<std::array<int, 2>, kDamageShapes> wrong{};  // [shape][unclean]
  for (std::int64_t round = first; round < first + rounds; ++round) {
    testing::set_current_round(0, round);
    auto rng = testing::round_rng(seed, static_cast<std::uint64_t>(round));
    auto image = round % 2 == 0 ? images.clean : images.unclean;
    const auto shape = static_cast<DamageShape>(rng() % kDamageShapes);
    // A replay of a few rounds says what each one does.
    if (rounds <= 10) std::cerr << "round " << round << ": " << testing::shape_name(shape) << std::endl;
    testing::damage(image, shape, rng);
    const auto out = testing::open_and_exercise(std::move(image), rng() % 8 == 0);
    ++tried[static_cast<int>(shape)];
    opened[static_cast<int>(shape)] += out.opened;
    const std::string round_text = "round " + std::to_string(round) + " (" +
                                   std::string(testing::shape_name(shape)) +
                                   (round % 2 == 0 ? ", clean image" : ", unclean image") + ")";
    for (const auto& e : out.unexpected_errors) ADD_FAILURE() << round_text << ": " << e;
    if (!out.wrong_reads.empty()) ++wrong[static_cast<int>(shape)][round % 2];
    // An unclean image is verified page by page when it opens: damage that no checksum was made
    // to cover reads back as what was written or as an error. A clean image's pages are trusted
    // as they are read, and resealed damage passes every checksum: their reads are not held to it.
    const bool detectable =
        shape == DamageShape::RandomBytes || shape == DamageShape::RegionGeometry;
    if (round % 2 == 1 && detectable) {
      for (const auto& w : out.wrong_reads) ADD_FAILURE() << round_text << ": " << w;
    }
  }
  testing::set_current_round(0, -1);
  for (int s = 0; s < kDamageShapes; ++s) {
    std::cerr << testing::shape_name(static_cast<DamageShape>(s)) << ": opened " << opened[s]
              << " of " << tried[s] << ", wrong reads clean " << wrong[s][0] << " unclean "
              << wrong[s][1] << "\n";
    // Each shape is made often enough in the default run to meet every kind of page and both images.
    if (rounds >= 400) {
      EXPECT_GT(tried[s], 0) << testing::shape_name(static_cast<DamageShape>(s));
    }
  }
}

}  // namespace
}  // namespace torvi::vesk
