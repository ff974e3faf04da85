/*
 * Validates a run of Calpha atoms from consecutive residues of one chain, each optionally paired
 * with one side-chain atom. For every frame it unwraps the chain, fits four-atom windows and turns
 * their axes, twists, radii, rises and centres into per-residue values, appended frame after frame
 * to flat output columns. init must run first: it fills residues, labels and io_selection, which
 * process_chunk_impl indexes, and it clears the columns and bases. Each frame's per-residue axis,
 * residue vector and normal form cur_, kept as first_basis on the first frame and as
 * previous_basis after every frame; later frames compare against one of these to give tilt,
 * rotation and three angles. finalize moves the columns out.
 */
#include "zodi-engine/src/plans/analysis/helix/helixorient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::helixorient {

using zodi_core::ZodiError;

namespace {

// Degrees per radian (180/pi); every angle stored below is in degrees.
constexpr double kDeg = 57.29577951308232;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// Lengths at or below 1e-12 give the zero vector instead of dividing by nearly zero; a NaN length
// fails the test and yields NaN components, which placed later detects.
Vec3 unit(const Vec3& a) {
  const double l = norm(a);
  if (l <= 1e-12) return {0.0, 0.0, 0.0};
  return {a[0] / l, a[1] / l, a[2] / l};
}

// Exactly two characters, C then A, in either case: "CA" and "ca" pass, "CA1" does not.
bool is_ca(std::string_view name) {
  return name.size() == 2 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'A' || name[1] == 'a');
}

// Whether residue r's axis, residue vector and normal are all finite.
bool placed(const FrameBasis& b, std::size_t r) {
  for (const Vec3* v : {&b.axis[r], &b.residue_vector[r], &b.normal[r]})
    for (const double c : *v)
      if (!std::isfinite(c)) return false;
  return true;
}

float f32(double v) { return static_cast<float>(v); }

// Appends the three components as floats, each multiplied by scale, so vector columns grow by
// three values per residue per frame.
void push3(std::vector<float>& col, const Vec3& v, double scale = 1.0) {
  for (int k = 0; k < 3; ++k) col.push_back(f32(v[k] * scale));
}

}  // namespace

ZStatus HelixOrientPlan::init(const System& system, const Device& device) {
  // The negated test also rejects NaN, which compares false with 0.
  if (!(std::isfinite(length_scale) && length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("helixorient length_scale must be finite and > 0"));
  // State is reset so a second init starts over; residues and labels are rebuilt in selection
  // order.
  residues.clear();
  labels.clear();
  io_selection.clear();
  use_sidechain = sidechain_selection.has_value();
  const auto ca = ca_selection.span();
  // Four Calpha atoms make the smallest single window; n residues give n - 3 windows.
  if (ca.size() < 4) return vorn_support::Err(ZodiError::Mismatch("helixorient requires at least 4 Calpha atoms"));
  std::span<const uint32_t> sc;
  if (sidechain_selection) {
    sc = sidechain_selection->span();
    if (sc.size() != ca.size())
      return vorn_support::Err(ZodiError::Mismatch("helixorient sidechain selection must match Calpha selection length"));
  }
  const auto& atoms = system.atoms;
  const std::size_t n_atoms = system.n_atoms();
  const std::size_t n_strings = system.interner.size();
  auto fail = [](const char* msg) { return vorn_support::Err(ZodiError::Mismatch(msg)); };
  std::unordered_set<uint32_t> seen_ca, seen_sc;
  // Each Calpha is checked for bounds, duplicates, name, the chain of the first one and a resid
  // exactly one above its predecessor; resids 10, 11, 13 fail at 13.
  for (std::size_t r = 0; r < ca.size(); ++r) {
    const uint32_t a = ca[r];
    if (a >= n_atoms) return fail("helixorient Calpha atom index out of bounds");
    if (!seen_ca.insert(a).second) return fail("helixorient Calpha selection must not contain duplicate atoms");
    const uint32_t nid = atoms.name_id[a];
    if (nid >= n_strings || !is_ca(system.str(nid))) return fail("helixorient selection must contain only Calpha atoms");
    if (r > 0) {
      if (atoms.chain_id[a] != atoms.chain_id[ca[0]])
        return fail("helixorient requires Calpha atoms from a single continuous chain");
      // Both sides are widened to 64 bits so the + 1 is taken there.
      if (static_cast<int64_t>(atoms.resid[a]) != static_cast<int64_t>(atoms.resid[ca[r - 1]]) + 1)
        return fail("helixorient requires Calpha atoms from consecutive residues");
    }
    OrientResidue res;
    res.ca_atom = a;
    if (sidechain_selection) {
      const uint32_t s = sc[r];
      if (s >= n_atoms) return fail("helixorient sidechain atom index out of bounds");
      if (!seen_sc.insert(s).second) return fail("helixorient sidechain selection must not contain duplicate atoms");
      // A side-chain atom is matched to its Calpha by position in the two selections and must sit
      // in the same chain and residue.
      if (atoms.chain_id[s] != atoms.chain_id[ca[0]] || atoms.resid[s] != atoms.resid[a])
        return fail("helixorient sidechain atoms must match Calpha residue identities");
      if (s == a) return fail("helixorient sidechain atoms must be distinct from Calpha atoms");
      res.sidechain_atom = s;
    }
    const uint32_t rn = atoms.resname_id[a];
    // A residue name id outside the interner gives a label such as "RES:12".
    const std::string name = rn < n_strings ? std::string(system.str(rn)) : std::string("RES");
    labels.push_back(name + ":" + std::to_string(atoms.resid[a]));
    residues.push_back(res);
  }
  // Calpha atoms come first, then side-chain atoms: in a selected chunk residue r's Calpha is atom
  // r and its side-chain atom is atom n + r, which ca_at and sc_at rely on.
  for (const auto& r : residues) io_selection.push_back(static_cast<uint32_t>(r.ca_atom));
  if (sidechain_selection)
    for (const auto& r : residues) io_selection.push_back(static_cast<uint32_t>(*r.sidechain_atom));
  // Only a CPU device asks for the reduced selection through preferred_selection; otherwise chunks
  // are read by system index.
  reads_selected = device.is_cpu();
  for (auto* c : {&time, &axis, &center, &residue_vector, &normal, &rise, &radius, &twist, &bending, &tilt, &rotation,
                  &theta1, &theta2, &theta3})
    c->clear();
  n_frames = 0;
  used_box = false;
  first_basis.reset();
  previous_basis.reset();
  return {};
}

ZStatus HelixOrientPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  return process_chunk_impl(chunk, false);
}

ZStatus HelixOrientPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection,
                                                const System& system, const Device& device) {
  // With the reduced reading off, the chunk is treated as full-system and atoms are found by their
  // system index.
  if (!reads_selected) return process_chunk(chunk, system, device);
  // The chunk must list exactly io_selection, in order, since positions are looked up by that
  // order.
  if (!std::equal(selection.begin(), selection.end(), io_selection.begin(), io_selection.end()))
    return vorn_support::Err(
        ZodiError::Mismatch("helixorient selected chunk does not match expected IO selection"));
  return process_chunk_impl(chunk, true);
}

ZStatus HelixOrientPlan::process_chunk_impl(const FrameChunk& chunk, bool selected) {
  const std::size_t n = residues.size();
  // Fewer than four residues means init did not succeed, so nothing is recorded.
  if (n < 4 || chunk.n_frames == 0) return {};
  // Every atom read must lie inside the chunk's frames.
  std::size_t need = 0;
  // A selected chunk holds only the io_selection atoms; a full chunk must reach past the highest
  // atom index used.
  if (selected) need = io_selection.size();
  else
    for (const auto& r : residues) {
      need = std::max<std::size_t>(need, r.ca_atom + 1);
      if (r.sidechain_atom) need = std::max<std::size_t>(need, *r.sidechain_atom + 1);
    }
  if (chunk.n_atoms < need || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const double scale = length_scale;
  // Window k covers residues k .. k + 3, so 10 residues give 7 windows.
  const std::size_t nw = n - 3;
  p_.resize(n);
  s_.resize(n);
  waxis_.resize(nw);
  wa_.resize(nw);
  wb_.resize(nw);
  wtwist_.resize(nw);
  wradius_.resize(nw);
  wrise_.resize(nw);
  centre_.resize(n);
  cur_.axis.resize(n);
  cur_.residue_vector.resize(n);
  cur_.normal.resize(n);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto cell = chunk.frame_cell(f);
    if (cell.kind != zodi_core::CellBox::Kind::None) used_box = true;
    const auto image = zodi_core::neighbors::FrameImage::or_none(cell);
    const auto t = chunk.frame_time(f);
    // A frame without a time is stamped with its running frame count.
    time.push_back(t ? *t : static_cast<float>(n_frames));
    const auto pos = chunk.frame_coords(f);
    auto at = [&](std::size_t i) -> Vec3 {
      return {static_cast<double>(pos[i][0]), static_cast<double>(pos[i][1]), static_cast<double>(pos[i][2])};
    };
    auto ca_at = [&](std::size_t r) { return at(selected ? r : static_cast<std::size_t>(residues[r].ca_atom)); };
    auto sc_at = [&](std::size_t r) {
      return at(selected ? n + r : static_cast<std::size_t>(*residues[r].sidechain_atom));
    };
    // Chain unwrapped from its first Calpha, each step from the last one
    // present: a Calpha not finite is absent (NaN), and the windows holding
    // it with it.
    constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
    std::size_t last = n;  // the last Calpha present, n before the first
    Vec3 last_raw{};
    // Each present Calpha is placed at the previous present one plus the image-corrected step
    // between their raw positions, so a chain split across the box boundary stays contiguous.
    for (std::size_t r = 0; r < n; ++r) {
      const Vec3 x = ca_at(r);
      if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]))) {
        p_[r] = {kAbsent, kAbsent, kAbsent};
        continue;
      }
      if (last == n) {
        p_[r] = x;
      } else {
        const Vec3 d = image.apply(sub(x, last_raw));
        for (int k = 0; k < 3; ++k) p_[r][k] = p_[last][k] + d[k];
      }
      last = r;
      last_raw = x;
    }
    if (use_sidechain)
      for (std::size_t r = 0; r < n; ++r) {
        // The side-chain atom is placed at its unwrapped Calpha plus the image-corrected bond, so
        // an absent Calpha makes it NaN too.
        const Vec3 d = image.apply(sub(sc_at(r), ca_at(r)));
        for (int k = 0; k < 3; ++k) s_[r][k] = p_[r][k] + d[k];
      }

    // Residues 0 and n - 1 are written by no window and keep a zero centre.
    for (auto& c : centre_) c = {0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < nw; ++k) {
      Vec3 A{}, B{};
      for (int c = 0; c < 3; ++c) {
        // A is the sum of the vectors from residue k + 1's two neighbours to it, and B the same
        // for residue k + 2; the window axis is perpendicular to both.
        A[c] = 2.0 * p_[k + 1][c] - p_[k][c] - p_[k + 2][c];
        B[c] = 2.0 * p_[k + 2][c] - p_[k + 1][c] - p_[k + 3][c];
      }
      waxis_[k] = unit(cross(A, B));
      const double la = norm(A), lb = norm(B);
      // cs is the cosine of the twist between A and B, clamped so rounding just past +-1 cannot
      // make acos return NaN.
      const double cs = std::clamp(dot(A, B) / (la * lb), -1.0, 1.0);
      wtwist_[k] = std::acos(cs) * kDeg;
      const double den = 2.0 * (1.0 - cs);
      // radius = sqrt(|A||B|) / (2(1 - cos twist)); parallel A and B (cos 1) give radius 0 instead
      // of a division by zero.
      wradius_[k] = std::fabs(den) < 1e-12 ? 0.0 : std::sqrt(la * lb) / den;
      // Rise is the step from residue k + 1 to k + 2 projected on the window axis, taken unsigned.
      wrise_[k] = std::fabs(dot(waxis_[k], sub(p_[k + 2], p_[k + 1])));
      const double ca = la <= 1e-12 ? 0.0 : wradius_[k] / la;
      const double cb = lb <= 1e-12 ? 0.0 : wradius_[k] / lb;
      for (int c = 0; c < 3; ++c) {
        // Each centre lies radius back along A (or B) from its Calpha. Window k + 1 overwrites the
        // centre that window k wrote for residue k + 2, so residue j (1 <= j <= n - 3) keeps
        // window j - 1's A-side centre and residue n - 2 keeps the last window's B-side one.
        centre_[k + 1][c] = p_[k + 1][c] - ca * A[c];
        centre_[k + 2][c] = p_[k + 2][c] - cb * B[c];
      }
    }

    // Residue j averages windows j - 2 and j - 1; the first and last inner residues have one
    // window each and the ends get 0. For n = 5 (two windows), residue 2 takes the mean, and
    // residues 1 and 3 take w[0] and w[1].
    auto per_residue = [&](const std::vector<double>& w, std::size_t j) -> double {
      if (j == 0 || j == n - 1) return 0.0;
      if (j == 1) return w[0];
      if (j == n - 2) return w[nw - 1];
      return 0.5 * (w[j - 2] + w[j - 1]);
    };
    for (std::size_t j = 0; j < n; ++j) {
      Vec3 ax;
      // End residues borrow the nearest window's axis; the mean of two unit axes is renormalised.
      if (j <= 1) ax = waxis_[0];
      else if (j >= n - 2) ax = waxis_[nw - 1];
      else
        for (int c = 0; c < 3; ++c) ax[c] = 0.5 * (waxis_[j - 2][c] + waxis_[j - 1][c]);
      ax = unit(ax);
      Vec3 rv{0.0, 0.0, 0.0}, nm{0.0, 0.0, 0.0};
      // Only inner residues have a centre, so the ends keep a zero residue vector and normal; the
      // normal is not renormalised and has unit length only when axis and residue vector are
      // perpendicular.
      if (j >= 1 && j + 1 < n) {
        const Vec3 ref = use_sidechain ? s_[j] : p_[j];
        rv = unit(sub(ref, centre_[j]));
        nm = cross(ax, rv);
      }
      double bend = 0.0;
      // Bending is the angle between the two windows that share residue j; it is defined for 2 <=
      // j <= n - 3 and is 0 elsewhere.
      if (j >= 2 && j + 3 <= n) bend = std::acos(std::clamp(dot(waxis_[j - 2], waxis_[j - 1]), -1.0, 1.0)) * kDeg;
      cur_.axis[j] = ax;
      cur_.residue_vector[j] = rv;
      cur_.normal[j] = nm;
      push3(axis, ax);
      push3(center, centre_[j], scale);
      push3(residue_vector, rv);
      push3(normal, nm);
      // Lengths are scaled by length_scale; angles are not.
      rise.push_back(f32(per_residue(wrise_, j) * scale));
      radius.push_back(f32(per_residue(wradius_, j) * scale));
      twist.push_back(f32(per_residue(wtwist_, j)));
      bending.push_back(f32(bend));
    }

    // The first frame has nothing to compare against, so its angles are zero and its basis becomes
    // the fixed reference.
    if (n_frames == 0) {
      for (auto* c : {&tilt, &rotation, &theta1, &theta2, &theta3}) c->insert(c->end(), n, 0.0f);
      first_basis = cur_;
    } else {
      // In incremental mode each frame is compared with the one before; otherwise every frame is
      // compared with the first.
      const std::optional<FrameBasis>& refb = incremental ? previous_basis : first_basis;
      if (!refb)
        return vorn_support::Err(ZodiError::Mismatch(incremental ? "helixorient missing previous frame basis"
                                                                  : "helixorient missing first frame basis"));
      // m guards against a reference with fewer residues than this frame.
      const std::size_t m = std::min(n, refb->axis.size());
      using Pos4 = geometry::utils::Pos4;
      const std::array<Pos4, 3> eye{Pos4{1, 0, 0, 0}, Pos4{0, 1, 0, 0}, Pos4{0, 0, 1, 0}};
      for (std::size_t r = 0; r < m; ++r) {
        double t1 = 0.0, t2 = 0.0, t3 = 0.0;
        // Only residues 1 .. m - 2 are compared; the ends record zero angles.
        const bool inner = r >= 1 && r + 2 <= m;
        if (inner && !(placed(*refb, r) && placed(cur_, r))) {
          // A residue without its frame (a Calpha not finite near it) has no angles.
          t1 = t2 = t3 = std::numeric_limits<double>::quiet_NaN();
        } else if (inner) {
          auto triple = [](const Vec3& a, const Vec3& b, const Vec3& c) {
            return std::array<Pos4, 3>{Pos4{f32(a[0]), f32(a[1]), f32(a[2]), 0.0f},
                                       Pos4{f32(b[0]), f32(b[1]), f32(b[2]), 0.0f},
                                       Pos4{f32(c[0]), f32(c[1]), f32(c[2]), 0.0f}};
          };
          auto refv = triple(refb->axis[r], refb->residue_vector[r], refb->normal[r]);
          auto curv = triple(cur_.axis[r], cur_.residue_vector[r], cur_.normal[r]);
          // r1 comes from a Kabsch fit between the reference triple and the unit axes; applying it
          // to both triples puts them in one common orientation before the second fit.
          auto r1 = VORN_TRY(geometry::utils::kabsch_rotation_weighted(refv, eye, std::nullopt));
          auto turn = [&](std::array<Pos4, 3>& vs) {
            for (auto& u : vs) {
              const double x = u[0], y = u[1], z = u[2];
              for (int c = 0; c < 3; ++c) u[c] = f32(r1.r[c][0] * x + r1.r[c][1] * y + r1.r[c][2] * z);
            }
          };
          turn(refv);
          turn(curv);
          // r2 relates the current triple to the reference one, and its matrix entries give the
          // three angles, in degrees, below.
          auto r2 = VORN_TRY(geometry::utils::kabsch_rotation_weighted(curv, refv, std::nullopt));
          const auto& R = r2.r;
          t1 = std::atan2(R[0][2], R[0][0]) * kDeg;
          t2 = std::asin(-R[0][1]) * kDeg;
          t3 = std::atan2(R[2][1], R[1][1]) * kDeg;
        }
        // Tilt is the Euclidean norm of the first two angles: t1 = 3 and t2 = 4 give 5 degrees.
        // Rotation repeats t3.
        tilt.push_back(f32(std::sqrt(t1 * t1 + t2 * t2)));
        rotation.push_back(f32(t3));
        theta1.push_back(f32(t1));
        theta2.push_back(f32(t2));
        theta3.push_back(f32(t3));
      }
    }
    // The basis is kept after every frame, including the first, so incremental mode has its
    // reference from the second frame on.
    previous_basis = cur_;
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> HelixOrientPlan::finalize() {
  executor::HelixOrientOutput out;
  out.labels = labels;
  // Columns are moved out and left empty, while labels are copied and stay in place.
  out.time = std::exchange(time, {});
  out.axis = std::exchange(axis, {});
  out.center = std::exchange(center, {});
  out.residue_vector = std::exchange(residue_vector, {});
  out.normal = std::exchange(normal, {});
  out.rise = std::exchange(rise, {});
  out.radius = std::exchange(radius, {});
  out.twist = std::exchange(twist, {});
  out.bending = std::exchange(bending, {});
  out.tilt = std::exchange(tilt, {});
  out.rotation = std::exchange(rotation, {});
  out.theta1 = std::exchange(theta1, {});
  out.theta2 = std::exchange(theta2, {});
  out.theta3 = std::exchange(theta3, {});
  out.frames = n_frames;
  out.residues = residues.size();
  out.length_scale = static_cast<float>(length_scale);
  out.use_sidechain = use_sidechain;
  out.incremental = incremental;
  out.used_box = used_box;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::helixorient
