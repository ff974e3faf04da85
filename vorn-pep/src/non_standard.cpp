/*
 * Builds the two non-standard geometries by copying a standard residue's table entry and editing
 * its side chain. MSE renames SD to SE, lengthens that bond and repoints CE's reference to SE. PCA
 * drops OE2.
 */
#include "vorn-pep/src/non_standard.hpp"

#include <algorithm>

namespace vorn_pep::non_standard {

ResidueGeometry mse_geometry() {
  ResidueGeometry g = *geometry::geometry(ResName::MET);
  for (SideChainAtom& a : g.side_chain) {
    // Only the atom named SD changes element and bond length. CE is repointed only when it was
    // placed from SD, so the chain stays consistent after the rename.
    if (a.name == "SD") {
      a.name = "SE";
      a.element = "SE";
      a.bond_length = 1.95;
    } else if (a.name == "CE" && a.ref_c == "SD") {
      a.ref_c = "SE";
    }
  }
  return g;
}

ResidueGeometry pca_geometry() {
  ResidueGeometry g = *geometry::geometry(ResName::GLU);
  std::erase_if(g.side_chain, [](const SideChainAtom& a) { return a.name == "OE2"; });
  return g;
}

}  // namespace vorn_pep::non_standard
