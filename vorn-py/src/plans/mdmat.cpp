// PyMdmatPlan: residue-residue minimum distances, as a dictionary of
// fourteen named entries (mean matrix, optional frame matrices and optional
// per-residue contact statistics).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/mdmat/mdmat.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::MdmatOutput;
using zodi_engine::plans::analysis::mdmat::MdmatPlan;

// Python binding of MdmatPlan with the FrameList run form; hint() reports its cached atom list and
// convert() builds a dictionary whose key set does not depend on the options.
struct PyMdmatPlanClass : pf::PlanClass<PyMdmatPlanClass, MdmatPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyMdmatPlan";
  static constexpr const char* signature =
      "(selection, truncate=1.5, include_contacts=False, include_frames=False, length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<double>{"truncate", 1.5},
                                bind::Default<bool>{"include_contacts", false},
                                bind::Default<bool>{"include_frames", false},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection, double& truncate, bool& include_contacts,
                                      bool& include_frames, std::optional<double>& length_scale) {
    // length_scale falls back to 1.0 here; truncate already carries its 1.5 default from params().
    return make(MdmatPlan(pf::selection_of(selection), truncate, include_contacts, include_frames,
                          length_scale.value_or(1.0)));
  }
  // The selected-atom list cached by the plan's last initialisation.
  static pf::ChunkHint hint(const MdmatPlan& p) {
    // use_count follows the plan's use_selected_atoms flag; count is always the list size, but the
    // probe is filled only when that flag is set.
    pf::ChunkHint h;
    h.use_count = p.use_selected_atoms;
    h.count = p.selected_atoms.size();
    if (h.use_count) h.probe = p.selected_atoms;
    return h;
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MdmatPlan&) {
    auto* m = out.get_if<MdmatOutput>();
    if (m == nullptr) return pf::unexpected_output();
    const uint64_t r = m->residues, f = m->frames;
    // Largest element count a numpy dimension can hold, used to bound the frame-matrix size.
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<npy_intp>::max());
    // Capping residues at 2^32 - 1 keeps r * r within 64 bits; 300 residues need exactly 90000
    // mean entries. Shape errors here go through option_error.
    if (r > 0xFFFFFFFFull || r * r != m->mean_matrix.size())
      return pf::option_error("invalid mdmat mean-matrix shape");
    bool frames_ok = true;
    // Checked only when frame matrices exist: r must be nonzero for the division, f <= kMax / (r *
    // r) stops f * r * r from overflowing, and 10 frames of 300 residues need 900000 entries.
    if (!m->frame_matrices.empty())
      frames_ok = r != 0 && f <= kMax / (r * r) && f * r * r == m->frame_matrices.size();
    if (!frames_ok) return pf::option_error("invalid mdmat frame-matrix shape");
    // r is at most 2^32 - 1, so it fits npy_intp.
    const auto ri = static_cast<npy_intp>(r);
    auto dict = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(dict.set("labels", VORN_TRY(bind::to_py_list(m->labels))));
    VORN_TRY(dict.set("mean_matrix", VORN_TRY(bind::vector_to_array(std::move(m->mean_matrix), {ri, ri},
                                                                      "invalid mdmat mean-matrix shape"))));
    // time is emitted only together with the frame matrices; both become None when no frame
    // matrices were produced.
    if (!m->frame_matrices.empty()) {
      VORN_TRY(dict.set("time", VORN_TRY(bind::vector_to_array(std::move(m->time)))));
      VORN_TRY(dict.set("frame_matrices",
                        VORN_TRY(bind::vector_to_array(std::move(m->frame_matrices),
                                                       {static_cast<npy_intp>(f), ri, ri},
                                                       "invalid mdmat frame-matrix shape"))));
    } else {
      VORN_TRY(dict.set("time", VORN_TRY(bind::none())));
      VORN_TRY(dict.set("frame_matrices", VORN_TRY(bind::none())));
    }
    VORN_TRY(dict.set_value("frames", f));
    VORN_TRY(dict.set_value("residues", r));
    VORN_TRY(dict.set_value("truncate", m->truncate));
    VORN_TRY(dict.set_value("used_box", m->used_box));
    VORN_TRY(dict.set_value("length_scale", m->length_scale));
    // Non-empty distinct_contact_atoms decides all five contact entries at once: either every
    // array is moved in or every key is set to None, so the dictionary always has the same
    // fourteen keys.
    if (!m->distinct_contact_atoms.empty()) {
      VORN_TRY(dict.set("distinct_contact_atoms",
                        VORN_TRY(bind::vector_to_array(std::move(m->distinct_contact_atoms)))));
      VORN_TRY(dict.set("mean_contact_atoms", VORN_TRY(bind::vector_to_array(std::move(m->mean_contact_atoms)))));
      VORN_TRY(dict.set("contact_ratio", VORN_TRY(bind::vector_to_array(std::move(m->contact_ratio)))));
      VORN_TRY(dict.set("residue_atom_counts", VORN_TRY(bind::vector_to_array(std::move(m->residue_atom_counts)))));
      VORN_TRY(dict.set("mean_contact_atoms_per_residue_atom",
                        VORN_TRY(bind::vector_to_array(std::move(m->mean_contact_atoms_per_residue_atom)))));
    } else {
      for (const char* k : {"distinct_contact_atoms", "mean_contact_atoms", "contact_ratio", "residue_atom_counts",
                            "mean_contact_atoms_per_residue_atom"})
        VORN_TRY(dict.set(k, VORN_TRY(bind::none())));
    }
    // Returns the finished dictionary; any earlier VORN_TRY failure has already returned the
    // error.
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyMdmatPlanClass)

}  // namespace vorn_py::plans
