// PyReplicateCellPlan, PyXtalSymmPlan and PyVolumePlan: copies of a
// selection shifted by whole cell vectors or mapped by symmetry operations,
// and the cell volume of every frame, as flat float32 arrays.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/cell_plans.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::pbc::ReplicateCellPlan;
using zodi_engine::plans::geometry::pbc::SymmetryOp;
using zodi_engine::plans::geometry::pbc::VolumePlan;
using zodi_engine::plans::geometry::pbc::XtalSymmPlan;

namespace {

// Shared by both cell plans for any pbc string other than the two accepted ones.
constexpr const char* kPbcMessage = "pbc must be 'orthorhombic' or 'none'";

// One operation in the 3x4 form: 9 values (3x3, no translation), 12 (3x4
// as given) or 16 (4x4 affine, last row 0, 0, 0, 1 within 1e-9).
bind::PyResult<SymmetryOp> symmetry_op(const std::vector<double>& e) {
  // Value-initialised, so the translation entries stay zero when only a 3x3 matrix is given.
  SymmetryOp op{};
  if (e.size() == 9) {
    // Row r of the 3x3 is written to op[4r] through op[4r+2], and op[4r+3] stays zero. For
    // example, e[5] (row 1, column 2) lands in op[6].
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 3; ++c) op[4 * r + c] = e[3 * r + c];
    return op;
  }
  // A 4x4 passes only when its last row is 0, 0, 0, 1, each within 1e-9.
  if (e.size() == 16) {
    // Written so that a NaN entry is refused too.
    const bool affine = std::abs(e[12]) <= 1e-9 && std::abs(e[13]) <= 1e-9 && std::abs(e[14]) <= 1e-9 &&
                        std::abs(e[15] - 1.0) <= 1e-9;
    if (!affine) return pf::option_error("4x4 symmetry op must be affine with last row [0,0,0,1]");
  } else if (e.size() != 12) {
    return pf::option_error("each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4) values");
  }
  // Twelve values are copied as given. For sixteen values these are the top three rows of the 4x4
  // in row-major order, and the checked last row is dropped.
  for (std::size_t k = 0; k < 12; ++k) op[k] = e[k];
  return op;
}

}  // namespace

// Binds ReplicateCellPlan with the Whole run form. The repeats are passed unchanged as three
// counts, and the output becomes a flat series.
struct PyReplicateCellPlanClass : pf::PlanClass<PyReplicateCellPlanClass, ReplicateCellPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyReplicateCellPlan";
  static constexpr const char* signature = "(selection, repeats, pbc=\"orthorhombic\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::array<uint64_t, 3>>{"repeats"},
                                bind::Default<std::string>{"pbc", "orthorhombic"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::array<uint64_t, 3>& repeats,
                                      std::string& pbc) {
    // The comparisons are exact and case-sensitive. "none" gets its own message, and any other
    // string except "orthorhombic" gets the shared one.
    if (pbc == "none") return pf::option_error("replicate_cell requires pbc='orthorhombic'");
    if (pbc != "orthorhombic") return pf::option_error(kPbcMessage);
    return make(ReplicateCellPlan(pf::selection_of(sel), repeats));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ReplicateCellPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyReplicateCellPlanClass)

struct PyXtalSymmPlanClass : pf::PlanClass<PyXtalSymmPlanClass, XtalSymmPlan, pf::RunForm::FrameList> {
  // Binds XtalSymmPlan with the FrameList run form. The optional symmetry operations are checked
  // and converted before the plan is built.
  static constexpr const char* name = "PyXtalSymmPlan";
  static constexpr const char* signature = "(selection, repeats, pbc=\"orthorhombic\", symmetry_ops=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::array<uint64_t, 3>>{"repeats"},
                                bind::Default<std::string>{"pbc", "orthorhombic"},
                                bind::DefaultNone<std::vector<std::vector<double>>>{"symmetry_ops"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::array<uint64_t, 3>& repeats,
                                      std::string& pbc, std::optional<std::vector<std::vector<double>>>& ops) {
    // Stays nullopt when symmetry_ops is None, and that nullopt is what reaches with_symmetry_ops.
    std::optional<std::vector<SymmetryOp>> converted;
    if (ops) {
      // An empty list is refused, unlike None: an explicit list must hold at least one transform.
      if (ops->empty()) return pf::option_error("symmetry_ops must contain at least one transform");
      converted.emplace();
      converted->reserve(ops->size());
      // Ops are converted in order, and the first malformed one ends create with its own error.
      for (const auto& e : *ops) converted->push_back(VORN_TRY(symmetry_op(e)));
    }
    // Ops are checked before pbc, so a bad op is reported even when pbc is also invalid. "none" is
    // accepted only when ops were given.
    if (pbc == "none") {
      if (!converted) return pf::option_error("xtalsymm requires pbc='orthorhombic'");
    } else if (pbc != "orthorhombic") {
      return pf::option_error(kPbcMessage);
    }
    XtalSymmPlan plan(pf::selection_of(sel), repeats);
    // Passes the converted ops, or nullopt when none were given.
    plan.with_symmetry_ops(std::move(converted));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, XtalSymmPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyXtalSymmPlanClass)

struct PyVolumePlanClass : pf::PlanClass<PyVolumePlanClass, VolumePlan, pf::RunForm::Whole> {
  // Takes no arguments: the empty parameter list below matches the "()" signature.
  static constexpr const char* name = "PyVolumePlan";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const bind::Params p{};
    return p;
  }
  // VolumePlan is built with no selection, so the series covers the cell alone, one value per
  // frame.
  static bind::PyResult<Value> create() { return make(VolumePlan()); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, VolumePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyVolumePlanClass)

}  // namespace vorn_py::plans
