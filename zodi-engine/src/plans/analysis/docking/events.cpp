/*
 * Finds receptor–ligand interaction events frame by frame and appends each one as a six-float row
 * (frame, receptor atom, ligand atom, kind, distance, score) to events_. For every frame,
 * process_chunk first refreshes the ring centres, normals and radii and the charge-centre
 * positions from scaled coordinates. It then classifies each receptor–ligand atom pair that lies
 * within the largest cutoff, calling donor_acceptor_hbond_score for hydrogen-bond candidates.
 * After that it tests charge-centre pairs, ring–cation pairs and ring pairs. frames_seen_ carries
 * the frame numbering across chunks and is advanced only after a whole chunk succeeds.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-engine/src/plans/analysis/docking/docking.hpp"

namespace zodi_engine::plans::analysis::docking {

using zodi_core::ZodiError;

namespace {

// Degrees per radian (180 over pi), used to turn acos results into degrees.
constexpr double kDegrees = 57.29577951308232;

using P3 = std::array<float, 3>;

// Squared distance from the first three components of two atom positions, with each difference
// scaled by ls before squaring, in double precision; e.g. a gap of 1 with ls 10 gives 100.
double sq_dist(const std::array<float, 4>& a, const std::array<float, 4>& b, double ls) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double d = (static_cast<double>(a[k]) - static_cast<double>(b[k])) * ls;
    s += d * d;
  }
  return s;
}

// Squared distance of two group positions, summed in single precision.
float sq_dist(const P3& a, const P3& b) {
  float s = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// Clamps a score into [0, 1]; record applies it to every event score before storing.
double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

// Scores a hydrogen bond from donor atom d to acceptor atom a by the best donor–hydrogen–acceptor
// angle. Candidate hydrogens come from hydrogens_ under the donor's (chain, resid) key, and only
// those within donor_hydrogen_cutoff of the donor count. The result is (accepted, score).
std::pair<bool, double> DockingAnalysisPlan::donor_acceptor_hbond_score(
    std::size_t d, std::size_t a, std::span<const std::array<float, 4>> pos) const {
  // A donor index outside flags_ falls back to the key {0, 0}.
  const ResidueKey key = d < flags_.size() ? ResidueKey{flags_[d].chain, flags_[d].resid} : ResidueKey{0u, 0};
  const auto it = hydrogens_.find(key);
  const double cut2 = donor_hydrogen_cutoff * donor_hydrogen_cutoff;
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  if (it != hydrogens_.end()) {
    for (const std::size_t h : it->second) {
      // Skips hydrogen indices that coincide with either heavy atom or that lie past this frame's
      // positions.
      if (h == d || h == a || h >= pos.size()) continue;
      const double r2 = sq_dist(pos[d], pos[h], length_scale);
      if (r2 > cut2) continue;
      // found is set before the zero-length check, so a hydrogen sitting on the donor or acceptor
      // still counts as present but adds no angle; if every candidate is like that, best stays
      // -infinity and the bond is rejected below.
      found = true;
      const double a2 = sq_dist(pos[a], pos[h], length_scale);
      if (r2 == 0.0 || a2 == 0.0) continue;
      double dot = 0.0;
      for (int k = 0; k < 3; ++k)
        dot += (static_cast<double>(pos[d][k]) - pos[h][k]) * length_scale *
               ((static_cast<double>(pos[a][k]) - pos[h][k]) * length_scale);
      // Cosine of the angle at the hydrogen between H->D and H->A, clamped so that rounding cannot
      // push acos out of its domain; the largest angle over all hydrogens is kept, with 180
      // meaning a straight D-H-A line.
      const double c = std::clamp(dot / (std::sqrt(r2) * std::sqrt(a2)), -1.0, 1.0);
      best = std::max(best, std::acos(c) * kDegrees);
    }
  }
  // With no hydrogen near the donor, allow_missing_hydrogen alone accepts or rejects the bond, and
  // the score is a middle value of 0.5.
  if (!found) return {allow_missing_hydrogen, 0.5};
  if (best < hbond_min_angle_deg) return {false, 0.0};
  // The score is linear in angle from the minimum up to 180; e.g. a minimum of 120 and a best of
  // 150 give 30 / 60 = 0.5. The max with 1 keeps the divisor at least 1 when the minimum is 179 or
  // more.
  return {true, clamp01((best - hbond_min_angle_deg) / std::max(180.0 - hbond_min_angle_deg, 1.0))};
}

// Appends the events of every frame in the chunk; a chunk with no frames leaves all state,
// including frames_seen_, untouched.
ZStatus DockingAnalysisPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  if (chunk.n_frames == 0) return {};
  const double ls = length_scale;
  const double hb2 = hydrogen_bond_cutoff * hydrogen_bond_cutoff, hp2 = hydrophobic_cutoff * hydrophobic_cutoff,
               cc2 = close_contact_cutoff * close_contact_cutoff, cl2 = clash_cutoff * clash_cutoff,
               sb2 = salt_bridge_cutoff * salt_bridge_cutoff, hal2 = halogen_bond_cutoff * halogen_bond_cutoff,
               me2 = metal_coordination_cutoff * metal_coordination_cutoff,
               cp2 = cation_pi_cutoff * cation_pi_cutoff, pp2 = pi_pi_cutoff * pi_pi_cutoff;
  // Pairs farther apart than every cutoff are skipped before their flags are read; all comparisons
  // use squared lengths, so no square root is taken until an event is recorded.
  const double bound = std::max({hb2, hp2, cc2, cl2, sb2, hal2, me2, cp2, pp2});
  static const AtomFlags kNone{};
  // Atoms past flags_ read as default-constructed flags instead of indexing out of range.
  const auto flag = [&](std::size_t i) -> const AtomFlags& { return i < flags_.size() ? flags_[i] : kNone; };

  // Rings and centres are made of selected atoms: every index is tested
  // against the frames before anything is read.
  for (const uint32_t R : receptor.span())
    if (R >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("docking receptor index out of trajectory bounds"));
  for (const uint32_t L : ligand.span())
    if (L >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("docking ligand index out of trajectory bounds"));

  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    // Frame number across the whole trajectory, since frames_seen_ counts the frames of earlier
    // chunks.
    const float frame_value = static_cast<float>(frames_seen_ + f);
    auto scaled = [&](std::size_t i) {
      return P3{static_cast<float>(pos[i][0] * ls), static_cast<float>(pos[i][1] * ls),
                static_cast<float>(pos[i][2] * ls)};
    };
    // Centroid of an atom group in scaled coordinates, accumulated in single precision.
    auto mean_of = [&](const std::vector<std::size_t>& atoms) {
      P3 c{0.0f, 0.0f, 0.0f};
      for (const std::size_t i : atoms) {
        const P3 p = scaled(i);
        for (int k = 0; k < 3; ++k) c[k] += p[k];
      }
      const float n = static_cast<float>(atoms.size());
      for (int k = 0; k < 3; ++k) c[k] /= n;
      return c;
    };
    for (Ring& r : rings_) {
      r.centre = mean_of(r.atoms);
      r.normal = {0.0f, 0.0f, 0.0f};
      // The normal is the unit cross product of the vectors from the first atom to the second and
      // third; with fewer than three atoms, or with collinear ones, it stays zero.
      if (r.atoms.size() >= 3) {
        const P3 p0 = scaled(r.atoms[0]), p1 = scaled(r.atoms[1]), p2 = scaled(r.atoms[2]);
        const P3 u{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]}, v{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const P3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float n2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (n2 > 0.0f) {
          const float l = std::sqrt(n2);
          r.normal = {n[0] / l, n[1] / l, n[2] / l};
        }
      }
      float spread = 0.0f;
      // The radius is the largest distance of any ring atom from the centre; the cation-pi test
      // below uses it.
      for (const std::size_t i : r.atoms) spread = std::max(spread, sq_dist(scaled(i), r.centre));
      r.radius = std::sqrt(spread);
    }
    for (ChargeCenter& c : centres_) c.centre = mean_of(c.atoms);

    // Each event is six floats appended to the flat events_ buffer; the indices and the kind are
    // stored as floats too.
    auto record = [&](std::size_t rec, std::size_t lig, EventKind kind, double d, double score) {
      events_.insert(events_.end(), {frame_value, static_cast<float>(rec), static_cast<float>(lig),
                                     static_cast<float>(kind), static_cast<float>(d),
                                     static_cast<float>(clamp01(score))});
    };

    std::size_t pair_events = 0;
    for (const uint32_t R : receptor.span()) {
      const AtomFlags& fr = flag(R);
      for (const uint32_t L : ligand.span()) {
        const double S = sq_dist(pos[R], pos[L], ls);
        if (S > bound) continue;
        const AtomFlags& fl = flag(L);
        bool hbond = false;
        double hb_score = 0.0;
        // The hydrogen-bond test runs only within the hydrogen-bond cutoff. It tries the receptor
        // as donor first and the ligand as donor otherwise, so a pair where both sides could
        // donate is scored only one way.
        if (S <= hb2) {
          std::pair<bool, double> r{false, 0.0};
          if (fr.donor && fl.acceptor) r = donor_acceptor_hbond_score(R, L, pos);
          else if (fl.donor && fr.acceptor) r = donor_acceptor_hbond_score(L, R, pos);
          hbond = r.first;
          hb_score = r.second;
        }
        EventKind kind;
        double score_cut = 0.0;
        // Kinds are tried in a fixed priority: clash, metal coordination, halogen bond, hydrogen
        // bond, then contacts. A clash cutoff of zero disables clashes. A pair involving a
        // hydrogen atom that matches none of the first four kinds is dropped rather than reported
        // as hydrophobic or as a close contact.
        if (cl2 > 0.0 && S <= cl2) {
          kind = kClash;
          score_cut = clash_cutoff;
        } else if (S <= me2 && ((fr.metal && (fl.donor || fl.acceptor)) || (fl.metal && (fr.donor || fr.acceptor)))) {
          kind = kMetal;
          score_cut = metal_coordination_cutoff;
        } else if (S <= hal2 && ((fr.halogen && fl.acceptor) || (fl.halogen && fr.acceptor))) {
          kind = kHalogenBond;
          score_cut = halogen_bond_cutoff;
        } else if (hbond) {
          kind = kHydrogenBond;
        } else if (fr.hydrogen || fl.hydrogen) {
          continue;
        } else if (S <= hp2 && fr.hydrophobic && fl.hydrophobic) {
          kind = kHydrophobic;
          score_cut = hydrophobic_cutoff;
        } else if (S <= cc2) {
          kind = kCloseContact;
          score_cut = close_contact_cutoff;
        } else {
          continue;
        }
        // Only atom-pair events count toward max_events_per_frame; exceeding it fails the whole
        // chunk, and frames_seen_ is not advanced.
        if (++pair_events > max_events_per_frame)
          return vorn_support::Err(ZodiError::Mismatch("docking event count exceeded max_events_per_frame"));
        const double d = std::sqrt(S);
        // Distance scores fall linearly to zero at the kind's cutoff; e.g. a close contact at 2
        // with a cutoff of 4 scores 1 - 2/4 = 0.5.
        record(R, L, kind, d, kind == kHydrogenBond ? hb_score : 1.0 - d / score_cut);
      }
    }

    // Group events, receptor side first in each record.
    for (std::size_t j = 0; j < centres_.size(); ++j)
      for (std::size_t k = j + 1; k < centres_.size(); ++k) {
        const ChargeCenter &a = centres_[j], &b = centres_[k];
        // A salt bridge needs one receptor centre and one ligand centre of opposite charge; each
        // unordered pair is visited once because k starts after j.
        if (a.is_receptor == b.is_receptor || a.positive == b.positive) continue;
        const double d2 = sq_dist(a.centre, b.centre);
        if (d2 > sb2) continue;
        const ChargeCenter& rec = a.is_receptor ? a : b;
        const ChargeCenter& lig = a.is_receptor ? b : a;
        const double d = std::sqrt(d2);
        // Group events are reported by the first atom of each group.
        record(rec.atoms.front(), lig.atoms.front(), kSaltBridge, d, 1.0 - d / salt_bridge_cutoff);
      }
    for (const Ring& r : rings_)
      for (const ChargeCenter& c : centres_) {
        // Only positive centres from the other side of the interface are paired with a ring.
        if (!c.positive || c.is_receptor == r.is_receptor) continue;
        const P3 v{c.centre[0] - r.centre[0], c.centre[1] - r.centre[1], c.centre[2] - r.centre[2]};
        const double d2 = sq_dist(c.centre, r.centre);
        if (d2 > cp2) continue;
        const float vn = v[0] * r.normal[0] + v[1] * r.normal[1] + v[2] * r.normal[2];
        // w is the part of the ring-to-cation vector that lies in the ring plane; the cation must
        // sit over the ring face, within the ring radius plus 0.75 of the axis through the centre.
        const P3 w{v[0] - vn * r.normal[0], v[1] - vn * r.normal[1], v[2] - vn * r.normal[2]};
        const float lim = r.radius + 0.75f;
        if (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] > lim * lim) continue;
        const std::size_t rec = r.is_receptor ? r.atoms.front() : c.atoms.front();
        const std::size_t lig = r.is_receptor ? c.atoms.front() : r.atoms.front();
        const double d = std::sqrt(d2);
        record(rec, lig, kCationPi, d, 1.0 - d / cation_pi_cutoff);
      }
    for (std::size_t j = 0; j < rings_.size(); ++j)
      for (std::size_t k = j + 1; k < rings_.size(); ++k) {
        const Ring &a = rings_[j], &b = rings_[k];
        // Ring pairs count only across receptor and ligand, and are judged by centre distance
        // alone.
        if (a.is_receptor == b.is_receptor) continue;
        const double d2 = sq_dist(a.centre, b.centre);
        if (d2 > pp2) continue;
        const Ring& rec = a.is_receptor ? a : b;
        const Ring& lig = a.is_receptor ? b : a;
        const double d = std::sqrt(d2);
        record(rec.atoms.front(), lig.atoms.front(), kPiPi, d, 1.0 - d / pi_pi_cutoff);
      }
  }
  frames_seen_ += chunk.n_frames;
  return {};
}

}  // namespace zodi_engine::plans::analysis::docking
