/*
 * Compares two per-group samples taken a lag apart and, for one correlator row, tallies how many
 * cations and anions kept their nearest partner and their cluster, and how many combinations had a
 * group absent at either end. It also hashes a cluster's member list into the signature that the
 * samples carry.
 */
#include <bit>

#include "zodi-engine/src/plans/analysis/ion_pair/ion_pair.hpp"

namespace zodi_engine::plans::analysis::ion_pair {

namespace {

// Samples hold packed integers as float bits, so they are compared as words and never as floats.
inline uint32_t word(std::span<const float> s, std::size_t i) { return std::bit_cast<uint32_t>(s[i]); }

}  // namespace

void accumulate_ion_pair(std::vector<Counters>& counters, std::size_t row, std::span<const std::size_t> cations,
                         std::span<const std::size_t> anions, std::span<const std::size_t> others,
                         std::span<const float> newer, std::span<const float> older) {
  Counters& c = counters[row];
  // pair_frame gives an absent group the partner word kAbsentGroup, and an absence at either end
  // makes the combination unmeasured.
  auto gone = [&](std::size_t b) { return word(newer, b) == kAbsentGroup || word(older, b) == kAbsentGroup; };
  auto tally = [&](std::span<const std::size_t> ions, std::size_t pair_slot, std::size_t cluster_slot,
                   std::size_t missing_slot) {
    for (const std::size_t g : ions) {
      const std::size_t b = 3 * g;
      if (gone(b)) {
        c[missing_slot] += 1.0;
        continue;
      }
      if (word(newer, b) == word(older, b)) c[pair_slot] += 1.0;
      // A cluster counts as kept only when both signature halves match.
      if (word(newer, b + 1) == word(older, b + 1) && word(newer, b + 2) == word(older, b + 2))
        c[cluster_slot] += 1.0;
    }
  };
  tally(cations, 0, 2, 4);
  tally(anions, 1, 3, 5);
  // Other groups only add to the unmeasured slot.
  for (const std::size_t g : others) c[6] += gone(3 * g) ? 1.0 : 0.0;
}

uint64_t cluster_signature(std::span<const uint32_t> ids) {
  uint64_t h = 0x14650FB0739D0383ull;
  // Ids are mixed in order, so the same members listed in another order give a different
  // signature; the size is folded in last.
  for (const uint32_t id : ids) h = (h ^ id) * 0x100000001B3ull;
  return h ^ static_cast<uint64_t>(ids.size());
}

}  // namespace zodi_engine::plans::analysis::ion_pair
