// PySaltBridgePlan: distances between charged groups per frame, with the
// group and pair tables the plan keeps after the run, as a dictionary.
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/saltbridge/saltbr.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::grouping::GroupBy;
using zodi_engine::plans::analysis::saltbr::SaltBridgePlan;

// Python wrapper around SaltBridgePlan that is run over a frame list; convert has build assemble
// the dictionary and, on memory failure, turns the failure into a sized error through
// result_too_large.
struct PySaltBridgePlanClass : pf::PlanClass<PySaltBridgePlanClass, SaltBridgePlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySaltBridgePlan";
  // The result is sized, before any frame is read, with the frames to come.
  static constexpr bool run_frame_count = true;
  static constexpr const char* signature =
      "(selection, charges, group_by=\"atom\", truncate=None, contact_cutoff=None, length_scale=None)";
  static const auto& params() {
    // group_by defaults to "atom" here, where the rotacf and dipole plans default to "resid".
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<std::string>{"group_by", "atom"},
                                bind::DefaultNone<double>{"truncate"},
                                bind::DefaultNone<double>{"contact_cutoff"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection, std::vector<double>& charges,
                                      std::string& group_by, std::optional<double>& truncate,
                                      std::optional<double>& contact_cutoff, std::optional<double>& length_scale) {
    // group_by is parsed before the charges are moved into the plan, so a bad name leaves them
    // untouched.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // truncate and contact_cutoff are passed on as optionals; the dictionary gains their keys only
    // when they are set.
    SaltBridgePlan plan(pf::selection_of(selection), std::move(charges), by, truncate, contact_cutoff,
                        length_scale.value_or(1.0));
    // The dictionary's share of every pair: its row of the index array, its
    // minimum, its slots in the two lists, its own label str (the shared class
    // texts cost nothing more), and the contact count and fraction.
    plan.result_bytes_per_pair = 2 * sizeof(uint32_t) + sizeof(float) + 2 * sizeof(PyObject*) +
                                 sizeof(PyASCIIObject) + 1 +
                                 (contact_cutoff ? sizeof(uint64_t) + sizeof(float) : 0);
    // result_too_large multiplies the total label length by this factor.
    plan.result_bytes_per_label_char = 1;
    return make(std::move(plan));
  }
  // The dictionary is built beside the plan's tables, which it copies: when
  // its storage cannot be had (the allocator's failure, or Python's), the
  // MemoryError names the result and its size, as the refusal before the run
  // names the tables.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SaltBridgePlan& plan) {
    // rows is read before out is moved into build, since afterwards out can no longer be relied
    // on; it is 0 when the output is not a time series.
    const auto* ts = out.get_if<pf::PlanOutput::TimeSeries>();
    const std::size_t rows = ts != nullptr ? ts->rows : 0;
    try {
      auto dict = build(std::move(out), plan);
      // A built dictionary, or a Python error other than MemoryError, is returned as it is; only a
      // MemoryError is cleared and replaced.
      if (dict || !PyErr_ExceptionMatches(PyExc_MemoryError)) return dict;
      PyErr_Clear();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Reached after a cleared MemoryError, or after build threw bad_alloc or length_error.
    return result_too_large(plan, rows);
  }

  // The size estimate is summed in 128 bits so the products cannot wrap, then clamped to the
  // uint64_t maximum for the message.
  static bind::PyErr result_too_large(const SaltBridgePlan& plan, std::size_t rows) {
    using u128 = unsigned __int128;
    constexpr u128 kMax = std::numeric_limits<uint64_t>::max();
    // The pair count comes from pair_labels here, while build sizes its index array from
    // pair_group_index.
    const std::size_t np = plan.pair_labels.size();
    u128 chars = 0;
    for (const auto& label : plan.pair_labels) chars += label.size();
    // For example, 1000 rows and 10 pairs give 1000*10*4 = 40000 bytes of distances, plus 10 times
    // the per-pair bytes, plus the label characters.
    const u128 bytes = u128{rows} * np * sizeof(float) + u128{np} * plan.result_bytes_per_pair +
                       chars * plan.result_bytes_per_label_char;
    return to_py_err(zodi_core::ZodiError::OutOfMemory(
        "salt bridges of " + std::to_string(plan.groups.size()) + " charged groups: the result dictionary of their " +
        std::to_string(np) + " pairs over " + std::to_string(rows) + " frames (" +
        std::to_string(static_cast<uint64_t>(bytes > kMax ? kMax : bytes)) +
        " bytes) could not be allocated"));
  }

  static bind::PyResult<bind::PyRef> build(pf::PlanOutput&& out, SaltBridgePlan& plan) {
    auto* ts = out.get_if<pf::PlanOutput::TimeSeries>();
    if (ts == nullptr) return pf::unexpected_output();
    const std::size_t rows = ts->rows, cols = ts->cols;
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<npy_intp>::max());
    // The bounds are taken from npy_intp, so both dimensions and their product fit the array shape
    // casts below, and the data length must equal rows times cols.
    if ((cols != 0 && rows > kMax / cols) || rows * cols != ts->data.size() || rows > kMax || cols > kMax)
      return pf::option_error("invalid saltbr distance shape");
    const std::size_t np = plan.pair_group_index.size();
    // 2 * np must also fit npy_intp for the flattened index array.
    if (np > kMax / 2) return pf::option_error("invalid saltbr pair index shape");
    std::vector<uint32_t> flat;
    flat.reserve(2 * np);
    // The pairs are flattened row-major into shape (np, 2): pair k occupies entries 2k and 2k+1.
    for (const auto& pr : plan.pair_group_index) {
      flat.push_back(pr[0]);
      flat.push_back(pr[1]);
    }
    auto dict = VORN_TRY(bind::DictBuilder::create());
    // The time vector is moved out of the output, not copied.
    VORN_TRY(dict.set("time", VORN_TRY(bind::vector_to_array(std::move(ts->time)))));
    VORN_TRY(dict.set("distance", VORN_TRY(bind::vector_to_array(
                                      std::move(ts->data), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)},
                                      "invalid saltbr distance shape"))));
    VORN_TRY(dict.set("group_labels", VORN_TRY(bind::to_py_list(plan.group_labels))));
    // group_charge, min_distance and contact_count are copied explicitly, so the plan keeps its
    // own tables after the dictionary is built.
    VORN_TRY(dict.set("group_charge", VORN_TRY(bind::vector_to_array(std::vector<double>(plan.group_charge)))));
    VORN_TRY(dict.set("pair_group_index",
                      VORN_TRY(bind::vector_to_array(std::move(flat), {static_cast<npy_intp>(np), 2},
                                                     "invalid saltbr pair index shape"))));
    VORN_TRY(dict.set("pair_labels", VORN_TRY(bind::to_py_list(plan.pair_labels))));
    // Three texts over every pair: one str object each, shared by the list.
    const auto& classes = plan.pair_class;
    VORN_TRY(dict.set("pair_class", VORN_TRY(bind::to_py_str_column(classes.size(), [&](std::size_t i) {
                        // Codes 0, 1 and 2 map to the three class names; any other value gives
                        // "unknown".
                        const uint8_t c = classes[i];
                        return std::string_view(c == 0   ? "plus_plus"
                                                : c == 1 ? "min_min"
                                                : c == 2 ? "plus_min"
                                                         : "unknown");
                      }))));
    VORN_TRY(dict.set("min_distance", VORN_TRY(bind::vector_to_array(std::vector<float>(plan.min_distance)))));
    // The truncate key appears only when truncate was set.
    if (plan.truncate) VORN_TRY(dict.set_value("truncate", *plan.truncate));
    if (plan.contact_cutoff) {
      VORN_TRY(dict.set_value("contact_cutoff", *plan.contact_cutoff));
      std::vector<float> fraction(plan.contact_count.size(), 0.0f);
      // With zero rows every fraction stays 0, so there is no division by zero; a count of 25 over
      // 100 rows gives 0.25.
      if (rows > 0)
        for (std::size_t k = 0; k < fraction.size(); ++k)
          fraction[k] = static_cast<float>(plan.contact_count[k]) / static_cast<float>(rows);
      VORN_TRY(dict.set("contact_count", VORN_TRY(bind::vector_to_array(std::vector<uint64_t>(plan.contact_count)))));
      VORN_TRY(dict.set("contact_fraction", VORN_TRY(bind::vector_to_array(std::move(fraction)))));
    }
    // The keys are added in a fixed order, with the optional keys last.
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PySaltBridgePlanClass)

}  // namespace vorn_py::plans
