"""Centres of mass and geometry per frame: exact small cases and agreement
with MDAnalysis on the villin run."""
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


@pytest.mark.parametrize("masses,idx,com,cog", [
    ([1, 3, 1], [0, 1], [3, 0, 0], [2, 0, 0]),
    ([0, 0, 1], [0, 1], [0, 0, 0], [2, 0, 0]),  # no mass: the origin
    ([1, 1, 1], [], [0, 0, 0], [0, 0, 0]),
    ([1, 1, 2], [2], [5, 6, 7], [5, 6, 7]),
])
def test_small_centres(vp, masses, idx, com, cog):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3, "mass": masses})
    coords = np.array([[[0, 0, 0], [4, 0, 0], [5, 6, 7]]] * 5, np.float32)
    sel = system.select_indices(idx)
    for cls, expect in ((vp.PyCenterOfMassPlan, com), (vp.PyCenterOfGeometryPlan, cog)):
        out = cls(sel).run(vp.PyTrajectory.from_numpy(coords), system)
        assert out.shape == (5, 3) and out.dtype == np.float32
        np.testing.assert_allclose(out, [expect] * 5, rtol=1e-6)


def test_no_periodic_wrapping(vp):
    """Atoms are taken where the trajectory puts them, cells or not."""
    system = vp.PySystem.from_arrays({"name": ["X"] * 2})
    coords = np.array([[[1, 0, 0], [19, 0, 0]]], np.float32)
    out = vp.PyCenterOfGeometryPlan(system.select_indices([0, 1])).run(
        vp.PyTrajectory.from_numpy(coords, box=np.float32([10, 10, 10])), system)
    assert out.tolist() == [[10.0, 0.0, 0.0]]


def test_centres_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    masses = np.asarray(system.atom_table()["mass"], np.float64)
    u = mda.Universe(str(pdb), str(xtc))
    for text in ("protein", "resid 50:60 and not element H", "name CA"):
        sel = system.select(text)
        idx = np.asarray(sel.indices)
        ag = u.atoms[idx]
        com = np.array([ag.center(masses[idx]) for _ in u.trajectory])
        cog = np.array([ag.center_of_geometry() for _ in u.trajectory])
        got_com = vp.PyCenterOfMassPlan(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
        got_cog = vp.PyCenterOfGeometryPlan(sel).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
        assert got_com.shape == (len(u.trajectory), 3)
        np.testing.assert_allclose(got_com, com, atol=2e-4)
        np.testing.assert_allclose(got_cog, cog, atol=2e-4)
    # With MDAnalysis's own mass table the centre of mass differs only by
    # the masses' last digits.
    ag = u.select_atoms("protein")
    np.testing.assert_allclose(
        vp.PyCenterOfMassPlan(system.select("protein")).run(vp.PyTrajectory.open_xtc(str(xtc), system), system),
        [ag.center_of_mass() for _ in u.trajectory], atol=5e-3)
