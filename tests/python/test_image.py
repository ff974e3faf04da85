"""Imaging classes: selected atoms wrapped one by one into the primary
cell, small exact cases, frame lists, and agreement with MDAnalysis's
atom-wise wrapping on the villin run (a triclinic cell)."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
CLASSES = ("PyImagePlan", "PyAutoImagePlan", "PyFixImageBondsPlan")


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    if request.param == "trimmed":
        names, src = ("plans_villin_protein.pdb", "plans_villin_protein.xtc"), DATA
    else:
        names, src = ("vil.pdb", "vil.xtc"), request.getfixturevalue("villin")
    for name in names:
        shutil.copy(src / name, tmp_path / name)
    return tmp_path / names[0], tmp_path / names[1]


@pytest.fixture
def system(vp):
    return vp.PySystem.from_arrays({"name": ["X"] * 3})


def test_orthorhombic_cases(vp, system):
    coords = np.float32([[[-0.5, 10.0, 25.0], [-0.5, 3, 4], [3, -7.5, 0.25]],
                         [[-0.5, -1, 12], [-0.5, 3, 4], [13, 25, -2]]])
    box = np.float32([[10, 10, 10], [10, 0, 10]])  # a zero length leaves its axis alone
    want = [9.5, 0, 5, -0.5, 3, 4, 3, 2.5, 0.25, 9.5, -1, 2, -0.5, 3, 4, 3, 25, 8]
    sel = system.select_indices([0, 2])
    results = [getattr(vp, c)(sel).run(vp.PyTrajectory.from_numpy(coords, box=box), system) for c in CLASSES]
    for out in results:
        assert out.dtype == np.float32
        np.testing.assert_allclose(out, want, atol=1e-6)
        np.testing.assert_array_equal(out, results[0])


def test_empty_selection_and_missing_cell(vp, system):
    coords = np.float32(np.arange(18).reshape(2, 3, 3) - 7)
    empty = system.select_indices([])
    out = vp.PyImagePlan(empty).run(vp.PyTrajectory.from_numpy(coords, box=np.float32([2, 2, 2])), system)
    np.testing.assert_array_equal(out, coords.ravel())
    for cls in CLASSES:
        with pytest.raises(RuntimeError, match="image requires box vectors"):
            getattr(vp, cls)(empty).run(vp.PyTrajectory.from_numpy(coords), system)
    with pytest.raises(TypeError):
        vp.PyImagePlan([0, 1])


def test_frame_list(vp, system):
    coords = np.float32([[[f + 0.5, -1, 11]] * 3 for f in range(4)])
    traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10]))
    plan = vp.PyFixImageBondsPlan(system.select_indices([1]))
    out = plan.run(traj, system, frame_indices=[2, 0, 2]).reshape(3, 3, 3)
    np.testing.assert_allclose(out[:, 1], [[2.5, 9, 1], [0.5, 9, 1], [2.5, 9, 1]])
    np.testing.assert_allclose(out[:, 0], [[2.5, -1, 11], [0.5, -1, 11], [2.5, -1, 11]])
    traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10]))
    assert plan.run(traj, system, frame_indices=[]).shape == (0,)


def test_image_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis import transformations as mdt
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    n = system.n_atoms()
    u = mda.Universe(str(pdb), str(xtc))
    assert u.dimensions[3:].tolist() != [90, 90, 90]  # a triclinic cell
    for text in ("all", "name CA or resname SOL"):
        sel = system.select(text)
        idx = np.asarray(sel.indices)
        u = mda.Universe(str(pdb), str(xtc))
        u.trajectory.add_transformations(mdt.wrap(u.atoms[idx], compound="atoms"))
        ref = np.array([u.atoms.positions for _ in u.trajectory], np.float64)
        got = vp.PyImagePlan(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system).reshape(-1, n, 3)
        assert got.shape == ref.shape
        np.testing.assert_allclose(got, ref, atol=5e-4)
