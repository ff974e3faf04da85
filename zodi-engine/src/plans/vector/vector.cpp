/*
 * Three trajectory plans that share the executor's cycle of init, process_chunk for each chunk in
 * order, and then finalize. Each process_chunk appends a flat row of floats per frame to `results`
 * and counts the row in `frames`. finalize passes them to PlanOutput::take_matrix as `frames` rows
 * of 3 columns (VectorPlan) or 3 × selection-size columns (the velocity plans). State carries
 * across chunks: VectorPlan keeps a WholeKeep per group, GetVelocityPlan keeps the last positions
 * and time, and SetVelocityPlan keeps the generator state. init resets all of it so that a rerun
 * starts fresh.
 */
#include "zodi-engine/src/plans/vector/vector.hpp"

#include <cmath>

#include "support/src/random.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::trajectory {

using utils::check_indices;

// ---- VectorPlan ---------------------------------------------------------------

ZStatus VectorPlan::init(const System& system, const Device& device) {
  (void)system;
  (void)device;
  // Resetting here keeps a second run from appending to the first run's rows.
  results.clear();
  frames = 0;
  // Clearing the keeps stops a new run from inheriting the previous run's per-group state.
  for (auto& k : keeps_) k.clear();
  return {};
}

ZStatus VectorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const auto a = sel_a.span(), b = sel_b.span();
  // Every group atom must be in the frame (and in the mass column).
  VORN_TRY(check_indices(a, chunk.n_atoms));
  // Both groups are bounds-checked before any frame is indexed, so a bad index fails the whole
  // chunk before anything is appended.
  VORN_TRY(check_indices(b, chunk.n_atoms));
  const std::span<const float> masses(system.atoms.mass);
  // The mass column is bounds-checked only when centres are mass-weighted.
  if (mass_weighted) {
    VORN_TRY(check_indices(a, masses.size()));
    VORN_TRY(check_indices(b, masses.size()));
  }
  // Reserves three floats per frame of this chunk on top of what earlier chunks left.
  results.reserve(results.size() + 3 * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // With `pbc` each group is made whole in the frame's cell first.
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, f, masses, mass_weighted, pbc));
    // Each group passes its own keep slot by pointer, so its state carries from frame to frame and
    // from chunk to chunk.
    const auto ca = centre(a, &keeps_[0]);
    const auto cb = centre(b, &keeps_[1]);
    double v[3] = {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]};
    if (pbc) {
      // Only the three box lengths are used, so the wrap is per axis. For example, with length 10,
      // v = 7 becomes 7 − round(0.7)·10 = −3, and v = 5 becomes −5 because round(0.5) is 1. A zero
      // or negative length leaves that axis unwrapped.
      const auto l = chunk.frame_box(f).lengths();
      for (int k = 0; k < 3; ++k) {
        const double len = static_cast<double>(l[k]);
        if (len > 0.0) v[k] -= std::round(v[k] / len) * len;  // halves away from zero
      }
    }
    // The difference is computed in double and narrowed to float only when stored.
    for (const double x : v) results.push_back(static_cast<float>(x));
    ++frames;
  }
  return {};
}

// Gives one row per frame with the x, y, z of centre b minus centre a.
ZResult<PlanOutput> VectorPlan::finalize() { return PlanOutput::take_matrix(results, frames, 3); }

// ---- GetVelocityPlan ----------------------------------------------------------

ZStatus GetVelocityPlan::init(const System& system, const Device& device) {
  (void)system;
  (void)device;
  results.clear();
  // One saved position per selected atom, all zero until a frame has been seen.
  previous.assign(selection.size(), {0.0f, 0.0f, 0.0f});
  frames = 0;
  // Clearing the time and the flag makes the first frame of the new run give zero velocities.
  previous_time.reset();
  has_previous = false;
  return {};
}

ZStatus GetVelocityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // If the selection changed size after init, the saved positions no longer line up with the
  // atoms. The history is dropped and the next frame gives zeros.
  if (previous.size() != idx.size()) {
    previous.assign(idx.size(), {0.0f, 0.0f, 0.0f});
    has_previous = false;
    previous_time.reset();
  }
  // Three floats per selected atom per frame.
  results.reserve(results.size() + 3 * idx.size() * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto ft = chunk.frame_time(f);
    const std::optional<double> t = ft ? std::optional<double>(static_cast<double>(*ft)) : std::nullopt;
    // Example with time_step 2, previous time 1.0 and t = 1.5: candidate is 0.5 × 2 = 1.0. If
    // either time is missing, or t is not later, candidate stays time_step. A non-finite or zero
    // candidate also falls back to time_step.
    double candidate = time_step;
    if (t && previous_time && *t > *previous_time) candidate = (*t - *previous_time) * time_step;
    const double dt = std::isfinite(candidate) && candidate != 0.0 ? candidate : time_step;
    // Frame f's atoms start f × n_atoms entries into the flat coordinate array.
    const auto* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const auto& p = base[idx[k]];
      auto& q = previous[k];
      for (int c = 0; c < 3; ++c) {
        // The division is done in double, after the positions are widened, and narrowed to float
        // only for storage.
        const float v = has_previous
                            ? static_cast<float>((static_cast<double>(p[c]) - static_cast<double>(q[c])) / dt)
                            : 0.0f;
        results.push_back(v);
        // The saved position is overwritten only after its velocity is computed, so the next frame
        // differences against this one.
        q[c] = p[c];
      }
    }
    // A frame without a time keeps the last known time, so the next timed frame still differences
    // against it.
    if (t) previous_time = t;
    has_previous = true;
    ++frames;
  }
  return {};
}

ZResult<PlanOutput> GetVelocityPlan::finalize() {
  // The column count comes from the current selection size, one x, y, z triple per atom.
  return PlanOutput::take_matrix(results, frames, 3 * selection.size());
}

// ---- SetVelocityPlan ----------------------------------------------------------

ZStatus SetVelocityPlan::init(const System& system, const Device& device) {
  (void)system;
  (void)device;
  results.clear();
  frames = 0;
  // Restarting from `seed` makes each run produce the same velocities for the same frames.
  state = seed;
  return {};
}

ZStatus SetVelocityPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  constexpr double kTwoPi = 6.283185307179586;
  // `temperature >= 0.0` is false for NaN, so NaN maps to 0 together with negatives.
  const double temp = temperature >= 0.0 ? temperature : 0.0;  // NaN and negatives: 0
  const auto idx = selection.span();
  const auto& mass = system.atoms.mass;
  // The generator resumes from `state` and writes it back after the loop, so the next chunk
  // continues the stream instead of repeating it.
  vorn_support::rng::Lcg64 gen(state);
  results.reserve(results.size() + 3 * idx.size() * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    for (const uint32_t a : idx) {
      // An atom past the mass column, or one with a NaN or negative mass, gets mass 0 and
      // therefore sigma 0 and a zero velocity.
      double m = a < mass.size() ? static_cast<double>(mass[a]) : 0.0;
      if (!(m >= 0.0)) m = 0.0;
      // For example, temperature 4 and mass 1 give sigma = sqrt(4 / 1) = 2 per component.
      const double sigma = m > 0.0 ? std::sqrt(temp / m) : 0.0;
      // Four uniforms are drawn for every atom, including zero-mass atoms, so each atom's place in
      // the stream does not depend on masses.
      const double u1 = gen.next_f64(), u2 = gen.next_f64(), u3 = gen.next_f64(), u4 = gen.next_f64();
      const double r1 = vorn_support::rng::box_muller_radius(u1);
      const double r3 = vorn_support::rng::box_muller_radius(u3);
      // x and y use the cosine and sine of the first Box–Muller pair. z uses only the cosine of
      // the second pair, and its sine is not used.
      results.push_back(static_cast<float>(r1 * std::cos(kTwoPi * u2) * sigma));
      results.push_back(static_cast<float>(r1 * std::sin(kTwoPi * u2) * sigma));
      results.push_back(static_cast<float>(r3 * std::cos(kTwoPi * u4) * sigma));
    }
    ++frames;
  }
  state = gen.state();
  return {};
}

ZResult<PlanOutput> SetVelocityPlan::finalize() {
  // Gives one row per frame with x, y, z per selected atom in selection order.
  return PlanOutput::take_matrix(results, frames, 3 * selection.size());
}

}  // namespace zodi_engine::plans::geometry::trajectory
