/*
 * Gathers the module's exports from self-registering implementations and adds them in a fixed
 * order. Each implementation file holds a static Registration that, during static initialisation,
 * records its name and add function in a shared map. At import, fill_module first rejects a name
 * registered twice, then rejects any registered name missing from the table, and only then walks
 * the table in order. The two build attributes are made here; every other name calls its
 * registered add function or is skipped when none registered.
 */
#include "vorn-py/src/binding/registry.hpp"

#include <iterator>
#include <map>
#include <string>

namespace vorn_py::bind {

namespace {

// The group counts in the comments below add up to the asserted total: 2 + 6 + 116 + 23 + 8 = 155.
constexpr const char* kNames[] = {
    // The two build attributes.
    "__native_build_profile__", "__native_cuda_enabled__",
    // The six core classes.
    "PySystem", "PySelection", "PyTrajectory", "PyTrajectoryWriter", "PyStructureWriter",
    "PyFrameEditor",
    // The 116 plan classes.
    "PyRgPlan", "PyRadgyrTensorPlan", "PyRmsdPlan", "PySymmRmsdPlan", "PyDistanceRmsdPlan",
    "PyPairwiseRmsdPlan", "PyTrajectoryClusterPlan", "PyMatrixPlan", "PyPcaPlan",
    "PyAnalyzeModesPlan", "PyProjectionPlan", "PyRmsdPerResPlan", "PyRmsfPlan", "PyBfactorsPlan",
    "PyAtomicFluctPlan", "PyAtomicAdpPlan", "PyDistancePlan", "PyLowestCurvePlan", "PyVectorPlan",
    "PyGetVelocityPlan", "PySetVelocityPlan", "PyPairwiseDistancePlan", "PyAnglePlan",
    "PyDihedralPlan", "PyMultiDihedralPlan", "PyPermuteDihedralsPlan", "PyDihedralRmsPlan",
    "PyPuckerPlan", "PyRotateDihedralPlan", "PySetDihedralPlan", "PyCheckChiralityPlan",
    "PyMindistPlan", "PyHausdorffPlan", "PyCheckStructurePlan", "PyAtomMapPlan",
    "PyFixImageBondsPlan", "PyRandomizeIonsPlan", "PyClosestAtomPlan", "PySearchNeighborsPlan",
    "PyWatershellPlan", "PyClosestPlan", "PyNativeContactsPlan", "PyCenterTrajectoryPlan",
    "PyTranslatePlan", "PyTransformPlan", "PyRotatePlan", "PyScalePlan", "PyImagePlan",
    "PyAutoImagePlan", "PyReplicateCellPlan", "PyXtalSymmPlan", "PyVolumePlan", "PyStripPlan",
    "PyMeanStructurePlan", "PyAverageFramePlan", "PyMakeStructurePlan", "PyCenterOfMassPlan",
    "PyCenterOfGeometryPlan", "PyDistanceToPointPlan", "PyDistanceToReferencePlan",
    "PyPrincipalAxesPlan", "PyAlignPlan", "PySuperposePlan", "PyRotationMatrixPlan",
    "PyAlignPrincipalAxisPlan", "PyMsdPlan", "PyAtomicCorrPlan", "PyVelocityAutoCorrPlan",
    "PyVanHovePlan", "PyXcorrPlan", "PyWaveletPlan", "PySurfPlan", "PyMolSurfPlan",
    "PyTorsionDiffusionPlan", "PyToroidalDiffusionPlan", "PyMultiPuckerPlan", "PyNmrIredPlan",
    "PyRotAcfPlan", "PyConductivityPlan", "PyCurrentPlan", "PyDielectricPlan", "PyBundlePlan",
    "PyH2OrderPlan", "PyHelixPlan", "PyMdmatPlan", "PyHelixOrientPlan", "PyHydOrderPlan",
    "PySOrientPlan", "PySpolPlan", "PyDipoleAlignmentPlan", "PyIonPairCorrelationPlan",
    "PySaltBridgePlan", "PyStructureFactorPlan", "PyDockingPlan", "PyRamaPlan", "PyDsspPlan",
    "PyGistGridPlan", "PyGistDirectPlan", "PyWaterCountPlan", "PyCountInVoxelPlan", "PyDensityPlan",
    "PyVolmapPlan", "PyDensityMapPlan", "PyPotentialPlan", "PyFreeVolumePlan", "PyBondiFfvPlan",
    "PyEquipartitionPlan", "PyHbondPlan", "PyRdfPlan", "PyPairDistPlan", "PyEndToEndPlan",
    "PyContourLengthPlan", "PyChainRgPlan", "PyBondLengthDistributionPlan",
    "PyBondAngleDistributionPlan", "PyPersistenceLengthPlan",
    // The 23 module functions.
    "pack_from_json", "pack_from_inp", "pack_config_from_inp", "build_agent_schema",
    "build_agent_example", "build_agent_example_bundle", "build_agent_write_example_bundle",
    "build_agent_capabilities", "build_agent_inspect_source", "build_agent_validate",
    "build_agent_run", "pack_agent_schema", "pack_agent_example", "pack_agent_capabilities",
    "pack_resolve_chemistry", "pack_agent_validate", "pack_agent_run", "crank_delta", "rotdif_fit",
    "gist_apply_pme_scaling", "pack_write_output", "pep_build", "pep_mutate",
    // The eight analysis-contract functions.
    "vorn_md_agent_contract_catalog", "vorn_md_agent_plan_schema", "vorn_md_agent_capabilities",
    "vorn_md_agent_generate_template", "vorn_md_agent_normalize_request",
    "vorn_md_agent_validate_request", "vorn_md_agent_lint_selection",
    "vorn_md_agent_suggest_analyses",
};
static_assert(std::size(kNames) == 155);

// The map is a function-local static, so it is created on first call and is ready even when a
// Registration in another file runs first during static initialisation. The transparent
// std::less<> lets fill_module look names up by string_view without building a std::string.
std::map<std::string, AddFn, std::less<>>& implementations() {
  static std::map<std::string, AddFn, std::less<>> m;
  return m;
}

// Names whose implementation registered twice (reported at import).
std::string& duplicate_registration() {
  // Empty means no duplicate. When several names are registered twice, only the last one recorded
  // is reported.
  static std::string name;
  return name;
}

}  // namespace

// The span stays valid for the whole program because kNames has static storage.
std::span<const char* const> canonical_names() { return kNames; }

// emplace keeps the first add function for a name; a second registration does not replace it and
// only marks the name as a duplicate.
Registration::Registration(const char* name, AddFn add) {
  if (!implementations().emplace(name, add).second) duplicate_registration() = name;
}

// Both checks run before anything is added, so a bad registration fails the import with the module
// still empty.
Status fill_module(PyObject* module) {
  if (!duplicate_registration().empty())
    return raise(PyExc_RuntimeError, "vorn_py: '" + duplicate_registration() + "' is registered twice");
  for (const auto& [name, add] : implementations()) {
    bool known = false;
    // A linear scan over the 155 entries for each registered name; std::string compares directly
    // with a C string.
    for (const char* n : kNames) known = known || name == n;
    if (!known) return raise(PyExc_RuntimeError, "vorn_py: '" + name + "' has no place in the registration table");
  }
  // The table's order, not the map's alphabetical order, decides the order in which names are
  // added.
  for (const char* name : kNames) {
    std::string_view n(name);
    if (n == "__native_build_profile__") {
      // The profile string is the fixed text "release" and is not read from the build.
      VORN_TRY(add_name(module, name, PyRef::steal(PyUnicode_FromString("release"))));
    } else if (n == "__native_cuda_enabled__") {
      // A constant of the build, whatever the machine has at run time.
      VORN_TRY(add_name(module, name, PyRef::borrow(Py_True)));
    } else if (auto it = implementations().find(n); it != implementations().end()) {
      // An error from one add function returns at once. Names already added stay on the module,
      // and later names are not added.
      VORN_TRY(it->second(module));
    }
  }
  // An empty Status means success.
  return {};
}

}  // namespace vorn_py::bind
