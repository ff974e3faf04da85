// PyRandomizeIonsPlan: every frame's coordinates with each ion residue
// exchanged for a randomly drawn solvent residue (seeded, reproducible),
// optionally away from a protected group and from the other placed ions.
#include <cstdint>
#include <optional>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/randomize_ions.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::pbc::RandomizeIonsPlan;

// Python wrapper around RandomizeIonsPlan that is run over a frame list; the plan's output is
// passed straight to the shared series conversion.
struct PyRandomizeIonsPlanClass
    : pf::PlanClass<PyRandomizeIonsPlanClass, RandomizeIonsPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRandomizeIonsPlan";
  static constexpr const char* signature =
      "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, max_attempts=1000)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::DefaultNone<uint64_t>{"seed"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"around"},
                                bind::Default<double>{"by", 0.0},
                                bind::Default<double>{"overlap", 0.0},
                                bind::Default<bool>{"noimage", false},
                                bind::Default<uint64_t>{"max_attempts", 1000}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::optional<uint64_t>& seed,
                                      std::optional<Ref<PySelectionClass>>& around, double& by, double& overlap,
                                      bool& noimage, uint64_t& max_attempts) {
    // The seed is handed to the engine plan as an optional, so whatever an absent seed means is
    // decided by RandomizeIonsPlan, not here.
    RandomizeIonsPlan plan(pf::selection_of(sel), seed);
    // Stays empty when around is None; by, overlap and noimage are still passed on with it, so
    // their values reach the plan even without a protected group.
    std::optional<zodi_core::Selection> a;
    if (around) a = pf::selection_of(*around);
    // Both builder calls are applied to plan before it is moved into make, so the around settings
    // and the attempt limit must be set at this point.
    plan.with_around(std::move(a), by, overlap, noimage).with_max_attempts(static_cast<std::size_t>(max_attempts));
    return make(std::move(plan));
  }
  // The plan reference is ignored here; only the output is converted.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RandomizeIonsPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRandomizeIonsPlanClass)

}  // namespace vorn_py::plans
