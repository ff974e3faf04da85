/*
 * Collects one secondary-structure code per selected residue and frame, then hands them out as a
 * frames-by-residues matrix. init builds the backbone model once and clears earlier results.
 * process_chunk appends each frame's codes in frame-major order, and finalize converts them to
 * floats.
 */
#include "zodi-engine/src/plans/analysis/dssp/dssp.hpp"

namespace zodi_engine::plans::analysis::dssp {

using zodi_core::ZodiError;

ZStatus DsspPlan::init(const System& system, const Device& device) {
  (void)device;
  codes.clear();
  n_frames = 0;
  model = secondary_structure::build_backbone_model(system, selection);
  return {};
}

ZStatus DsspPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  // A selection with no residues records nothing, so finalize later returns a 0 by 0 matrix.
  if (model.residues.empty()) return {};
  // The model's atom indices address whole frames of the system.
  if (chunk.n_atoms < system.n_atoms() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  // Reserves room for all the codes this chunk adds: frames times residues.
  codes.reserve(codes.size() + chunk.n_frames * model.residues.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto frame = secondary_structure::compute_backbone_frame(model.residues, chunk, f);
    codes.insert(codes.end(), frame.ss_code.begin(), frame.ss_code.end());
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> DsspPlan::finalize() {
  PlanOutput::Matrix m;
  m.data.reserve(codes.size());
  for (const uint8_t c : codes) m.data.push_back(static_cast<float>(c));
  // Rows count the frames processed since init and cols the residues coded in every frame, so
  // data.size() equals rows * cols.
  m.rows = n_frames;
  m.cols = model.residues.size();
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::analysis::dssp
