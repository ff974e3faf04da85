/*
 * Measures backbone phi and psi of residues per frame. init splits the atoms into residues at runs
 * of equal chain, residue number and residue name. It keeps a residue with any selected atom, or
 * every residue when the selection is empty, and notes its N, CA and C atoms and a label.
 * process_chunk computes each kept residue's dihedrals using the C of the previous kept residue
 * and the N of the next one, and stores NaN where an atom is lacking. finalize shapes the flat
 * data into frames by 2 x residues.
 */
#include "zodi-engine/src/plans/analysis/rama/rama.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace zodi_engine::plans::analysis::rama {

using zodi_core::ZodiError;

namespace {

using Point = std::array<double, 3>;

// Degrees per radian (180 / pi).
constexpr double kDeg = 57.29577951308232;

// Only `name` is uppercased, so `want` must already be uppercase ASCII: "ca" matches "CA".
bool name_is(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = name[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != want[k]) return false;
  }
  return true;
}

// IUPAC dihedral; NaN when |p3 - p2|, or a projected arm, is exactly zero.
double dihedral(const Point& p1, const Point& p2, const Point& p3, const Point& p4) {
  // The arms a and c are projected onto the plane normal to b. The angle is atan2((u x v) . w, v .
  // w), in (-180, 180]. For example, p1 = (0,1,0), p2 = 0, p3 = (1,0,0) and p4 = (1,-1,0) give v =
  // (0,1,0) and w = (0,-1,0), so atan2(0, -1) gives 180.
  Point b{}, a{}, c{};
  for (int k = 0; k < 3; ++k) {
    b[k] = p3[k] - p2[k];
    a[k] = p1[k] - p2[k];
    c[k] = p4[k] - p3[k];
  }
  const double bb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
  if (bb == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double lb = std::sqrt(bb);
  const Point u{b[0] / lb, b[1] / lb, b[2] / lb};
  const double au = a[0] * u[0] + a[1] * u[1] + a[2] * u[2];
  const double cu = c[0] * u[0] + c[1] * u[1] + c[2] * u[2];
  Point v{}, w{};
  for (int k = 0; k < 3; ++k) {
    v[k] = a[k] - au * u[k];
    w[k] = c[k] - cu * u[k];
  }
  const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  if (vv == 0.0 || ww == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double lv = std::sqrt(vv), lw = std::sqrt(ww);
  for (int k = 0; k < 3; ++k) {
    v[k] /= lv;
    w[k] /= lw;
  }
  const Point uv{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  return std::atan2(uv[0] * w[0] + uv[1] * w[1] + uv[2] * w[2], v[0] * w[0] + v[1] * w[1] + v[2] * w[2]) * kDeg;
}

}  // namespace

ZStatus RamaPlan::init(const System& system, const Device& device) {
  (void)device;
  data.clear();
  residues.clear();
  labels.clear();
  n_frames = 0;
  const auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  const std::unordered_set<uint32_t> selected(selection.span().begin(), selection.span().end());
  std::size_t start = 0;
  // A residue is a contiguous run only: the same residue number reappearing after other atoms
  // starts a new residue.
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && atoms.chain_id[end] == atoms.chain_id[start] && atoms.resid[end] == atoms.resid[start] &&
           atoms.resname_id[end] == atoms.resname_id[start])
      ++end;
    bool keep = selected.empty();
    for (std::size_t a = start; a < end && !keep; ++a) keep = selected.contains(static_cast<uint32_t>(a));
    if (keep) {
      RamaResidue r;
      for (std::size_t a = start; a < end; ++a) {
        const std::string_view name = system.str(atoms.name_id[a]);
        // If a residue has two atoms with the same name, the later one wins.
        if (name_is(name, "CA")) r.ca_atom = a;
        else if (name_is(name, "C")) r.c_atom = a;
        else if (name_is(name, "N")) r.n_atom = a;
      }
      residues.push_back(r);
      const std::string_view rn = system.str(atoms.resname_id[start]);
      // The label takes the form "ALA:12", or "RES:12" when the residue name is empty.
      labels.push_back((rn.empty() ? std::string("RES") : std::string(rn)) + ":" + std::to_string(atoms.resid[start]));
    }
    start = end;
  }
  return {};
}

ZStatus RamaPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const std::size_t nr = residues.size();
  if (nr == 0) return {};
  if (chunk.n_atoms < system.n_atoms() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  data.reserve(data.size() + chunk.n_frames * 2 * nr);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    auto at = [&](std::size_t i) {
      return Point{static_cast<double>(pos[i][0]), static_cast<double>(pos[i][1]), static_cast<double>(pos[i][2])};
    };
    auto store = [&](double a) {
      if (std::isnan(a)) {
        data.push_back(kNaN);
        return;
      }
      // A negative angle maps into [180, 360): -60 becomes 300. NaN is stored unchanged.
      if (range360 && a < 0.0) a += 360.0;
      data.push_back(static_cast<float>(a));
    };
    for (std::size_t k = 0; k < nr; ++k) {
      const auto& r = residues[k];
      // Phi needs the previous kept residue's C and psi the next one's N, so the first kept
      // residue's phi and the last one's psi are always NaN.
      const bool own = r.n_atom && r.ca_atom && r.c_atom;
      double phi = std::numeric_limits<double>::quiet_NaN();
      double psi = phi;
      if (own && k >= 1 && residues[k - 1].c_atom)
        phi = dihedral(at(*residues[k - 1].c_atom), at(*r.n_atom), at(*r.ca_atom), at(*r.c_atom));
      if (own && k + 1 < nr && residues[k + 1].n_atom)
        psi = dihedral(at(*r.n_atom), at(*r.ca_atom), at(*r.c_atom), at(*residues[k + 1].n_atom));
      store(phi);
      store(psi);
    }
    // Each frame adds 2 * nr values, so finalize reads n_frames rows of 2 * residues columns.
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> RamaPlan::finalize() {
  const std::size_t rows = n_frames;
  return PlanOutput::take_matrix(data, rows, 2 * residues.size());
}

}  // namespace zodi_engine::plans::analysis::rama
