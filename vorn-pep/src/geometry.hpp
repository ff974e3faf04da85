#pragma once
// Internal coordinates of the 20 amino acids: backbone lengths, angles and
// default torsions, and the side-chain atoms in build order.
#include <string>
#include <vector>

#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::geometry {

// One side-chain atom, placed from the atoms ref_a, ref_b, ref_c of the same
// residue: |ref_c - atom| = bond_length, angle ref_b-ref_c-atom = bond_angle,
// dihedral ref_a-ref_b-ref_c-atom = dihedral.
struct SideChainAtom {
  std::string name;
  std::string element;
  std::string ref_a;
  std::string ref_b;
  std::string ref_c;
  double bond_length = 0.0;
  double bond_angle = 0.0;
  double dihedral = 0.0;
};

struct ResidueGeometry {
  std::vector<SideChainAtom> side_chain;
  double c_n_length = 0.0;     // C(i-1)-N(i)
  double ca_c_n_angle = 0.0;   // CA(i-1)-C(i-1)-N(i)
  double c_n_ca_angle = 0.0;   // C(i-1)-N(i)-CA(i)
  double n_ca_c_angle = 0.0;   // N-CA-C
  double n_ca_length = 0.0;
  double ca_c_length = 0.0;
  double phi = 0.0;            // default phi, C(i-1)-N-CA-C
  double psi_im1 = 0.0;        // default psi of the previous residue
  double omega = 0.0;          // default omega, CA(i-1)-C(i-1)-N(i)-CA(i)
  double c_o_length = 0.0;
  double ca_c_o_angle = 0.0;
  double n_ca_c_o_dihedral = 0.0;  // N-CA-C-O of the first residue of a chain
  ResName name = ResName::GLY;
};

// The geometry of one of the 20 amino acids. The caps have none:
// "geometry() is not applicable to terminal caps ACE/NME".
PepResult<ResidueGeometry> geometry(ResName kind);

// The D-amino-acid copy: every side-chain dihedral and the N-CA-C-O dihedral
// change sign; everything else stays.
ResidueGeometry mirrored(ResidueGeometry g);

}  // namespace vorn_pep::geometry

namespace vorn_pep {
using geometry::ResidueGeometry;
using geometry::SideChainAtom;
}  // namespace vorn_pep
