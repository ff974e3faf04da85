/*
 * Runs a conductivity plan and a dielectric plan side by side. init and process_chunk forward to
 * each in turn and stop at the first error. finalize merges the conductivity time series and the
 * dielectric output into one current output.
 */
#include "zodi-engine/src/plans/analysis/current/current.hpp"

namespace zodi_engine::plans::analysis::current {

using zodi_core::ZodiError;

ZStatus CurrentPlan::init(const System& system, const Device& device) {
  VORN_TRY(conductivity.init(system, device));
  return dielectric.init(system, device);
}

ZStatus CurrentPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  // Whole frames always: the conductivity part reads them position by
  // position only when they hold exactly its groups' atoms.
  VORN_TRY(conductivity.process_chunk(chunk, system, device));
  return dielectric.process_chunk(chunk, system, device);
}

ZResult<PlanOutput> CurrentPlan::finalize() {
  auto c = VORN_TRY(conductivity.finalize());
  auto* ts = c.get_if<PlanOutput::TimeSeries>();
  if (ts == nullptr)
    return vorn_support::Err(ZodiError::Mismatch("current expects conductivity timeseries output"));
  auto d = VORN_TRY(dielectric.finalize());
  auto* di = d.get_if<executor::DielectricOutput>();
  if (di == nullptr) return vorn_support::Err(ZodiError::Mismatch("current expects dielectric output"));
  executor::CurrentOutput out;
  // The single conductivity value is the last element of the data, which is the final column of
  // the last row. It keeps its default when there are no columns or no data.
  if (ts->cols > 0 && !ts->data.empty()) out.conductivity_static = ts->data.back();
  out.conductivity_rows = ts->rows;
  out.conductivity_cols = ts->cols;
  // The time and data vectors are moved out, so ts and di hold nothing useful after these
  // assignments.
  out.conductivity_time = std::move(ts->time);
  out.conductivity = std::move(ts->data);
  out.time = std::move(di->time);
  out.md_sq = std::move(di->rot_sq);
  out.mj_sq = std::move(di->trans_sq);
  out.md_mj = std::move(di->rot_trans);
  out.dielectric_rot = di->dielectric_rot;
  out.dielectric_total = di->dielectric_total;
  out.mu_avg = di->mu_avg;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::current
