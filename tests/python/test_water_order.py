"""Water orientation profiles (PyH2OrderPlan) and tetrahedral order
(PyHydOrderPlan): exact small cases, option checks, agreement with gmx
h2order, and Sg/Sk against the published formulas evaluated with
MDAnalysis distances and NumPy on a GROMACS water slab."""
import numpy as np
import pytest

TIP3P = {"OW": -0.834, "HW1": 0.417, "HW2": 0.417}


def _waters(vp, positions, box=None, frames=1):
    n = len(positions) // 3
    names = ["OW", "HW1", "HW2"] * n
    system = vp.PySystem.from_arrays({"name": names})
    coords = np.array([positions] * frames, np.float32)
    traj = vp.PyTrajectory.from_numpy(coords, box=None if box is None else np.array(box, np.float32))
    o = list(range(0, 3 * n, 3))
    return system, traj, o, [i + 1 for i in o], [i + 2 for i in o], [TIP3P[x] for x in names]


def test_h2order_small_cases(vp):
    # Water 1 points its dipole along +z, water 2 along -x; oxygens at z 1 and 9.
    pos = [[0, 0, 1], [0.8, 0, 1.6], [-0.8, 0, 1.6], [5, 5, 9], [4.4, 5.8, 9], [4.4, 4.2, 9]]
    system, traj, o, h1, h2, q = _waters(vp, pos, box=[10, 10, 10], frames=2)
    out = vp.PyH2OrderPlan(o, h1, h2, q, axis=" z", n_slices=2).run(traj, system)
    assert list(out) == ["coordinate", "order", "dipole", "counts", "axis", "bounds", "slice_width", "n_frames",
                         "used_box", "length_scale", "dipole_unit"]
    assert out["used_box"] and out["dipole_unit"] == "debye" and out["dipole"].shape == (2, 3)
    np.testing.assert_allclose(out["order"], [1.0, 0.0], atol=1e-6)
    np.testing.assert_array_equal(out["counts"], [2, 2])
    # mu = 2 x 0.417 e x 0.6 along z, the scaled unit taken as nm (48.0268... debye per e nm).
    np.testing.assert_allclose(out["dipole"][0], [0, 0, 2 * 0.417 * 0.6 * 48.02689838129496], rtol=1e-5)
    np.testing.assert_allclose(out["coordinate"], [2.5, 7.5])
    # Without a cell: the oxygens' first-frame range, the top one in the last slice.
    system, traj, o, h1, h2, q = _waters(vp, pos)
    free = vp.PyH2OrderPlan(o, h1, h2, q, bin=2.0).run(traj, system)
    assert not free["used_box"] and free["counts"].size == 4 and free["counts"][-1] == 1
    np.testing.assert_allclose(free["bounds"], [1, 9])
    # Options: checked when the run starts, in order.
    for kwargs, text in (({"bin": 0.0}, "^parse error: h2order bin must be finite and > 0"),
                         ({"n_slices": 0}, "^parse error: h2order n_slices must be > 0")):
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PyH2OrderPlan(o, h1, h2, q, **kwargs).run(traj, system)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: h2order oxygen/hydrogen index vectors must have identical"):
        vp.PyH2OrderPlan(o, h1[:1], h2, q).run(traj, system)
    with pytest.raises(ValueError, match="axis must be one of x, y, or z"):
        vp.PyH2OrderPlan(o, h1, h2, q, axis="xy")
    with pytest.raises(OverflowError):
        vp.PyH2OrderPlan([-1], [1], [2], q)
    # Indices wider than 32 bits are refused, not wrapped.
    with pytest.raises(OverflowError):
        vp.PyH2OrderPlan([1 << 32], [1], [2], q)
    traj.reset()
    none = vp.PyH2OrderPlan(o, h1, h2, q).run(traj, system, frame_indices=[])
    assert none["dipole"].shape == (0, 3) and list(none["bounds"]) == [0, 0] and none["n_frames"] == 0


def _slab(vp, water_slab):
    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    traj = vp.PyTrajectory.open_xtc(str(water_slab["xtc"]), system)
    ow = [i for i, n in enumerate(water_slab["names"]) if n == "OW"]
    return system, traj, ow


def test_h2order_matches_gmx(vp, gmx, water_slab, xvg):
    system, traj, ow = _slab(vp, water_slab)
    sol = [i for i, n in enumerate(water_slab["names"]) if n in TIP3P]
    ndx = gmx.index({"SOL": sol})
    gmx("h2order", "-s", water_slab["tpr"], "-f", water_slab["xtc"], "-n", ndx, "-sl", 15, "-d", "Z", "-o",
        "order.xvg", stdin="0\n")
    ref = xvg(gmx.workdir / "order.xvg")  # lower edge, mean dipole x y z (debye), mean cosine
    out = vp.PyH2OrderPlan(ow, [i + 1 for i in ow], [i + 2 for i in ow], list(water_slab["charges"]), n_slices=15,
                           length_scale=0.1).run(traj, system)
    np.testing.assert_allclose(out["coordinate"] - 0.2, ref[:, 0], atol=1e-5)
    np.testing.assert_allclose(out["dipole"], ref[:, 1:4], atol=2e-3)  # gmx prints 3 decimals
    np.testing.assert_allclose(out["order"], ref[:, 4], rtol=1e-5, atol=1e-7)
    assert out["counts"].sum() == 462 * 21


def test_hydorder_tetrahedron_and_options(vp):
    # A centre with four neighbours at the corners of a regular tetrahedron.
    t = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float)
    pos = np.vstack([[0, 0, 0], t]) + 5.0
    system = vp.PySystem.from_arrays({"name": ["O"] * 5})
    traj = vp.PyTrajectory.from_numpy(np.array([pos] * 3, np.float32), box=np.array([30, 30, 30], np.float32))
    sel = system.select("all")
    out = vp.PyHydOrderPlan(sel, bin=1.0).run(traj, system)
    assert len(out) == 21 and out["dims"] == [30, 30, 30] and out["counts"].sum() == 15
    # The centre (alone in voxel 5, 5, 5) is a perfect tetrahedral site: Sg = Sk = 0.
    assert out["counts"][5, 5, 5] == 3
    assert out["sg_grid"][5, 5, 5] == pytest.approx(0, abs=1e-6) and out["sk_grid"][5, 5, 5] == pytest.approx(0, abs=1e-7)
    assert out["x"][5] == 5.5 and out["interface_threshold"] is None and out["interface_lower"].shape == (0, 30, 30)
    traj.reset()
    blocks = vp.PyHydOrderPlan(sel, axis=" Y", bin=10.0, tblock=2, sgang1=0.1, sgang2=0.3).run(traj, system)
    assert blocks["dims"] == [3, 3, 3]
    assert blocks["plane_axes"] == ["x", "z"] and blocks["interface_blocks"] == 1
    assert blocks["interface_threshold"] == pytest.approx(0.2) and blocks["interface_lower"].shape == (1, 3, 3)
    for kwargs, text in (({"tblock": 0}, "^parse error: hydorder tblock must be > 0"),
                         ({"sgang1": 0.2}, "^parse error: hydorder requires both sgang1 and sgang2")):
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PyHydOrderPlan(sel, **kwargs).run(traj, system)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: hydorder requires at least 5 selected atoms"):
        vp.PyHydOrderPlan(system.select_indices([0, 1, 2, 3])).run(traj, system)


def test_hydorder_names_an_atom_that_is_not_finite(vp):
    """An atom whose coordinate is not finite has no order: the run stops
    naming the atom and the frame of the run, with or without a cell."""
    t = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float)
    system = vp.PySystem.from_arrays({"name": ["OA", "OB", "OC", "OD", "OE"]})
    for bad, box in ((np.nan, np.array([30, 30, 30], np.float32)), (-np.inf, None)):
        pos = np.array([np.vstack([[0, 0, 0], t]) + 5.0] * 3, np.float32)
        pos[1, 3, 2] = bad
        traj = vp.PyTrajectory.from_numpy(pos, box=box)
        with pytest.raises(RuntimeError, match=r"^mismatch: hydorder requires finite coordinates for every selected "
                                               r"atom: atom 3 \(OD\) is not finite in frame 1$"):
            vp.PyHydOrderPlan(system.select("all"), bin=1.0).run(traj, system)


def test_hydorder_grid_stretched_by_a_far_atom_names_it(vp):
    """Without a cell the grid spans the selection: one atom 10^4 A out
    makes it too large to allocate, and the refusal names that atom and how
    far it lies from the middle of the others."""
    g = np.stack(np.meshgrid(*[np.arange(3.0) * 3.0] * 3, indexing="ij"), -1).reshape(-1, 3)
    pos = np.array([g] * 2, np.float32)
    pos[:, 7] += np.float32(1e4 / np.sqrt(3))
    system = vp.PySystem.from_arrays({"name": ["OW"] * len(g)})
    with pytest.raises(RuntimeError, match=r"^parse error: hydorder grid of \d+ x \d+ x \d+ voxels is too large: "
                                           r"atom 7 \(OW\) lies 1000\d\.\d from the median position of the "
                                           r"selected atoms$"):
        vp.PyHydOrderPlan(system.select("all")).run(vp.PyTrajectory.from_numpy(pos), system)


def test_hydorder_in_the_dodecahedron_matches_mdanalysis(vp, villin):
    """Villin's rhombic dodecahedron (a seventh of the water oxygens): the
    four nearest through MDAnalysis's triclinic minimum image give the same
    means."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array, minimize_vectors

    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    ow = np.asarray(system.select("name OW").indices)[::7]
    frames = [0, 40]
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    out = vp.PyHydOrderPlan(system.select_indices(ow.tolist()), bin=100.0).run(traj, system, frame_indices=frames)
    assert out["used_box"] and out["counts"].sum() == len(frames) * len(ow)
    u = mda.Universe(str(villin / "vil.gro"), str(villin / "vil.xtc"))
    sg, sk = [], []
    for f in frames:
        u.trajectory[f]
        p = u.atoms.positions[ow].astype(np.float64)
        d = distance_array(p, p, box=u.dimensions)
        np.fill_diagonal(d, np.inf)
        nb = np.argsort(d, axis=1, kind="stable")[:, :4]
        vec = minimize_vectors((p[nb] - p[:, None, :]).reshape(-1, 3).astype(np.float32), u.dimensions)
        vec = vec.reshape(-1, 4, 3).astype(np.float64)
        r = np.linalg.norm(vec, axis=2)
        unit = vec / r[..., None]
        cos = np.einsum("nid,njd->nij", unit, unit)
        iu = np.triu_indices(4, 1)
        sg.append(3 / 32 * ((cos[:, iu[0], iu[1]] + 1 / 3) ** 2).sum(axis=1))
        rbar = r.mean(axis=1)
        sk.append(((r - rbar[:, None]) ** 2).sum(axis=1) / (12 * rbar ** 2))
    assert out["sg_mean"] == pytest.approx(np.concatenate(sg).mean(), rel=1e-4)
    assert out["sk_mean"] == pytest.approx(np.concatenate(sk).mean(), rel=1e-3)


def test_hydorder_means_match_published_formulas(vp, water_slab):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array

    system, traj, ow = _slab(vp, water_slab)
    # One voxel spanning the box: its values are the means over all atoms and frames.
    out = vp.PyHydOrderPlan(system.select_indices(ow), bin=100.0, length_scale=0.1).run(traj, system)
    assert out["dims"] == [1, 1, 1] and out["counts"][0, 0, 0] == 462 * 21

    u = mda.Universe(str(water_slab["gro"]), str(water_slab["xtc"]))
    sg, sk = [], []
    for ts in u.trajectory:
        p = u.atoms.positions[ow].astype(float) / 10.0
        box = u.dimensions[:3] / 10.0
        d = distance_array(p, p, box=np.r_[box, 90, 90, 90])
        np.fill_diagonal(d, np.inf)
        nb = np.argsort(d, axis=1)[:, :4]
        r = np.take_along_axis(d, nb, axis=1)
        vec = p[nb] - p[:, None, :]
        vec -= box * np.round(vec / box)
        unit = vec / np.linalg.norm(vec, axis=2)[..., None]
        cos = np.einsum("nid,njd->nij", unit, unit)
        iu = np.triu_indices(4, 1)
        sg.append(3 / 32 * ((cos[:, iu[0], iu[1]] + 1 / 3) ** 2).sum(axis=1))
        rbar = r.mean(axis=1)
        sk.append(((r - rbar[:, None]) ** 2).sum(axis=1) / (3 * 4 * rbar ** 2))
    assert out["sg_mean"] == pytest.approx(np.concatenate(sg).mean(), rel=1e-4)
    assert out["sk_mean"] == pytest.approx(np.concatenate(sk).mean(), rel=1e-3)
    np.testing.assert_allclose(out["sg_grid"][0, 0, 0], out["sg_mean"], rtol=1e-6)


def test_villin_triclinic_runs(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    ow = list(system.select("name OW").indices)
    q = [{"OW": -0.834, "HW1": 0.417, "HW2": 0.417}.get(n, 0.0) for n in system.atom_table()["name"]]
    out = vp.PyH2OrderPlan(ow, [i + 1 for i in ow], [i + 2 for i in ow], q, n_slices=10, length_scale=0.1).run(
        traj, system, frame_indices=list(range(0, 101, 20)))
    # Box mode on the triclinic cell's diagonal: every water is binned once per frame.
    assert out["used_box"] and out["counts"].sum() == 6 * len(ow)
    assert np.abs(out["order"]).max() < 0.2  # bulk water has no preferred direction
    traj.reset()
    sel = system.select_indices(ow[::4])
    hyd = vp.PyHydOrderPlan(sel, bin=100.0).run(traj, system, frame_indices=[0, 50])
    assert hyd["used_box"] and hyd["counts"].sum() == 2 * len(sel.indices)
    assert 0.05 < hyd["sg_mean"] < 0.5
