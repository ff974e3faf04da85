"""Surface areas (PySurfPlan, PyMolSurfPlan): bounding-box areas against
NumPy, exact sphere cases, option checks, the solvent-accessible area of the
villin protein against MDTraj shrake_rupley (same radii, probe and
sphere-point count) within 1%, and that of the whole solvated villin frame
against the rule applied with SciPy's neighbour search and NumPy."""
import math

import numpy as np
import pytest


def _atoms(vp, positions, elements, frames=1):
    system = vp.PySystem.from_arrays({"name": list(elements), "element": list(elements)})
    return system, vp.PyTrajectory.from_numpy(np.array([positions] * frames, np.float32))


def test_bbox_spheres_and_radii(vp):
    system, traj = _atoms(vp, [[0, 0, 0], [1, 2, 3], [0.5, 0.5, np.nan]], "CNO", frames=2)
    sel = system.select("all")
    # The NaN coordinate is ignored: a 1 x 2 x 3 box.
    np.testing.assert_array_equal(vp.PySurfPlan(sel).run(traj, system), [22.0, 22.0])
    system, traj = _atoms(vp, [[0, 0, 0], [20, 0, 0]], "CH")
    sel = system.select("all")
    # Isolated atoms: 4 pi (r + probe)^2 each, whatever the point count.
    area = vp.PyMolSurfPlan(sel, probe_radius=1.4, n_sphere_points=9).run(traj, system)
    np.testing.assert_allclose(area, 4 * np.pi * ((1.7 + 1.4) ** 2 + (1.2 + 1.4) ** 2), rtol=1e-6)
    traj.reset()
    only = vp.PySurfPlan(sel, "sasa", 0.0, radii=[2.0, 0.0]).run(traj, system)
    np.testing.assert_allclose(only, 4 * np.pi * 4.0, rtol=1e-6)
    # Two touching-through spheres: the buried cap of each is gone.
    system, traj = _atoms(vp, [[0, 0, 0], [2.0, 0, 0]], "CC")
    two = vp.PyMolSurfPlan(system.select("all"), n_sphere_points=20000, radii=[2.0, 2.0]).run(traj, system)
    cap = 2 * np.pi * 2.0 * (2.0 - 1.0)  # cap of height 1 on a radius-2 sphere
    np.testing.assert_allclose(two, 2 * (4 * np.pi * 4.0 - cap), rtol=2e-3)
    # Element radii, then atom names when there is no element: CL..., else the
    # first letter (so FE reads as F).
    named = vp.PySystem.from_arrays({"name": [" CL1", "CA", "OW", "FE"]})
    r = vp.PyMolSurfPlan(named.select("all"), n_sphere_points=8).run(
        vp.PyTrajectory.from_numpy(np.array([[[0, 0, 0], [50, 0, 0], [0, 50, 0], [0, 0, 50]]], np.float32)), named)
    np.testing.assert_allclose(r, 4 * np.pi * (1.75 ** 2 + 1.7 ** 2 + 1.52 ** 2 + 1.47 ** 2), rtol=1e-6)


def test_options(vp):
    system, traj = _atoms(vp, [[0, 0, 0]], "C", frames=3)
    sel = system.select("all")
    for bad in ("BBOX", " sasa", "volume"):
        with pytest.raises(RuntimeError, match="^algorithm must be 'bbox' or 'sasa'$"):
            vp.PySurfPlan(sel, bad)
    with pytest.raises(TypeError):
        vp.PySurfPlan(sel, probe_radius=None)
    with pytest.raises(TypeError):
        vp.PyMolSurfPlan(sel, radii="1.7")
    with pytest.raises(OverflowError):
        vp.PyMolSurfPlan(sel, n_sphere_points=-1)
    # bbox ignores radii of any length; sasa refuses a wrong length at run time.
    assert vp.PySurfPlan(sel, radii=[1, 2, 3]).run(traj, system).tolist() == [0, 0, 0]
    traj.reset()
    with pytest.raises(RuntimeError, match="^parse error: surf radii length must match selected atom count$"):
        vp.PyMolSurfPlan(sel, radii=[]).run(traj, system)
    traj.reset()
    empty = system.select_indices([])
    for algo in ("bbox", "sasa"):
        traj.reset()
        assert vp.PySurfPlan(empty, algo).run(traj, system, device="cpu").tolist() == [0, 0, 0]
    traj.reset()
    assert vp.PyMolSurfPlan(sel).run(traj, system, frame_indices=[2, 0]).shape == (2,)


def test_sasa_matches_mdtraj(vp, villin):
    md = pytest.importorskip("mdtraj")
    from mdtraj.geometry.sasa import _ATOMIC_RADII

    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    protein = system.select("protein")
    t = md.load(str(villin / "vil.xtc"), top=str(villin / "vil.gro"))[::10]
    t = t.atom_slice(t.topology.select("protein"))
    assert t.n_atoms == len(protein.indices)
    radii = [10 * _ATOMIC_RADII[a.element.symbol] for a in t.topology.atoms]
    ref = md.shrake_rupley(t, probe_radius=0.14, n_sphere_points=960).sum(axis=1) * 100.0
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    frames = list(range(0, 101, 10))
    ours = vp.PyMolSurfPlan(protein, probe_radius=1.4, n_sphere_points=960, radii=radii).run(
        traj, system, frame_indices=frames)
    np.testing.assert_allclose(ours, ref, rtol=0.01)
    # The element radii of the protein are MDTraj's.
    traj.reset()
    default = vp.PyMolSurfPlan(protein, probe_radius=1.4, n_sphere_points=960).run(traj, system, frame_indices=frames)
    np.testing.assert_allclose(default, ours, rtol=1e-6)
    assert 2000 < ours.mean() < 4000


def test_villin_bounding_box(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    protein = system.select("protein")
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    area = vp.PySurfPlan(protein).run(traj, system)
    traj.reset()
    p = traj.read_chunk(200)["coords"][:, protein.indices].astype(float)
    d = p.max(axis=1) - p.min(axis=1)
    np.testing.assert_allclose(area, 2 * (d[:, 0] * d[:, 1] + d[:, 1] * d[:, 2] + d[:, 0] * d[:, 2]), rtol=1e-6)


def _every_pair_area(x, r, n_points):
    """Each of n_points golden-spiral points of every sphere (centres x,
    radii r) that no other sphere holds, as the plan states the rule: the
    same double-precision operations, pairs from a SciPy k-d tree."""
    from scipy.spatial import cKDTree

    z = [1.0 - ((i + 0.5) * 2.0) / n_points for i in range(n_points)]
    rho = [math.sqrt(max(1.0 - v * v, 0.0)) for v in z]
    theta = [(i * 6.283185307179586) / 1.618033988749895 for i in range(n_points)]
    pts = np.array([[rho[i] * math.cos(theta[i]), rho[i] * math.sin(theta[i]), z[i]] for i in range(n_points)])
    pairs = cKDTree(x).query_pairs(2.0 * r.max() + 1e-6, output_type="ndarray")
    i, j = np.concatenate([pairs[:, 0], pairs[:, 1]]), np.concatenate([pairs[:, 1], pairs[:, 0]])
    keep = np.linalg.norm(x[i] - x[j], axis=1) < r[i] + r[j] + 1e-6
    order = np.argsort(i[keep], kind="stable")
    i, j = i[keep][order], j[keep][order]
    buried = np.zeros((len(x), n_points), bool)
    for s in range(0, len(i), 20000):
        a, b = i[s:s + 20000], j[s:s + 20000]
        e = (x[a][:, None, :] + r[a][:, None, None] * pts[None]) - x[b][:, None, :]
        held = e[..., 0] * e[..., 0] + e[..., 1] * e[..., 1] + e[..., 2] * e[..., 2] < (r[b] * r[b])[:, None]
        first, start = np.unique(a, return_index=True)
        buried[first] |= np.logical_or.reduceat(held, start, axis=0)
    accessible = n_points - buried.sum(axis=1)
    return math.fsum(accessible / n_points * 12.566370614359172 * r * r)


def test_sasa_whole_system_every_pair(vp, villin):
    """Every atom of the solvated villin frame (9,697 atoms, the water's outer
    surface among them), ours against the rule applied to every pair."""
    pytest.importorskip("scipy")
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    coords = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system).read_chunk(1)["coords"][:, :, :3]
    table = {"H": 1.2, "N": 1.55, "O": 1.52, "S": 1.8, "CL": 1.75}
    radii = [table.get(e, 1.7) for e in system.atom_table()["element"]]
    ours = vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4, n_sphere_points=64, radii=radii).run(
        vp.PyTrajectory.from_numpy(np.ascontiguousarray(coords, np.float32)), system)
    r = np.float32(radii).astype(float) + float(np.float32(1.4))
    ref = _every_pair_area(coords[0].astype(float), r, 64)
    np.testing.assert_allclose(ours, [ref], rtol=1e-6)
    # The element table gives the same radii.
    default = vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4).run(
        vp.PyTrajectory.from_numpy(np.ascontiguousarray(coords, np.float32)), system)
    assert default.tobytes() == ours.tobytes()
