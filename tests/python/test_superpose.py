"""Superposition, alignment transforms and principal axes: exact small cases
and agreement with MDTraj and MDAnalysis on the villin run."""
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


def rot_z(deg):
    a = np.radians(deg)
    return np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])


@pytest.fixture()
def moved(vp):
    ref = np.array([[0, 0, 0], [2, 0, 0], [0, 3, 0], [0, 0, 4], [1, 1, 1]], np.float32)
    frames = np.stack([ref, (ref @ rot_z(30).T + [1, -2, 0.5]), (ref @ rot_z(-70).T + [0, 4, 0])]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * 5, "mass": [1, 2, 3, 4, 5]}, positions0=ref)
    return system, system.select_indices([0, 1, 2, 3]), vp.PyTrajectory.from_numpy(frames), ref, frames


def test_superpose_recovers_reference(vp, moved):
    system, sel, traj, ref, frames = moved
    out = vp.PySuperposePlan(sel, mass=True).run(traj, system)
    assert out.dtype == np.float32 and out.shape == (3 * 5 * 3,)
    np.testing.assert_allclose(out.reshape(3, 5, 3), np.broadcast_to(ref, (3, 5, 3)), atol=1e-5)
    traj.reset()
    twice = vp.PySuperposePlan(sel, "frame0").run(traj, system, frame_indices=[2, 2])
    np.testing.assert_allclose(twice.reshape(2, 5, 3), frames[[2, 2]], atol=1e-5)
    traj.reset()
    shifted = vp.PySuperposePlan(sel, norotate=True).run(traj, system).reshape(3, 5, 3)
    np.testing.assert_allclose(shifted[1] - shifted[1][0], frames[1] - frames[1][0], atol=1e-5)


def test_align_rows_and_rotation_matrix(vp, moved):
    system, sel, traj, ref, frames = moved
    rows = vp.PyAlignPlan(sel).run(traj, system)
    assert rows.shape == (3, 12)
    for f in range(3):
        r, t = rows[f, :9].reshape(3, 3), rows[f, 9:]
        np.testing.assert_allclose(frames[f] @ r.T + t, ref, atol=1e-5)
    traj.reset()
    mats = vp.PyRotationMatrixPlan(sel).run(traj, system, frame_indices=[1])
    np.testing.assert_allclose(mats, rows[[1], :9], atol=1e-6)
    traj.reset()
    first = vp.PyAlignPlan(sel, "frame0").run(traj, system)[0]
    np.testing.assert_allclose(first, [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0], atol=1e-5)
    empty = system.select_indices([])
    traj.reset()
    np.testing.assert_allclose(vp.PyAlignPlan(empty).run(traj, system)[:, :9], np.tile(np.eye(3).ravel(), (3, 1)))


def test_principal_axes(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    sel = system.select_indices([0, 1, 2])
    traj = vp.PyTrajectory.from_numpy(np.array([[[1, 0, 0], [-1, 0, 0], [0, 0, 0]]], np.float32))
    axes, moments = vp.PyPrincipalAxesPlan(sel, False).run(traj, system)
    assert axes.shape == (1, 9) and moments.shape == (1, 3)
    np.testing.assert_allclose(moments[0], [0, 2, 2], atol=1e-6)
    np.testing.assert_allclose(np.abs(axes[0].reshape(3, 3)[:, 0]), [1, 0, 0], atol=1e-6)
    traj.reset()
    row = vp.PyAlignPrincipalAxisPlan(sel).run(traj, system)
    assert row.shape == (1, 12)
    r = row[0, :9].reshape(3, 3)
    np.testing.assert_allclose(np.abs(r[0]), [1, 0, 0], atol=1e-6)


def test_superpose_and_axes_vs_peers(vp, peer_files):
    pdb, xtc = peer_files
    md = pytest.importorskip("mdtraj")
    mda = pytest.importorskip("MDAnalysis")
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("protein and not element H")
    idx = np.asarray(sel.indices)

    def run(plan):
        return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)

    ref = md.load(str(pdb))
    traj = md.load(str(xtc), top=str(pdb))
    moved = run(vp.PySuperposePlan(sel)).reshape(traj.n_frames, traj.n_atoms, 3)
    rmsd_after = np.sqrt(((moved[:, idx] - ref.xyz[0, idx] * 10.0) ** 2).sum(-1).mean(-1))
    peer = md.rmsd(traj, ref, 0, atom_indices=idx) * 10.0
    np.testing.assert_allclose(rmsd_after, peer, atol=1e-4, rtol=0)
    peer_moved = traj.superpose(ref, 0, atom_indices=idx).xyz * 10.0
    np.testing.assert_allclose(moved, peer_moved, atol=1e-3)

    axes, moments = run(vp.PyPrincipalAxesPlan(sel))
    u = mda.Universe(str(pdb), str(xtc))
    ag = u.atoms[idx]
    for f, _ in enumerate(u.trajectory):
        w, v = np.linalg.eigh(ag.moment_of_inertia())
        np.testing.assert_allclose(moments[f], w, rtol=1e-5)
        np.testing.assert_allclose(np.abs((axes[f].reshape(3, 3) * v).sum(0)), 1.0, atol=1e-5)
