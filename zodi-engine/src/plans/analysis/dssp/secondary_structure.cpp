/*
 * Builds a residue-level backbone model from a system and assigns per-frame secondary-structure
 * codes from it. build_backbone_model groups atoms into residues, picks their backbone atoms by
 * name and links consecutive residues into segments. compute_backbone_frame then places backbone
 * atoms across periodic images, adds missing amide hydrogens, and derives dihedrals, a
 * hydrogen-bond energy matrix, turns, helices, bridges, ladders and bends for one frame. Segment
 * numbers decide throughout which residues may be combined. helix_flags and
 * average_phi_psi_weights read a computed frame or a (phi, psi) pair.
 */
#include "zodi-engine/src/plans/analysis/dssp/secondary_structure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::plans::analysis::secondary_structure {

namespace {

// Degrees per radian.
constexpr double kDeg = 57.29577951308232;

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point add(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point scale(const Point& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Point& a) { return std::sqrt(dot(a, a)); }
Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Vectors shorter than 1e-12 become zero instead of being divided by a near-zero length.
Point unit(const Point& a) {
  const double l = norm(a);
  if (l > 1e-12) return scale(a, 1.0 / l);
  return {0.0, 0.0, 0.0};
}

// Upper-cases ASCII letters only; all other bytes pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Reads one atom of one frame from the flat coordinate array; offset is the frame's first slot.
Point raw(std::span<const zodi_core::frame::Vec4f> coords, std::size_t offset, std::size_t atom) {
  const auto& p = coords[offset + atom];
  return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

// Two residues count as chained when they share a segment; a segment is always a run of
// consecutively linked residues, so this also covers every residue between them.
bool contiguous(std::span<const BackboneResidue> r, std::size_t i, std::size_t j) {
  return r[i].segment == r[j].segment;
}

}  // namespace

// Groups atoms into residues, records each residue's backbone atom indices, then links the
// residues into segments.
BackboneModel build_backbone_model(const System& system, const Selection& selection) {
  BackboneModel model;
  const auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  if (n == 0) return model;
  // An empty selection keeps every residue; otherwise a residue is kept when any one of its atoms
  // is selected.
  const std::unordered_set<uint32_t> selected(selection.span().begin(), selection.span().end());
  const bool all = selected.empty();
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    // A residue is a run of adjacent atoms sharing chain, resid and residue name, so the same
    // resid split by other atoms forms two residues.
    while (end < n && atoms.chain_id[end] == atoms.chain_id[start] && atoms.resid[end] == atoms.resid[start] &&
           atoms.resname_id[end] == atoms.resname_id[start])
      ++end;
    bool keep = all;
    for (std::size_t a = start; a < end && !keep; ++a) keep = selected.contains(static_cast<uint32_t>(a));
    if (keep) {
      BackboneResidue r;
      const std::string_view rn = system.str(atoms.resname_id[start]);
      // A residue without a name is labelled RES.
      r.resname = rn.empty() ? std::string("RES") : upper(rn);
      r.resid = atoms.resid[start];
      r.chain_id = atoms.chain_id[start];
      r.label = r.resname + ":" + std::to_string(r.resid);
      r.is_proline = r.resname == "PRO";
      for (std::size_t a = start; a < end; ++a) {
        const std::string name = upper(system.str(atoms.name_id[a]));
        if (name == "N") r.n_atom = a;
        else if (name == "CA") r.ca_atom = a;
        else if (name == "C") r.c_atom = a;
        else if (name == "O" || name == "OT1") {
          // Only the first oxygen or amide-hydrogen name found is kept; a later match does not
          // replace it.
          if (!r.o_atom) r.o_atom = a;
        } else if (name == "H" || name == "HN" || name == "H1" || name == "HN1" || name == "HT1") {
          if (!r.h_atom) r.h_atom = a;
        }
      }
      model.residues.push_back(std::move(r));
    }
    start = end;
  }
  std::size_t segment = 0;
  auto& res = model.residues;
  for (std::size_t k = 0; k < res.size(); ++k) {
    if (k > 0) {
      // Residues link when they are in the same chain and the resid is one higher; the increment
      // is done unsigned so it cannot overflow signed arithmetic. E.g. resids 10, 11, 13 in one
      // chain get segments 0, 0, 1, and only 10 and 11 are linked.
      const bool linked = res[k].chain_id == res[k - 1].chain_id &&
                          res[k].resid == static_cast<int32_t>(static_cast<uint32_t>(res[k - 1].resid) + 1u);
      if (linked) {
        res[k].prev_residue = k - 1;
        res[k - 1].next_residue = k;
      } else {
        ++segment;
      }
    }
    res[k].segment = segment;
  }
  model.labels.reserve(res.size());
  for (const auto& r : res) model.labels.push_back(r.label);
  return model;
}

// Signed torsion angle a-b-c-d in degrees. ab and cd are projected onto the plane normal to bc,
// and atan2 gives the angle from the first projection to the second, in (-180, 180]. Degenerate
// geometry returns no value.
std::optional<double> dihedral(const Point& a, const Point& b, const Point& c, const Point& d) {
  const Point bc = sub(c, b);
  const double l = norm(bc);
  if (l <= 1e-12) return std::nullopt;
  const Point u = scale(bc, 1.0 / l);
  const Point ab = sub(a, b), cd = sub(d, c);
  const Point v = sub(ab, scale(u, dot(ab, u)));
  const Point w = sub(cd, scale(u, dot(cd, u)));
  const double lv = norm(v), lw = norm(w);
  if (lv <= 1e-12 || lw <= 1e-12) return std::nullopt;
  const Point vn = scale(v, 1.0 / lv), wn = scale(w, 1.0 / lw);
  return std::atan2(dot(cross(u, vn), wn), dot(vn, wn)) * kDeg;
}

OptPoint map_atom(std::optional<std::size_t> atom, std::optional<std::size_t> reference, const OptPoint& anchor,
                  std::span<const zodi_core::frame::Vec4f> coords, std::size_t offset,
                  const zodi_core::neighbors::FrameImage& cell) {
  if (!atom) return std::nullopt;
  const Point p = raw(coords, offset, *atom);
  // Without a reference atom or a placed anchor, the raw coordinate is used. Otherwise the atom is
  // placed at the anchor plus its offset from the reference, with that offset passed through the
  // frame's cell image.
  if (!reference || !anchor) return p;
  return add(*anchor, cell.apply(sub(p, raw(coords, offset, *reference))));
}

std::optional<double> o_to_n_distance(std::span<const BackboneResidue> residues, const BackboneFrame& frame,
                                      std::size_t i, std::size_t k) {
  const std::size_t n = residues.size();
  // Gives no value past the chain end, across a segment break, or when either atom has no
  // position.
  if (i + k >= n || !contiguous(residues, i, i + k)) return std::nullopt;
  if (!frame.o_pos[i] || !frame.n_pos[i + k]) return std::nullopt;
  return norm(sub(*frame.n_pos[i + k], *frame.o_pos[i]));
}

// Marks the residues inside each k-turn: a turn starting at i marks i+1 through i+k, e.g. a 4-turn
// at 2 marks residues 3 to 6.
std::vector<uint8_t> turn_span(std::span<const uint8_t> turns, std::size_t k,
                               std::span<const BackboneResidue> residues) {
  const std::size_t n = residues.size();
  std::vector<uint8_t> span(n, 0);
  for (std::size_t i = 0; i < n && i < turns.size(); ++i) {
    if (!turns[i] || i + k >= n || !contiguous(residues, i, i + k)) continue;
    for (std::size_t j = i + 1; j <= i + k; ++j) span[j] = 1;
  }
  return span;
}

BackboneFrame compute_backbone_frame(std::span<const BackboneResidue> residues, const FrameChunk& chunk,
                                     std::size_t frame) {
  const std::size_t n = residues.size();
  BackboneFrame f;
  f.n_pos.assign(n, std::nullopt);
  f.h_pos.assign(n, std::nullopt);
  f.ca_pos.assign(n, std::nullopt);
  f.c_pos.assign(n, std::nullopt);
  f.o_pos.assign(n, std::nullopt);
  f.phi.assign(n, std::nullopt);
  f.psi.assign(n, std::nullopt);
  f.alpha_dist2.assign(n, std::nullopt);
  f.o_n_dist3.assign(n, std::nullopt);
  f.o_n_dist4.assign(n, std::nullopt);
  f.o_n_dist5.assign(n, std::nullopt);
  // Every per-residue array is sized before the empty check, so callers can index every field;
  // energies that are not computed stay NaN and bond flags stay 0.
  f.hbond_energy.assign(n * n, std::numeric_limits<double>::quiet_NaN());
  f.hbond.assign(n * n, 0);
  f.turn3.assign(n, 0);
  f.turn4.assign(n, 0);
  f.turn5.assign(n, 0);
  f.ss_code.assign(n, kNone);
  if (n == 0) return f;

  const auto cell = zodi_core::neighbors::FrameImage::or_none(chunk.frame_cell(frame));
  const std::span<const zodi_core::frame::Vec4f> coords(chunk.coords);
  // Start of this frame's atoms in the flat coordinate array.
  const std::size_t offset = frame * chunk.n_atoms;

  // Positions: each segment's CA chain made continuous from its first
  // residue, each step from the last CA placed. A CA not finite is absent
  // (its residue has no CA position) and the chain passes over it: that
  // residue's other atoms are placed from the last CA before it. A residue
  // without a CA atom starts the chain again after it.
  std::optional<std::size_t> anchor;  // the last residue of the chain with its CA placed
  const OptPoint none;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& r = residues[k];
    // A residue with no linked predecessor starts the CA chain again.
    if (!r.prev_residue) anchor.reset();
    // The residue whose CA its other atoms are placed from: its own, or the
    // last one placed before it where its own is not finite.
    std::optional<std::size_t> from;
    if (r.ca_atom) {
      const Point ca = raw(coords, offset, *r.ca_atom);
      if (std::isfinite(ca[0]) && std::isfinite(ca[1]) && std::isfinite(ca[2])) {
        // Each CA is placed at the previously placed CA plus the imaged displacement between their
        // raw coordinates; the first CA of a chain keeps its raw position.
        f.ca_pos[k] = anchor ? add(*f.ca_pos[*anchor],
                                   cell.apply(sub(ca, raw(coords, offset, *residues[*anchor].ca_atom))))
                             : ca;
        anchor = k;
      }
      from = anchor;
    }
    const std::optional<std::size_t> ref = from ? residues[*from].ca_atom : std::nullopt;
    const OptPoint& at = from ? f.ca_pos[*from] : none;
    f.n_pos[k] = map_atom(r.n_atom, ref, at, coords, offset, cell);
    f.c_pos[k] = map_atom(r.c_atom, ref, at, coords, offset, cell);
    f.o_pos[k] = map_atom(r.o_atom, ref, at, coords, offset, cell);
    f.h_pos[k] = map_atom(r.h_atom, ref, at, coords, offset, cell);
    if (!r.ca_atom) anchor.reset();
  }

  // Amide hydrogens on the bisector of the C(prev)-N-CA angle, 1 A from N.
  for (std::size_t k = 0; k < n; ++k) {
    const auto& r = residues[k];
    // Existing hydrogens are kept; prolines and residues without a previous residue get none.
    if (f.h_pos[k] || r.is_proline || !r.prev_residue) continue;
    const std::size_t p = *r.prev_residue;
    if (residues[p].segment != r.segment || !f.n_pos[k] || !f.ca_pos[k] || !f.c_pos[p]) continue;
    const Point u = unit(sub(*f.n_pos[k], *f.ca_pos[k]));
    const Point v = unit(sub(*f.n_pos[k], *f.c_pos[p]));
    const Point w = unit(add(u, v));
    // If the two unit vectors cancel, unit returns zero and no hydrogen is placed.
    if (norm(w) > 1e-6) f.h_pos[k] = add(*f.n_pos[k], w);
  }

  // Dihedrals.
  for (std::size_t k = 0; k < n; ++k) {
    const auto& r = residues[k];
    // phi needs the previous residue's C and psi needs the next residue's N, each only inside one
    // segment.
    if (r.prev_residue && residues[*r.prev_residue].segment == r.segment) {
      const std::size_t p = *r.prev_residue;
      if (f.c_pos[p] && f.n_pos[k] && f.ca_pos[k] && f.c_pos[k])
        f.phi[k] = dihedral(*f.c_pos[p], *f.n_pos[k], *f.ca_pos[k], *f.c_pos[k]);
    }
    if (r.next_residue && residues[*r.next_residue].segment == r.segment) {
      const std::size_t q = *r.next_residue;
      if (f.n_pos[k] && f.ca_pos[k] && f.c_pos[k] && f.n_pos[q])
        f.psi[k] = dihedral(*f.n_pos[k], *f.ca_pos[k], *f.c_pos[k], *f.n_pos[q]);
    }
    if (f.phi[k] && f.psi[k]) {
      // Squared distance in (phi, psi) from (-55, -45); e.g. phi -60 and psi -40 give 25 + 25 =
      // 50.
      const double a = *f.phi[k] + 55.0, b = *f.psi[k] + 45.0;
      f.alpha_dist2[k] = a * a + b * b;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    f.o_n_dist3[i] = o_to_n_distance(residues, f, i, 3);
    f.o_n_dist4[i] = o_to_n_distance(residues, f, i, 4);
    f.o_n_dist5[i] = o_to_n_distance(residues, f, i, 5);
  }

  // Electrostatic hydrogen-bond energies, acceptor C=O (row) to donor N-H (column).
  for (std::size_t i = 0; i < n; ++i) {
    if (!f.o_pos[i] || !f.c_pos[i]) continue;
    const Point& o = *f.o_pos[i];
    const Point& c = *f.c_pos[i];
    for (std::size_t d = 0; d < n; ++d) {
      // Residue pairs closer than two apart in the array are not scored.
      if ((i > d ? i - d : d - i) < 2 || !f.n_pos[d] || !f.h_pos[d]) continue;
      const Point& nn = *f.n_pos[d];
      const Point& h = *f.h_pos[d];
      const double r_on = norm(sub(o, nn)), r_ch = norm(sub(c, h)), r_oh = norm(sub(o, h)), r_cn = norm(sub(c, nn));
      double e;
      // Coincident atoms get +infinity, which never passes the bond threshold.
      if (r_on <= 1e-6 || r_ch <= 1e-6 || r_oh <= 1e-6 || r_cn <= 1e-6) e = std::numeric_limits<double>::infinity();
      else e = 27.888 * (1.0 / r_on + 1.0 / r_ch - 1.0 / r_oh - 1.0 / r_cn);
      f.hbond_energy[i * n + d] = e;
      // Energies below -0.5 count as bonds; the matrix is indexed acceptor * n + donor.
      f.hbond[i * n + d] = e < -0.5 ? 1 : 0;
    }
  }
  // hb(a, d) is true when the C=O of residue a is bonded to the N-H of residue d.
  auto hb = [&](std::size_t a, std::size_t d) { return f.hbond[a * n + d] != 0; };

  // n-turns.
  std::vector<uint8_t>* turns[3] = {&f.turn3, &f.turn4, &f.turn5};
  // An n-turn at i, for n of 3, 4 and 5, is a bond from the C=O of i to the N-H of i+n within one
  // segment.
  for (std::size_t t = 0; t < 3; ++t) {
    const std::size_t k = t + 3;
    for (std::size_t i = 0; i + k < n; ++i)
      (*turns[t])[i] = (contiguous(residues, i, i + k) && hb(i, i + k)) ? 1 : 0;
  }
  const auto span3 = turn_span(f.turn3, 3, residues);
  const auto span4 = turn_span(f.turn4, 4, residues);
  const auto span5 = turn_span(f.turn5, 5, residues);

  auto& ss = f.ss_code;
  // Helices: pi, then alpha over it, then 3-10 into free residues.
  for (std::size_t i = 0; i + 5 < n; ++i)
    if (f.turn5[i] && f.turn5[i + 1] && contiguous(residues, i, i + 5))
      for (std::size_t j = i + 1; j <= i + 5; ++j) ss[j] = kPi;
  // Two consecutive n-turns at i and i+1 mark residues i+1 through i+n; e.g. 4-turns at 7 and 8
  // make residues 8 to 11 alpha, replacing any pi code there.
  for (std::size_t i = 0; i + 4 < n; ++i)
    if (f.turn4[i] && f.turn4[i + 1] && contiguous(residues, i, i + 4))
      for (std::size_t j = i + 1; j <= i + 4; ++j) ss[j] = kAlpha;
  for (std::size_t i = 0; i + 3 < n; ++i)
    if (f.turn3[i] && f.turn3[i + 1] && contiguous(residues, i, i + 3))
      for (std::size_t j = i + 1; j <= i + 3; ++j)
        if (ss[j] == kNone) ss[j] = kHelix310;

  // Bridges and ladders.
  std::vector<uint8_t> bridge(n * n, 0);
  // Each bridge is kept once as (i, j) with j at least i+2, in the upper triangle of bridge, and
  // is counted for both residues.
  std::vector<std::array<std::size_t, 2>> bridges;
  std::vector<std::size_t> bridge_count(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!f.ca_pos[i]) continue;
    for (std::size_t j = i + 2; j < n; ++j) {
      if (!f.ca_pos[j]) continue;
      // Antiparallel: i and j bond each other, or i-1 bonds to j+1 and j-1 bonds to i+1.
      const bool anti = (hb(i, j) && hb(j, i)) || (i >= 1 && j + 1 < n && hb(i - 1, j + 1) && hb(j - 1, i + 1));
      // Parallel: i-1 bonds to j and j to i+1, or j-1 bonds to i and i to j+1, each in
      // acceptor-to-donor order.
      const bool para = (i >= 1 && hb(i - 1, j) && hb(j, i + 1)) || (j + 1 < n && hb(j - 1, i) && hb(i, j + 1));
      if (!anti && !para) continue;
      bridge[i * n + j] = 1;
      bridges.push_back({i, j});
      ++bridge_count[i];
      ++bridge_count[j];
    }
  }
  std::vector<uint8_t> ladder(n, 0);
  // Looks up a bridge in either order; negative, equal or out-of-range indices count as no bridge.
  auto is_bridge = [&](std::ptrdiff_t a, std::ptrdiff_t b) {
    if (a < 0 || b < 0 || a == b) return false;
    const auto lo = static_cast<std::size_t>(std::min(a, b)), hi = static_cast<std::size_t>(std::max(a, b));
    if (hi >= n) return false;
    return bridge[lo * n + hi] != 0;
  };
  for (const auto& br : bridges) {
    const auto a = static_cast<std::ptrdiff_t>(br[0]), b = static_cast<std::ptrdiff_t>(br[1]);
    // A bridge is part of a ladder when a diagonal neighbour pair, (a-1, b-1), (a+1, b+1), (a-1,
    // b+1) or (a+1, b-1), is also a bridge; both residues are then marked.
    if (is_bridge(a - 1, b - 1) || is_bridge(a + 1, b + 1) || is_bridge(a - 1, b + 1) || is_bridge(a + 1, b - 1)) {
      ladder[br[0]] = 1;
      ladder[br[1]] = 1;
    }
  }
  // Only residues still without a helix code can take strand (from a ladder) or, failing that,
  // isolated bridge.
  for (std::size_t i = 0; i < n; ++i) {
    if (ss[i] != kNone) continue;
    if (ladder[i]) ss[i] = kStrand;
    else if (bridge_count[i] > 0) ss[i] = kBridge;
  }
  // Turn codes go to residues that are still unassigned and lie inside any n-turn.
  for (std::size_t i = 0; i < n; ++i)
    if (ss[i] == kNone && (span3[i] || span4[i] || span5[i])) ss[i] = kTurn;

  // Bends.
  for (std::size_t i = 2; i + 2 < n; ++i) {
    // Bend angle between CA(i-2)->CA(i) and CA(i)->CA(i+2); over 70 degrees it marks a still
    // unassigned residue as a bend, the lowest-priority code.
    if (!contiguous(residues, i - 2, i + 2)) continue;
    if (!f.ca_pos[i - 2] || !f.ca_pos[i] || !f.ca_pos[i + 2]) continue;
    const Point u = unit(sub(*f.ca_pos[i], *f.ca_pos[i - 2]));
    const Point v = unit(sub(*f.ca_pos[i + 2], *f.ca_pos[i]));
    const double kappa = std::acos(std::clamp(dot(u, v), -1.0, 1.0)) * kDeg;
    if (kappa > 70.0 && ss[i] == kNone) ss[i] = kBend;
  }
  return f;
}

// Flags helical residues. (phi, psi) must lie within 50 degrees of (-55, -45), since 2500 is 50
// squared. In addition, either O(i) to N(i+4) must be under 3.6, or the linked previous residue
// must already be flagged, so flags carry forward along a run.
std::vector<uint8_t> helix_flags(std::span<const BackboneResidue> residues, const BackboneFrame& frame) {
  const std::size_t n = residues.size();
  std::vector<uint8_t> flags(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The negated comparison also rejects a NaN distance.
    if (!frame.alpha_dist2[i] || !(*frame.alpha_dist2[i] < 2500.0)) continue;
    const bool close = frame.o_n_dist4[i] && *frame.o_n_dist4[i] < 3.6;
    const bool chained = i >= 1 && residues[i].prev_residue == i - 1 &&
                         residues[i].segment == residues[i - 1].segment && flags[i - 1];
    flags[i] = (close || chained) ? 1 : 0;
  }
  return flags;
}

// Returns the weight of the first table row whose (phi, psi) lies within 8 degrees of the input
// (squared distance under 64). Rows are tested in order, so the earlier of two overlapping rows
// wins, and no match gives no value.
std::optional<double> average_phi_psi_weights(double phi, double psi) {
  static constexpr std::array<std::array<double, 3>, 12> kTable{{{-67.0, -44.0, 0.31},
                                                                  {-66.0, -41.0, 0.31},
                                                                  {-59.0, -44.0, 0.44},
                                                                  {-57.0, -47.0, 0.56},
                                                                  {-53.0, -52.0, 0.78},
                                                                  {-48.0, -57.0, 1.0},
                                                                  {-70.5, -35.8, 0.15},
                                                                  {-57.0, -79.0, 0.23},
                                                                  {-38.0, -78.0, 1.2},
                                                                  {-60.0, -30.0, 0.24},
                                                                  {-54.0, -28.0, 0.46},
                                                                  {-44.0, -33.0, 0.68}}};
  for (const auto& row : kTable) {
    const double a = phi - row[0], b = psi - row[1];
    if (a * a + b * b < 64.0) return row[2];
  }
  return std::nullopt;
}

}  // namespace zodi_engine::plans::analysis::secondary_structure
