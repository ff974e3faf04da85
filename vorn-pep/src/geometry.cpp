/*
 * Supplies per-kind internal coordinates. geometry() starts every amino acid from one shared set
 * of backbone lengths, angles and default torsions. The switch then sets the three per-kind
 * backbone values and appends side-chain atoms in placement order. mutate_residue_checked walks
 * side_chain front to back and looks up each reference among atoms already placed, so an entry
 * must come after every atom it names. mirrored() derives the D form from a returned value by
 * flipping dihedral signs only.
 */
#include "vorn-pep/src/geometry.hpp"

namespace vorn_pep::geometry {

namespace {

// The call order in each case is the build order; moving a call above an atom it references makes
// later placement fail with a missing parent atom.
void add(ResidueGeometry& g, const char* name, const char* element, const char* a, const char* b, const char* c,
         double length, double angle, double dihedral) {
  g.side_chain.push_back(SideChainAtom{name, element, a, b, c, length, angle, dihedral});
}

}  // namespace

PepResult<ResidueGeometry> geometry(ResName kind) {
  // Values set before the switch are the same for every kind, including default phi, psi and
  // omega; only n_ca_c_angle, ca_c_o_angle and n_ca_c_o_dihedral vary per kind.
  ResidueGeometry g;
  g.c_n_length = 1.33;
  g.ca_c_n_angle = 116.642992978143;
  g.c_n_ca_angle = 121.382215820277;
  g.n_ca_length = 1.46;
  g.ca_c_length = 1.52;
  g.phi = -120.0;
  g.psi_im1 = 140.0;
  g.omega = 180.0;
  g.c_o_length = 1.23;
  g.name = kind;
  switch (kind) {
    case ResName::GLY:
      // Glycine gets no side-chain atoms, so mutating to GLY keeps only the carried-over backbone
      // atoms.
      g.n_ca_c_angle = 110.8914; g.ca_c_o_angle = 120.5117; g.n_ca_c_o_dihedral = 180;
      break;
    case ResName::ALA:
      g.n_ca_c_angle = 111.068; g.ca_c_o_angle = 120.5; g.n_ca_c_o_dihedral = -60.5;
      // CB is placed from N, C and CA: bond CA-CB, angle C-CA-CB, dihedral N-C-CA-CB; every kind
      // but PRO uses about 122 to 123 degrees here.
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.686);
      break;
    case ResName::SER:
      g.n_ca_c_angle = 111.2812; g.ca_c_o_angle = 120.5; g.n_ca_c_o_dihedral = -60;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6618);
      add(g, "OG", "O", "N", "CA", "CB", 1.417, 110.773, -63.3);
      break;
    case ResName::CYS:
      g.n_ca_c_angle = 110.8856; g.ca_c_o_angle = 120.5; g.n_ca_c_o_dihedral = -60;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.5037);
      add(g, "SG", "S", "N", "CA", "CB", 1.808, 113.8169, -62.2);
      break;
    case ResName::VAL:
      g.n_ca_c_angle = 109.7698; g.ca_c_o_angle = 120.5686; g.n_ca_c_o_dihedral = -60;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347);
      // Both branches hang from the same triple N, CA, CB and differ only in dihedral (177.2
      // versus -63.3), which spreads them around the CA-CB bond.
      add(g, "CG1", "C", "N", "CA", "CB", 1.527, 110.7, 177.2);
      add(g, "CG2", "C", "N", "CA", "CB", 1.527, 110.4, -63.3);
      break;
    case ResName::ILE:
      g.n_ca_c_angle = 109.7202; g.ca_c_o_angle = 120.5403; g.n_ca_c_o_dihedral = -60;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2347);
      add(g, "CG1", "C", "N", "CA", "CB", 1.527, 110.7, 59.7);
      add(g, "CG2", "C", "N", "CA", "CB", 1.527, 110.4, -61.6);
      add(g, "CD1", "C", "CA", "CB", "CG1", 1.52, 113.97, 169.8);
      break;
    case ResName::LEU:
      g.n_ca_c_angle = 110.8652; g.ca_c_o_angle = 120.4647; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.4948);
      add(g, "CG", "C", "N", "CA", "CB", 1.53, 116.1, -60.1);
      add(g, "CD1", "C", "CA", "CB", "CG", 1.524, 110.27, 174.9);
      add(g, "CD2", "C", "CA", "CB", "CG", 1.525, 110.58, 66.7);
      break;
    case ResName::THR:
      g.n_ca_c_angle = 110.7014; g.ca_c_o_angle = 120.5359; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.0953);
      add(g, "OG1", "O", "N", "CA", "CB", 1.43, 109.18, 60);
      add(g, "CG2", "C", "N", "CA", "CB", 1.53, 111.13, -60.3);
      break;
    case ResName::ARG:
      g.n_ca_c_angle = 110.98; g.ca_c_o_angle = 120.54; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.83, -65.2);
      add(g, "CD", "C", "CA", "CB", "CG", 1.52, 111.79, -179.2);
      add(g, "NE", "N", "CB", "CG", "CD", 1.46, 111.68, -179.3);
      add(g, "CZ", "C", "CG", "CD", "NE", 1.33, 124.79, -178.7);
      // Same triple CD, NE, CZ: dihedral 0 puts NH1 cis to CD and 180 puts NH2 trans, both in the
      // CD-NE-CZ plane.
      add(g, "NH1", "N", "CD", "NE", "CZ", 1.33, 120.64, 0);
      add(g, "NH2", "N", "CD", "NE", "CZ", 1.33, 119.63, 180);
      break;
    case ResName::LYS:
      g.n_ca_c_angle = 111.08; g.ca_c_o_angle = 120.54; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.76);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.83, -64.5);
      add(g, "CD", "C", "CA", "CB", "CG", 1.52, 111.79, -178.1);
      add(g, "CE", "C", "CB", "CG", "CD", 1.46, 111.68, -179.6);
      add(g, "NZ", "N", "CG", "CD", "CE", 1.33, 124.79, 179.6);
      break;
    case ResName::ASP:
      g.n_ca_c_angle = 111.03; g.ca_c_o_angle = 120.51; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.82);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.06, -66.4);
      // OD1 and OD2 share references and their dihedrals differ by exactly 180 (-46.7, 133.3),
      // putting them in one plane through CB-CG on opposite sides; GLU, ASN, GLN, HIS, PHE, TYR
      // and TRP pair their branch atoms the same way.
      add(g, "OD1", "O", "CA", "CB", "CG", 1.25, 119.22, -46.7);
      add(g, "OD2", "O", "CA", "CB", "CG", 1.25, 118.218, 133.3);
      break;
    case ResName::GLU:
      g.n_ca_c_angle = 111.1703; g.ca_c_o_angle = 120.511; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8702);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.82, -63.8);
      add(g, "CD", "C", "CA", "CB", "CG", 1.52, 113.31, -179.8);
      add(g, "OE1", "O", "CB", "CG", "CD", 1.25, 119.02, -6.2);
      add(g, "OE2", "O", "CB", "CG", "CD", 1.25, 118.08, 173.8);
      break;
    case ResName::ASN:
      g.n_ca_c_angle = 111.5; g.ca_c_o_angle = 120.4826; g.n_ca_c_o_dihedral = -60;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 123.2254);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 112.62, -65.5);
      add(g, "OD1", "O", "CA", "CB", "CG", 1.23, 120.85, -58.3);
      add(g, "ND2", "N", "CA", "CB", "CG", 1.33, 116.48, 121.7);
      break;
    case ResName::GLN:
      g.n_ca_c_angle = 111.0849; g.ca_c_o_angle = 120.5029; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.8134);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.75, -60.2);
      add(g, "CD", "C", "CA", "CB", "CG", 1.52, 112.78, -69.6);
      add(g, "OE1", "O", "CB", "CG", "CD", 1.24, 120.86, -50.5);
      add(g, "NE2", "N", "CB", "CG", "CD", 1.33, 116.5, 129.5);
      break;
    case ResName::MET:
      g.n_ca_c_angle = 110.9416; g.ca_c_o_angle = 120.4816; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6733);
      add(g, "CG", "C", "N", "CA", "CB", 1.52, 113.68, -64.4);
      add(g, "SD", "S", "CA", "CB", "CG", 1.81, 112.69, -179.6);
      add(g, "CE", "C", "CB", "CG", "SD", 1.79, 100.61, 70.1);
      break;
    case ResName::HIS:
      g.n_ca_c_angle = 111.0859; g.ca_c_o_angle = 120.4732; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6711);
      add(g, "CG", "C", "N", "CA", "CB", 1.49, 113.74, -63.2);
      add(g, "ND1", "N", "CA", "CB", "CG", 1.38, 122.85, -75.7);
      add(g, "CD2", "C", "CA", "CB", "CG", 1.35, 130.61, 104.3);
      add(g, "CE1", "C", "CB", "CG", "ND1", 1.32, 108.5, 180);
      add(g, "NE2", "N", "CB", "CG", "CD2", 1.35, 108.5, 180);
      break;
    case ResName::PRO:
      g.n_ca_c_angle = 112.7499; g.ca_c_o_angle = 120.2945; g.n_ca_c_o_dihedral = -45;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 115.2975);
      add(g, "CG", "C", "N", "CA", "CB", 1.49, 104.21, 29.6);
      add(g, "CD", "C", "CA", "CB", "CG", 1.5, 105.03, -34.8);
      break;
    case ResName::PHE:
      g.n_ca_c_angle = 110.7528; g.ca_c_o_angle = 120.5316; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6054);
      add(g, "CG", "C", "N", "CA", "CB", 1.5, 113.85, -64.7);
      add(g, "CD1", "C", "CA", "CB", "CG", 1.39, 120, 93.3);
      add(g, "CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180);
      add(g, "CD2", "C", "CA", "CB", "CG", 1.39, 120, -86.7);
      add(g, "CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180);
      // CZ is built from CG-CD1-CE1 with dihedral 0, cis to CG, so its position depends only on
      // the CD1 branch and not on CD2 or CE2.
      add(g, "CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0);
      break;
    case ResName::TYR:
      g.n_ca_c_angle = 110.9288; g.ca_c_o_angle = 120.5434; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6023);
      add(g, "CG", "C", "N", "CA", "CB", 1.51, 113.8, -64.3);
      add(g, "CD1", "C", "CA", "CB", "CG", 1.39, 120.98, 93.1);
      add(g, "CE1", "C", "CB", "CG", "CD1", 1.39, 120, 180);
      add(g, "CD2", "C", "CA", "CB", "CG", 1.39, 120.82, -86.9);
      add(g, "CE2", "C", "CB", "CG", "CD2", 1.39, 120, 180);
      add(g, "CZ", "C", "CG", "CD1", "CE1", 1.39, 120, 0);
      // OH extends CZ trans to CD1 and must stay after CZ.
      add(g, "OH", "O", "CD1", "CE1", "CZ", 1.39, 119.78, 180);
      break;
    case ResName::TRP:
      g.n_ca_c_angle = 110.8914; g.ca_c_o_angle = 120.5117; g.n_ca_c_o_dihedral = 120;
      add(g, "CB", "C", "N", "C", "CA", 1.52, 109.5, 122.6112);
      add(g, "CG", "C", "N", "CA", "CB", 1.5, 114.1, -66.4);
      add(g, "CD1", "C", "CA", "CB", "CG", 1.37, 127.07, 96.3);
      add(g, "CD2", "C", "CA", "CB", "CG", 1.43, 126.66, -83.7);
      add(g, "NE1", "N", "CB", "CG", "CD1", 1.38, 108.5, 180);
      add(g, "CE2", "C", "CB", "CG", "CD2", 1.4, 108.5, 180);
      add(g, "CE3", "C", "CB", "CG", "CD2", 1.4, 133.83, 0);
      add(g, "CZ2", "C", "CG", "CD2", "CE2", 1.4, 120, 180);
      add(g, "CZ3", "C", "CG", "CD2", "CE3", 1.4, 120, 180);
      // CH2 comes last because it needs CZ2, which needs CE2; CE3 and CZ3 hang from CD2 instead.
      add(g, "CH2", "C", "CD2", "CE2", "CZ2", 1.4, 120, 0);
      break;
    case ResName::ACE:
    case ResName::NME:
      // Callers that pass a cap get this error instead of a geometry.
      return Err(std::string("geometry() is not applicable to terminal caps ACE/NME"));
  }
  return g;
}

ResidueGeometry mirrored(ResidueGeometry g) {
  // With chi negated, calculate_coordinates keeps the in-plane components and flips the normal
  // one, mirroring each atom across the plane of its three references; for example, ALA CB goes
  // from 122.686 to -122.686.
  for (SideChainAtom& a : g.side_chain) a.dihedral = -a.dihedral;
  // Default phi, psi_im1 and omega keep their signs; only this first-residue carbonyl torsion
  // turns.
  g.n_ca_c_o_dihedral = -g.n_ca_c_o_dihedral;
  return g;
}

}  // namespace vorn_pep::geometry
