/*
 * Finds disulfides in one pass: it collects the SG position of every cysteine that has one,
 * clearing any CYX mark as it goes. It then pairs the SG atoms greedily and writes the marks and
 * bond records back into the structure.
 */
#include "vorn-pep/src/disulfide.hpp"

#include <vector>

#include "vorn-pep/src/coord.hpp"

namespace vorn_pep::disulfide {

uint64_t detect_disulfides(Structure& structure) {
  structure.disulfides.clear();
  struct Sulfur {
    std::size_t chain;
    std::size_t residue;
    Vec3 pos;
    bool paired;
  };
  std::vector<Sulfur> sulfurs;
  for (std::size_t ci = 0; ci < structure.chains.size(); ++ci) {
    std::vector<Residue>& residues = structure.chains[ci].residues;
    for (std::size_t ri = 0; ri < residues.size(); ++ri) {
      Residue& r = residues[ri];
      if (r.name != ResName::CYS) continue;
      // Cleared first so a cysteine that no longer pairs, or has no SG, does not keep a stale CYX
      // mark.
      if (r.variant == ResidueVariant::CYX) r.variant.reset();
      if (const Atom* sg = r.find_atom("SG")) sulfurs.push_back(Sulfur{ci, ri, sg->coord, false});
    }
  }
  uint64_t pairs = 0;
  for (std::size_t i = 0; i < sulfurs.size(); ++i) {
    if (sulfurs[i].paired) continue;
    for (std::size_t j = i + 1; j < sulfurs.size(); ++j) {
      if (sulfurs[j].paired) continue;
      // A non-finite distance fails the comparison and does not pair.
      if (!(coord::distance(sulfurs[i].pos, sulfurs[j].pos) < kMaxSulfurDistance)) continue;
      sulfurs[i].paired = sulfurs[j].paired = true;
      Chain& c1 = structure.chains[sulfurs[i].chain];
      Chain& c2 = structure.chains[sulfurs[j].chain];
      Residue& r1 = c1.residues[sulfurs[i].residue];
      Residue& r2 = c2.residues[sulfurs[j].residue];
      r1.variant = ResidueVariant::CYX;
      r2.variant = ResidueVariant::CYX;
      // Stores chain ids and residue numbers, not indices; the earlier-collected cysteine is
      // always listed first.
      structure.disulfides.push_back(DisulfideBond{c1.id, c2.id, r1.res_seq, r2.res_seq});
      ++pairs;
      // Each SG joins at most one pair.
      break;
    }
  }
  return pairs;
}

}  // namespace vorn_pep::disulfide
