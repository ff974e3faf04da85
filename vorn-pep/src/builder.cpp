/*
 * Builds peptide chains atom by atom from internal coordinates. The first residue is placed in a
 * fixed frame, and each later residue's N, CA and C are placed from the previous residue's
 * backbone through calculate_coordinates. Its O and side chain atoms then come from that residue's
 * geometry. build_chain drives every builder through three callbacks: a geometry source
 * (one-letter codes with L/D case, or ResidueSpecs with variants and MSE/PCA), a torsion source
 * (explicit arrays or a preset) and a marking step. The public makers check for empty input, caps
 * and bad torsion arrays before building. Preset parsing, multi-chain assembly with global
 * renumbering and terminal OXT placement sit on top.
 */
#include "vorn-pep/src/builder.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/d_amino.hpp"
#include "vorn-pep/src/geometry.hpp"
#include "vorn-pep/src/non_standard.hpp"

namespace vorn_pep::builder {

namespace {

using coord::calculate_coordinates;
using residue::res_name_text;

// Angles for one added residue; an unset field falls back to the residue geometry's own default in
// add_residue.
struct Torsions {
  std::optional<double> phi;
  std::optional<double> psi_im1;
  std::optional<double> omega;
};

// Looks an atom up by name; when it is absent, the error names both the atom and the residue.
PepResult<Vec3> atom_coord(const Residue& r, const std::string& name) {
  const Atom* a = r.find_atom(name);
  if (a == nullptr) return Err("atom '" + name + "' not found in residue " + res_name_text(r.name));
  return a->coord;
}

// Atoms are placed in list order, so each reference must be a backbone atom or an earlier side
// chain atom. The first missing reference aborts, leaving the atoms already added in res.
PepStatus build_side_chain(Residue& res, const std::vector<SideChainAtom>& side_chain) {
  for (const SideChainAtom& s : side_chain) {
    Vec3 a = VORN_TRY(atom_coord(res, s.ref_a));
    Vec3 b = VORN_TRY(atom_coord(res, s.ref_b));
    Vec3 c = VORN_TRY(atom_coord(res, s.ref_c));
    res.add_atom(Atom(s.name, s.element, calculate_coordinates(a, b, c, s.bond_length, s.bond_angle, s.dihedral)));
  }
  return {};
}

// A structure of one chain 'A' holding the first residue: CA at the origin,
// C along x, N in the plane z = 0.
PepResult<Structure> initialize_res(const ResidueGeometry& g) {
  // Degrees to radians. N sits at this angle from the x axis, which makes N-CA-C equal
  // n_ca_c_angle; for 90 degrees N lands at (0, n_ca_length, 0).
  const double a = g.n_ca_c_angle * (3.141592653589793 / 180.0);
  Vec3 ca{0.0, 0.0, 0.0};
  Vec3 c{g.ca_c_length, 0.0, 0.0};
  Vec3 n{g.n_ca_length * std::cos(a), g.n_ca_length * std::sin(a), 0.0};
  // Provisional O from the geometry's dihedral; add_residue later moves it into the peptide plane
  // once a next residue exists.
  Vec3 o = calculate_coordinates(n, ca, c, g.c_o_length, g.ca_c_o_angle, g.n_ca_c_o_dihedral);
  Residue res;
  res.add_atom(Atom("N", "N", n));
  res.add_atom(Atom("CA", "C", ca));
  res.add_atom(Atom("C", "C", c));
  res.add_atom(Atom("O", "O", o));
  VORN_TRY(build_side_chain(res, g.side_chain));
  res.res_seq = 1;
  res.name = g.name;
  Chain chain;
  chain.id = U'A';
  chain.residues.push_back(std::move(res));
  Structure s;
  s.chains.push_back(std::move(chain));
  return s;
}

// Appends one residue to the first chain; torsions not given come from g.
PepStatus add_residue(Structure& s, const ResidueGeometry& g, const Torsions& t) {
  // Precondition: there must be a residue to extend from, since every new atom is placed relative
  // to the previous backbone.
  if (s.chains.empty() || s.chains.front().residues.empty())
    return Err(std::string("chain must have at least one residue"));
  Chain& chain = s.chains.front();
  const double phi = t.phi.value_or(g.phi);
  const double psi_im1 = t.psi_im1.value_or(g.psi_im1);
  const double omega = t.omega.value_or(g.omega);

  // The previous residue is read only inside the block below, and its coordinates are copied out,
  // so nothing refers into chain.residues when the new residue is pushed.
  int32_t prev_seq = 0;
  Vec3 n, ca, c, cap, cp;
  {
    const Residue& prev = chain.residues.back();
    Vec3 np = VORN_TRY(atom_coord(prev, "N"));
    cap = VORN_TRY(atom_coord(prev, "CA"));
    cp = VORN_TRY(atom_coord(prev, "C"));
    prev_seq = prev.res_seq;
    // Each placement uses the three atoms before it: N(i-1)-CA-C-N takes psi of the previous
    // residue, CA-C-N-CA takes omega, and C-N-CA-C takes phi.
    n = calculate_coordinates(np, cap, cp, g.c_n_length, g.ca_c_n_angle, psi_im1);
    ca = calculate_coordinates(cap, cp, n, g.n_ca_length, g.c_n_ca_angle, omega);
    c = calculate_coordinates(cp, n, ca, g.ca_c_length, g.n_ca_c_angle, phi);
  }
  // Provisional O for the new residue, overwritten below with the 180 degree plane position.
  Vec3 o = calculate_coordinates(n, ca, c, g.c_o_length, g.ca_c_o_angle, g.n_ca_c_o_dihedral);
  Residue res;
  res.add_atom(Atom("N", "N", n));
  res.add_atom(Atom("CA", "C", ca));
  res.add_atom(Atom("C", "C", c));
  res.add_atom(Atom("O", "O", o));
  VORN_TRY(build_side_chain(res, g.side_chain));
  res.res_seq = prev_seq + 1;
  res.name = g.name;

  // Both carbonyl oxygens go into their peptide planes.
  if (Atom* prev_o = chain.residues.back().find_atom("O"))
    prev_o->coord = calculate_coordinates(n, cap, cp, g.c_o_length, g.ca_c_o_angle, 180.0);
  // find_atom cannot return null here, as O was added just above.
  res.find_atom("O")->coord = calculate_coordinates(n, ca, c, g.c_o_length, g.ca_c_o_angle, 180.0);
  chain.residues.push_back(std::move(res));
  return {};
}

// Walks positions 0..n-1: geometry_at(i) gives the geometry, torsions_at(i)
// the torsions of residue i >= 1, after_add(residue, i) sets marks.
template <class GeomFn, class TorsFn, class MarkFn>
PepResult<Structure> build_chain(std::size_t n, GeomFn geometry_at, TorsFn torsions_at, MarkFn after_add) {
  // geometry_at(0) is always evaluated and torsions_at only for i >= 1, so the first residue's
  // torsions are never asked for. Callers reject empty input before calling.
  ResidueGeometry g0 = VORN_TRY(geometry_at(std::size_t{0}));
  Structure s = VORN_TRY(initialize_res(g0));
  after_add(s.chains.front().residues.back(), std::size_t{0});
  for (std::size_t i = 1; i < n; ++i) {
    ResidueGeometry g = VORN_TRY(geometry_at(i));
    VORN_TRY(add_residue(s, g, torsions_at(i)));
    after_add(s.chains.front().residues.back(), i);
  }
  return s;
}

// Torsion sources by builder kind.
struct ExplicitTorsions {
  // Holds references, so the arrays must outlive the functor. Residue i reads element i - 1, and a
  // missing omega array gives 180 for every bond.
  const std::vector<double>& phi;
  const std::vector<double>& psi_im1;
  const std::optional<std::vector<double>>& omega;
  Torsions operator()(std::size_t i) const {
    return Torsions{phi[i - 1], psi_im1[i - 1], omega ? (*omega)[i - 1] : 180.0};
  }
};

// Without a preset every angle stays unset and the geometry defaults apply. With one, each residue
// gets the same phi/psi and omega 180.
struct PresetTorsions {
  std::optional<PhiPsi> pp;
  Torsions operator()(std::size_t) const {
    if (!pp) return Torsions{};
    return Torsions{pp->phi, pp->psi, 180.0};
  }
};

// Explicit torsions: one per peptide bond, each a finite angle (NaN or an
// infinity would place every later atom at NaN).
PepStatus check_torsions(std::size_t n, const std::vector<double>& phi, const std::vector<double>& psi_im1,
                         const std::optional<std::vector<double>>& omega) {
  // Expects n >= 1; with n = 0 the n - 1 would wrap, which is why every caller checks for empty
  // first.
  if (phi.size() != n - 1 || psi_im1.size() != n - 1)
    return Err(std::string("phi/psi_im1 arrays must have length sequence_len - 1"));
  if (omega && omega->size() != n - 1) return Err(std::string("omega array must have length sequence_len - 1"));
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(phi) || !finite(psi_im1) || (omega && !finite(*omega)))
    return Err(std::string("phi, psi and omega angles must be finite numbers"));
  return {};
}

template <class TorsFn>
PepResult<Structure> build_one_letter(const std::u32string& seq, TorsFn torsions_at) {
  // Case selects L or D via parse_d_amino_acid. An unknown code point is quoted back as UTF-8, and
  // D residues get mirrored geometry.
  auto geometry_at = [&](std::size_t i) -> PepResult<ResidueGeometry> {
    auto parsed = d_amino::parse_d_amino_acid(seq[i]);
    if (!parsed) {
      std::string msg = "unknown amino acid '";
      vorn_support::unicode::append_utf8(msg, seq[i]);
      return Err(msg + "'");
    }
    ResidueGeometry g = VORN_TRY(geometry::geometry(parsed->name));
    return parsed->is_d ? geometry::mirrored(std::move(g)) : g;
  };
  return build_chain(seq.size(), geometry_at, torsions_at, [](Residue&, std::size_t) {});
}

// MSE and PCA use their own geometries and a variant uses its base residue's geometry. Mirroring
// for D is applied last, whatever the source.
PepResult<ResidueGeometry> spec_geometry(const ResidueSpec& spec) {
  ResidueGeometry g;
  if (spec.non_standard == NonStandardKind::MSE) {
    g = non_standard::mse_geometry();
  } else if (spec.non_standard == NonStandardKind::PCA) {
    g = non_standard::pca_geometry();
  } else {
    ResName kind = spec.variant ? residue::variant_base(*spec.variant) : spec.name;
    g = VORN_TRY(geometry::geometry(kind));
  }
  if (spec.d_amino) g = geometry::mirrored(std::move(g));
  return g;
}

// Cap residues are rejected up front because there is no backbone geometry to place them with.
PepStatus check_no_caps(const std::vector<ResidueSpec>& specs) {
  for (const ResidueSpec& s : specs)
    if (residue::is_cap(s.name))
      return Err(std::string("terminal cap residue '") + res_name_text(s.name) +
                 "' cannot be built from backbone geometry; build uncapped peptide and then apply caps");
  return {};
}

template <class TorsFn>
PepResult<Structure> build_specs(const std::vector<ResidueSpec>& specs, TorsFn torsions_at) {
  auto geometry_at = [&](std::size_t i) { return spec_geometry(specs[i]); };
  // Copies the variant and non-standard marks onto the built residue, each only when the spec sets
  // it.
  auto mark = [&](Residue& r, std::size_t i) {
    if (specs[i].variant) r.variant = specs[i].variant;
    if (specs[i].non_standard) r.non_standard = specs[i].non_standard;
  };
  return build_chain(specs.size(), geometry_at, torsions_at, mark);
}

}  // namespace

std::optional<RamaPreset> rama_preset_from_str(std::string_view text) {
  // Normalizes before matching, e.g. "Alpha-Helix" and "alpha_helix" both become "alphahelix".
  std::string key;
  for (char ch : vorn_support::unicode::to_lower(text))
    if (ch != '-' && ch != '_') key.push_back(ch);
  if (key == "ext" || key == "extended") return RamaPreset::Extended;
  if (key == "alpha" || key == "helix" || key == "alphahelix") return RamaPreset::AlphaHelix;
  if (key == "beta" || key == "sheet" || key == "betasheet") return RamaPreset::BetaSheet;
  if (key == "ppii" || key == "polyproii" || key == "polyproline") return RamaPreset::PolyProII;
  return std::nullopt;
}

std::optional<PhiPsi> preset_torsions(RamaPreset preset) noexcept {
  switch (preset) {
    // Extended has no torsions, so the per-residue geometry defaults decide the angles.
    case RamaPreset::Extended: return std::nullopt;
    case RamaPreset::AlphaHelix: return PhiPsi{-57.0, -47.0};
    case RamaPreset::BetaSheet: return PhiPsi{-120.0, 130.0};
    case RamaPreset::PolyProII: return PhiPsi{-75.0, 145.0};
  }
  // Reached only for a value outside the four enumerators.
  return std::nullopt;
}

PepResult<Structure> make_structure(std::string_view sequence, const std::vector<double>& phi,
                                    const std::vector<double>& psi_im1,
                                    const std::optional<std::vector<double>>& omega) {
  // Each code point is one residue. Empty is rejected before check_torsions, whose n - 1 would
  // otherwise wrap.
  std::u32string seq = vorn_support::unicode::to_u32(sequence);
  if (seq.empty()) return Err(std::string("empty sequence"));
  VORN_TRY(check_torsions(seq.size(), phi, psi_im1, omega));
  return build_one_letter(seq, ExplicitTorsions{phi, psi_im1, omega});
}

PepResult<Structure> make_preset_structure(std::string_view sequence, RamaPreset preset) {
  std::u32string seq = vorn_support::unicode::to_u32(sequence);
  if (seq.empty()) return Err(std::string("empty sequence"));
  return build_one_letter(seq, PresetTorsions{preset_torsions(preset)});
}

PepResult<Structure> make_extended_structure(std::string_view sequence) {
  return make_preset_structure(sequence, RamaPreset::Extended);
}

PepResult<std::vector<ResidueSpec>> parse_three_letter_sequence(std::string_view text) {
  std::vector<ResidueSpec> out;
  std::size_t start = 0;
  // The loop runs while start <= size so that the piece after the last dash is handled. Empty
  // pieces from leading, trailing or doubled dashes are skipped; "ALA - GLY" gives two specs.
  while (start <= text.size()) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = vorn_support::trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string up = vorn_support::unicode::to_upper(piece);
    ResidueSpec spec;
    // MSE and PCA are stored under the base names MET and GLU, with the non-standard kind set.
    if (up == "MSE") {
      spec.non_standard = NonStandardKind::MSE;
      spec.name = ResName::MET;
    } else if (up == "PCA") {
      spec.non_standard = NonStandardKind::PCA;
      spec.name = ResName::GLU;
    } else {
      auto parsed = residue::parse_amber_name(piece);
      if (!parsed) return Err("unknown residue name '" + std::string(piece) + "'");
      if (residue::is_cap(parsed->name))
        return Err("terminal cap residue '" + up +
                   "' is not allowed in three-letter sequence builders; build peptide first, then apply caps");
      spec.variant = parsed->variant;
      spec.name = parsed->name;
    }
    out.push_back(spec);
  }
  // Text made only of dashes or blanks ends here.
  if (out.empty()) return Err(std::string("empty sequence"));
  return out;
}

PepResult<Structure> make_structure_from_specs(const std::vector<ResidueSpec>& specs, const std::vector<double>& phi,
                                               const std::vector<double>& psi_im1,
                                               const std::optional<std::vector<double>>& omega) {
  // Checks run in a fixed order: empty, then caps, then torsion arrays.
  if (specs.empty()) return Err(std::string("empty sequence"));
  VORN_TRY(check_no_caps(specs));
  VORN_TRY(check_torsions(specs.size(), phi, psi_im1, omega));
  return build_specs(specs, ExplicitTorsions{phi, psi_im1, omega});
}

PepResult<Structure> make_preset_structure_from_specs(const std::vector<ResidueSpec>& specs, RamaPreset preset) {
  if (specs.empty()) return Err(std::string("empty sequence"));
  VORN_TRY(check_no_caps(specs));
  return build_specs(specs, PresetTorsions{preset_torsions(preset)});
}

PepResult<Structure> make_extended_structure_from_specs(const std::vector<ResidueSpec>& specs) {
  return make_preset_structure_from_specs(specs, RamaPreset::Extended);
}

PepResult<Structure> make_multi_chain_structure(const std::vector<ChainSpec>& chains) {
  if (chains.empty()) return Err(std::string("no chains specified"));
  Structure out;
  for (const ChainSpec& cs : chains) {
    if (cs.residues.empty())
      return Err("chain '" + residue::chain_id_text(cs.id) + "' has empty sequence");
    // Each chain is built on its own, so every chain's first CA sits at the origin of the same
    // frame.
    Structure one = VORN_TRY(cs.preset ? make_preset_structure_from_specs(cs.residues, *cs.preset)
                                       : make_extended_structure_from_specs(cs.residues));
    // Takes the single built chain and gives it the requested id. Any error from add_chain aborts
    // the whole structure.
    Chain chain = std::move(one.chains.front());
    chain.id = cs.id;
    VORN_TRY(out.add_chain(std::move(chain)));
  }
  // Numbering runs on across chains: two chains of three residues get 1-3 and 4-6.
  int32_t seq = 1;
  for (Chain& c : out.chains)
    for (Residue& r : c.residues) r.res_seq = seq++;
  return out;
}

void add_terminal_oxt(Structure& structure) {
  for (Chain& chain : structure.chains) {
    if (chain.residues.empty()) continue;
    Residue& last = chain.residues.back();
    // Chains ending in a cap, with an atomless last residue or already holding OXT are left
    // unchanged.
    if (residue::is_cap(last.name) || last.atoms.empty() || last.find_atom("OXT") != nullptr) continue;
    const Atom* n = last.find_atom("N");
    const Atom* ca = last.find_atom("CA");
    const Atom* c = last.find_atom("C");
    const Atom* o = last.find_atom("O");
    if (n == nullptr || ca == nullptr || c == nullptr || o == nullptr) continue;
    // OXT copies O's CA-C-O angle with the dihedral turned by 180 degrees, so the two oxygens sit
    // on opposite sides at bond length 1.23.
    double theta = coord::angle(ca->coord, c->coord, o->coord);
    double dih = coord::dihedral(n->coord, ca->coord, c->coord, o->coord) - 180.0;
    Vec3 oxt = calculate_coordinates(n->coord, ca->coord, c->coord, 1.23, theta, dih);
    last.add_atom(Atom("OXT", "O", oxt));
  }
}

}  // namespace vorn_pep::builder
