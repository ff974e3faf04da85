/*
 * Computes torsion angles between the centres, plain or mass-weighted, of four atom selections per
 * group. MultiDihedralPlan records every group's angle in every frame. DihedralRmsPlan records,
 * per frame, the root mean square over groups of each angle's difference from a reference angle,
 * wrapped into one period. Both validate indices per chunk through group_masses and take centres
 * per frame through utils::FrameCentres. MultiDihedralPlan's init also gathers the distinct atoms
 * of all groups so the executor can deliver chunks holding only those atoms, which
 * process_chunk_selected reads through locally renumbered groups. DihedralRmsPlan takes its
 * reference from the topology positions in init, or from frame 0 of the first non-empty chunk.
 */
#include "zodi-engine/src/plans/geometry/dihedral.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/geometry_utils.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::dihedral {

using distance::min_image;
using utils::check_indices;
using zodi_core::ZodiError;
using zodi_core::centers::center_of_coords;

namespace {

using Vec3d = std::array<double, 3>;
using Edges = std::array<double, 3>;

constexpr double kTwoPi = 6.283185307179586;

// The dihedral of four centres, bond vectors imaged along positive edges.
float angle_of(const std::array<Vec3d, 4>& p, const Edges* edges, bool degrees, bool range360) {
  // b1 points from centre 1 to centre 0, b2 from centre 1 to centre 2, and b3 from centre 2 to
  // centre 3. Each component is imaged separately against its own edge length, so only box edge
  // lengths enter.
  Vec3d b1{}, b2{}, b3{};
  for (int k = 0; k < 3; ++k) {
    b1[k] = p[0][k] - p[1][k];
    b2[k] = p[2][k] - p[1][k];
    b3[k] = p[3][k] - p[2][k];
    if (edges != nullptr) {
      b1[k] = min_image(b1[k], (*edges)[k]);
      b2[k] = min_image(b2[k], (*edges)[k]);
      b3[k] = min_image(b3[k], (*edges)[k]);
    }
  }
  return zodi_core::geometry_utils::dihedral_from_vectors(b1, b2, b3, degrees, range360);
}

// Every selection of every group exists in frames of n_atoms atoms (and in
// the mass column when weighted); returns the masses the centres read.
ZResult<std::span<const float>> group_masses(const std::vector<DihedralDef>& groups, std::size_t n_atoms,
                                             const System& system, bool by_mass) {
  for (const auto& g : groups)
    for (const auto& s : g) {
      VORN_TRY(check_indices(s.span(), n_atoms));
      // Weighted centres read masses by global atom index, so the mass column must cover every
      // selected index.
      if (by_mass) VORN_TRY(check_indices(s.span(), system.atoms.mass.size()));
    }
  // Unweighted centres get an empty mass span; by_mass travels alongside to say which case
  // applies.
  if (!by_mass) return std::span<const float>();
  return std::span<const float>(system.atoms.mass);
}

// The angle of group g in frame f of a whole-frame chunk, its selections'
// centres taken by `centre` (made whole with imaging on).
ZResult<float> frame_angle(const DihedralDef& g, const utils::FrameCentres& centre, const FrameChunk& chunk,
                           std::size_t f, bool pbc, bool degrees, bool range360) {
  std::array<Vec3d, 4> p;
  // Each selection's centre comes from the same per-frame functor, so all four centres share one
  // frame's coordinates and imaging.
  for (int k = 0; k < 4; ++k) p[k] = centre(g[k].span());
  return utils::dihedral_value(p[0], p[1], p[2], p[3], pbc, &chunk, f, degrees, range360);
}

// The dihedral of every group in each frame of a chunk, appended frame by
// frame; `span_of(g, k)` gives the indices into the chunk's frames of
// selection k of group g.
template <class Groups, class SpanOf>
ZStatus append_angles(const Groups& groups, SpanOf span_of, const FrameChunk& chunk, std::span<const float> masses,
                      bool by_mass, bool pbc, bool degrees, bool range360, std::vector<float>& out) {
  // Values go frame-major: row f holds groups 0 to n-1 in order, which matches the
  // frames-by-groups matrix that finalize builds.
  out.reserve(out.size() + chunk.n_frames * groups.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    Edges edges{0.0, 0.0, 0.0};
    // If a frame's box yields no edge lengths, the whole chunk fails.
    if (pbc) edges = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(f)));
    // Centres are rebuilt per frame because they depend on that frame's coordinates and on
    // imaging.
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, f, masses, by_mass, pbc));
    for (const auto& g : groups) {
      std::array<Vec3d, 4> p;
      for (int k = 0; k < 4; ++k) p[k] = centre(span_of(g, k));
      out.push_back(angle_of(p, pbc ? &edges : nullptr, degrees, range360));
    }
  }
  return {};
}

}  // namespace

// ---- MultiDihedralPlan ---------------------------------------------------------

MultiDihedralPlan::MultiDihedralPlan(std::vector<DihedralDef> groups_, bool mass_weighted_, bool pbc_, bool degrees_,
                                     bool range360_)
    : groups(std::move(groups_)), mass_weighted(mass_weighted_), pbc(pbc_), degrees(degrees_), range360(range360_) {}

ZStatus MultiDihedralPlan::init(const System& system, const Device& device) {
  (void)device;
  values.clear();
  n_frames = 0;
  local.clear();
  atoms.clear();
  masses.clear();
  use_selected = true;
  // position maps a global atom index to its slot in atoms. atoms keeps the order of first
  // appearance, and an atom repeated across selections or groups is stored once.
  std::unordered_map<uint32_t, uint32_t> position;
  for (const auto& g : groups)
    for (const auto& s : g)
      for (const uint32_t i : s.span()) {
        if (position.contains(i)) continue;
        // Local positions are stored as uint32_t, so the list must stay within that range.
        if (atoms.size() >= UINT32_MAX) return vorn_support::Err(ZodiError::Invalid("too many dihedral atoms"));
        position.emplace(i, static_cast<uint32_t>(atoms.size()));
        atoms.push_back(i);
        // An atom beyond the system has no mass; the executor refuses the
        // atom list before the first chunk.
        masses.push_back(i < system.atoms.mass.size() ? system.atoms.mass[i] : 0.0f);
      }
  // Each group is rewritten in local positions; for example, with atoms = [1, 2, 3, 4, 5, 7], the
  // selection {7} becomes {5}. position.at always finds its key because every index was inserted
  // above.
  local.reserve(groups.size());
  for (const auto& g : groups) {
    DihedralDefLocal l;
    for (int k = 0; k < 4; ++k) {
      const auto idx = g[k].span();
      l[k].reserve(idx.size());
      for (const uint32_t i : idx) l[k].push_back(position.at(i));
    }
    local.push_back(std::move(l));
  }
  return {};
}

std::optional<std::vector<uint32_t>> MultiDihedralPlan::preferred_selection() const {
  // The atom list is offered only once init has filled it; an empty list, which means no groups,
  // leaves the executor sending whole frames.
  if (!use_selected || atoms.empty()) return std::nullopt;
  return atoms;
}

ZStatus MultiDihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  // With no groups, the matrix has zero columns but still counts one row per frame.
  if (groups.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  // Indices are validated per chunk because a chunk's atom count can differ from the system's.
  const auto w = VORN_TRY(group_masses(groups, chunk.n_atoms, system, mass_weighted));
  VORN_TRY(append_angles(
      groups, [](const DihedralDef& g, int k) { return g[k].span(); }, chunk, w, mass_weighted, pbc, degrees, range360,
      values));
  n_frames += chunk.n_frames;
  return {};
}

ZStatus MultiDihedralPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection,
                                                  const System& system, const Device& device) {
  (void)selection;
  if (groups.empty()) {
    n_frames += chunk.n_frames;
    return {};
  }
  // Chunks of the atom list only: local position j is atom j of the chunk.
  (void)system;
  (void)device;
  // local must have been built by init for these groups, and the chunk must hold every listed atom
  // at its local position.
  if (local.size() != groups.size() || chunk.n_atoms < atoms.size())
    return vorn_support::Err(ZodiError::Mismatch("selected chunk does not hold the dihedral atom list"));
  // masses is aligned with local positions, not with global indices as system.atoms.mass is.
  const std::span<const float> w = mass_weighted ? std::span<const float>(masses) : std::span<const float>();
  VORN_TRY(append_angles(
      local, [](const DihedralDefLocal& l, int k) { return std::span<const uint32_t>(l[k]); }, chunk, w,
      mass_weighted, pbc, degrees, range360, values));
  n_frames += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> MultiDihedralPlan::finalize() {
  // values holds n_frames times groups.size() entries, appended frame by frame.
  const std::size_t rows = n_frames;
  return PlanOutput::take_matrix(values, rows, groups.size());
}

// ---- DihedralRmsPlan -----------------------------------------------------------

DihedralRmsPlan::DihedralRmsPlan(std::vector<DihedralDef> groups_, bool reference_is_frame0_, bool mass_weighted_,
                                 bool pbc_, bool degrees_, bool range360_)
    : groups(std::move(groups_)),
      mass_weighted(mass_weighted_),
      pbc(pbc_),
      degrees(degrees_),
      range360(range360_),
      reference_is_frame0(reference_is_frame0_) {}

ZStatus DihedralRmsPlan::init(const System& system, const Device& device) {
  (void)device;
  values.clear();
  // Clearing the reference makes frame-0 mode rebuild it from the first frame of the new run.
  reference.reset();
  if (reference_is_frame0) return {};
  if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
  const auto& p0 = *system.positions0;
  // Indices are checked against positions0, because positions0 supplies these coordinates rather
  // than a chunk.
  const auto w = VORN_TRY(group_masses(groups, p0.size(), system, mass_weighted));
  std::vector<float> ref;
  ref.reserve(groups.size());
  for (const auto& g : groups) {
    std::array<Vec3d, 4> p;
    for (int k = 0; k < 4; ++k) p[k] = center_of_coords(p0, g[k].span(), w, mass_weighted);
    // With no chunk given, the reference angle comes from the topology positions alone.
    ref.push_back(VORN_TRY(utils::dihedral_value(p[0], p[1], p[2], p[3], pbc, nullptr, 0, degrees, range360)));
  }
  reference = std::move(ref);
  return {};
}

ZStatus DihedralRmsPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  if (groups.empty()) {
    // With no groups, 0 is reported for each frame.
    values.insert(values.end(), chunk.n_frames, 0.0f);
    return {};
  }
  const auto w = VORN_TRY(group_masses(groups, chunk.n_atoms, system, mass_weighted));
  if (!reference && reference_is_frame0) {
    // An empty chunk leaves the reference to the next chunk.
    if (chunk.n_frames == 0) return {};
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, 0, w, mass_weighted, pbc));
    std::vector<float> ref;
    ref.reserve(groups.size());
    // The reference frame is also measured in the loop below, so it compares with itself and gives
    // 0.
    for (const auto& g : groups) ref.push_back(VORN_TRY(frame_angle(g, centre, chunk, 0, pbc, degrees, range360)));
    reference = std::move(ref);
  }
  if (!reference) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  const auto& ref = *reference;
  // A reference from init holds one angle per group; this catches groups changed after init.
  if (ref.size() != groups.size())
    return vorn_support::Err(ZodiError::Mismatch("reference length does not match the groups"));
  const double period = degrees ? 360.0 : kTwoPi;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, f, w, mass_weighted, pbc));
    double sum = 0.0;
    for (std::size_t j = 0; j < groups.size(); ++j) {
      const float a = VORN_TRY(frame_angle(groups[j], centre, chunk, f, pbc, degrees, range360));
      // This wraps the difference into [-period/2, period/2). In degrees, an angle of 170 against
      // a reference of -170 gives fmod(340 + 180, 360) = 160, and 160 - 180 = -20. An angle of
      // -170 against 170 gives fmod(-160, 360) = -160, which becomes 200 and then 20.
      double d = std::fmod(static_cast<double>(a) - static_cast<double>(ref[j]) + period / 2.0, period);
      if (d < 0.0) d += period;
      d -= period / 2.0;
      sum += d * d;
    }
    // Root mean square over groups; groups.size() is nonzero here because the empty case returned
    // earlier.
    values.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(groups.size()))));
  }
  return {};
}

// One RMS value per frame, with frames in the order their chunks arrived.
ZResult<PlanOutput> DihedralRmsPlan::finalize() { return PlanOutput::take_series(values); }

}  // namespace zodi_engine::plans::geometry::dihedral
