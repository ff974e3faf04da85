"""Voxel count and density grids (PyWaterCountPlan, PyCountInVoxelPlan,
PyVolmapPlan, PyDensityPlan): exact small cases, option checks, refusal of
grids that cannot be held, and agreement with NumPy histogramdd of the same
atoms on the villin run."""
import numpy as np
import pytest

GRID_CLASSES = ("PyWaterCountPlan", "PyCountInVoxelPlan", "PyVolmapPlan", "PyDensityPlan")


def _line(vp, xs, frames=1):
    system = vp.PySystem.from_arrays({"name": ["X"] * len(xs)})
    coords = np.zeros((frames, len(xs), 3), np.float32)
    coords[:, :, 0] = xs
    return system, vp.PyTrajectory.from_numpy(coords)


def test_grid_rules_and_statistics(vp):
    # Region 2 x 2 x 2 with unit 1: 3 voxels per axis (0 to 2 inclusive). The
    # empty centre selection puts the corner at the origin.
    system, traj = _line(vp, [0.5, 1.5, 2.0, 2.1, -1e-6], frames=2)
    sel, none = system.select("all"), system.select_indices([])
    out = vp.PyWaterCountPlan(sel, none, (1, 1, 1), (2.0, 2.0, 2.0), shift=(5.0, 5.0, 5.0)).run(traj, system)
    assert list(out) == ["dims", "mean", "std", "first", "last", "min", "max"] and out["dims"] == [3, 3, 3]
    assert out["mean"].dtype == np.float32 and out["first"].dtype == np.uint32 and out["mean"].shape == (27,)
    # x = 0.5 and 1.5 in voxels 0 and 1 (x fastest); 2.0 on the far face in
    # voxel 2; 2.1 beyond the region and -1e-6 below the corner: not counted.
    np.testing.assert_array_equal(np.nonzero(out["first"])[0], [0, 1, 2])
    assert out["std"].max() == 0 and (out["first"] == out["min"]).all() and (out["last"] == out["max"]).all()
    # Volmap and density divide mean and std by the voxel volume, counts stay.
    for name in ("PyVolmapPlan", "PyDensityPlan"):
        traj.reset()
        d = getattr(vp, name)(sel, none, (0.5, 0.5, 0.5), (1.0, 1.0, 1.0)).run(traj, system)
        assert d["dims"] == [3, 3, 3] and d["mean"][1] == 8.0 and d["first"][1] == 1
    # A centre selection moves the corner: (mean - shift) x length_scale.
    traj.reset()
    c = vp.PyCountInVoxelPlan(sel, system.select_indices([1]), (1, 1, 1), (2, 2, 2), shift=(1.5, 0, 0),
                              length_scale=1.0).run(traj, system)
    np.testing.assert_array_equal(np.nonzero(c["first"])[0], [0, 1, 2])  # x 0.5, 1.5, 2.0 from corner 0


def test_options_and_failures(vp):
    system, traj = _line(vp, [0.5])
    sel = system.select("all")
    for name in GRID_CLASSES:
        cls = getattr(vp, name)
        with pytest.raises(TypeError):
            cls(sel, sel, [1, 1, 1], (2, 2, 2))
        with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
            cls(sel, sel, (1, 1), (2, 2, 2))
        # A grid that cannot be held is refused before anything is allocated.
        traj.reset()
        with pytest.raises(RuntimeError, match="^parse error: .* grid of .* voxels is too large"):
            cls(sel, sel, (1e-4, 1e-4, 1e-4), (10, 10, 10)).run(traj, system)
        traj.reset()
        traj.read_chunk(5)  # nothing left to read
        with pytest.raises(RuntimeError, match="^mismatch: no frames processed$"):
            cls(sel, sel, (1, 1, 1), (2, 2, 2)).run(traj, system)
    for name, word in (("PyVolmapPlan", "volmap"), ("PyDensityPlan", "density")):
        traj.reset()
        with pytest.raises(RuntimeError, match=f"^mismatch: {word} requires positive voxel volume$"):
            getattr(vp, name)(sel, sel, (0.0, 1, 1), (2, 2, 2)).run(traj, system)
    # A unit of 0 makes an axis of more voxels than can be counted: refused too.
    traj.reset()
    with pytest.raises(RuntimeError, match="^parse error: count_in_voxel grid of"):
        vp.PyCountInVoxelPlan(sel, sel, (0.0, 1, 1), (2, 2, 2)).run(traj, system)


def _numpy_grid(frames, centre_idx, atoms, unit, region, shift, dims):
    """Per-voxel count statistics by NumPy histogramdd (x fastest)."""
    counts = []
    edges = [np.arange(n + 1) * u for n, u in zip(dims, unit)]
    for pos in frames:
        corner = pos[centre_idx].astype(float).mean(axis=0) - shift
        d = pos[atoms].astype(float) - corner
        d = d[((d >= 0) & (d <= region)).all(axis=1)]
        h = np.histogramdd(d, bins=edges)[0]
        counts.append(h.transpose(2, 1, 0).ravel())  # (x, y, z) -> x fastest
    c = np.array(counts)
    return c.mean(axis=0), c.std(axis=0), c[0], c[-1], c.min(axis=0), c.max(axis=0)


def test_counts_match_numpy_histogramdd(vp, villin):
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    water, ca = system.select("name OW"), system.select("name CA")
    unit, region = (2.0, 2.5, 3.0), (20.0, 22.5, 27.0)
    shift = tuple(r / 2 for r in region)
    out = vp.PyWaterCountPlan(water, ca, unit, region, shift=shift).run(traj, system)
    assert out["dims"] == [11, 10, 10]
    traj.reset()
    coords = traj.read_chunk(200)["coords"]
    mean, std, first, last, lo, hi = _numpy_grid(coords, np.array(ca.indices), np.array(water.indices),
                                                 np.array(unit), np.array(region), np.array(shift), out["dims"])
    assert len(coords) == 101 and first.sum() > 100
    np.testing.assert_allclose(out["mean"], mean, rtol=1e-6)
    np.testing.assert_allclose(out["std"], std, rtol=1e-5, atol=1e-6)
    for key, ref in (("first", first), ("last", last), ("min", lo), ("max", hi)):
        np.testing.assert_array_equal(out[key], ref)
    # The other grid classes count the same voxels; density and volmap per
    # cubic Angstrom of voxel.
    for name in ("PyCountInVoxelPlan", "PyVolmapPlan", "PyDensityPlan"):
        traj.reset()
        other = getattr(vp, name)(water, ca, unit, region, shift=shift).run(traj, system, frame_indices=[0, 100])
        np.testing.assert_array_equal(other["first"], first)
        np.testing.assert_array_equal(other["last"], last)
        scale = 1.0 if name == "PyCountInVoxelPlan" else 1.0 / np.prod(unit)
        np.testing.assert_allclose(other["mean"], (first + last) / 2 * scale, rtol=1e-6)


def test_nan_positions_lie_in_no_voxel(vp):
    """An atom with a NaN coordinate is counted nowhere (not in voxel 0) and
    takes no voxel from the free volume; it is left out of the centre too, and
    a centre of such atoms only places no atom at all. Expected grids from the
    NumPy form of the rule, 0 <= p - corner <= region."""
    nan = np.nan
    xyz = np.array([[[1.5, 0.5, 0.5], [nan, 0.5, 0.5], [0.5, 0.5, nan], [0.2, 0.2, 0.2]]], np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * xyz.shape[1]})
    sel, unit, region = system.select("all"), (1.0, 1.0, 1.0), (2.0, 2.0, 2.0)
    finite = np.array([0, 3])
    grid_classes = GRID_CLASSES + ("PyFreeVolumePlan",)
    cases = [  # (centre atoms, shift, atoms expected in a voxel)
        ([], (0.0, 0.0, 0.0), finite),
        ([0, 3], (0.85, 0.35, 0.35), finite),  # corner at the origin again
        ([1], (0.0, 0.0, 0.0), np.array([], int)),  # NaN centre
        ([0, 2], (0.0, 0.0, 0.0), np.array([0])),  # the centre of atom 0 alone
    ]
    for centre, shift, expect in cases:
        present = xyz[0, centre].astype(float)
        present = present[np.isfinite(present).all(axis=1)]
        corner = (present.mean(axis=0) if len(present) else np.full(3, nan)) if centre else np.zeros(3)
        corner = corner - shift
        d = xyz[0].astype(float) - corner
        inside = np.nonzero(((d >= 0) & (d <= region)).all(axis=1))[0]
        np.testing.assert_array_equal(inside, expect)
        want = np.zeros(27)
        for i in inside:
            ix = np.floor(d[i] / unit).astype(int)
            want[ix[0] + 3 * (ix[1] + 3 * ix[2])] += 1
        for name in grid_classes:
            plan = getattr(vp, name)(sel, system.select_indices(centre), unit, region, shift=shift)
            out = plan.run(vp.PyTrajectory.from_numpy(xyz), system)
            got = 1 - out["first"] if name == "PyFreeVolumePlan" else out["first"]
            np.testing.assert_array_equal(got, np.minimum(want, 1) if name == "PyFreeVolumePlan" else want,
                                          err_msg=f"{name} centre {centre}")
