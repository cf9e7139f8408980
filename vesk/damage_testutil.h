// Damaged database images: two small databases (one closed cleanly, one left as a crash leaves
// it), the shapes of damage a disk or a stray writer can leave in them, and a round that opens a
// damaged image and uses it. Shared by the damaged-file tests and the stress driver in bench/.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::vesk::testing {

struct DamageImages {
  std::vector<std::uint8_t> clean;    // closed cleanly: the allocator state is saved, pages are not verified at open
  std::vector<std::uint8_t> unclean;  // never closed: the open repairs it and verifies every checksum
};
DamageImages build_damage_images();

enum class DamageShape : std::uint8_t {
  RandomBytes,       // a few bytes anywhere in the used part of the file, the header included
  ResealedBytes,     // bytes of one tree page, with every checksum above it recomputed
  ChildLoop,         // a branch's child is the branch itself, an ancestor or a sibling (resealed)
  PageType,          // the type byte of one tree page (resealed)
  KeyCount,          // the entry or key count of one tree page, up to far past the page's end (resealed)
  RegionGeometry,    // the header's page size, region and layout fields and its flags
  AllocatorState,    // the saved allocator state or the engine's page lists (resealed)
  CommitSlot,        // a root record or the id of a commit slot, with the slot checksum recomputed
};
inline constexpr int kDamageShapes = 8;
std::string_view shape_name(DamageShape s);

// Damages `image` in the given shape.
void damage(std::vector<std::uint8_t>& image, DamageShape shape, std::mt19937_64& rng);

// The generator of one round: the same seed and round give the same damage.
std::mt19937_64 round_rng(std::uint64_t seed, std::uint64_t round);

// The seed from VESK_DAMAGE_SEED when set, else a fresh random one.
std::uint64_t damage_seed_from_env();

struct RoundOutcome {
  bool opened = false;    // the damaged image opened
  bool reopened = false;  // the file the first use left behind opened again
  // Errors other than a report of corruption (or of a file refused its growth), with where met.
  std::vector<std::string> unexpected_errors;
  // Reads that answered, without an error, a value never written under that key (or no value
  // for a key never removed).
  std::vector<std::string> wrong_reads;
};
// Opens the image; when it opens, reads, writes and commits (with `grow`, a value that makes the
// file grow), closes it and opens and uses the file it left once more. Every failure on the way
// must be an error value; what each read and error showed is in the outcome.
RoundOutcome open_and_exercise(std::vector<std::uint8_t> image, bool grow);

// From now on a fatal signal (abort, segfault, bus error, ...) prints the seed and the round
// `slot` names before the process dies; each thread running rounds owns one slot.
void report_rounds_on_fatal_signal(std::uint64_t seed, int slots);
void set_current_round(int slot, std::int64_t round);

}  // namespace torvi::vesk::testing
