"""Radius of gyration and gyration tensor: exact small cases and agreement
with MDTraj and MDAnalysis on the villin run."""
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

FOUR = np.array([[1, 0, 0], [0, 2, 0], [0, 0, 3], [1, 1, 1]], np.float32)


def four_atoms(vp, masses):
    system = vp.PySystem.from_arrays({"name": ["X"] * 4, "mass": masses})
    return system, system.select_indices([0, 1, 2, 3]), vp.PyTrajectory.from_numpy(FOUR[None])


@pytest.mark.parametrize("masses,weighted,rg,tensor", [
    ([1, 1, 1, 1], False, 1.56125, (0.25, 0.6875, 1.5, -0.125, -0.25, -0.5)),
    ([1, 2, 3, 4], True, 1.48997, (0.25, 0.56, 1.41, 0.0, -0.25, -0.64)),
    ([0, 0, 0, 0], True, 0.0, (0, 0, 0, 0, 0, 0)),
])
def test_four_atoms(vp, masses, weighted, rg, tensor):
    system, sel, traj = four_atoms(vp, masses)
    np.testing.assert_allclose(vp.PyRgPlan(sel, weighted).run(traj, system), [rg], atol=1e-5)
    traj.reset()
    row = vp.PyRadgyrTensorPlan(sel, weighted).run(traj, system)
    assert row.shape == (1, 7) and row.dtype == np.float32
    np.testing.assert_allclose(row[0], (rg,) + tensor, atol=1e-5)


def test_empty_and_single(vp):
    system, _, traj = four_atoms(vp, [1, 1, 1, 1])
    for idx, expect in (([], 0.0), ([2], 0.0)):
        sel = system.select_indices(idx)
        traj.reset()
        assert vp.PyRgPlan(sel).run(traj, system).tolist() == [expect]
        traj.reset()
        assert vp.PyRadgyrTensorPlan(sel).run(traj, system).tolist() == [[0.0] * 7]
    assert vp.PyRadgyrTensorPlan(sel).run(traj, system, frame_indices=[]).shape == (0, 7)


def test_rg_vs_peers(vp, peer_files):
    pdb, xtc = peer_files
    md = pytest.importorskip("mdtraj")
    mda = pytest.importorskip("MDAnalysis")
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("protein and not element H")

    def open_traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    idx = np.asarray(sel.indices)
    plain = vp.PyRgPlan(sel).run(open_traj(), system)
    weighted = vp.PyRgPlan(sel, mass_weighted=True).run(open_traj(), system)
    traj = md.load(str(xtc), top=str(pdb)).atom_slice(idx)
    np.testing.assert_allclose(plain, md.compute_rg(traj) * 10.0, atol=1e-4, rtol=0)
    u = mda.Universe(str(pdb), str(xtc))
    ag = u.atoms[idx]
    np.testing.assert_allclose(weighted, [ag.radius_of_gyration() for _ in u.trajectory], atol=1e-4, rtol=0)
    tensor = vp.PyRadgyrTensorPlan(sel, True).run(open_traj(), system)
    np.testing.assert_allclose(tensor[:, 0], weighted, atol=1e-4)
    np.testing.assert_allclose(tensor[:, 0], np.sqrt(tensor[:, 1:4].sum(1)), rtol=1e-5)
