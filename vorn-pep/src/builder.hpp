#pragma once
// Building all-atom peptides residue by residue from one-letter sequences
// (upper case L, lower case D), three-letter sequences and several chains,
// with explicit torsions, a Ramachandran preset or the extended default.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::builder {

enum class RamaPreset : uint8_t { Extended, AlphaHelix, BetaSheet, PolyProII };

// Lower-cased, '-' and '_' removed, then one of: ext, extended; alpha, helix,
// alphahelix; beta, sheet, betasheet; ppii, polyproii, polyproline.
std::optional<RamaPreset> rama_preset_from_str(std::string_view text);

struct PhiPsi {
  double phi;
  double psi;
};
// The preset's torsions; none for Extended (the geometry defaults apply).
std::optional<PhiPsi> preset_torsions(RamaPreset preset) noexcept;

struct ChainSpec {
  std::vector<ResidueSpec> residues;
  char32_t id = U'A';
  std::optional<RamaPreset> preset;  // none: extended
};

// Angle lists hold one element per added residue (sequence length - 1):
// element k is the phi of residue k + 1, the psi of residue k (psi_im1) and
// the omega of the peptide bond between them (0-based positions).
PepResult<Structure> make_structure(std::string_view sequence, const std::vector<double>& phi,
                                    const std::vector<double>& psi_im1,
                                    const std::optional<std::vector<double>>& omega);
PepResult<Structure> make_preset_structure(std::string_view sequence, RamaPreset preset);
PepResult<Structure> make_extended_structure(std::string_view sequence);

// Dash-separated three-letter names (variant names and MSE, PCA included).
PepResult<std::vector<ResidueSpec>> parse_three_letter_sequence(std::string_view text);

PepResult<Structure> make_structure_from_specs(const std::vector<ResidueSpec>& specs, const std::vector<double>& phi,
                                               const std::vector<double>& psi_im1,
                                               const std::optional<std::vector<double>>& omega);
PepResult<Structure> make_preset_structure_from_specs(const std::vector<ResidueSpec>& specs, RamaPreset preset);
PepResult<Structure> make_extended_structure_from_specs(const std::vector<ResidueSpec>& specs);

// Each chain built on its own in the same frame, then residues numbered
// 1, 2, ... through all chains.
PepResult<Structure> make_multi_chain_structure(const std::vector<ChainSpec>& chains);

// Adds the carboxylate oxygen OXT to the last residue of every chain that has
// N, CA, C and O and no OXT yet (caps skipped).
void add_terminal_oxt(Structure& structure);

}  // namespace vorn_pep::builder
