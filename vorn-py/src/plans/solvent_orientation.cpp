// Solvent structure around a solute, as dictionaries: PySOrientPlan
// (orientation of three-atom solvent molecules) and PySpolPlan (solvent
// polarisation: shell counts and dipole statistics).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/sorient/sorient.hpp"
#include "zodi-engine/src/plans/analysis/spol/spol.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::SOrientOutput;
using zodi_engine::executor::SpolOutput;
using zodi_engine::plans::analysis::sorient::SOrientPlan;
using zodi_engine::plans::analysis::spol::SpolPlan;
using IndexList = std::vector<uint32_t>;

namespace {

// Builds a two-element array from a pair such as r_window. vector_to_array is called with a
// std::vector, so the pair's two floats are first copied into one.
bind::PyResult<bind::PyRef> pair_array(const std::array<float, 2>& v) {
  return bind::vector_to_array(std::vector<float>{v[0], v[1]});
}

}  // namespace

// Binds SOrientPlan as a Python class with the FrameList run form. create fills a plan from the
// keyword arguments, and convert turns the run's SOrientOutput into a dict of arrays and scalars.
struct PySOrientPlanClass : pf::PlanClass<PySOrientPlanClass, SOrientPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySOrientPlan";
  static constexpr const char* signature =
      "(solute_selection, atom1_indices, atom2_indices, atom3_indices, r_min=0.0, r_max=0.5, cbin=0.02, rbin=0.02, "
      "use_com=False, use_vector23=False, r_profile_max=None, length_scale=None)";
  // Built once on the first call and shared by every later call. The entries follow the same order
  // as the signature string and create's parameters, so a new option has to go into all three at
  // the same position.
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"solute_selection"},
                                bind::Required<IndexList>{"atom1_indices"},
                                bind::Required<IndexList>{"atom2_indices"},
                                bind::Required<IndexList>{"atom3_indices"},
                                bind::Default<double>{"r_min", 0.0},
                                bind::Default<double>{"r_max", 0.5},
                                bind::Default<double>{"cbin", 0.02},
                                bind::Default<double>{"rbin", 0.02},
                                bind::Default<bool>{"use_com", false},
                                bind::Default<bool>{"use_vector23", false},
                                bind::DefaultNone<double>{"r_profile_max"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& solute, IndexList& a1, IndexList& a2, IndexList& a3,
                                      double& r_min, double& r_max, double& cbin, double& rbin, bool& use_com,
                                      bool& use_vector23, std::optional<double>& r_profile_max,
                                      std::optional<double>& length_scale) {
    // Fields are set one by one on a default-built plan. solute_selection comes from the Python
    // selection object, and the three index lists are move-assigned in, so a1, a2 and a3 are not
    // read again here.
    SOrientPlan plan;
    plan.r_profile_max = r_profile_max;
    plan.solute_selection = pf::selection_of(solute);
    plan.atom1_indices = std::move(a1);
    plan.atom2_indices = std::move(a2);
    plan.atom3_indices = std::move(a3);
    plan.r_min = r_min;
    plan.r_max = r_max;
    plan.cbin = cbin;
    plan.rbin = rbin;
    plan.use_com = use_com;
    plan.use_vector23 = use_vector23;
    // None becomes 1.0, so the plan always holds a concrete scale: length_scale=None gives 1.0 and
    // length_scale=10.0 gives 10.0. r_profile_max, by contrast, is passed on still optional.
    plan.length_scale = length_scale.value_or(1.0);
    return make(std::move(plan));
  }
  // The output has to hold an SOrientOutput. Any other kind returns the unexpected-output error
  // before a dict is built.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SOrientPlan&) {
    auto* s = out.get_if<SOrientOutput>();
    if (s == nullptr) return pf::unexpected_output();
    auto d = VORN_TRY(bind::DictBuilder::create());
    // Helper for the array-valued keys. It converts one output vector, passed with std::move, to
    // an array and stores it under key. It returns the status of the set, so each call below can
    // be checked in turn.
    const auto arr = [&](const char* key, auto& v) -> bind::Status {
      return d.set(key, VORN_TRY(bind::vector_to_array(std::move(v))));
    };
    VORN_TRY(arr("cos_theta1", s->cos_theta1));
    VORN_TRY(arr("cos_theta1_distribution", s->cos_theta1_distribution));
    VORN_TRY(arr("abs_cos_theta2", s->abs_cos_theta2));
    VORN_TRY(arr("abs_cos_theta2_distribution", s->abs_cos_theta2_distribution));
    VORN_TRY(arr("r", s->r));
    VORN_TRY(arr("mean_cos_theta1", s->mean_cos_theta1));
    VORN_TRY(arr("mean_p2_theta2", s->mean_p2_theta2));
    VORN_TRY(arr("cumulative_r", s->cumulative_r));
    VORN_TRY(arr("cumulative_cos_theta1", s->cumulative_cos_theta1));
    VORN_TRY(arr("cumulative_p2_theta2", s->cumulative_p2_theta2));
    VORN_TRY(arr("count_density", s->count_density));
    VORN_TRY(arr("counts", s->counts));
    // Scalars start here. r_window is the only pair and goes through pair_array; the rest are
    // stored as plain values.
    VORN_TRY(d.set_value("window_count", s->window_count));
    VORN_TRY(d.set_value("average_shell_size", s->average_shell_size));
    VORN_TRY(d.set_value("window_mean_cos_theta1", s->window_mean_cos_theta1));
    VORN_TRY(d.set_value("window_mean_p2_theta2", s->window_mean_p2_theta2));
    VORN_TRY(d.set("r_window", VORN_TRY(pair_array(s->r_window))));
    VORN_TRY(d.set_value("cbin", s->cbin));
    VORN_TRY(d.set_value("rbin", s->rbin));
    // r_profile_max is stored as the output reports it, next to the bin widths and the two flags.
    // This lets a caller see the settings the run actually used.
    VORN_TRY(d.set_value("r_profile_max", s->r_profile_max));
    VORN_TRY(d.set_value("use_vector23", s->use_vector23));
    VORN_TRY(d.set_value("use_com", s->use_com));
    // Run facts follow: how many frames were read, how many reference positions were found, and
    // whether a box was used.
    VORN_TRY(d.set_value("n_frames", s->n_frames));
    VORN_TRY(d.set_value("n_reference_positions", s->n_reference_positions));
    VORN_TRY(d.set_value("used_box", s->used_box));
    VORN_TRY(d.set_value("length_scale", s->length_scale));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PySOrientPlanClass)

struct PySpolPlanClass : pf::PlanClass<PySpolPlanClass, SpolPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySpolPlan";
  static constexpr const char* signature =
      "(solute_selection, atom1_indices, atom2_indices, atom3_indices, charges, r_min=0.0, r_max=0.32, bin=0.01, "
      "use_com=False, reference_atom=0, direction_atoms=None, refdip=0.0, r_hist_max=None, length_scale=None, "
      "molecule_atoms=None, molecule_offsets=None)";
  // Same scheme as the orientation plan: built once, in the order of the signature and of create's
  // parameters. reference_atom and the entries of direction_atoms and molecule_offsets arrive as
  // unsigned 64-bit values and are cast to size_t in create.
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"solute_selection"},
                                bind::Required<IndexList>{"atom1_indices"},
                                bind::Required<IndexList>{"atom2_indices"},
                                bind::Required<IndexList>{"atom3_indices"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<double>{"r_min", 0.0},
                                bind::Default<double>{"r_max", 0.32},
                                bind::Default<double>{"bin", 0.01},
                                bind::Default<bool>{"use_com", false},
                                bind::Default<uint64_t>{"reference_atom", 0},
                                bind::DefaultNone<std::vector<uint64_t>>{"direction_atoms"},
                                bind::Default<double>{"refdip", 0.0},
                                bind::DefaultNone<double>{"r_hist_max"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<IndexList>{"molecule_atoms"},
                                bind::DefaultNone<std::vector<uint64_t>>{"molecule_offsets"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& solute, IndexList& a1, IndexList& a2, IndexList& a3,
                                      std::vector<double>& charges, double& r_min, double& r_max, double& bin,
                                      bool& use_com, uint64_t& reference_atom,
                                      std::optional<std::vector<uint64_t>>& direction_atoms, double& refdip,
                                      std::optional<double>& r_hist_max, std::optional<double>& length_scale,
                                      std::optional<IndexList>& molecule_atoms,
                                      std::optional<std::vector<uint64_t>>& molecule_offsets) {
    // Offsets within one molecule default to 0, 1, 2. A given direction_atoms replaces them in
    // order: [2, 0, 1] gives direction {2, 0, 1}. A list of any other length is rejected with
    // ValueError before the plan is built.
    std::array<std::size_t, 3> direction{0, 1, 2};
    if (direction_atoms) {
      if (direction_atoms->size() != 3)
        return bind::raise(PyExc_ValueError, "direction_atoms must contain exactly 3 local offsets");
      for (int k = 0; k < 3; ++k) direction[k] = static_cast<std::size_t>((*direction_atoms)[k]);
    }
    // The selection, the three index lists, the charges and the radial window go to the
    // constructor. charges is passed with std::move; the index lists are passed as they are.
    SpolPlan plan(pf::selection_of(solute), a1, a2, a3, std::move(charges), r_min, r_max, bin);
    plan.r_hist_max = r_hist_max;
    plan.use_com = use_com;
    plan.reference_atom = static_cast<std::size_t>(reference_atom);
    plan.refdip = refdip;
    // molecule_atoms and molecule_offsets must be both given or both None. Comparing the two
    // has_value() results rejects exactly the case where only one is set.
    if (molecule_atoms.has_value() != molecule_offsets.has_value())
      return bind::raise(PyExc_ValueError, "molecule_atoms and molecule_offsets must be provided together");
    // With molecules given, with_molecules is called on plan as an rvalue and its result replaces
    // plan. It receives the atom list, the offsets converted to size_t, and the direction offsets
    // parsed above.
    if (molecule_atoms)
      plan = std::move(plan).with_molecules(std::move(*molecule_atoms),
                                            std::vector<std::size_t>(molecule_offsets->begin(), molecule_offsets->end()),
                                            direction);
    // Unlike the orientation plan, a missing length_scale leaves whatever value the plan already
    // holds.
    if (length_scale) plan.length_scale = *length_scale;
    return make(std::move(plan));
  }
  // Requires a SpolOutput. Each array field is converted under its own key, and the shell and
  // dipole statistics and the settings follow as plain values.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SpolPlan&) {
    auto* s = out.get_if<SpolOutput>();
    if (s == nullptr) return pf::unexpected_output();
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set("r", VORN_TRY(bind::vector_to_array(std::move(s->r)))));
    VORN_TRY(d.set("cumulative_count", VORN_TRY(bind::vector_to_array(std::move(s->cumulative_count)))));
    VORN_TRY(d.set("shell_count", VORN_TRY(bind::vector_to_array(std::move(s->shell_count)))));
    VORN_TRY(d.set("shell_count_per_frame", VORN_TRY(bind::vector_to_array(std::move(s->shell_count_per_frame)))));
    VORN_TRY(d.set_value("average_shell_size", s->average_shell_size));
    VORN_TRY(d.set_value("average_dipole", s->average_dipole));
    VORN_TRY(d.set_value("dipole_std", s->dipole_std));
    VORN_TRY(d.set_value("average_radial_dipole", s->average_radial_dipole));
    VORN_TRY(d.set_value("average_radial_polarization", s->average_radial_polarization));
    VORN_TRY(d.set_value("window_count", s->window_count));
    // r_window goes through pair_array, so it comes back as a two-element array rather than as two
    // scalars.
    VORN_TRY(d.set("r_window", VORN_TRY(pair_array(s->r_window))));
    VORN_TRY(d.set_value("bin_width", s->bin_width));
    VORN_TRY(d.set_value("r_hist_max", s->r_hist_max));
    VORN_TRY(d.set_value("use_com", s->use_com));
    VORN_TRY(d.set_value("reference_atom", s->reference_atom));
    VORN_TRY(d.set_value("refdip", s->refdip));
    VORN_TRY(d.set_value("n_frames", s->n_frames));
    VORN_TRY(d.set_value("used_box", s->used_box));
    VORN_TRY(d.set_value("length_scale", s->length_scale));
    VORN_TRY(d.set_value("dipole_unit", s->dipole_unit));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PySpolPlanClass)

}  // namespace vorn_py::plans
