"""Two-dimensional density maps (PyDensityMapPlan): small exact cases, option
checks, and agreement with gmx densmap and gmx density (a map one cell wide
is a density profile along its second axis) on a GROMACS water slab."""
import numpy as np
import pytest


def test_small_maps_units_and_modes(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    sel = system.select("all")
    box = np.array([10.0, 10.0, 5.0], np.float32)
    coords = np.array([[[-0.1, 2.0, 1.0], [5.0, 9.99, 2.0], [12.5, 2.2, 4.0]]] * 2, np.float32)
    out = vp.PyDensityMapPlan(sel, average="z", n1=40, n2=4, unit="count").run(
        vp.PyTrajectory.from_numpy(coords, box=box), system)
    assert list(out) == ["axis1", "axis2", "matrix", "plane_axes", "average_axis", "unit", "n_frames", "bounds",
                         "bin_width", "used_box", "length_scale"]
    m = out["matrix"]
    assert m.shape == (40, 4) and out["used_box"] and out["n_frames"] == 2
    # Box mode wraps: x = -0.1 in a 10-long box is cell 39; 12.5 is 2.5 -> cell 10.
    assert m[39, 0] == 1 and m[20, 3] == 1 and m[10, 0] == 1 and m.sum() == 3
    np.testing.assert_allclose(out["bounds"], [[0, 10], [0, 10]])
    # Per area and per volume divide the same counts by the cell area and volume.
    for unit, cell in (("nm-2", 0.25 * 2.5), (" Number_Density ", 0.25 * 2.5 * 5.0)):
        d = vp.PyDensityMapPlan(sel, "Z", n1=40, n2=4, unit=unit).run(vp.PyTrajectory.from_numpy(coords, box=box),
                                                                      system)
        np.testing.assert_allclose(d["matrix"], m / cell, rtol=1e-6)
    # Without a cell: the first frame's extent, no wrapping, the upper bound inside.
    free = vp.PyDensityMapPlan(sel, "z", bin=1.0, unit="count").run(vp.PyTrajectory.from_numpy(coords), system)
    assert not free["used_box"] and free["matrix"].shape == (13, 8)
    np.testing.assert_allclose(free["bounds"], [[-0.1, 12.5], [2.0, 9.99]], rtol=1e-6)
    assert free["matrix"][12, 0] == 1 and free["matrix"][-1, -1] == 0 and free["matrix"][5, 7] == 1
    # A slab on the averaged axis keeps atoms with xmin <= z <= xmax.
    slab = vp.PyDensityMapPlan(sel, n1=4, n2=4, xmin=1.5, xmax=4.0, unit="count").run(
        vp.PyTrajectory.from_numpy(coords, box=box), system)
    assert slab["matrix"].sum() == 2


def test_options_and_empty_runs(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 2})
    sel = system.select("all")
    traj = lambda: vp.PyTrajectory.from_numpy(np.zeros((2, 2, 3), np.float32), box=np.array([5, 5, 5], np.float32))
    with pytest.raises(ValueError, match="axis must be one of x, y, or z"):
        vp.PyDensityMapPlan(sel, average="w", unit="bad")
    with pytest.raises(ValueError, match="densmap unit must be one of nm-3, nm-2, count"):
        vp.PyDensityMapPlan(sel, unit="nm3")
    with pytest.raises(TypeError):
        vp.PyDensityMapPlan(sel, bin=None)
    for kwargs, text in (({"bin": 0.0}, "densmap bin must be finite and > 0"),
                         ({"n1": 0}, "densmap n1 must be > 0"),
                         ({"xmin": 2.0, "xmax": 1.0}, "densmap requires finite xmin/xmax with xmax >= xmin")):
        with pytest.raises(RuntimeError, match="^parse error: " + text):
            vp.PyDensityMapPlan(sel, **kwargs).run(traj(), system)
    # A map too large to hold is refused before it is allocated.
    with pytest.raises(RuntimeError, match="^parse error: densmap grid of .* is too large"):
        vp.PyDensityMapPlan(sel, n1=1 << 20, n2=1 << 20).run(traj(), system)
    empty = vp.PyDensityMapPlan(system.select_indices([])).run(traj(), system)
    assert empty["n_frames"] == 2 and empty["matrix"].shape == (0, 0) and empty["axis1"].size == 0
    none = vp.PyDensityMapPlan(sel, length_scale=0.1).run(traj(), system, frame_indices=[])
    assert none["n_frames"] == 0 and none["length_scale"] == pytest.approx(np.float32(0.1))


def _slab(vp, water_slab):
    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    return system, vp.PyTrajectory.open_xtc(str(water_slab["xtc"]), system)


def _numpy_map(water_slab, atoms, n1, n2):
    """Mean atoms per nm^3 on a (y, z) grid over the frames, read by MDAnalysis and binned by NumPy."""
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(water_slab["gro"]), str(water_slab["xtc"]))
    h = 0
    for ts in u.trajectory:
        p = u.atoms.positions[atoms] / 10.0
        h = h + np.histogram2d(p[:, 1] % 2.4, p[:, 2] % 6.0, bins=(n1, n2), range=((0, 2.4), (0, 6.0)))[0]
    return h / (len(u.trajectory) * 2.4 * 2.4 * 6.0 / (n1 * n2))


def test_density_profile_and_map_match_gromacs(vp, gmx, water_slab, xvg):
    system, traj = _slab(vp, water_slab)
    sol = [i for i, n in enumerate(water_slab["names"]) if n in ("OW", "HW1", "HW2")]
    ndx = gmx.index({"SOL": sol})
    # 29 slices of 6.0 nm: no slice edge falls on the 0.001 nm grid of the
    # xtc coordinates, so no atom sits on an edge.
    gmx("density", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-dens", "number", "-sl", 29, "-d",
        "Z", "-o", "dens.xvg", stdin="0\n")
    ref = xvg(gmx.workdir / "dens.xvg")
    prof = vp.PyDensityMapPlan(system.select_indices(sol), average="x", n1=1, n2=29, length_scale=0.1).run(traj, system)
    assert prof["n_frames"] == 21 and prof["used_box"]
    np.testing.assert_allclose(prof["axis2"], ref[:, 0], atol=1e-5)
    np.testing.assert_allclose(prof["matrix"][0], ref[:, 1], rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(prof["matrix"][0], _numpy_map(water_slab, sol, 1, 29)[0], rtol=1e-5)
    assert ref[:, 1].max() > 90  # the slab holds water at about 100 atoms per nm^3

    gmx("densmap", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-aver", "x", "-n1", 7, "-n2", 29,
        "-od", "map.dat", "-o", "map.xpm", stdin="0\n")
    ref_map = np.loadtxt(gmx.workdir / "map.dat")[1:, 1:]
    traj.reset()
    dm = vp.PyDensityMapPlan(system.select_indices(sol), average="x", n1=7, n2=29, length_scale=0.1).run(traj, system)
    assert dm["plane_axes"] == ["y", "z"] and dm["average_axis"] == "x"
    np.testing.assert_allclose(dm["matrix"], _numpy_map(water_slab, sol, 7, 29), rtol=1e-5)
    np.testing.assert_allclose(dm["matrix"], ref_map, rtol=1e-5, atol=1e-3)


def test_villin_triclinic_run_bins_by_the_first_frame(vp, villin):
    # The dodecahedral cell is triclinic: the map spans the selection's first frame.
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    ow = system.select("name OW")
    out = vp.PyDensityMapPlan(ow, average="z", bin=2.0, unit="count").run(
        vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system), system)
    assert not out["used_box"] and out["n_frames"] == 101
    # Per frame at most every oxygen counts; waters leaving the first frame's
    # extent do not.
    assert 0.9 * len(ow.indices) < out["matrix"].sum() <= len(ow.indices)
