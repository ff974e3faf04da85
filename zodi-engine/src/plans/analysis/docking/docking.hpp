#pragma once
// DockingAnalysisPlan: receptor-ligand contacts frame by frame. Every atom of
// the system is typed once per run from its element and names (donor,
// acceptor, hydrophobic, halogen, metal, charges, aromatic, hydrogen); the
// aromatic rings and charge centres of the selected residues are built from
// residue and atom names. Each frame then gives at most one event per
// receptor-ligand atom pair (clash, metal coordination, halogen bond,
// hydrogen bond, hydrophobic or close contact, in that priority), and the
// salt-bridge, cation-pi and pi-pi events between groups. No periodic
// imaging; CPU only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::docking {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

enum EventKind : uint8_t {
  kHydrogenBond = 1,
  kHydrophobic = 2,
  kCloseContact = 3,
  kClash = 4,
  kSaltBridge = 5,
  kHalogenBond = 6,
  kMetal = 7,
  kCationPi = 8,
  kPiPi = 9,
};

struct AtomFlags {
  int32_t resid = 0;
  uint32_t chain = 0;
  bool donor = false;
  bool acceptor = false;
  bool hydrophobic = false;
  bool halogen = false;
  bool metal = false;
  bool positive = false;
  bool negative = false;
  bool aromatic = false;
  bool hydrogen = false;
};

struct Ring {
  std::vector<std::size_t> atoms;  // ascending
  std::array<float, 3> centre{};
  std::array<float, 3> normal{};
  float radius = 0.0f;
  bool is_receptor = false;
};

struct ChargeCenter {
  std::vector<std::size_t> atoms;
  std::array<float, 3> centre{};
  bool positive = false;
  bool is_receptor = false;
};

// Residue key: (chain id, residue number).
using ResidueKey = std::pair<uint32_t, int32_t>;
struct ResidueKeyHash {
  std::size_t operator()(const ResidueKey& k) const noexcept {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(k.first) << 32) ^ static_cast<uint32_t>(k.second));
  }
};
using HydrogenMap = std::unordered_map<ResidueKey, std::vector<std::size_t>, ResidueKeyHash>;

// The element symbol an atom is typed by (upper case), from its element
// text or, without one, its name.
std::string element_symbol(std::string_view element, std::string_view name);
// The typing of every atom of the system.
std::vector<AtomFlags> build_atom_flags(const System& system);
// Rings and charge centres of the residues that hold receptor or ligand atoms.
std::pair<std::vector<Ring>, std::vector<ChargeCenter>> build_rings_and_charge_centers(
    const System& system, const std::vector<AtomFlags>& flags, const Selection& receptor, const Selection& ligand);

class DockingAnalysisPlan final : public executor::Plan {
 public:
  Selection receptor;
  Selection ligand;
  double close_contact_cutoff = 4.0;
  double hydrophobic_cutoff = 4.0;
  double hydrogen_bond_cutoff = 3.5;
  double clash_cutoff = 2.5;
  double salt_bridge_cutoff = 5.5;
  double halogen_bond_cutoff = 5.5;
  double metal_coordination_cutoff = 3.5;
  double cation_pi_cutoff = 6.0;
  double pi_pi_cutoff = 7.5;
  double hbond_min_angle_deg = 120.0;
  double donor_hydrogen_cutoff = 1.25;
  bool allow_missing_hydrogen = true;
  double length_scale = 1.0;
  std::size_t max_events_per_frame = 20000;

  // Checks the selections and the first four cutoffs.
  static ZResult<DockingAnalysisPlan> create(Selection receptor, Selection ligand, double close_contact_cutoff,
                                             double hydrophobic_cutoff, double hydrogen_bond_cutoff,
                                             double clash_cutoff);

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  const std::vector<AtomFlags>& atom_flags() const noexcept { return flags_; }
  const std::vector<Ring>& rings() const noexcept { return rings_; }
  const std::vector<ChargeCenter>& charge_centers() const noexcept { return centres_; }

 private:
  DockingAnalysisPlan() = default;
  // (accepted, score) of donor d and acceptor a in one frame.
  std::pair<bool, double> donor_acceptor_hbond_score(std::size_t d, std::size_t a,
                                                     std::span<const std::array<float, 4>> pos) const;

  std::vector<AtomFlags> flags_;
  std::vector<Ring> rings_;
  std::vector<ChargeCenter> centres_;
  std::vector<float> events_;
  HydrogenMap hydrogens_;
  std::size_t frames_seen_ = 0;
};

}  // namespace zodi_engine::plans::analysis::docking
