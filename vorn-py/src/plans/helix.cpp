// PyHelixPlan: one helical fragment followed through a trajectory, returned
// as a dictionary of per-frame columns, per frame x residue matrices and
// per-residue summaries. PyHelixOrientPlan: local helix geometry per frame
// and residue, returned as a dictionary of (frames, residues[, 3]) arrays.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/helix/helix.hpp"
#include "zodi-engine/src/plans/analysis/helix/helixorient.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::HelixOrientOutput;
using zodi_engine::executor::HelixOutput;
using zodi_engine::plans::analysis::helixorient::HelixOrientPlan;
using zodi_engine::plans::analysis::helix::HelixPlan;

namespace {

// Whether rows x cols indexes exactly `size` entries.
bool shape_fits(uint64_t rows, uint64_t cols, std::size_t size) {
  // Each side must fit npy_intp, the signed size type numpy uses for shapes, so the later
  // static_casts to npy_intp keep the value.
  if (rows > static_cast<uint64_t>(std::numeric_limits<npy_intp>::max()) ||
      cols > static_cast<uint64_t>(std::numeric_limits<npy_intp>::max()))
    return false;
  // Guards the product against 64-bit wrap before it is compared: rows = 2^33 and cols = 2^32
  // would wrap to 0 and falsely match an empty vector. With cols == 0 the division is skipped, the
  // product is 0, and only an empty vector fits.
  if (cols != 0 && rows > std::numeric_limits<uint64_t>::max() / cols) return false;
  return rows * cols == size;
}

// Moves v into a one-dimensional array and stores it under key; std::exchange leaves the output's
// vector empty. A failed conversion returns through VORN_TRY before the dictionary is touched.
template <class T>
bind::Status put(bind::DictBuilder& d, const char* key, std::vector<T>& v) {
  bind::PyRef a = VORN_TRY(bind::vector_to_array(std::exchange(v, {})));
  return d.set(key, std::move(a));
}

}  // namespace

// Python binding of HelixPlan with the FrameList run form: create() forwards the options to the
// engine plan and convert() unpacks HelixOutput into a dictionary.
struct PyHelixPlanClass : pf::PlanClass<PyHelixPlanClass, HelixPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyHelixPlan";
  static constexpr const char* signature =
      "(selection, fit=True, check_each_frame=False, residue_start=None, residue_end=None, length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"fit", true},
                                bind::Default<bool>{"check_each_frame", false},
                                bind::DefaultNone<int32_t>{"residue_start"},
                                bind::DefaultNone<int32_t>{"residue_end"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection, bool& fit, bool& check_each_frame,
                                      std::optional<int32_t>& residue_start, std::optional<int32_t>& residue_end,
                                      std::optional<double>& length_scale) {
    // residue_start and residue_end pass through as optionals, so None reaches HelixPlan
    // unchanged; only length_scale gets a value here, 1.0 when omitted.
    return make(HelixPlan(pf::selection_of(selection), fit, check_each_frame, residue_start, residue_end,
                          length_scale.value_or(1.0)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, HelixPlan&) {
    // Any other output variant is reported through unexpected_output.
    auto* h = out.get_if<HelixOutput>();
    if (h == nullptr) return pf::unexpected_output();
    const uint64_t f = h->frames, r = h->residues;
    // Both frame-by-residue buffers are checked before the dictionary is built, so a bad shape
    // raises RuntimeError and no partial result exists; 10 frames and 20 residues need exactly 200
    // entries in each.
    if (!shape_fits(f, r, h->fragment_mask.size()))
      return bind::raise(PyExc_RuntimeError, "invalid helix fragment mask shape");
    if (!shape_fits(f, r, h->residue_rmsd.size()))
      return bind::raise(PyExc_RuntimeError, "invalid helix residue rmsd shape");
    // These casts keep their values because shape_fits has already bounded f and r by the npy_intp
    // maximum.
    const npy_intp shape[2] = {static_cast<npy_intp>(f), static_cast<npy_intp>(r)};
    auto d = VORN_TRY(bind::DictBuilder::create());
    bind::PyRef labels = VORN_TRY(bind::to_py_list(h->labels));
    VORN_TRY(d.set("labels", std::move(labels)));
    // Each put drains its vector from h, so after convert the one-dimensional columns of the
    // output are empty.
    VORN_TRY(put(d, "time", h->time));
    VORN_TRY(put(d, "fragment_start", h->fragment_start));
    VORN_TRY(put(d, "fragment_end", h->fragment_end));
    VORN_TRY(put(d, "radius", h->radius));
    VORN_TRY(put(d, "twist", h->twist));
    VORN_TRY(put(d, "rise", h->rise));
    VORN_TRY(put(d, "length", h->length));
    VORN_TRY(put(d, "dipole", h->dipole));
    VORN_TRY(put(d, "rmsd", h->rmsd));
    VORN_TRY(put(d, "ca_phi", h->ca_phi));
    VORN_TRY(put(d, "phi", h->phi));
    VORN_TRY(put(d, "psi", h->psi));
    VORN_TRY(put(d, "hb3", h->hb3));
    VORN_TRY(put(d, "hb4", h->hb4));
    VORN_TRY(put(d, "hb5", h->hb5));
    VORN_TRY(put(d, "ellipticity", h->ellipticity));
    // The mask uses the bool-specific converter and is shaped (frames, residues), the shape
    // checked above.
    bind::PyRef mask = VORN_TRY(bind::bool_vector_to_array(std::exchange(h->fragment_mask, {}), shape));
    VORN_TRY(d.set("fragment_mask", std::move(mask)));
    // residue_rmsd is reshaped to the same (frames, residues) grid; the message is what a shape
    // mismatch reports.
    bind::PyRef rr = VORN_TRY(bind::vector_to_array(std::exchange(h->residue_rmsd, {}), shape, {},
                                                    "invalid helix residue rmsd shape"));
    VORN_TRY(d.set("residue_rmsd", std::move(rr)));
    VORN_TRY(put(d, "helicity_fraction", h->helicity_fraction));
    VORN_TRY(put(d, "jca_ha", h->jca_ha));
    // Scalar metadata comes last, after every array has been moved into the dictionary.
    VORN_TRY(d.set_value("frames", f));
    VORN_TRY(d.set_value("residues", r));
    VORN_TRY(d.set_value("fit", h->fit));
    VORN_TRY(d.set_value("check_each_frame", h->check_each_frame));
    VORN_TRY(d.set_value("length_scale", h->length_scale));
    VORN_TRY(d.set_value("used_box", h->used_box));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyHelixPlanClass)

struct PyHelixOrientPlanClass : pf::PlanClass<PyHelixOrientPlanClass, HelixOrientPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyHelixOrientPlan";
  static constexpr const char* signature = "(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"ca_selection"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"sidechain_selection"},
                                bind::Default<bool>{"incremental", false},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& ca, std::optional<Ref<PySelectionClass>>& sidechain,
                                      bool& incremental, std::optional<double>& length_scale) {
    // Built with length scale 1.0, which is overwritten only when length_scale is given, so an
    // omitted value means 1.0.
    HelixOrientPlan plan(pf::selection_of(ca), incremental, 1.0);
    // with_sidechain_selection consumes the plan, and its result replaces it; without a sidechain
    // selection the plan keeps its constructor state.
    if (sidechain) plan = std::move(plan).with_sidechain_selection(pf::selection_of(*sidechain));
    if (length_scale) plan.length_scale = *length_scale;
    return make(std::move(plan));
  }
  // The plan's own atom-index list, as the previous run's initialisation left it.
  static pf::ChunkHint hint(const HelixOrientPlan& p) {
    pf::ChunkHint h;
    // use_count is set unconditionally here, so an empty io_selection gives count 0 and an empty
    // probe rather than turning the hint off.
    h.use_count = true;
    h.count = p.io_selection.size();
    h.probe = p.io_selection;
    return h;
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, HelixOrientPlan&) {
    auto* h = out.get_if<HelixOrientOutput>();
    if (h == nullptr) return pf::unexpected_output();
    const uint64_t f = h->frames, r = h->residues;
    uint64_t fr = 0;
    // fr holds f * r only when the product fits npy_intp and does not wrap; otherwise fr stays 0,
    // fr_ok is false and the first column below raises its error. For 100 frames and 50 residues
    // fr is 5000.
    const bool fr_ok = shape_fits(f, r, static_cast<std::size_t>(f * r)) && (r == 0 || f <= UINT64_MAX / r);
    if (fr_ok) fr = f * r;
    // Ties each result key to the output vector it drains, whether that vector holds an x, y, z
    // triple per frame and residue, and the message its shape error uses.
    struct Col {
      const char* key;
      std::vector<float>* v;
      bool vec3;
      const char* msg;
    };
    // With fr = 5000 each vec3 column needs 15000 floats and each scalar column 5000.
    Col cols[] = {{"axis", &h->axis, true, "invalid helixorient axis shape"},
                  {"center", &h->center, true, "invalid helixorient center shape"},
                  {"residue_vector", &h->residue_vector, true, "invalid helixorient residue vector shape"},
                  {"normal", &h->normal, true, "invalid helixorient normal shape"},
                  {"rise", &h->rise, false, "invalid helixorient rise shape"},
                  {"radius", &h->radius, false, "invalid helixorient radius shape"},
                  {"twist", &h->twist, false, "invalid helixorient twist shape"},
                  {"bending", &h->bending, false, "invalid helixorient bending shape"},
                  {"tilt", &h->tilt, false, "invalid helixorient tilt shape"},
                  {"rotation", &h->rotation, false, "invalid helixorient rotation shape"},
                  {"theta1", &h->theta1, false, "invalid helixorient theta1 shape"},
                  {"theta2", &h->theta2, false, "invalid helixorient theta2 shape"},
                  {"theta3", &h->theta3, false, "invalid helixorient theta3 shape"}};
    // Every column is validated before the dictionary exists, so a failure leaves no half-built
    // result; the error names the first column that does not fit.
    for (const auto& c : cols)
      if (!fr_ok || !shape_fits(fr, c.vec3 ? 3 : 1, c.v->size())) return bind::raise(PyExc_RuntimeError, c.msg);
    auto d = VORN_TRY(bind::DictBuilder::create());
    bind::PyRef labels = VORN_TRY(bind::to_py_list(h->labels));
    VORN_TRY(d.set("labels", std::move(labels)));
    VORN_TRY(put(d, "time", h->time));
    // Second pass, in the same order as cols: each vector is moved out of h and shaped (frames,
    // residues, 3) or (frames, residues).
    for (const auto& c : cols) {
      bind::PyRef a = c.vec3 ? VORN_TRY(bind::vector_to_array(std::exchange(*c.v, {}),
                                                              {static_cast<npy_intp>(f), static_cast<npy_intp>(r), 3},
                                                              c.msg))
                             : VORN_TRY(bind::vector_to_array(std::exchange(*c.v, {}),
                                                              {static_cast<npy_intp>(f), static_cast<npy_intp>(r)},
                                                              c.msg));
      VORN_TRY(d.set(c.key, std::move(a)));
    }
    // Scalar metadata follows the arrays so the caller can read the shape and the options the run
    // used.
    VORN_TRY(d.set_value("frames", f));
    VORN_TRY(d.set_value("residues", r));
    VORN_TRY(d.set_value("use_sidechain", h->use_sidechain));
    VORN_TRY(d.set_value("incremental", h->incremental));
    VORN_TRY(d.set_value("used_box", h->used_box));
    VORN_TRY(d.set_value("length_scale", h->length_scale));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyHelixOrientPlanClass)

}  // namespace vorn_py::plans
