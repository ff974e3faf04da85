// PyDockingPlan: receptor-ligand interaction events frame by frame, one row
// per event: frame, receptor atom, ligand atom, kind code, distance, score.
#include <cstdint>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/docking/docking.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::docking::DockingAnalysisPlan;

// Binds DockingAnalysisPlan as a Python class run in the FrameList form. This struct supplies the
// name, signature, parameter table, factory and output converter for pf::PlanClass.
struct PyDockingPlanClass : pf::PlanClass<PyDockingPlanClass, DockingAnalysisPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyDockingPlan";
  // Each default appears twice, here and in params(). The two must be changed together so that the
  // shown signature and the actual defaults match.
  static constexpr const char* signature =
      "(receptor, ligand, close_contact_cutoff=4.0, hydrophobic_cutoff=4.0, hydrogen_bond_cutoff=3.5, "
      "clash_cutoff=2.5, salt_bridge_cutoff=5.5, halogen_bond_cutoff=5.5, metal_coordination_cutoff=3.5, "
      "cation_pi_cutoff=6.0, pi_pi_cutoff=7.5, hbond_min_angle_deg=120.0, donor_hydrogen_cutoff=1.25, "
      "allow_missing_hydrogen=False, length_scale=1.0, max_events_per_frame=20000)";
  static const auto& params() {
    // The sixteen entries are listed in the same order as create's sixteen parameters: receptor
    // and ligand first, then the cutoffs, the angle, the missing-hydrogen flag, the scale and the
    // event limit.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"receptor"},
                                bind::Required<Ref<PySelectionClass>>{"ligand"},
                                bind::Default<double>{"close_contact_cutoff", 4.0},
                                bind::Default<double>{"hydrophobic_cutoff", 4.0},
                                bind::Default<double>{"hydrogen_bond_cutoff", 3.5},
                                bind::Default<double>{"clash_cutoff", 2.5},
                                bind::Default<double>{"salt_bridge_cutoff", 5.5},
                                bind::Default<double>{"halogen_bond_cutoff", 5.5},
                                bind::Default<double>{"metal_coordination_cutoff", 3.5},
                                bind::Default<double>{"cation_pi_cutoff", 6.0},
                                bind::Default<double>{"pi_pi_cutoff", 7.5},
                                bind::Default<double>{"hbond_min_angle_deg", 120.0},
                                bind::Default<double>{"donor_hydrogen_cutoff", 1.25},
                                bind::Default<bool>{"allow_missing_hydrogen", false},
                                bind::Default<double>{"length_scale", 1.0},
                                bind::Default<uint64_t>{"max_events_per_frame", 20000}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& receptor, Ref<PySelectionClass>& ligand,
                                      double& close_contact_cutoff, double& hydrophobic_cutoff,
                                      double& hydrogen_bond_cutoff, double& clash_cutoff, double& salt_bridge_cutoff,
                                      double& halogen_bond_cutoff, double& metal_coordination_cutoff,
                                      double& cation_pi_cutoff, double& pi_pi_cutoff, double& hbond_min_angle_deg,
                                      double& donor_hydrogen_cutoff, bool& allow_missing_hydrogen,
                                      double& length_scale, uint64_t& max_events_per_frame) {
    // Only the two selections and the first four cutoffs go through DockingAnalysisPlan::create,
    // which returns a result that can hold an error. The other options are not seen by create and
    // are written as plain fields afterwards.
    auto created = DockingAnalysisPlan::create(pf::selection_of(receptor), pf::selection_of(ligand),
                                               close_contact_cutoff, hydrophobic_cutoff, hydrogen_bond_cutoff,
                                               clash_cutoff);
    // If create fails, its engine error becomes the Python error result and no plan object is
    // made.
    if (!created) return to_py_err(std::move(created.error()));
    DockingAnalysisPlan plan = std::move(*created);
    // The order of these assignments does not matter. Each one sets a separate field on the
    // already built plan.
    plan.salt_bridge_cutoff = salt_bridge_cutoff;
    plan.halogen_bond_cutoff = halogen_bond_cutoff;
    plan.metal_coordination_cutoff = metal_coordination_cutoff;
    plan.cation_pi_cutoff = cation_pi_cutoff;
    plan.pi_pi_cutoff = pi_pi_cutoff;
    plan.hbond_min_angle_deg = hbond_min_angle_deg;
    plan.donor_hydrogen_cutoff = donor_hydrogen_cutoff;
    plan.length_scale = length_scale;
    // The limit arrives from Python as uint64_t and is stored as std::size_t.
    plan.max_events_per_frame = static_cast<std::size_t>(max_events_per_frame);
    plan.allow_missing_hydrogen = allow_missing_hydrogen;
    // make wraps the fully configured plan as the class's Value.
    return make(std::move(plan));
  }
  // The plan's output goes straight to the shared matrix converter, one row per event. The plan
  // itself is not consulted.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DockingAnalysisPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
// Adds the class to the module registry under the name above.
VORN_PY_REGISTER_CLASS(PyDockingPlanClass)

}  // namespace vorn_py::plans
