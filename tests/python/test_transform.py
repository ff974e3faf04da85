"""Translate, rotate, scale, matrix-plus-translation and centring classes:
argument handling, small exact cases, and agreement with MDAnalysis's
transformations on the villin run."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"

COORDS = np.array([[[1, 0, 0], [0, 2, -1], [-3, 4.5, 7]],
                   [[2, 0, 0], [0, 2, 0], [-3, 4.5, 7]]], np.float32)


@pytest.fixture
def small(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3, "mass": [1.0, 3.0, 2.0]})
    return system, lambda box=None: vp.PyTrajectory.from_numpy(COORDS, box=box)


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC) copied to a temporary directory (peers leave
    offset caches next to the files), trimmed protein or full villin run."""
    if request.param == "trimmed":
        names, src = ("plans_villin_protein.pdb", "plans_villin_protein.xtc"), DATA
    else:
        names, src = ("vil.pdb", "vil.xtc"), request.getfixturevalue("villin")
    for name in names:
        shutil.copy(src / name, tmp_path / name)
    return tmp_path / names[0], tmp_path / names[1]


def _apply(fn):
    return np.array([[fn(p) for p in frame] for frame in COORDS], np.float32).ravel()


@pytest.mark.parametrize("make,expect", [
    (lambda vp: vp.PyTranslatePlan((1, -2, 0.5)), lambda p: p + [1, -2, 0.5]),
    (lambda vp: vp.PyRotatePlan((1, 0, 0, 0, 1, 0, 0, 0, 1)), lambda p: p),
    (lambda vp: vp.PyRotatePlan((0, -1, 0, 1, 0, 0, 0, 0, 1)), lambda p: [-p[1], p[0], p[2]]),
    (lambda vp: vp.PyScalePlan(0.0), lambda p: 0 * p),
    (lambda vp: vp.PyScalePlan(-1), lambda p: -p),
    (lambda vp: vp.PyTransformPlan((1, 2, 0, 0, 1, 0, 0, 0, -1), (0.5, -1, 2)),
     lambda p: [p[0] + 2 * p[1] + 0.5, p[1] - 1, 2 - p[2]]),
])
def test_fixed_transforms(vp, small, make, expect):
    system, traj = small
    plan = make(vp)
    out = plan.run(traj(), system)
    assert out.dtype == np.float32 and out.shape == (COORDS.size,)
    np.testing.assert_allclose(out, _apply(lambda p: np.asarray(expect(p), np.float64)), atol=1e-6)
    # A second run starts afresh.
    np.testing.assert_array_equal(plan.run(traj(), system), out)


def test_strip(vp, small):
    system, traj = small
    out = vp.PyStripPlan(system.select_indices([0, 2])).run(traj(), system)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, COORDS[:, [0, 2]].ravel())
    out = vp.PyStripPlan(system.select_indices([])).run(traj(), system)
    assert out.dtype == np.float32 and out.shape == (0,)


def test_argument_conversion(vp):
    with pytest.raises(TypeError):
        vp.PyTranslatePlan([1, 2, 3])
    with pytest.raises(ValueError, match="expected tuple of length 9, but got tuple of length 3"):
        vp.PyRotatePlan(((1, 0, 0), (0, 1, 0), (0, 0, 1)))
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        vp.PyTransformPlan((1, 0, 0, 0, 1, 0, 0, 0, 1), (1, 2))
    with pytest.raises(TypeError):
        vp.PyScalePlan("2")
    assert vp.PyCenterTrajectoryPlan.__text_signature__ == '(selection, mode="box", point=None, mass_weighted=False)'


def test_center_options(vp, small):
    system, traj = small
    sel = system.select_indices([0, 1])
    for mode in ("BOX", "Origin", "pOINT"):
        vp.PyCenterTrajectoryPlan(sel, mode, point=(1, 2, 3))
    for mode in (" box", "box ", "centre"):
        with pytest.raises(RuntimeError, match="mode must be one of: 'box', 'origin', 'point'"):
            vp.PyCenterTrajectoryPlan(sel, mode)
    for kw in ({}, {"point": None}):
        with pytest.raises(RuntimeError, match="point required for mode=point"):
            vp.PyCenterTrajectoryPlan(sel, "point", **kw)
    # A malformed point fails even where it would be dropped.
    with pytest.raises(ValueError, match="expected tuple of length 3"):
        vp.PyCenterTrajectoryPlan(sel, "box", point=(1, 2))
    with pytest.raises(TypeError):
        vp.PyCenterTrajectoryPlan(sel, "box", mass_weighted=1)
    vp.PyCenterTrajectoryPlan(sel, "box", mass_weighted=np.bool_(True))


@pytest.mark.parametrize("mode,weighted,target", [
    ("origin", False, [0, 0, 0]),
    ("origin", True, [0, 0, 0]),
    ("point", True, [1, -2, 3.5]),
    ("box", False, [5, 10, 15]),
])
def test_center_lands_on_target(vp, small, mode, weighted, target):
    system, traj = small
    out = vp.PyCenterTrajectoryPlan(system.select_indices([0, 1]), mode, point=(1, -2, 3.5),
                                    mass_weighted=weighted).run(traj(np.float32([10, 20, 30])), system)
    xyz = out.reshape(2, 3, 3)
    w = np.array([1.0, 3.0]) if weighted else np.ones(2)
    np.testing.assert_allclose((xyz[:, :2] * w[None, :, None]).sum(1) / w.sum(), [target] * 2, atol=1e-5)
    # Every atom moves by the same shift.
    shift = xyz - COORDS
    np.testing.assert_allclose(shift, np.broadcast_to(shift[:, :1], shift.shape), atol=1e-5)


def test_center_edges(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3, "mass": [0.0, 0.0, 2.0]})
    sel = system.select_indices([0, 1])
    traj = lambda box=None: vp.PyTrajectory.from_numpy(COORDS, box=box)
    # Massless selection: the shift is the target.
    out = vp.PyCenterTrajectoryPlan(sel, "origin", mass_weighted=True).run(traj(), system)
    np.testing.assert_array_equal(out, COORDS.ravel())
    # Box mode needs a box; the other modes do not.
    with pytest.raises(RuntimeError, match="orthorhombic box required for PBC"):
        vp.PyCenterTrajectoryPlan(sel).run(traj(), system)
    vp.PyCenterTrajectoryPlan(sel, "point", point=(0, 0, 0)).run(traj(), system)
    # No frames left to read: an empty array.
    t = traj()
    vp.PyTranslatePlan((1, 1, 1)).run(t, system)
    out = vp.PyTranslatePlan((1, 1, 1)).run(t, system)
    assert out.dtype == np.float32 and out.shape == (0,)


def test_transforms_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis import transformations as mdt
    from MDAnalysis.lib.transformations import rotation_matrix
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    n = system.n_atoms()
    open_traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)

    def peer(*transforms):
        u = mda.Universe(str(pdb), str(xtc))
        u.trajectory.add_transformations(*transforms)
        return u, np.array([u.atoms.positions for _ in u.trajectory], np.float64)

    # Translation.
    u, ref = peer(mdt.translate([3.5, -1.25, 10.0]))
    got = vp.PyTranslatePlan((3.5, -1.25, 10.0)).run(open_traj(), system).reshape(-1, n, 3)
    assert got.shape == ref.shape
    np.testing.assert_allclose(got, ref, atol=1e-4)

    # Rotation about the origin by 37 degrees about (1, 2, 3).
    axis = np.array([1.0, 2.0, 3.0])
    rot = rotation_matrix(np.radians(37.0), axis)[:3, :3]
    _, ref = peer(mdt.rotate.rotateby(37.0, direction=axis, point=[0, 0, 0]))
    got = vp.PyRotatePlan(tuple(rot.ravel())).run(open_traj(), system).reshape(-1, n, 3)
    np.testing.assert_allclose(got, ref, atol=2e-4)
    got = vp.PyTransformPlan(tuple(rot.ravel()), (1, 2, 3)).run(open_traj(), system).reshape(-1, n, 3)
    np.testing.assert_allclose(got, ref + [1, 2, 3], atol=2e-4)

    # Stripping to a selection.
    sel = system.select("resid 50:60 and not element H")
    idx = np.asarray(sel.indices)
    u = mda.Universe(str(pdb), str(xtc))
    ref = np.array([u.atoms[idx].positions for _ in u.trajectory], np.float64)
    got = vp.PyStripPlan(sel).run(open_traj(), system).reshape(-1, len(idx), 3)
    np.testing.assert_array_equal(got, ref)

    # Centring a selection on a point, by geometry and by mass.
    sel = system.select("name CA")
    idx = np.asarray(sel.indices)
    masses = np.asarray(system.atom_table()["mass"], np.float64)
    for weighted in (False, True):
        u = mda.Universe(str(pdb), str(xtc))
        u.atoms.masses = masses  # the same mass table on both sides
        ag = u.atoms[idx]
        u.trajectory.add_transformations(
            mdt.center_in_box(ag, center="mass" if weighted else "geometry", point=[20.0, 21.0, 22.0]))
        ref = np.array([u.atoms.positions for _ in u.trajectory], np.float64)
        got = vp.PyCenterTrajectoryPlan(sel, "point", point=(20.0, 21.0, 22.0), mass_weighted=weighted).run(
            open_traj(), system).reshape(-1, n, 3)
        np.testing.assert_allclose(got, ref, atol=2e-4)
