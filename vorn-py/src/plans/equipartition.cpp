// PyEquipartitionPlan: kinetic temperature of atom groups per frame, per
// group type and over all groups, returned as a (time, data) pair.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/equipartition/equipartition.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::equipartition::EquipartitionPlan;
using zodi_engine::plans::analysis::grouping::GroupBy;

struct EquipartitionRun {
  static constexpr const char* name = "run";
  static constexpr const char* signature = pf::kWholeRunSignature;
  static const auto& params() { return pf::whole_run_params(); }
  static bind::PyResult<bind::PyRef> call(pf::PlanObject<EquipartitionPlan>& self, Ref<PyTrajectoryClass>& zodi,
                                          Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device) {
    auto plan = VORN_TRY(self.cell->exclusive());
    auto reader = VORN_TRY(zodi->state->reader.exclusive());
    pf::PlanOutput out;
    {
      auto sys = VORN_TRY(system->system->share());
      out = VORN_TRY(pf::run_road(*plan, *reader, *sys, chunk_frames, device, nullptr, pf::ChunkHint::off()));
    }
    auto* ts = out.get_if<pf::PlanOutput::TimeSeries>();
    if (ts == nullptr) return pf::unexpected_output();
    return pf::timeseries_to_py(std::move(ts->time), std::move(ts->data), ts->rows, ts->cols);
  }
};

struct PyEquipartitionPlanClass : pf::PlanClass<PyEquipartitionPlanClass, EquipartitionPlan, pf::RunForm::Whole> {
  using members = bind::Members<EquipartitionRun>;
  static constexpr const char* name = "PyEquipartitionPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", velocity_scale=None, length_scale=None, group_types=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<double>{"velocity_scale"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& group_by,
                                      std::optional<double>& velocity_scale, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types) {
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    EquipartitionPlan plan(pf::selection_of(sel), by);
    plan.velocity_scale = velocity_scale.value_or(1.0);
    plan.length_scale = length_scale.value_or(1.0);
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    return make(std::move(plan));
  }
};
VORN_PY_REGISTER_CLASS(PyEquipartitionPlanClass)

}  // namespace vorn_py::plans
