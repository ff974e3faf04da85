"""Angles and dihedrals between group centres: exact small cases, and
agreement with MDAnalysis and MDTraj on the villin run and in an
orthorhombic periodic box."""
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


def one_each(vp, points):
    system = vp.PySystem.from_arrays({"name": ["X"] * len(points)})
    sels = [system.select_indices([i]) for i in range(len(points))]
    return system, sels, np.array([points], np.float32)


@pytest.mark.parametrize("points,kw,expect", [
    ([[1, 0, 0], [0, 0, 0], [0, 1, 0]], {}, 90.0),
    ([[-1, 0, 0], [0, 0, 0], [3, 0, 0]], {}, 180.0),
    ([[-1, 0, 0], [0, 0, 0], [3, 0, 0]], {"degrees": False}, np.float32(np.pi)),
    ([[1, 0, 0], [0, 0, 0], [3, 0, 0]], {}, 0.0),
    ([[2, 2, 2], [2, 2, 2], [3, 0, 0]], {}, 0.0),  # an arm of zero length
])
def test_angles(vp, points, kw, expect):
    system, sels, coords = one_each(vp, points)
    out = vp.PyAnglePlan(*sels, **kw).run(vp.PyTrajectory.from_numpy(coords), system)
    assert out.dtype == np.float32
    assert out[0] == pytest.approx(expect, abs=1e-5)


@pytest.mark.parametrize("last,kw,expect", [
    ([0, 1, 1], {}, 90.0),
    ([0, -1, 1], {}, -90.0),
    ([0, -1, 1], {"range360": True}, 270.0),
    ([0, -1, 1], {"degrees": False}, np.float32(-1.5707964)),
    ([0, -1, 1], {"degrees": False, "range360": True}, np.float32(4.712389)),
])
def test_dihedral_signs(vp, last, kw, expect):
    system, sels, coords = one_each(vp, [[1, 0, 0], [0, 0, 0], [0, 0, 1], last])
    out = vp.PyDihedralPlan(*sels, **kw).run(vp.PyTrajectory.from_numpy(coords), system)
    assert out[0] == pytest.approx(expect, abs=2e-6)
    # The middle arm of zero length gives 0.
    coords[0, 2] = coords[0, 1]
    assert vp.PyDihedralPlan(*sels, **kw).run(vp.PyTrajectory.from_numpy(coords), system).tolist() == [0.0]


def test_imaged_arms(vp):
    system, sels, coords = one_each(vp, [[9, 1, 1], [0.5, 1, 1], [2, 1, 1]])
    box = np.float32([10, 10, 10])
    run = lambda pbc: vp.PyAnglePlan(*sels, pbc=pbc).run(vp.PyTrajectory.from_numpy(coords, box=box), system)[0]
    assert run("orthorhombic") == pytest.approx(180.0)
    assert run("none") == pytest.approx(0.0)


def test_angles_dihedrals_vs_peers(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    from MDAnalysis.lib import distances

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    masses = np.asarray(system.atom_table()["mass"], np.float64)

    def open_traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    # Backbone atoms one by one (phi of residue 50), and residue groups.
    names = [system.select(f"resid {r} and name {n}") for r, n in ((49, "C"), (50, "N"), (50, "CA"), (50, "C"))]
    idx = [int(s.indices[0]) for s in names]
    t = md.load(str(xtc), top=str(pdb))
    np.testing.assert_allclose(vp.PyDihedralPlan(*names).run(open_traj(), system),
                               np.degrees(md.compute_dihedrals(t, [idx], periodic=False)[:, 0]), atol=2e-3)
    np.testing.assert_allclose(vp.PyAnglePlan(*names[:3], degrees=False).run(open_traj(), system),
                               md.compute_angles(t, [idx[:3]], periodic=False)[:, 0], atol=2e-5)

    groups = [system.select(f"resid {r}") for r in (44, 48, 52, 58)]
    u = mda.Universe(str(pdb), str(xtc))
    ags = [u.atoms[np.asarray(g.indices)] for g in groups]
    ws = [masses[np.asarray(g.indices)] for g in groups]
    ang, dih, dih_w = [], [], []
    for _ in u.trajectory:
        c = np.array([ag.center_of_geometry() for ag in ags], np.float64)
        cw = np.array([ag.center(w) for ag, w in zip(ags, ws)], np.float64)
        ang.append(np.degrees(distances.calc_angles(c[0], c[1], c[2])))
        dih.append(np.degrees(distances.calc_dihedrals(c[0], c[1], c[2], c[3])))
        dih_w.append(np.degrees(distances.calc_dihedrals(cw[0], cw[1], cw[2], cw[3])))
    np.testing.assert_allclose(vp.PyAnglePlan(*groups[:3]).run(open_traj(), system), ang, atol=1e-3)
    np.testing.assert_allclose(vp.PyDihedralPlan(*groups).run(open_traj(), system), dih, atol=1e-3)
    got = vp.PyDihedralPlan(*groups, mass_weighted=True, range360=True).run(open_traj(), system)
    np.testing.assert_allclose(got, np.mod(dih_w, 360.0), atol=1e-3)


def test_periodic_vs_peers(vp):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib import distances

    rng = np.random.default_rng(5)
    n, frames = 24, 8
    boxes = np.array([[18 + f, 21, 19 - 0.25 * f] for f in range(frames)], np.float32)
    # Four groups of six atoms within 1 A of their own centre (each lies
    # whole as read), the centres scattered over and beyond the cell, so that
    # the vectors between them take their nearest image.
    at = rng.random((frames, 4, 1, 3)) * boxes[:, None, None] * 1.4 - boxes[:, None, None] * 0.2
    coords = (at + rng.uniform(-1.0, 1.0, (frames, 4, 6, 3))).reshape(frames, n, 3).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n})
    groups = [list(range(k, k + 6)) for k in (0, 6, 12, 18)]
    sels = [system.select_indices(g) for g in groups]
    cent = np.array([[c[g].mean(axis=0, dtype=np.float64) for g in groups] for c in coords])
    mda_box = [np.r_[bx, 90, 90, 90].astype(np.float32) for bx in boxes]
    ang = [np.degrees(distances.calc_angles(c[0][None], c[1][None], c[2][None], box=bx)[0]) for c, bx in
           zip(cent, mda_box)]
    dih = [np.degrees(distances.calc_dihedrals(c[0][None], c[1][None], c[2][None], c[3][None], box=bx)[0]) for c, bx
           in zip(cent, mda_box)]

    def traj():
        return vp.PyTrajectory.from_numpy(coords, box=boxes)

    np.testing.assert_allclose(vp.PyAnglePlan(*sels[:3], pbc="orthorhombic").run(traj(), system), ang, atol=1e-3)
    np.testing.assert_allclose(vp.PyDihedralPlan(*sels, pbc="orthorhombic").run(traj(), system), dih, atol=1e-3)
