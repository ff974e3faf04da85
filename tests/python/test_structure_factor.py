"""Static structure factor (PyStructureFactorPlan): its g(r) is the radial
distribution PyRdfPlan reports for the same atoms, checked in turn against
MDAnalysis in test_rdf; S(q) is the sine transform of g(r) - 1, evaluated
here with NumPy; small exact cases and option checks."""
import numpy as np
import pytest


def test_gr_equals_rdf_and_sq_is_its_transform(vp, water_slab):
    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    ow = system.select("name OW")
    bins, r_max, q_bins, q_max = 60, 11.5, 40, 3.0
    traj = vp.PyTrajectory.open_xtc(str(water_slab["xtc"]), system)
    r, g, q, s = vp.PyStructureFactorPlan(ow, bins, r_max, q_bins, q_max).run(traj, system)
    traj.reset()
    r_rdf, g_rdf, counts = vp.PyRdfPlan(ow, ow, bins, r_max).run(traj, system)
    np.testing.assert_allclose(r, r_rdf, rtol=1e-6)
    # Pair distances in double here and in single there: a pair within
    # rounding of a bin edge may land in the neighbouring bin.
    filled = counts > 0
    one_pair = 2 * (g_rdf[filled] / counts[filled]).max()
    np.testing.assert_allclose(g, g_rdf, rtol=1e-5, atol=2 * one_pair)
    assert g[int(2.8 / (r_max / bins))] > 2.0  # the first water shell
    # S(q) = 1 + 4 pi rho sum (g - 1) r^2 dr sin(qr)/(qr), rho from the mean box.
    rho = 462 / (24.0 * 24.0 * 60.0)
    dr = r_max / bins
    qs = np.arange(q_bins) * q_max / (q_bins - 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(qs[:, None] == 0, 1.0, np.sin(qs[:, None] * r) / (qs[:, None] * r))
    ref = 1 + 4 * np.pi * rho * (sinc * (g.astype(float) - 1) * r.astype(float) ** 2 * dr).sum(axis=1)
    np.testing.assert_allclose(q, qs, rtol=1e-6)
    np.testing.assert_allclose(s, ref, rtol=1e-5, atol=1e-6)


def test_small_cases_and_options(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    sel = system.select("all")
    coords = np.array([[[0, 0, 0], [1.6, 0, 0], [0, 9.3, 0]]] * 2, np.float32)
    # Without pbc the volume is 1 (rho = N): g = counts / (N^2 shell frames).
    r, g, q, s = vp.PyStructureFactorPlan(sel, 4, 2.0, 1, 5.0, pbc="none").run(vp.PyTrajectory.from_numpy(coords),
                                                                              system)
    shell = 4 / 3 * np.pi * (2.0 ** 3 - 1.5 ** 3)
    np.testing.assert_allclose(g, [0, 0, 0, 2 * 2 / (9 * shell * 2)], rtol=1e-6)
    assert q.tolist() == [0.0]  # one q point: q = 0
    # With pbc in a 10 A box the pair 9.3 apart is 0.7 apart.
    _, gp, _, _ = vp.PyStructureFactorPlan(sel, 4, 2.0, 2, 5.0).run(
        vp.PyTrajectory.from_numpy(coords, box=np.full(3, 10, np.float32)), system)
    assert gp[1] > 0 and gp[3] > 0
    # length_scale 0.1: distances in nm.
    _, gn, _, _ = vp.PyStructureFactorPlan(sel, 4, 0.2, 2, 5.0, length_scale=0.1).run(
        vp.PyTrajectory.from_numpy(coords, box=np.full(3, 10, np.float32)), system)
    np.testing.assert_allclose(gn, gp, rtol=1e-5)
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        vp.PyStructureFactorPlan(sel, 4, 2.0, 2, 5.0, pbc="Orthorhombic")
    with pytest.raises(TypeError):
        vp.PyStructureFactorPlan(sel, 4, 2.0, 2, 5.0, pbc=None)
    traj = vp.PyTrajectory.from_numpy(coords)
    with pytest.raises(RuntimeError, match="^invalid selection: structure factor requires bins and q_bins > 0$"):
        vp.PyStructureFactorPlan(sel, 0, 2.0, 2, 5.0).run(traj, system)
    with pytest.raises(RuntimeError, match="^mismatch: structure factor requires orthorhombic box for PBC$"):
        vp.PyStructureFactorPlan(sel, 4, 2.0, 2, 5.0).run(traj, system)
    # A second run without a rewind reads nothing: no volume.
    box = vp.PyTrajectory.from_numpy(coords, box=np.full(3, 10, np.float32))
    plan = vp.PyStructureFactorPlan(sel, 4, 2.0, 2, 5.0)
    plan.run(box, system)
    with pytest.raises(RuntimeError, match="^mismatch: structure factor requires box volume$"):
        plan.run(box, system)


def test_villin_triclinic_cell_needs_pbc_none(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    ow = system.select("name OW")
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    with pytest.raises(RuntimeError, match="^mismatch: structure factor requires orthorhombic box for PBC$"):
        vp.PyStructureFactorPlan(ow, 10, 10.0, 5, 2.0).run(traj, system)
    traj.reset()
    r, g, q, s = vp.PyStructureFactorPlan(system.select_indices(ow.indices[:300]), 50, 10.0, 5, 2.0, "none").run(
        traj, system)
    assert g.shape == (50,) and g[int(2.8 / 0.2)] > 0 and s.shape == (5,)
