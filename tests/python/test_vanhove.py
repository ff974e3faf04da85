"""Self van Hove correlation class: a wrapped random walk written with
MDAnalysis against a NumPy histogram of displacements unwrapped by MDAnalysis'
NoJump, plus the post-processing options (integral profile, curves) and the
class's errors."""
import warnings

import numpy as np
import pytest

N_ATOMS, FRAMES, DT, BOX = 8, 25, 2.0, 12.0


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """(pdb, xtc): N_ATOMS atoms random-walking in a BOX A cube, wrapped into
    it so that the plan must unwrap, frames DT ps apart."""
    pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("vanhove")
    rng = np.random.default_rng(11)
    pos = 6.0 + np.cumsum(rng.normal(scale=0.9, size=(FRAMES, N_ATOMS, 3)), axis=0)
    pos = np.mod(pos, BOX)
    return write_frames(tmp, "walk", pos, BOX, DT)


def write_frames(tmp, name, positions, box, dt=1.0):
    """(pdb, xtc) of OW atoms at `positions` (frames, atoms, 3) in a cube of
    edge `box`, frames dt ps apart."""
    import MDAnalysis as mda
    n = positions.shape[1]
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["OW"] * n)
    u.add_TopologyAttr("resnames", ["SOL"] * n)
    u.add_TopologyAttr("resids", list(range(1, n + 1)))
    u.add_TopologyAttr("elements", ["O"] * n)
    u.dimensions = [box, box, box, 90, 90, 90]
    pdb, xtc = tmp / f"{name}.pdb", tmp / f"{name}.xtc"
    u.atoms.positions = positions[0]
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), n) as w:
        for f, p in enumerate(positions):
            u.atoms.positions = p
            u.trajectory.ts.time = f * dt
            w.write(u.atoms)
    return pdb, xtc


def reference(pdb, xtc, r_bin, r_max, unwrap=True):
    """Per-lag histogram of |x(q + w) - x(q)| / (pairs * atoms * r_bin)."""
    import MDAnalysis as mda
    u = mda.Universe(str(pdb), str(xtc))
    if unwrap:
        from MDAnalysis.transformations.nojump import NoJump
        u.trajectory.add_transformations(NoJump())
    x = np.array([ts.positions.astype(np.float64) for ts in u.trajectory])
    n_r = int(np.ceil(r_max / r_bin))
    g = np.zeros((FRAMES, n_r))
    for w in range(FRAMES):
        d = np.sqrt(((x[w:] - x[: FRAMES - w]) ** 2).sum(axis=2)).ravel()
        d = d[d < r_max]
        j = np.floor(d / r_bin).astype(int)
        np.add.at(g[w], j[j < n_r], 1.0)
        g[w] /= (FRAMES - w) * N_ATOMS * r_bin
    return g


def run_vh(vp, pdb, xtc, run_kw=None, **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyVanHovePlan(system.select("all"), **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu", **(run_kw or {}))


@pytest.mark.parametrize("unwrap", [True, False])
def test_wrapped_walk_vs_numpy_and_nojump(vp, walk, unwrap):
    pdb, xtc = walk
    r_bin, r_max = 0.25, 9.0
    out = run_vh(vp, pdb, xtc, r_bin=r_bin, r_max=r_max, remove_pbc_jumps=unwrap)
    assert list(out) == ["time", "time_sqrt", "r", "matrix", "counts", "r_bin", "r_max"]
    assert out["matrix"].dtype == np.float32 and out["counts"].dtype == np.uint64
    assert out["matrix"].shape == (FRAMES, 36)
    np.testing.assert_allclose(out["time"], np.arange(FRAMES) * DT, rtol=1e-6)
    np.testing.assert_allclose(out["time_sqrt"], np.sqrt(np.arange(FRAMES) * DT), rtol=1e-6)
    np.testing.assert_allclose(out["r"], np.arange(36) * r_bin, rtol=1e-6)
    np.testing.assert_array_equal(out["counts"], FRAMES - np.arange(FRAMES))
    assert out["r_bin"] == r_bin and out["r_max"] == r_max
    want = reference(pdb, xtc, r_bin, r_max, unwrap)
    np.testing.assert_allclose(out["matrix"], want, rtol=1e-5, atol=1e-6)


def test_integral_and_curves(vp, walk):
    pdb, xtc = walk
    base = run_vh(vp, pdb, xtc, r_bin=0.5, r_max=4.0, max_lag=6)
    g = base["matrix"]
    T, B = g.shape
    assert T == 7 and B == 8

    out = run_vh(vp, pdb, xtc, r_bin=0.5, r_max=4.0, max_lag=6,
                 run_kw=dict(integral_radius=1.3, curve_lags=[0, -1, T, -T - 1, 0], curve_step=3))
    assert list(out)[7:] == ["integral_radius", "integral", "curve_indices", "curve_time", "curve_matrix"]
    assert out["integral_radius"] == np.float32(1.3)
    # bins below the radius times their width, the bin holding it by its part below
    want = 0.5 * (g[:, 0].astype(np.float64) + g[:, 1]) + 0.3 * g[:, 2]
    np.testing.assert_allclose(out["integral"], want, rtol=1e-5)
    # lag 0: every atom in the first bin, which integrates to 1
    assert out["integral"][0] == pytest.approx(1.0, rel=1e-6)
    assert out["curve_indices"].dtype == np.int64
    np.testing.assert_array_equal(out["curve_indices"], [0, T - 1, 0])
    np.testing.assert_array_equal(out["curve_time"], base["time"][[0, T - 1, 0]])
    np.testing.assert_array_equal(out["curve_matrix"], g[[0, T - 1, 0]])

    cases = [  # (run arguments, integral expected, curve indices expected)
        (dict(integral_radius=-0.0), np.zeros(T), None),
        # all bins: the fraction of displacements below r_max, 1 at lag 0
        (dict(integral_radius=100.0), 0.5 * g.sum(axis=1), None),
        (dict(curve_step=3), None, [0, 3, 6]),
        (dict(curve_lags=[]), None, []),
    ]
    for kw, integral, idx in cases:
        o = run_vh(vp, pdb, xtc, r_bin=0.5, r_max=4.0, max_lag=6, run_kw=kw)
        if integral is not None:
            np.testing.assert_allclose(o["integral"], integral, rtol=1e-5)
        if idx is not None:
            np.testing.assert_array_equal(o["curve_indices"], idx)
            assert o["curve_matrix"].shape == (len(idx), B)


def test_errors_and_empty_runs(vp, walk):
    pdb, xtc = walk
    for kw, exc, msg in [
        (dict(integral_radius=-1e-30), ValueError, "integral_radius must be finite and >= 0"),
        (dict(integral_radius=float("nan")), ValueError, "integral_radius must be finite and >= 0"),
        (dict(integral_radius=float("inf"), curve_step=0), ValueError, "integral_radius must be finite and >= 0"),
        (dict(curve_step=0, curve_lags=[1]), ValueError, "curve_step must be positive"),
        (dict(curve_lags="01"), TypeError, "curve_lags"),
    ]:
        with pytest.raises(exc, match=msg):
            run_vh(vp, pdb, xtc, run_kw=kw)

    with pytest.raises(RuntimeError, match="vanhove requires r_bin > 0"):
        run_vh(vp, pdb, xtc, r_bin=0.0)
    with pytest.raises(RuntimeError, match="vanhove sqrt_time_bin must be finite and > 0"):
        run_vh(vp, pdb, xtc, sqrt_time_bin=-1.0)

    out = run_vh(vp, pdb, xtc, r_bin=0.5, r_max=2.0, run_kw=dict(frame_indices=[], integral_radius=1.0))
    assert out["matrix"].shape == (0, 0) and out["time"].size == 0 and out["integral"].size == 0
    assert out["r_bin"] == 0.5 and out["r_max"] == 2.0


def test_sqrt_time_binning(vp, walk):
    pdb, xtc = walk
    out = run_vh(vp, pdb, xtc, r_bin=0.5, r_max=4.0, sqrt_time_bin=2.0)
    # g = 2 ps: lag w goes to bin round(sqrt(2 w) / 2); the last lag 24 -> round(3.46) = 3.
    bins = np.floor(np.sqrt(2.0 * np.arange(FRAMES)) / 2.0 + 0.5).astype(int)
    want = np.bincount(bins, weights=FRAMES - np.arange(FRAMES))
    np.testing.assert_array_equal(out["counts"], want)
    np.testing.assert_allclose(out["time_sqrt"], np.arange(4) * 2.0)
    np.testing.assert_allclose(out["time"], (np.arange(4) * 2.0) ** 2)
    # Each row is the pair-weighted mean of the per-lag rows that fall into it.
    lin = reference(pdb, xtc, 0.5, 4.0) * (FRAMES - np.arange(FRAMES))[:, None]
    rows = np.array([lin[bins == b].sum(axis=0) / want[b] for b in range(4)])
    np.testing.assert_allclose(out["matrix"], rows, rtol=1e-5, atol=1e-6)


def test_integral_counts_displacements_below_the_radius(vp, walk, tmp_path):
    """The integral up to R is the share of displacements shorter than R: a
    single 0.55 A step is not below 0.5 A, and on the wrapped walk the
    integral matches a NumPy count of NoJump-unwrapped displacements (R on a
    bin edge exactly; R inside a bin adds that bin's part below R)."""
    pytest.importorskip("MDAnalysis")
    step = np.array([[[1.0, 1.0, 1.0]], [[1.55, 1.0, 1.0]]])
    pdb, xtc = write_frames(tmp_path, "step", step, 20.0)
    # the bin [0.5, 0.6) holding the step counts by its part below R
    for radius, want in [(0.45, 0.0), (0.5, 0.0), (0.55, 0.5), (0.575, 0.75), (0.6, 1.0), (3.0, 1.0)]:
        out = run_vh(vp, pdb, xtc, r_bin=0.1, r_max=2.0, run_kw=dict(integral_radius=radius))
        assert out["integral"][0] == pytest.approx(1.0, rel=1e-6)  # lag 0: no displacement
        assert out["integral"][1] == pytest.approx(want, abs=1e-5), radius

    pdb, xtc = walk
    import MDAnalysis as mda
    from MDAnalysis.transformations.nojump import NoJump
    u = mda.Universe(str(pdb), str(xtc))
    u.trajectory.add_transformations(NoJump())
    x = np.array([ts.positions.astype(np.float64) for ts in u.trajectory])
    r_bin = 0.25
    for radius in (1.0, 1.5, 1.6):
        out = run_vh(vp, pdb, xtc, r_bin=r_bin, r_max=9.0, scale_to_average_box=False,
                     run_kw=dict(integral_radius=radius))
        q = int(np.floor(radius / r_bin + 1e-9))
        for w in (1, 2, 5):
            d = np.sqrt(((x[w:] - x[:-w]) ** 2).sum(axis=2)).ravel()
            below = np.count_nonzero(d < q * r_bin)
            inside = np.count_nonzero((d >= q * r_bin) & (d < (q + 1) * r_bin))
            want = (below + (radius - q * r_bin) / r_bin * inside) / d.size
            # one displacement on a bin edge may fall either way
            assert out["integral"][w] == pytest.approx(want, abs=1.01 / d.size), (radius, w)
