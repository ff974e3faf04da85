"""Free volume: the voxel grid of free and occupied space (PyFreeVolumePlan)
against a brute-force NumPy occupancy on the villin run, and the Monte Carlo
fractional free volume with Bondi radii (PyBondiFfvPlan): reproducible for a
seed whatever the chunk size, the same for nanometre input with length_scale
10 as for Angstrom input, and
equal to the analytic free fraction of a sphere in a box."""
import numpy as np
import pytest


def _atoms(vp, positions, names=None, box=20.0, frames=1, positions0=False):
    n = len(positions)
    table = {"name": names or ["C"] * n, "element": [(x or "C")[0] for x in (names or ["C"] * n)],
             "mass": [12.0] * n}
    system = vp.PySystem.from_arrays(table, np.array(positions, np.float32) if positions0 else None)
    coords = np.array([positions] * frames, np.float32)
    return system, vp.PyTrajectory.from_numpy(coords, box=None if box is None else np.full(3, box, np.float32))


def test_free_volume_grid_rules(vp):
    system, traj = _atoms(vp, [[1.5, 1.5, 1.5]], frames=2)
    sel, none = system.select("all"), system.select_indices([])
    out = vp.PyFreeVolumePlan(sel, none, (1.0, 1.0, 1.0), (3.0, 3.0, 3.0)).run(traj, system)
    assert out["dims"] == [4, 4, 4] and list(out) == ["dims", "mean", "std", "first", "last", "min", "max"]
    free = out["first"].reshape(4, 4, 4)  # (z, y, x)
    assert free[1, 1, 1] == 0 and free.sum() == 63 and out["std"].max() == 0 and out["mean"][21] == 0
    # Probe 1.5 around a voxel centre: the face and edge neighbours (1 and
    # sqrt(2) away) are taken, the corners (sqrt(3)) are not.
    traj.reset()
    probe = vp.PyFreeVolumePlan(sel, none, (1.0, 1.0, 1.0), (3.0, 3.0, 3.0), probe_radius=1.5).run(traj, system)
    taken = 64 - probe["first"].sum()
    assert taken == 1 + 6 + 12
    # A negative or NaN probe is 0.
    traj.reset()
    assert vp.PyFreeVolumePlan(sel, none, (1.0, 1.0, 1.0), (3.0, 3.0, 3.0), probe_radius=float("nan")).run(
        traj, system)["first"].sum() == 63
    # No region: 1.2 times the centre atoms' extent in the initial coordinates
    # (at least 1), and the grid centred on them unless a shift is given.
    system, traj = _atoms(vp, [[0, 0, 0], [10, 0, 0]], positions0=True)
    auto = vp.PyFreeVolumePlan(system.select("all"), system.select("all")).run(traj, system)
    assert auto["dims"] == [13, 2, 2] and auto["first"].sum() == 13 * 4 - 2
    traj.reset()
    shifted = vp.PyFreeVolumePlan(system.select("all"), system.select("all"), shift=(0.0, 0.0, 0.0)).run(traj, system)
    assert shifted["first"].sum() == 13 * 4 - 1  # only the atom at x = 10 lies on the grid


def test_free_volume_failures(vp):
    system, traj = _atoms(vp, [[1, 1, 1]], box=None)
    sel = system.select("all")
    cases = [({"box_unit": (0.0, 1.0, 1.0), "region_size": (2, 2, 2)}, "^mismatch: free_volume requires positive box_unit"),
             ({"region_size": (2, -1, 2)}, "^mismatch: free_volume requires positive region_size"),
             ({}, "^mismatch: free_volume could not auto-detect region_size: no positions available"),
             ({"box_unit": (1e-4, 1e-4, 1e-4), "region_size": (5, 5, 5)},
              "^parse error: free_volume grid of .* voxels is too large")]
    for kwargs, text in cases:
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PyFreeVolumePlan(sel, sel, **kwargs).run(traj, system)
    with pytest.raises(TypeError):
        vp.PyFreeVolumePlan(sel, sel, box_unit=[1, 1, 1])


def test_free_volume_matches_brute_force(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    coords = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system).read_chunk(25)["coords"]
    heavy, ca = system.select("protein and not element H"), system.select("name CA")
    unit, region, probe = np.array([1.5, 1.5, 1.5]), np.array([24.0, 24.0, 24.0]), 1.8
    out = vp.PyFreeVolumePlan(heavy, ca, tuple(unit), tuple(region), probe_radius=probe).run(
        vp.PyTrajectory.from_numpy(coords), system)
    assert out["dims"] == [17, 17, 17]
    n = np.array(out["dims"])
    centres = (np.stack(np.meshgrid(*[np.arange(k) for k in n], indexing="ij"), -1).reshape(-1, 3) + 0.5) * unit
    flags = []
    for pos in coords:
        corner = pos[ca.indices].astype(float).mean(axis=0) - region / 2
        d = pos[heavy.indices].astype(float) - corner
        d = d[((d >= 0) & (d <= region)).all(axis=1)]
        d2 = ((centres[:, None, :] - d[None, :, :]) ** 2).sum(-1)
        free = ~(d2 <= probe * probe).any(axis=1)
        flags.append(free.reshape(n).transpose(2, 1, 0).ravel())  # x fastest
    flags = np.array(flags, float)
    assert 0.2 < flags.mean() < 0.95
    np.testing.assert_allclose(out["mean"], flags.mean(axis=0), rtol=1e-6)
    np.testing.assert_array_equal(out["first"], flags[0])
    np.testing.assert_array_equal(out["min"], flags.min(axis=0))


def test_bondi_ffv_sphere_in_a_box(vp):
    # One carbon (Bondi 1.7 A) with a 3.3 A probe: a 5 A sphere in a 20 A box.
    system, traj = _atoms(vp, [[3.0, 4.0, 19.0]], frames=2)
    plan = vp.PyBondiFfvPlan(system.select("all"), probe_radius=3.3, seed=11, ninsert_per_nm3=100000)
    out = plan.run(traj, system)
    assert list(out)[0] == "time" and list(out)[-1] == "reference" and len(out) == 17
    n = 100000 * 8  # insertions in 8 nm^3
    h = 1 - 4 / 3 * np.pi * 5.0 ** 3 / 20.0 ** 3
    sigma = np.sqrt(h * (1 - h) / n)
    np.testing.assert_allclose(out["raw_free_volume_fraction"], h, atol=5 * sigma)
    np.testing.assert_allclose(out["fractional_free_volume"], 1 - 1.3 * (1 - out["raw_free_volume_fraction"]),
                               rtol=1e-6)
    np.testing.assert_allclose(out["total_volume_a3"], 8000.0)
    np.testing.assert_allclose(out["total_volume_nm3"], 8.0)
    np.testing.assert_allclose(out["density_g_cm3"], 12.0 * 1.6605390666 / 8000.0, rtol=1e-6)
    np.testing.assert_array_equal(out["time"], [0, 1])  # no times: the frame numbers
    assert out["molar_mass_dalton"] == 12.0 and out["seed"] == 11 and out["probe_radius"] == 3.3
    # The two frames draw different points (the stream is seeded per frame).
    assert out["raw_free_volume_fraction"][0] != out["raw_free_volume_fraction"][1]


def test_bondi_ffv_is_reproducible_and_unit_free(vp):
    rng = np.random.default_rng(5)
    pos = rng.random((30, 3)) * 18.0
    system, traj = _atoms(vp, pos.tolist(), names=["C", "N", "O"] * 10, frames=5)
    sel = system.select("all")
    rows = []
    for chunk in (1, 128):
        traj.reset()
        rows.append(vp.PyBondiFfvPlan(sel, seed=-5, ninsert_per_nm3=20000).run(traj, system, chunk_frames=chunk))
    for key in rows[0]:
        np.testing.assert_array_equal(rows[0][key], rows[1][key])
    assert rows[0]["seed"] == -5 and len(set(rows[0]["raw_free_volume_fraction"])) > 1
    traj.reset()
    other = vp.PyBondiFfvPlan(sel, seed=6, ninsert_per_nm3=20000).run(traj, system)
    assert not np.array_equal(other["raw_free_volume_fraction"], rows[0]["raw_free_volume_fraction"])
    # length_scale brings coordinates and cell lengths to Angstrom; radii and
    # probe stay in Angstrom. Nanometre input at scale 10 repeats the
    # Angstrom run (same points up to single-precision rounding of the cell).
    traj.reset()
    a = vp.PyBondiFfvPlan(sel, probe_radius=1.4, seed=3, ninsert_per_nm3=20000).run(traj, system)
    nm_traj = vp.PyTrajectory.from_numpy(np.array([pos / 10.0] * 5, np.float32), box=np.full(3, 2.0, np.float32))
    b = vp.PyBondiFfvPlan(sel, probe_radius=1.4, seed=3, ninsert_per_nm3=20000, length_scale=10.0).run(nm_traj,
                                                                                                       system)
    h = a["raw_free_volume_fraction"]
    sigma = np.sqrt(h * (1 - h) / (20000 * 8))
    assert 0.2 < h.min() and h.max() < 0.9  # a run where the radii matter
    np.testing.assert_allclose(b["raw_free_volume_fraction"], h, atol=3 * sigma.max())
    np.testing.assert_allclose(b["total_volume_a3"], 8000.0, rtol=1e-5)
    np.testing.assert_allclose(b["density_g_cm3"], a["density_g_cm3"], rtol=1e-5)


def test_bondi_ffv_limits_and_failures(vp, villin):
    system, traj = _atoms(vp, [[1.5, 1.5, 1.5]], frames=1, box=3.0)
    sel = system.select("all")
    covered = vp.PyBondiFfvPlan(sel, probe_radius=5.0).run(traj, system)
    assert covered["raw_free_volume_fraction"][0] == 0 and covered["fractional_free_volume"][0] == pytest.approx(-0.3)
    traj.reset()
    empty = vp.PyBondiFfvPlan(system.select_indices([]), ninsert_per_nm3=0).run(traj, system)
    assert empty["raw_free_volume_fraction"][0] == 1 and empty["ninsert_per_nm3"] == 1
    assert vp.PyBondiFfvPlan(sel, probe_radius=-2.0).run(vp.PyTrajectory.from_numpy(
        np.zeros((1, 1, 3), np.float32), box=np.full(3, 3, np.float32)), system)["probe_radius"] == 0.0
    for kwargs, text in (({"length_scale": 0.0}, "^mismatch: bondi_ffv requires a positive length_scale$"),
                         ({"bondi_scale": -1.0}, "^mismatch: bondi_ffv requires a positive bondi_scale$")):
        traj.reset()
        with pytest.raises(RuntimeError, match=text):
            vp.PyBondiFfvPlan(sel, **kwargs).run(traj, system)
    with pytest.raises(RuntimeError, match="^mismatch: bondi_ffv requires box metadata$"):
        vp.PyBondiFfvPlan(sel).run(vp.PyTrajectory.from_numpy(np.zeros((1, 1, 3), np.float32)), system)
    with pytest.raises(OverflowError):
        vp.PyBondiFfvPlan(sel, ninsert_per_nm3=-1)
    vil = vp.PySystem.from_gro(str(villin / "vil.gro"))
    with pytest.raises(RuntimeError, match="^unsupported: bondi_ffv currently requires an orthorhombic box$"):
        vp.PyBondiFfvPlan(vil.select("protein")).run(vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), vil), vil)


def _splitmix_points(seed, frame, n, lengths):
    """The plan's random points of one frame: SplitMix64 seeded with frame * gamma ^ seed."""
    gamma = np.uint64(0x9E3779B97F4A7C15)
    with np.errstate(over="ignore"):
        z = np.uint64(frame) * gamma ^ np.uint64(seed)
        z = z + np.arange(1, 3 * n + 1, dtype=np.uint64) * gamma
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return ((z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53).reshape(n, 3) * lengths


def test_bondi_ffv_counts_atoms_whole_cells_away_at_their_nearest_image(vp, water_slab):
    # Unwrapped trajectories (written without jumps) carry atoms whole cells
    # away. The water slab moved by whole cells, together, per axis or atom
    # by atom, gives the fraction of the slab in its cell, and a NumPy Monte
    # Carlo on the same points (periodic cKDTree on the wrapped atoms) agrees.
    # Coordinates on a 1/128 A grid keep every shift exact in single precision.
    from scipy.spatial import cKDTree

    system = vp.PySystem.from_gro(str(water_slab["gro"]))
    lines = open(water_slab["gro"]).read().splitlines()
    pos = np.array([[float(t[20 + 8 * k:28 + 8 * k]) for k in range(3)] for t in lines[2:-1]]) * 10.0
    pos = np.round(pos * 128.0) / 128.0
    box = np.array([float(v) for v in lines[-1].split()[:3]]) * 10.0  # 24 x 24 x 60 A
    rng = np.random.default_rng(8)
    shifts = [np.zeros(3), *(np.full(3, k) for k in (1, 2, 3, -1, -3)), np.array([1, -2, 3]),
              rng.integers(-3, 4, size=pos.shape)]
    everything = system.select("all")

    def fraction(coords):
        traj = vp.PyTrajectory.from_numpy(coords[None].astype(np.float32), box=box.astype(np.float32))
        return vp.PyBondiFfvPlan(everything, seed=9).run(traj, system)["raw_free_volume_fraction"][0]

    h = [fraction(pos + k * box) for k in shifts]
    assert h == [h[0]] * len(shifts)

    n = int(np.floor(1000.0 * np.prod(box) / 1000.0 + 0.5))
    points = _splitmix_points(9, 0, n, box)
    reach = np.array([{"H": 1.2, "O": 1.52, "CL": 1.75}.get(e.upper(), 1.7) for e in system.atom_table()["element"]])
    tree = cKDTree(np.mod(pos, box), boxsize=box)
    d, idx = tree.query(np.mod(points, box), k=12, distance_upper_bound=reach.max())
    free = n - int((d < np.append(reach, 0.0)[idx]).any(axis=1).sum())
    assert 0.3 < h[0] < 0.9 and abs(h[0] * n - free) <= 1  # a point may sit on a sphere to the last bit
