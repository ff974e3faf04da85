import subprocess
import sys
import os

import pytest


def test_build_attributes(vp):
    assert vp.__native_build_profile__ == "release"
    assert vp.__native_cuda_enabled__ is True
    assert vp.__all__[:2] == ["__native_build_profile__", "__native_cuda_enabled__"]
    assert vp.__doc__ == ""


def test_second_initialisation_fails(vp):
    code = (
        "import sys, vorn_py\n"
        "del sys.modules['vorn_py']\n"
        "try:\n"
        "    import vorn_py\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.startswith("ImportError"), out.stderr


CORE_CLASSES = "PySystem PySelection PyTrajectory PyTrajectoryWriter PyStructureWriter PyFrameEditor".split()
PLAN_CLASSES = """
PyRgPlan PyRadgyrTensorPlan PyRmsdPlan PySymmRmsdPlan PyDistanceRmsdPlan PyPairwiseRmsdPlan
PyTrajectoryClusterPlan PyMatrixPlan PyPcaPlan PyAnalyzeModesPlan PyProjectionPlan PyRmsdPerResPlan PyRmsfPlan
PyBfactorsPlan PyAtomicFluctPlan PyAtomicAdpPlan PyDistancePlan PyLowestCurvePlan PyVectorPlan PyGetVelocityPlan
PySetVelocityPlan PyPairwiseDistancePlan PyAnglePlan PyDihedralPlan PyMultiDihedralPlan PyPermuteDihedralsPlan
PyDihedralRmsPlan PyPuckerPlan PyRotateDihedralPlan PySetDihedralPlan PyCheckChiralityPlan PyMindistPlan
PyHausdorffPlan PyCheckStructurePlan PyAtomMapPlan PyFixImageBondsPlan PyRandomizeIonsPlan PyClosestAtomPlan
PySearchNeighborsPlan PyWatershellPlan PyClosestPlan PyNativeContactsPlan PyCenterTrajectoryPlan PyTranslatePlan
PyTransformPlan PyRotatePlan PyScalePlan PyImagePlan PyAutoImagePlan PyReplicateCellPlan PyXtalSymmPlan
PyVolumePlan PyStripPlan PyMeanStructurePlan PyAverageFramePlan PyMakeStructurePlan PyCenterOfMassPlan
PyCenterOfGeometryPlan PyDistanceToPointPlan PyDistanceToReferencePlan PyPrincipalAxesPlan PyAlignPlan
PySuperposePlan PyRotationMatrixPlan PyAlignPrincipalAxisPlan PyMsdPlan PyAtomicCorrPlan PyVelocityAutoCorrPlan
PyVanHovePlan PyXcorrPlan PyWaveletPlan PySurfPlan PyMolSurfPlan PyTorsionDiffusionPlan PyToroidalDiffusionPlan
PyMultiPuckerPlan PyNmrIredPlan PyRotAcfPlan PyConductivityPlan PyCurrentPlan PyDielectricPlan PyBundlePlan
PyH2OrderPlan PyHelixPlan PyMdmatPlan PyHelixOrientPlan PyHydOrderPlan PySOrientPlan PySpolPlan
PyDipoleAlignmentPlan PyIonPairCorrelationPlan PySaltBridgePlan PyStructureFactorPlan PyDockingPlan PyRamaPlan
PyDsspPlan PyGistGridPlan PyGistDirectPlan PyWaterCountPlan PyCountInVoxelPlan PyDensityPlan PyVolmapPlan
PyDensityMapPlan PyPotentialPlan PyFreeVolumePlan PyBondiFfvPlan PyEquipartitionPlan PyHbondPlan PyRdfPlan
PyPairDistPlan PyEndToEndPlan PyContourLengthPlan PyChainRgPlan PyBondLengthDistributionPlan
PyBondAngleDistributionPlan PyPersistenceLengthPlan
""".split()
FUNCTIONS = """
pack_from_json pack_from_inp pack_config_from_inp build_agent_schema build_agent_example build_agent_example_bundle
build_agent_write_example_bundle build_agent_capabilities build_agent_inspect_source build_agent_validate
build_agent_run pack_agent_schema pack_agent_example pack_agent_capabilities pack_resolve_chemistry
pack_agent_validate pack_agent_run crank_delta rotdif_fit gist_apply_pme_scaling pack_write_output pep_build
pep_mutate
""".split()
CONTRACT_FUNCTIONS = """
vorn_md_agent_contract_catalog vorn_md_agent_plan_schema vorn_md_agent_capabilities
vorn_md_agent_generate_template vorn_md_agent_normalize_request vorn_md_agent_validate_request
vorn_md_agent_lint_selection vorn_md_agent_suggest_analyses
""".split()
CANONICAL = (["__native_build_profile__", "__native_cuda_enabled__"] + CORE_CLASSES + PLAN_CLASSES + FUNCTIONS
             + CONTRACT_FUNCTIONS)


def test_registration_order(vp):
    assert len(CANONICAL) == len(set(CANONICAL)) == 155
    assert len(PLAN_CLASSES) == 116 and len(FUNCTIONS) == 23
    present = [n for n in CANONICAL if hasattr(vp, n)]
    assert vp.__all__ == present
    # Nothing public beyond the table (no stubs, no helpers).
    public = {n for n in vars(vp) if not n.startswith("_")}
    assert public <= set(CANONICAL)
    assert "crank_delta" in present


def test_every_registered_name_present(vp):
    missing = [n for n in CANONICAL if not hasattr(vp, n)]
    assert not missing, f"{len(missing)} names missing: {' '.join(missing)}"
    assert vp.__all__ == CANONICAL


def test_registered_classes_and_functions(vp):
    import inspect

    for name in vp.__all__[2:]:
        obj = getattr(vp, name)
        if isinstance(obj, type):
            assert obj.__name__ == name
            with pytest.raises(TypeError):
                type("Sub", (obj,), {})
            if name in CORE_CLASSES:
                assert obj.__doc__ is None
                with pytest.raises(TypeError, match="^No constructor defined$"):
                    obj()
            else:
                inspect.signature(obj)  # the constructor's text signature parses
        else:
            assert obj.__doc__ is None, name
            inspect.signature(obj)
