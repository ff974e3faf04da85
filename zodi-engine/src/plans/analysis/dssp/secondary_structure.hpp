#pragma once
// What the secondary-structure plans share: the backbone model of a protein
// selection (built once per run) and, per frame, the backbone geometry made
// whole across periodic boundaries, placed amide hydrogens, phi/psi, the
// electrostatic backbone hydrogen-bond energies and one Kabsch-Sander code
// per residue.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_engine::plans::analysis::secondary_structure {

using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using Point = std::array<double, 3>;
using OptPoint = std::optional<Point>;
using OptValue = std::optional<double>;

// Codes of ss_code.
enum SsCode : uint8_t {
  kNone = 0,
  kAlpha = 1,
  kBridge = 2,
  kStrand = 3,
  kHelix310 = 4,
  kPi = 5,
  kTurn = 6,
  kBend = 7,
};

struct BackboneResidue {
  std::optional<std::size_t> n_atom;
  std::optional<std::size_t> h_atom;
  std::optional<std::size_t> ca_atom;
  std::optional<std::size_t> c_atom;
  std::optional<std::size_t> o_atom;
  std::optional<std::size_t> prev_residue;
  std::optional<std::size_t> next_residue;
  std::string label;
  std::string resname;
  std::size_t segment = 0;
  int32_t resid = 0;
  uint32_t chain_id = 0;
  bool is_proline = false;
};

struct BackboneModel {
  std::vector<BackboneResidue> residues;
  std::vector<std::string> labels;
};

struct BackboneFrame {
  std::vector<OptPoint> n_pos;
  std::vector<OptPoint> h_pos;
  std::vector<OptPoint> ca_pos;
  std::vector<OptPoint> c_pos;
  std::vector<OptPoint> o_pos;
  std::vector<OptValue> phi;
  std::vector<OptValue> psi;
  std::vector<OptValue> alpha_dist2;
  std::vector<OptValue> o_n_dist3;
  std::vector<OptValue> o_n_dist4;
  std::vector<OptValue> o_n_dist5;
  std::vector<double> hbond_energy;  // n x n, row = acceptor (C=O), column = donor (N-H); NaN where not computed
  std::vector<uint8_t> hbond;        // n x n, energy < -0.5
  std::vector<uint8_t> turn3;
  std::vector<uint8_t> turn4;
  std::vector<uint8_t> turn5;
  std::vector<uint8_t> ss_code;
};

BackboneModel build_backbone_model(const System& system, const Selection& selection);

BackboneFrame compute_backbone_frame(std::span<const BackboneResidue> residues, const FrameChunk& chunk,
                                     std::size_t frame);

std::vector<uint8_t> helix_flags(std::span<const BackboneResidue> residues, const BackboneFrame& frame);

std::optional<double> average_phi_psi_weights(double phi, double psi);

// Dihedral a-b-c-d in degrees (IUPAC sign); absent for degenerate geometry.
std::optional<double> dihedral(const Point& a, const Point& b, const Point& c, const Point& d);

std::optional<double> o_to_n_distance(std::span<const BackboneResidue> residues, const BackboneFrame& frame,
                                      std::size_t i, std::size_t k);

// The position of `atom`: anchor + the nearest image of (raw atom - raw
// reference) in the frame's cell, or the raw position when the reference or
// anchor is absent.
OptPoint map_atom(std::optional<std::size_t> atom, std::optional<std::size_t> reference, const OptPoint& anchor,
                  std::span<const zodi_core::frame::Vec4f> coords, std::size_t offset,
                  const zodi_core::neighbors::FrameImage& cell);

std::vector<uint8_t> turn_span(std::span<const uint8_t> turns, std::size_t k,
                               std::span<const BackboneResidue> residues);

}  // namespace zodi_engine::plans::analysis::secondary_structure
