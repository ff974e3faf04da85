"""Ring pucker class: the largest distance from the ring centre, the RMS
distance from the mean plane and the phase of the out-of-plane displacement,
against a NumPy implementation of the same formulas (mean plane from the
singular value decomposition) on the villin phenylalanine rings."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


def reference(xyz):
    """(max_radius, amplitude, phase in degrees, normal sign free) per frame;
    xyz (F, n, 3) in ring order."""
    out = []
    for p in xyz.astype(np.float64):
        d = p - p.mean(axis=0)
        _, sv, vt = np.linalg.svd(d)
        normal = vt[2]
        z = d @ normal
        j = np.arange(len(p))
        ang = 2 * np.pi * j / len(p)
        phase = np.degrees(np.arctan2((z * np.sin(ang)).sum(), (z * np.cos(ang)).sum())) % 360
        out.append((np.linalg.norm(d, axis=1).max(), sv[2] / np.sqrt(len(p)), phase))
    return np.array(out)


def test_metric_checks_and_square(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 4})
    sel = system.select_indices([0, 1, 2, 3])
    for bad in (" amplitude", "max_radius ", "radius"):
        with pytest.raises(RuntimeError, match=r"^metric must be 'max_radius' or 'amplitude'$"):
            vp.PyPuckerPlan(sel, metric=bad)
    square = np.array([[[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]]] * 3, np.float32)
    traj = lambda: vp.PyTrajectory.from_numpy(square)
    r = vp.PyPuckerPlan(sel).run(traj(), system)
    assert r.dtype == np.float32 and r.shape == (3,)
    np.testing.assert_allclose(r, np.sqrt(2), rtol=1e-6)
    v, ph = vp.PyPuckerPlan(sel, metric="AmPlItUdE", return_phase=True).run(traj(), system)
    assert v.shape == ph.shape == (3,)
    np.testing.assert_allclose(v, 0, atol=1e-6)
    v, ph = vp.PyPuckerPlan(system.select_indices([0, 1]), metric="amplitude", return_phase=True).run(
        traj(), system, frame_indices=[2, 0])
    assert v.tolist() == [0, 0] and ph.tolist() == [0, 0]
    v, ph = vp.PyPuckerPlan(system.select_indices([]), return_phase=True).run(traj(), system)
    assert v.tolist() == [0, 0, 0] and ph.tolist() == [0, 0, 0]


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


def test_rings_vs_numpy(vp, peer_files):
    md = pytest.importorskip("mdtraj")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    t = md.load(str(xtc), top=str(pdb))
    names = ("CG", "CD1", "CD2", "CE1", "CE2", "CZ")
    worst = np.zeros(3)
    for res in [r for r in t.topology.residues if r.name == "PHE"]:
        ring = sorted(a.index for a in res.atoms if a.name in names)
        sel = system.select_indices(ring)
        ref = reference(t.xyz[:, ring] * 10.0)
        traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)
        r = vp.PyPuckerPlan(sel).run(traj(), system)
        a, ph = vp.PyPuckerPlan(sel, metric="amplitude", return_phase=True).run(traj(), system)
        r2, _ = vp.PyPuckerPlan(sel, return_phase=True).run(traj(), system)
        np.testing.assert_allclose(r, ref[:, 0], atol=1e-5)
        np.testing.assert_array_equal(r2, r)
        np.testing.assert_allclose(a, ref[:, 1], atol=1e-5)
        assert ph.min() >= 0 and ph.max() < 360
        # The normal's sign is free: the phase agrees modulo 180 degrees.
        dphase = np.abs((ph - ref[:, 2] + 90) % 180 - 90)
        worst = np.maximum(worst, [np.abs(r - ref[:, 0]).max(), np.abs(a - ref[:, 1]).max(), dphase.max()])
        assert dphase.max() < 0.05
    print("max |vorn - numpy| max_radius, amplitude (A), phase mod 180 (deg):", worst)
