// PyRamaPlan: backbone phi and psi per residue and frame, returned as
// {"labels", "phi", "psi"}.
#include <limits>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/rama/rama.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::rama::RamaPlan;

// Python wrapper around RamaPlan that is run over a frame list; convert splits the engine's one
// interleaved matrix into separate phi and psi arrays of shape (frames, residues).
struct PyRamaPlanClass : pf::PlanClass<PyRamaPlanClass, RamaPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRamaPlan";
  static constexpr const char* signature = "(selection, range360=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"range360", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection, bool& range360) {
    return make(RamaPlan(pf::selection_of(selection), range360));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RamaPlan& plan) {
    // Only a Matrix output is accepted; any other output variant returns the shared
    // unexpected-output error.
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    if (m == nullptr) return pf::unexpected_output();
    bind::PyRef labels = VORN_TRY(bind::to_py_list(plan.labels));
    const std::size_t f = m->rows, k = m->cols;
    // The overflow test runs before the product is formed, so a rows-by-cols product that would
    // wrap around size_t cannot match the data length by accident.
    if ((k != 0 && f > std::numeric_limits<std::size_t>::max() / k) || f * k != m->data.size())
      return pf::option_error("rama output shape mismatch");
    // Each residue owns two adjacent columns, phi then psi, so an odd column count cannot be split
    // into pairs.
    if (k % 2 != 0) return pf::option_error("rama output must have even column count");
    // For example, k = 6 columns gives r = 3 residues.
    const std::size_t r = k / 2;
    std::vector<float> phi, psi;
    // With zero frames or zero columns both vectors stay empty, and the arrays below still get
    // shape (f, r) with a zero dimension.
    if (f != 0 && k != 0) {
      phi.reserve(f * r);
      psi.reserve(f * r);
      for (std::size_t row = 0; row < f; ++row)
        for (std::size_t j = 0; j < r; ++j) {
          // Row-major indexing: for row 1 with k = 6 and j = 2, phi is data[1*6 + 4] = data[10]
          // and psi is data[11].
          phi.push_back(m->data[row * k + 2 * j]);
          psi.push_back(m->data[row * k + 2 * j + 1]);
        }
    }
    bind::PyRef phi_arr = VORN_TRY(bind::vector_to_array(
        std::move(phi), {static_cast<npy_intp>(f), static_cast<npy_intp>(r)}, "invalid rama phi shape"));
    bind::PyRef psi_arr = VORN_TRY(bind::vector_to_array(
        std::move(psi), {static_cast<npy_intp>(f), static_cast<npy_intp>(r)}, "invalid rama psi shape"));
    auto dict = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(dict.set("labels", std::move(labels)));
    VORN_TRY(dict.set("phi", std::move(phi_arr)));
    VORN_TRY(dict.set("psi", std::move(psi_arr)));
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyRamaPlanClass)

}  // namespace vorn_py::plans
