"""RMSD classes: exact small cases and agreement with MDTraj and
MDAnalysis on the villin run (with and without the fit)."""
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


def make(vp, frames, ref=None, resid=None):
    frames = np.asarray(frames, np.float32)
    n = frames.shape[1]
    table = {"name": ["X"] * n, "resid": resid or list(range(n))}
    system = vp.PySystem.from_arrays(table, positions0=None if ref is None else np.asarray(ref, np.float32))
    return system, system.select_indices(list(range(n))), vp.PyTrajectory.from_numpy(frames)


def test_frame0_translation_and_mirror(vp):
    base = np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0], [0, 0, 3]], np.float32)
    mirror = base * np.float32([-1, 1, 1])
    system, sel, traj = make(vp, [base, base + np.float32([1, 2, 3]), mirror])
    fit = vp.PyRmsdPlan(sel, "frame0", True).run(traj, system)
    traj.reset()
    raw = vp.PyRmsdPlan(sel, "frame0", False).run(traj, system)
    assert raw[0] == 0.0 and fit[0] < 1e-6 and fit[1] < 1e-6
    assert abs(raw[1] - np.sqrt(14.0)) < 1e-5
    assert fit[2] > 0.1  # a mirror image is never reached by a proper rotation
    traj.reset()
    np.testing.assert_array_equal(vp.PySymmRmsdPlan(sel, "frame0").run(traj, system), fit)
    traj.reset()
    again = vp.PyRmsdPlan(sel, "frame0").run(traj, system, frame_indices=[2, 0, 2])
    assert again[0] < 1e-6 and again[2] < 1e-6 and again[1] > 0.1


def test_distance_rmsd_pbc(vp):
    a = [[0, 0, 0], [1, 0, 0], [0, 2, 0]]
    b = [[0, 0, 0], [9.5, 0, 0], [0, 2, 0]]
    frames = np.array([a, b], np.float32)
    box = np.array([[10, 10, 10]] * 2, np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    sel = system.select_indices([0, 1, 2])
    for pbc, expect in (("orthorhombic", 0.30575), ("none", 6.5341)):
        traj = vp.PyTrajectory.from_numpy(frames, box)
        got = vp.PyDistanceRmsdPlan(sel, "frame0", pbc).run(traj, system)
        np.testing.assert_allclose(got, [0.0, expect], atol=1e-4)
    one = system.select_indices([1])
    assert vp.PyDistanceRmsdPlan(one, "frame0").run(vp.PyTrajectory.from_numpy(frames), system).tolist() == [0, 0]


def test_pairwise_and_per_residue(vp):
    base = np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0], [3, 1, 0]], np.float32)
    frames = [base, base * 1.1, base + np.float32([0.7, -0.2, 0])]
    system, sel, traj = make(vp, frames, ref=base, resid=[12, 3, 12, 7])
    for metric, corner in (("nofit", 0.72801), ("rms", 0.0), ("dme", 0.0)):
        traj.reset()
        m = vp.PyPairwiseRmsdPlan(sel, metric).run(traj, system)
        assert m.shape == (3, 3) and m.dtype == np.float32
        np.testing.assert_allclose(m, m.T)
        assert np.all(np.diag(m) == 0) and abs(m[0, 2] - corner) < 1e-4
    traj.reset()
    m = vp.PyPairwiseRmsdPlan(sel, "nofit").run(traj, system, frame_indices=[2, 0, 2])
    assert m[0, 2] == 0.0 and np.array_equal(m[0], m[2])
    traj.reset()
    assert vp.PyPairwiseRmsdPlan(sel).run(traj, system, frame_indices=[]).shape == (0, 0)
    traj.reset()
    resids, per_res = vp.PyRmsdPerResPlan(sel, "topology", True).run(traj, system)
    assert resids.dtype == np.int32 and resids.tolist() == [3, 7, 12]
    assert per_res.shape == (3, 3) and per_res.dtype == np.float32
    np.testing.assert_allclose(per_res[[0, 2]], 0.0, atol=1e-5)
    traj.reset()
    _, raw = vp.PyRmsdPerResPlan(sel, "topology", False).run(traj, system)
    np.testing.assert_allclose(raw[2], np.hypot(0.7, 0.2), atol=1e-5)


def test_rmsd_vs_peers(vp, peer_files):
    pdb, xtc = peer_files
    md = pytest.importorskip("mdtraj")
    pytest.importorskip("MDAnalysis")
    from MDAnalysis import Universe
    from MDAnalysis.analysis import rms
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("protein and not element H")
    idx = np.asarray(sel.indices)

    def run(plan):
        return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)

    fit = run(vp.PyRmsdPlan(sel))
    raw = run(vp.PyRmsdPlan(sel, align=False))
    traj = md.load(str(xtc), top=str(pdb))
    ref = md.load(str(pdb))
    np.testing.assert_allclose(fit, md.rmsd(traj, ref, 0, atom_indices=idx) * 10.0, atol=1e-4, rtol=0)
    u = Universe(str(pdb), str(xtc))
    u_ref = Universe(str(pdb))
    peer = rms.RMSD(u.atoms[idx], u_ref.atoms[idx]).run().results.rmsd[:, 2]
    np.testing.assert_allclose(fit, peer, atol=1e-4, rtol=0)
    raw_peer = [rms.rmsd(u.atoms[idx].positions, u_ref.atoms[idx].positions, center=False, superposition=False)
                for _ in u.trajectory]
    np.testing.assert_allclose(raw, raw_peer, atol=1e-4, rtol=0)
    np.testing.assert_array_equal(run(vp.PySymmRmsdPlan(sel)), fit)
