// PyPuckerPlan: how far the atoms of a ring leave their centre or their mean
// plane, per frame, optionally with the phase of the displacement.
#include <string>
#include <utility>

#include "support/src/text.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/pucker.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::pucker::PuckerPlan;

struct PyPuckerPlanClass : pf::PlanClass<PyPuckerPlanClass, PuckerPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyPuckerPlan";
  static constexpr const char* signature = "(selection, metric=\"max_radius\", return_phase=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"metric", "max_radius"},
                                bind::Default<bool>{"return_phase", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& metric, bool& return_phase) {
    // The metric is lowercased before it is compared, so "Amplitude" is accepted here. By
    // contrast, the multipucker mode is matched exactly.
    const std::string m = vorn_support::to_ascii_lower(metric);
    if (m != "max_radius" && m != "amplitude") return pf::option_error("metric must be 'max_radius' or 'amplitude'");
    PuckerPlan plan;
    plan.selection = pf::selection_of(sel);
    // The amplitude flag is true only for "amplitude". "max_radius" leaves it false.
    plan.amplitude = m == "amplitude";
    plan.return_phase = return_phase;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PuckerPlan& plan) {
    // A series output, one value per frame, is converted directly. This happens before
    // return_phase is consulted.
    if (out.get_if<pf::PlanOutput::Series>() != nullptr) return pf::series_to_py(std::move(out));
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    // A matrix is accepted only when return_phase is set and it has exactly 2 columns and 2 * rows
    // entries. Any other shape gives unexpected_output.
    if (m == nullptr || !plan.return_phase || m->cols != 2 || m->data.size() != 2 * m->rows)
      return pf::unexpected_output();
    std::vector<float> values(m->rows), phases(m->rows);
    // Each row holds a value followed by its phase. For example, with 2 rows the data is [v0, p0,
    // v1, p1], so data[2] becomes values[1].
    for (std::size_t i = 0; i < m->rows; ++i) {
      values[i] = m->data[2 * i];
      phases[i] = m->data[2 * i + 1];
    }
    // Each half is wrapped as its own Series so that it converts like a plain series. The result
    // is the tuple (values, phases).
    bind::PyRef v = VORN_TRY(pf::series_to_py(pf::PlanOutput(pf::PlanOutput::Series{std::move(values)})));
    bind::PyRef p = VORN_TRY(pf::series_to_py(pf::PlanOutput(pf::PlanOutput::Series{std::move(phases)})));
    return bind::make_tuple({&v, &p});
  }
};
VORN_PY_REGISTER_CLASS(PyPuckerPlanClass)

}  // namespace vorn_py::plans
