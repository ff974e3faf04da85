"""Backbone phi/psi per residue and frame (PyRamaPlan) against MDTraj's
compute_phi / compute_psi on villin, with the result dictionary's shape rules."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    if request.param == "trimmed":
        src = [DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"]
    else:
        d = request.getfixturevalue("villin")
        src = [d / "vil.pdb", d / "vil.xtc"]
    for s in src:
        shutil.copy(s, tmp_path / s.name)
    return tmp_path / src[0].name, tmp_path / src[1].name


def test_rama_vs_mdtraj(vp, peer_files):
    md = pytest.importorskip("mdtraj")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)
    out = vp.PyRamaPlan(system.select("protein")).run(traj(), system)
    assert list(out) == ["labels", "phi", "psi"]
    t = md.load(str(xtc), top=str(pdb))
    _, phi = md.compute_phi(t, periodic=False)
    _, psi = md.compute_psi(t, periodic=False)
    r = len(out["labels"])
    assert out["phi"].shape == out["psi"].shape == (t.n_frames, r) and out["phi"].dtype == np.float32
    assert np.isnan(out["phi"][:, 0]).all() and np.isnan(out["psi"][:, -1]).all()
    np.testing.assert_allclose(out["phi"][:, 1:], np.degrees(phi), atol=2e-3)
    np.testing.assert_allclose(out["psi"][:, :-1], np.degrees(psi), atol=2e-3)
    wide = vp.PyRamaPlan(system.select("protein"), range360=True).run(traj(), system, frame_indices=[3, 0])
    np.testing.assert_allclose(wide["phi"][:, 1:], np.mod(np.degrees(phi[[3, 0]]), 360), atol=2e-3)
    assert np.nanmin(wide["psi"]) >= 0
    wide["phi"][:] = 0
    assert not np.all(wide["psi"] == 0)


def test_rama_small_cases(vp):
    # One residue only: NaN both; no frames: (0, R).
    system = vp.PySystem.from_arrays({"name": ["N", "ca", "C"], "resid": [1, 1, 1]})
    x = np.array([[[0, 0, 0], [1.5, 0, 0], [2, 1.4, 0]]], np.float32)
    out = vp.PyRamaPlan(system.select_indices([])).run(vp.PyTrajectory.from_numpy(x), system)
    assert out["labels"] == ["RES:1"]
    assert np.isnan(out["phi"]).all() and np.isnan(out["psi"]).all()
    out = vp.PyRamaPlan(system.select_indices([])).run(vp.PyTrajectory.from_numpy(x), system, frame_indices=[])
    assert out["phi"].shape == (0, 1) and out["psi"].shape == (0, 1)
    with pytest.raises(TypeError):
        vp.PyRamaPlan(system.select_indices([]), range360=None)
    with pytest.raises(TypeError):
        vp.PyRamaPlan(None)
