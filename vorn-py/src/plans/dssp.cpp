// PyDsspPlan: secondary-structure codes per residue and frame, returned as
// (labels, uint8 codes of shape (frames, residues)).
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/dssp/dssp.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::dssp::DsspPlan;

namespace {

// Nearest integer (halves away from zero), saturated to 32 bits, NaN 0;
// then clamped to the code range 0..7.
uint8_t code_of(float v) {
  // A NaN has no integer value, so it is mapped to code 0 before any rounding or casting.
  if (std::isnan(v)) return 0;
  // For example, 2.5 becomes 3, 6.6 becomes 7 and -0.5 becomes -1.
  const double r = std::round(static_cast<double>(v));
  int32_t i;
  // Saturating before the cast keeps values beyond int32 range out of the conversion. For example,
  // 1e20 or +infinity become INT32_MAX and then code 7.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) i = std::numeric_limits<int32_t>::max();
  else if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) i = std::numeric_limits<int32_t>::min();
  else i = static_cast<int32_t>(r);
  // Anything that rounds below 1 gives 0. For example, 0.4 rounds to 0 and -3.2 rounds to -3, and
  // both give code 0.
  if (i < 1) return 0;
  if (i >= 7) return 7;
  return static_cast<uint8_t>(i);
}

}  // namespace

// Runs over the whole trajectory at once (RunForm::Whole) and takes only a selection.
struct PyDsspPlanClass : pf::PlanClass<PyDsspPlanClass, DsspPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDsspPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection) {
    return make(DsspPlan(pf::selection_of(selection)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DsspPlan& plan) {
    // Any output other than a matrix is reported as an unexpected output.
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    if (m == nullptr) return pf::unexpected_output();
    const std::size_t rows = m->rows, cols = m->cols;
    // The division test rejects a rows*cols product that would overflow size_t before it is
    // compared with data.size(). When cols is 0, the product is 0 and the test is skipped.
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols)
      return pf::option_error("dssp output shape mismatch");
    if (m->data.size() != rows * cols) return pf::option_error("dssp output shape mismatch");
    // The residue labels come from the plan's model, not from the output.
    bind::PyRef labels = VORN_TRY(bind::to_py_list(plan.model.labels));
    std::vector<uint8_t> codes;
    codes.reserve(m->data.size());
    // Element order is kept, so the code array holds the matrix values in their stored order.
    for (const float v : m->data) codes.push_back(code_of(v));
    bind::PyRef arr = VORN_TRY(bind::vector_to_array(
        std::move(codes), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)}, "invalid dssp matrix shape"));
    return bind::make_tuple({&labels, &arr});
  }
};
VORN_PY_REGISTER_CLASS(PyDsspPlanClass)

}  // namespace vorn_py::plans
