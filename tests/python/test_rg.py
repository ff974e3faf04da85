"""Radius of gyration and gyration tensor: exact small cases and agreement
with MDTraj and MDAnalysis on the villin run."""
import numpy as np
import pytest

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


@pytest.fixture(scope="module")
def villin_run(vp, villin):
    system = vp.PySystem.from_pdb(str(villin / "vil.pdb"))
    sel = system.select("protein and not element H")
    return system, sel, lambda: vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)


def test_rg_vs_peers(vp, villin, villin_run):
    md = pytest.importorskip("mdtraj")
    mda = pytest.importorskip("MDAnalysis")
    system, sel, open_traj = villin_run
    idx = np.asarray(sel.indices)
    plain = vp.PyRgPlan(sel).run(open_traj(), system)
    weighted = vp.PyRgPlan(sel, mass_weighted=True).run(open_traj(), system)
    traj = md.load(str(villin / "vil.xtc"), top=str(villin / "vil.pdb")).atom_slice(idx)
    np.testing.assert_allclose(plain, md.compute_rg(traj) * 10.0, atol=1e-4, rtol=0)
    u = mda.Universe(str(villin / "vil.pdb"), str(villin / "vil.xtc"))
    ag = u.atoms[idx]
    np.testing.assert_allclose(weighted, [ag.radius_of_gyration() for _ in u.trajectory], atol=1e-4, rtol=0)
    tensor = vp.PyRadgyrTensorPlan(sel, True).run(open_traj(), system)
    np.testing.assert_allclose(tensor[:, 0], weighted, atol=1e-4)
    np.testing.assert_allclose(tensor[:, 0], np.sqrt(tensor[:, 1:4].sum(1)), rtol=1e-5)
