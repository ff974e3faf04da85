"""Fluctuation and averaged-structure classes: exact small cases and the
RMSF of MDAnalysis on the villin run."""
import shutil
from pathlib import Path

import numpy as np
import pytest


DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC): the trimmed protein copy in tests/data (copied,
    so that peers' offset caches stay out of the repository), and the full
    villin run when the shared data is present."""
    if request.param == "trimmed":
        for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
            shutil.copy(DATA / name, tmp_path / name)
        return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    d = request.getfixturevalue("villin")
    return d / "vil.pdb", d / "vil.xtc"

BFAC = 26.318945069571622


@pytest.fixture()
def two_frames(vp):
    a = np.array([[0, 0, 0], [5, 5, 5]], np.float32)
    b = a + np.float32([[2.0, 0, 0], [0, 0, 0]])
    system = vp.PySystem.from_arrays({"name": ["X"] * 2})
    return system, system.select_indices([0, 1]), vp.PyTrajectory.from_numpy(np.stack([a, b]))


def test_two_frames(vp, two_frames):
    system, sel, traj = two_frames
    rmsf = vp.PyRmsfPlan(sel).run(traj, system)
    np.testing.assert_allclose(rmsf, [1.0, 0.0], atol=1e-6)
    for cls in (vp.PyAtomicFluctPlan, vp.PyBfactorsPlan, vp.PyAtomicAdpPlan):
        traj.reset()
        got = cls(sel).run(traj, system)
        if cls is vp.PyAtomicFluctPlan:
            np.testing.assert_array_equal(got, rmsf)
        elif cls is vp.PyBfactorsPlan:
            assert got.dtype == np.float32 and got[0] == np.float32(BFAC)
        else:
            np.testing.assert_allclose(got, [[1, 0, 0, 0, 0, 0], [0] * 6], atol=1e-6)
    traj.reset()
    assert vp.PyRmsfPlan(sel).run(traj, system, frame_indices=[0]).tolist() == [0.0, 0.0]
    traj.reset()
    assert vp.PyRmsfPlan(sel).run(traj, system, frame_indices=[]).tolist() == [0.0, 0.0]
    traj.reset()
    assert vp.PyAtomicAdpPlan(sel).run(traj, system, frame_indices=[]).shape == (0, 6)
    traj.reset()
    # Frame 0 weighed twice: mean at 2/3, deviations 2/3 and 4/3.
    np.testing.assert_allclose(vp.PyRmsfPlan(sel).run(traj, system, frame_indices=[0, 0, 1]),
                               [np.sqrt(8 / 9), 0.0], atol=1e-6)


def test_averaged_structures(vp, two_frames):
    system, sel, traj = two_frames
    outs = []
    for cls in (vp.PyAverageFramePlan, vp.PyMeanStructurePlan, vp.PyMakeStructurePlan):
        traj.reset()
        outs.append(cls(sel).run(traj, system))
    for o in outs:
        assert o.shape == (6,) and o.dtype == np.float32
        np.testing.assert_array_equal(o, [1, 0, 0, 5, 5, 5])
    assert vp.PyMeanStructurePlan(sel).run(traj, system).shape == (0,)


def test_rmsf_vs_peer(vp, peer_files):
    pdb, xtc = peer_files
    pytest.importorskip("MDAnalysis")
    from MDAnalysis import Universe
    from MDAnalysis.analysis import rms
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("protein and not element H")
    idx = np.asarray(sel.indices)
    got = vp.PyRmsfPlan(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    u = Universe(str(pdb), str(xtc))
    np.testing.assert_allclose(got, rms.RMSF(u.atoms[idx]).run().results.rmsf, atol=1e-4, rtol=0)
    whole = vp.PyAtomicFluctPlan(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    np.testing.assert_allclose(whole, got, atol=1e-6)
