"""Helix bundle class: three ideal alpha helices (CA only) tilted about a
bundle, whose helix axes MDAnalysis HELANAL recovers exactly; our per-helix
directions (bottom to top centres of five-turn blocks, which lie on the
axis) against HELANAL's global axes, the tilts against the frame's z axis,
the reference frame of the bundle axis, kinks, groups across a cell face,
the result layout and the option errors."""
import warnings

import numpy as np
import pytest

RES = 36      # residues per helix: two blocks of 18 = five turns each
AXES = [(0.2, 0.1, 1.0), (-0.1, 0.3, 1.0), (0.0, -0.25, 1.0)]
ORIGINS = [(8.0, 0.0, 0.0), (-4.0, 7.0, 0.0), (-4.0, -7.0, 0.0)]


def rotation_to(v):
    v = np.asarray(v, float) / np.linalg.norm(v)
    z = np.array([0.0, 0.0, 1.0])
    c = np.cross(z, v)
    s = np.linalg.norm(c)
    if s < 1e-12:
        return np.eye(3)
    k = c / s
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + K * s + K @ K * (1 - v @ z)


def helix(axis, origin, phase):
    j = np.arange(RES)
    t = np.radians(100.0 * j) + phase
    local = np.stack([2.3 * np.cos(t), 2.3 * np.sin(t), 1.5 * j], axis=1)
    return local @ rotation_to(axis).T + np.asarray(origin)


@pytest.fixture(scope="module")
def bundle():
    """(positions (3 frames, 108, 3), HELANAL global axes (3 frames, 3 helices, 3))."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.helix_analysis import HELANAL
    warnings.filterwarnings("ignore")
    frames = []
    for f in range(3):
        spin = rotation_to((0.1 * f, -0.05 * f, 1.0))  # the whole bundle turns from frame to frame
        frames.append(np.concatenate([helix(a, o, k + f) for k, (a, o) in enumerate(zip(AXES, ORIGINS))]) @ spin.T)
    frames = np.array(frames)
    n = frames.shape[1]
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["CA"] * n)
    u.add_TopologyAttr("resnames", ["ALA"] * n)
    u.add_TopologyAttr("resids", list(range(1, n + 1)))
    from MDAnalysis.coordinates.memory import MemoryReader
    u.trajectory = MemoryReader(frames.astype(np.float32))
    sel = [f"resid {1 + k * RES}-{(k + 1) * RES}" for k in range(3)]
    h = HELANAL(u, select=sel).run()
    axes = np.stack([np.asarray(h.results.global_axis[k]) for k in range(3)], axis=1)
    return frames.astype(np.float32), axes


def run(vp, coords, top, bottom, n_axes, kink=None, box=None, names=None, frame_indices=None, **kw):
    n = coords.shape[1]
    system = vp.PySystem.from_arrays({"name": names or ["CA"] * n, "resid": list(range(1, n + 1))})
    sel = lambda idx: system.select_indices(sorted(idx))  # noqa: E731
    plan = vp.PyBundlePlan(sel(top), sel(bottom), n_axes, kink_selection=None if kink is None else sel(kink), **kw)
    return plan.run(vp.PyTrajectory.from_numpy(coords, box=box), system, frame_indices=frame_indices)


def blocks(part):
    return [k * RES + j for k in range(3) for j in (range(RES // 2, RES) if part == "top" else range(RES // 2))]


def test_directions_against_helanal(vp, bundle):
    coords, axes = bundle
    system = vp.PySystem.from_arrays({"name": ["CA"] * coords.shape[1]})
    plan = vp.PyBundlePlan(system.select_indices(blocks("top")), system.select_indices(blocks("bottom")), 3,
                           use_z_reference=True)
    out = plan.run(vp.PyTrajectory.from_numpy(coords), system)
    # HELANAL's axis runs from the last residue to the first: ours bottom to top
    np.testing.assert_allclose(out["direction"], -axes, atol=2e-5)
    tilt = np.degrees(np.arccos(np.clip(-axes[..., 2], -1, 1)))
    np.testing.assert_allclose(out["tilt"], tilt, atol=2e-3)
    np.testing.assert_allclose(out["length"], 18 * 1.5, rtol=1e-5)  # block centres 18 rises apart


def test_bundle_reference_frame(vp, bundle):
    coords, _ = bundle
    z = run(vp, coords, blocks("top"), blocks("bottom"), 3, use_z_reference=True)
    b = run(vp, coords, blocks("top"), blocks("bottom"), 3)
    # turning the bundle axis onto +z keeps lengths, distances and the angles between helices
    for key in ("length", "distance"):
        np.testing.assert_allclose(b[key], z[key], rtol=1e-5, atol=1e-5)
    cos = lambda d: np.einsum("fik,fjk->fij", d, d)  # noqa: E731
    np.testing.assert_allclose(cos(b["direction"]), cos(z["direction"]), atol=1e-5)
    # the bundle axis is the mean top minus the bundle centre, and in its own frame it is z
    mean_top = b["top"].mean(axis=1)
    np.testing.assert_allclose(mean_top[:, :2], 0.0, atol=1e-4)
    assert (mean_top[:, 2] > 0).all()
    np.testing.assert_allclose(np.linalg.norm(b["reference_axis"], axis=1), 1.0, rtol=1e-6)
    # and the z-shift is the midpoint's z in that frame
    np.testing.assert_allclose(b["z_shift"], b["mid"][..., 2], rtol=1e-6)


def test_parallel_bundle_and_layout(vp):
    # four parallel rods along a slanted axis: tilt 0 whatever the slant
    axis = np.array([1.0, 2.0, 2.0]) / 3.0
    rods = [np.array([3.0, 0, 0]), np.array([-3.0, 0, 0]), np.array([0, 3.0, 0]), np.array([0, -3.0, 0])]
    rot = rotation_to(axis)
    pts = []
    for r in rods:
        pts += [rot @ (r + (0, 0, -5.0)), rot @ (r + (0, 0, 5.0))]
    coords = np.array([pts] * 2, np.float32)
    bottom, top = list(range(0, 8, 2)), list(range(1, 8, 2))
    out = run(vp, coords, top, bottom, 4, box=np.array([[100, 100, 100]] * 2, np.float32), length_scale=10.0)
    np.testing.assert_allclose(out["tilt"], 0.0, atol=2e-3)
    np.testing.assert_allclose(out["reference_axis"], [axis] * 2, atol=1e-6)
    np.testing.assert_allclose(out["length"], 100.0, rtol=1e-6)
    np.testing.assert_allclose(out["top"][..., 2], 50.0, rtol=1e-6)
    assert list(out) == ["labels", "time", "reference_axis", "top", "bottom", "mid", "direction", "length",
                         "distance", "z_shift", "tilt", "radial_tilt", "lateral_tilt", "kink", "kink_angle",
                         "kink_radial", "kink_lateral", "frames", "axes", "has_kink", "use_z_reference",
                         "mass_weighted", "used_box", "length_scale"]
    assert out["labels"] == ["axis_1", "axis_2", "axis_3", "axis_4"]
    assert out["top"].shape == (2, 4, 3) and out["tilt"].shape == (2, 4) and out["reference_axis"].shape == (2, 3)
    assert out["kink"] is None and out["has_kink"] is False and out["used_box"] is True
    assert (out["frames"], out["axes"], out["length_scale"], out["mass_weighted"]) == (2, 4, 10.0, True)
    np.testing.assert_array_equal(out["time"], [0.0, 1.0])
    zero = run(vp, coords, top, bottom, 4, frame_indices=[])
    assert zero["top"].shape == (0, 4, 3) and zero["tilt"].shape == (0, 4) and zero["frames"] == 0
    # with use_z_reference the same bundle is tilted by the axis' angle to z
    z = run(vp, coords, top, bottom, 4, use_z_reference=True)
    np.testing.assert_allclose(z["tilt"], np.degrees(np.arccos(axis[2])), atol=2e-3)


def test_kinks_and_degenerate_helices(vp):
    # one helix bent by 90 degrees at its kink, another straight
    coords = np.array([[[0, 0, 0], [0, 0, 5], [5, 0, 5], [10, 0, 0], [10, 0, 5], [10, 0, 10]]], np.float32)
    out = run(vp, coords, top=[2, 5], bottom=[0, 3], n_axes=2, kink=[1, 4], use_z_reference=True)
    assert out["has_kink"] is True and out["kink"].shape == (1, 2, 3)
    np.testing.assert_allclose(out["kink_angle"][0], [90.0, 0.0], atol=1e-4)
    # coinciding top and bottom: zero direction, length 0, tilt 90, no radial or lateral part
    same = np.array([[[1, 1, 1], [1, 1, 1], [4, 0, 0], [4, 0, 3]]], np.float32)
    out = run(vp, same, top=[1, 3], bottom=[0, 2], n_axes=2, use_z_reference=True)
    assert out["direction"][0, 0].tolist() == [0, 0, 0] and out["length"][0, 0] == 0
    assert out["tilt"][0, 0] == 90.0 and out["radial_tilt"][0, 0] == 0 and out["lateral_tilt"][0, 0] == 0


def test_groups_across_a_face_and_masses(vp):
    # a top group straddling the x face of a 20 A box centres at the face
    # (x = 20, beside its first atom), not mid-box (x = 10) as without a cell,
    # and the bottom joins it at the nearest image: an axis of 5 A along z
    coords = np.array([[[0, 0, 0], [19.5, 0, 5], [0.5, 0, 5]]], np.float32)
    box = np.array([[20, 20, 20]], np.float32)
    out = run(vp, coords, top=[1, 2], bottom=[0], n_axes=1, box=box, use_z_reference=True)
    np.testing.assert_allclose(out["length"], [[5.0]], rtol=1e-6)
    np.testing.assert_allclose(out["tilt"], [[0.0]], atol=1e-4)
    # two short helices across the z face of a 40 A cube: 5 A axes (35 A
    # between the raw centres)
    pair = np.array([[[5, 5, 37.5], [25, 5, 37.5], [5, 5, 2.5], [25, 5, 2.5]]], np.float32)
    two = run(vp, pair, top=[2, 3], bottom=[0, 1], n_axes=2, box=np.float32([[40, 40, 40]]))
    np.testing.assert_allclose(two["length"], [[5.0, 5.0]], rtol=1e-6)
    out = run(vp, coords, top=[1, 2], bottom=[0], n_axes=1, use_z_reference=True)
    np.testing.assert_allclose(out["length"], [[np.hypot(10.0, 5.0)]], rtol=1e-6)
    assert out["used_box"] is False
    # all masses zero: the group's first atom
    system = vp.PySystem.from_arrays({"name": ["X"] * 3, "mass": [0.0, 0.0, 0.0]})
    o = vp.PyBundlePlan(system.select_indices([1, 2]), system.select_indices([0]), 1, use_z_reference=True).run(
        vp.PyTrajectory.from_numpy(np.array([[[0, 0, 0], [0, 0, 5], [3, 0, 5]]], np.float32)), system)
    np.testing.assert_allclose(o["length"], [[5.0]], rtol=1e-6)


def test_option_errors(vp):
    coords = np.zeros((1, 7, 3), np.float32)
    for kw, msg in (({"n_axes": 0}, "parse error: bundle n_axes must be > 0"),
                    ({"n_axes": 2, "length_scale": float("nan")}, "parse error: bundle length_scale must be finite and > 0"),
                    ({"n_axes": 2, "top": []}, "mismatch: bundle top and bottom selections must be non-empty"),
                    ({"n_axes": 2, "top": list(range(7))}, "mismatch: bundle selection sizes must be divisible by n_axes"),
                    ({"n_axes": 2, "kink": []}, "mismatch: bundle kink selection size must be divisible by n_axes")):
        args = {"top": [0, 1], "bottom": [2, 3], "n_axes": 2}
        args.update(kw)
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            run(vp, coords, args.pop("top"), args.pop("bottom"), args.pop("n_axes"), **args)
    system = vp.PySystem.from_arrays({"name": ["X"] * 7})
    s = system.select("all")
    for bad in ({"use_z_reference": None}, {"mass_weighted": None}):
        with pytest.raises(TypeError):
            vp.PyBundlePlan(s, s, 1, **bad)
    with pytest.raises(OverflowError):
        vp.PyBundlePlan(s, s, -1)


def test_villin_helices(vp):
    """The three villin headpiece helices, three CA atoms at each end."""
    from pathlib import Path
    data = Path(__file__).resolve().parents[1] / "data"
    system = vp.PySystem.from_pdb(str(data / "plans_villin_protein.pdb"))
    top = system.select("name CA and (resid 48:50 or resid 56:58 or resid 70:72)")
    bottom = system.select("name CA and (resid 44:46 or resid 54:56 or resid 63:65)")
    kink = system.select("name CA and (resid 47 or resid 55 or resid 67)")
    traj = vp.PyTrajectory.open_xtc(str(data / "plans_villin_protein.xtc"), system)
    out = vp.PyBundlePlan(top, bottom, 3, kink_selection=kink).run(traj, system)
    F = out["frames"]
    assert F == 51 and out["axes"] == 3 and out["used_box"] is True
    assert out["mid"].shape == (F, 3, 3) and out["kink_angle"].shape == (F, 3)
    assert ((out["tilt"] >= 0) & (out["tilt"] <= 180)).all() and np.isfinite(out["kink_lateral"]).all()
