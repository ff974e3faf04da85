"""Surface areas (PySurfPlan, PyMolSurfPlan): bounding-box areas against
NumPy, exact sphere cases, option checks, and the solvent-accessible area of
the villin protein against MDTraj shrake_rupley (same radii, probe and
sphere-point count) within 1%."""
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
