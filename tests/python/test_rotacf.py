"""Rotational autocorrelation plan: three-atom molecules tumbling at random,
written with MDAnalysis, against a NumPy all-origin reference; a rod longer
than half its cube across a face, its end beads listed first or in bonded
order, against the rod made whole along its bonds, and a rod beside 20,000
atoms at one point (its first bond as built, in time near the dielectric's
on the same group); villin's water O-H and
H-H vectors against waterdynamics' WaterOrientationalRelaxation; and the
class's option handling."""
import shutil
import warnings

import numpy as np
import pytest

N_RES, FRAMES, DT = 5, 30, 0.5


@pytest.fixture(scope="module")
def tumble(tmp_path_factory):
    """(pdb, xtc, positions): N_RES three-atom residues whose arms turn at
    random, frames DT ps apart, far from every cell face."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("rotacf")
    rng = np.random.default_rng(11)
    n = 3 * N_RES
    arms = 1.5 + rng.normal(scale=0.6, size=(N_RES, 2, 3))
    pos = np.empty((FRAMES, n, 3))
    for f in range(FRAMES):
        arms += rng.normal(scale=0.35, size=arms.shape)
        for r in range(N_RES):
            c = 50.0 + 8.0 * r
            pos[f, 3 * r] = c
            pos[f, 3 * r + 1] = c + arms[r, 0]
            pos[f, 3 * r + 2] = c + arms[r, 1]
    u = mda.Universe.empty(n, n_residues=N_RES, atom_resindex=np.repeat(np.arange(N_RES), 3), trajectory=True)
    u.add_TopologyAttr("names", ["O", "H1", "H2"] * N_RES)
    u.add_TopologyAttr("resnames", ["MOL"] * N_RES)
    u.add_TopologyAttr("resids", list(range(1, N_RES + 1)))
    u.dimensions = [150, 150, 150, 90, 90, 90]
    pdb, xtc = tmp / "t.pdb", tmp / "t.xtc"
    u.atoms.positions = pos[0]
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), n) as w:
        for f in range(FRAMES):
            u.atoms.positions = pos[f]
            u.trajectory.ts.time = f * DT
            w.write(u.atoms)
    # the file's own (rounded) positions are the reference's input
    stored = np.array([ts.positions.copy() for ts in mda.Universe(str(pdb), str(xtc)).trajectory])
    return pdb, xtc, stored


def reference(pos, orient, legendre=True):
    """P1 and P2 at lags 0 .. F-1, all origins, all residues."""
    p = pos.reshape(pos.shape[0], -1, 3, 3)
    if len(orient) == 2:
        v = p[:, :, orient[1] - 1] - p[:, :, orient[0] - 1]
    else:
        a, b, c = (p[:, :, i - 1] for i in orient)
        v = np.cross(a - b, a - c)
    u = v / np.linalg.norm(v, axis=-1, keepdims=True)
    F = u.shape[0]
    p1, p2 = [], []
    for k in range(F):
        d = np.einsum("tgk,tgk->tg", u[: F - k], u[k:])
        p1.append(d.mean())
        p2.append(1.5 * (d * d).mean() - 0.5 if legendre else (d * d).mean())
    return np.array(p1), np.array(p2)


def run_rotacf(vp, pdb, xtc, sel="all", **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyRotAcfPlan(system.select(sel), **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")


@pytest.mark.parametrize("orient", [[1, 2], [3, 1], [1, 2, 3]])
@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau"])
def test_against_numpy_reference(vp, tumble, orient, lag_mode):
    pdb, xtc, pos = tumble
    time, data = run_rotacf(vp, pdb, xtc, orientation=orient, lag_mode=lag_mode, max_lag=10)
    p1, p2 = reference(pos, orient)
    assert time.dtype == np.float32 and data.dtype == np.float32
    assert data.shape[1] == 4
    n = {"fft": FRAMES, "ring": 11, "multi_tau": 16}[lag_mode]
    np.testing.assert_allclose(time[:n], DT * np.arange(n), rtol=1e-6)
    np.testing.assert_array_equal(data[:, 0], data[:, 1])
    np.testing.assert_array_equal(data[:, 2], data[:, 3])
    np.testing.assert_allclose(data[:n, 0], p1[:n], atol=2e-5)
    np.testing.assert_allclose(data[:n, 2], p2[:n], atol=2e-5)


def rod_beside_a_crowd(vp):
    # A 22-bead rod (1.5 A bonds) with 20,000 atoms at one point a bond past
    # its end, one group in a 40 A cube, its first bond across the x face
    # and turned each of three frames: P1 and P2 of the first bond as built,
    # and a frame of RotAcf within three times (and 3 ms) a frame of the
    # dielectric on the same group, each the best of three runs.
    import time

    n, edge = 20000, 40.0
    rng = np.random.default_rng(31)
    frames, u = [], []
    for f in range(3):
        a = rng.normal(size=3)
        a[0] = abs(a[0]) + 0.5
        a /= np.linalg.norm(a)
        rod = [39.4, 5.0 + 10.0 * f, 8.0 + 9.0 * f] + 1.5 * np.arange(22)[:, None] * a
        frames.append(np.mod(np.vstack([rod, np.repeat(rod[-1:] + 1.5 * a, n, axis=0)]), edge))
        u.append(a)
    frames, u = np.float32(frames), np.array(u)
    assert np.all(frames[:, 1, 0] < 1.5) and np.all(frames[:, 0, 0] > 39.0)
    m = 22 + n
    system = vp.PySystem.from_arrays({"name": ["C"] * m, "resid": [1] * m, "mass": [12.0] * m})
    box = np.float32([[edge] * 3] * 3)
    q = np.r_[1.0, np.zeros(21), np.full(n, -1.0 / n)]
    plans = {"rotacf": lambda: vp.PyRotAcfPlan(system.select("all"), orientation=[1, 2], lag_mode="fft"),
             "dielectric": lambda: vp.PyDielectricPlan(system.select("all"), list(q))}
    best, out = {}, {}
    for name, make in plans.items():
        best[name] = 1e9
        for _ in range(3):
            plan, traj = make(), vp.PyTrajectory.from_numpy(frames, box=box)
            t = time.perf_counter()
            out[name] = plan.run(traj, system, device="cpu")
            best[name] = min(best[name], (time.perf_counter() - t) / 3)
    cos = [(u[: 3 - lag] * u[lag:]).sum(1) for lag in range(3)]
    _, data = out["rotacf"]
    np.testing.assert_allclose(data[:, 0], [c.mean() for c in cos], atol=2e-5)
    np.testing.assert_allclose(data[:, 2], [1.5 * (c * c).mean() - 0.5 for c in cos], atol=2e-5)
    assert best["rotacf"] < 3.0 * best["dielectric"] + 0.003, best


@pytest.mark.parametrize("listing", ["end beads first", "bonded order", "among seven copies", "first bead absent",
                                     "first bead absent every other frame", "an absent atom listed first",
                                     "beside a crowd at one point"])
def test_rod_longer_than_half_the_cell(vp, listing):
    # A 26-bead rod (1.53 A bonds at 154 degrees, 37.3 A from end to end)
    # across the x face of a 40 A cube in six frames, tilted from x by 2.3
    # degrees in the first (its last bead 3.1 A from an image of its first)
    # and by 1.5 to 3.5 degrees about x at random after, turning about its
    # axis: P1 and P2 of its end-to-end vector as it lies whole (made whole
    # along its bonds), with the two end beads listed first (orientation
    # [1, 2]) or the beads in bonded order ([1, 26]), alone or as the first
    # of eight copies 8 A apart in one group. And in bonded order from the
    # second bead to the last ([2, 26]; its nearest image 4.2 A the other
    # way) with the first bead absent in every frame or in every other one,
    # or with an atom absent in every frame listed before the rod: the rod
    # made whole over the atoms present. Beside a crowd: see
    # rod_beside_a_crowd.
    if listing == "beside a crowd at one point":
        rod_beside_a_crowd(vp)
        return
    edge, n = 40.0, 26
    half = np.arcsin(37.3 / (25 * 1.53))
    k = np.arange(n)
    rod = np.stack([k * 1.53 * np.sin(half), (k % 2) * 1.53 * np.cos(half), 0 * k], axis=1)
    rod -= rod.mean(0)
    rng = np.random.default_rng(26)
    frames = []
    for f in range(6):
        tilt = np.radians(2.3 if f == 0 else rng.uniform(1.5, 3.5))
        b, c = (np.pi / 2, 0.0) if f == 0 else rng.uniform(0, 2 * np.pi, 2)
        # Turned by c about x, then tilted towards (0, cos b, sin b).
        spin = np.array([[1, 0, 0], [0, np.cos(c), -np.sin(c)], [0, np.sin(c), np.cos(c)]])
        a = np.array([0.0, -np.sin(b), np.cos(b)])
        ax = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
        turn = np.eye(3) + np.sin(tilt) * ax + (1 - np.cos(tilt)) * ax @ ax
        x = rod @ (turn @ spin).T + [rng.uniform(-1.0, 1.0), rng.uniform(0, edge), rng.uniform(0, edge)]
        frames.append(np.mod(x, edge))
    frames = np.float32(frames)
    # The rod made whole along its bonds, bead by bead.
    steps = np.diff(frames.astype(np.float64), axis=1)
    whole = np.concatenate([frames[:, :1], frames[:, :1] + np.cumsum(steps - edge * np.round(steps / edge), axis=1)],
                           axis=1)
    gap = whole[0, -1] - whole[0, 0] - [edge, 0, 0]
    assert 3.0 < np.linalg.norm(gap) < 3.2
    absent = "absent" in listing
    v = whole[:, -1] - whole[:, 1 if absent else 0]
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    cos = [(v[: len(v) - lag] * v[lag:]).sum(1) for lag in range(len(v))]
    order, orientation = (([0, n - 1] + list(range(1, n - 1)), [1, 2]) if listing == "end beads first"
                          else (list(range(n)), [2, n]) if absent else (list(range(n)), [1, n]))
    frames = frames[:, order]
    if listing.startswith("first bead absent"):
        frames[::2 if "other" in listing else 1, 0] = np.nan
    if listing == "an absent atom listed first":
        frames = np.concatenate([np.full((len(frames), 1, 3), np.nan, np.float32), frames], axis=1)
        orientation = [3, n + 1]
    if listing == "among seven copies":
        frames = np.float32(np.mod(np.concatenate([frames + [0.0, 8.0 * (j % 4), 8.0 * (j // 4)] for j in range(8)],
                                                  axis=1), edge))
    m = frames.shape[1]
    system = vp.PySystem.from_arrays({"name": ["C"] * m, "resid": [1] * m, "mass": [12.0] * m})
    traj = vp.PyTrajectory.from_numpy(frames, box=np.float32([[edge] * 3] * len(frames)))
    _, data = vp.PyRotAcfPlan(system.select("all"), orientation=orientation, lag_mode="fft").run(traj, system,
                                                                                                 device="cpu")
    np.testing.assert_allclose(data[:, 0], [c.mean() for c in cos], atol=2e-5)
    np.testing.assert_allclose(data[:, 2], [1.5 * (c * c).mean() - 0.5 for c in cos], atol=2e-5)


def test_mean_squared_cosine_and_group_types(vp, tumble):
    pdb, xtc, pos = tumble
    time, data = run_rotacf(vp, pdb, xtc, orientation=(1, 2), p2_legendre=False, lag_mode="fft",
                            group_types=[0, 2, 0, 2, 0])
    assert data.shape == (FRAMES, 8)
    _, cos2 = reference(pos, [1, 2], legendre=False)
    np.testing.assert_allclose(data[:, 7], cos2, atol=2e-5)
    # type 1 has no group: 0 in every row, lag 0 included
    assert not data[:, [1, 5]].any()
    np.testing.assert_array_equal(data[0], np.float32([1, 0, 1, 1, 1, 0, 1, 1]))
    # types 0 and 2 average three and two residues
    sub = reference(pos.reshape(FRAMES, N_RES, 3, 3)[:, [0, 2, 4]].reshape(FRAMES, -1, 3), [1, 2])[0]
    np.testing.assert_allclose(data[:, 0], sub, atol=2e-5)


def test_villin_water_vs_water_orientational_relaxation(vp, villin, tmp_path):
    """Both average over every origin at a lag of one frame (the peer
    spaces its origins by the lag, so longer lags differ by design)."""
    pytest.importorskip("MDAnalysis")
    wd = pytest.importorskip("waterdynamics.waterdynamics")
    import MDAnalysis as mda
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    sel = "resname SOL and resid 1000:1060"
    u = mda.Universe(str(pdb), str(xtc))
    wor = wd.WaterOrientationalRelaxation(u, "resname SOL and resid 1000 to 1060", 0, u.trajectory.n_frames, 1, order=2)
    wor.run()
    oh, hh, _ = wor.timeseries[0]
    time, data = run_rotacf(vp, pdb, xtc, sel=sel, orientation=[1, 2], lag_mode="ring", max_lag=1)
    assert data[1, 2] == pytest.approx(oh, abs=2e-5)
    time, data = run_rotacf(vp, pdb, xtc, sel=sel, orientation=[2, 3], lag_mode="ring", max_lag=1)
    assert data[1, 2] == pytest.approx(hh, abs=2e-5)
    assert 0.0 < hh < 1.0


def test_option_errors(vp, tumble):
    pdb, _, _ = tumble
    sel = vp.PySystem.from_pdb(str(pdb)).select("all")
    cases = [
        (dict(orientation=None), "orientation indices required for rotacf plan"),
        (dict(), "orientation indices required for rotacf plan"),
        (dict(orientation=[0, 2]), "orientation indices are 1-based and must be >= 1"),
        (dict(orientation=[0, 1, 2, 3]), "orientation indices are 1-based and must be >= 1"),
        (dict(orientation=[1, 2, 3, 4]), "orientation must be length-2 (vector) or length-3 (plane) indices"),
        (dict(orientation=[]), "orientation must be length-2 (vector) or length-3 (plane) indices"),
        (dict(orientation=[1, 2], lag_mode="FFT"), "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"),
        (dict(orientation=[0, 2], group_by="Resid"), "invalid group_by 'Resid'"),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError, match=None) as e:
            vp.PyRotAcfPlan(sel, **kw)
        assert msg in str(e.value), (kw, str(e.value))
    with pytest.raises(OverflowError):
        vp.PyRotAcfPlan(sel, orientation=[1, -2])
    with pytest.raises(TypeError):
        vp.PyRotAcfPlan(sel, orientation=[1, 2], frame_decimation=[0, 1])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        vp.PyRotAcfPlan(sel, orientation=[1, 2], frame_decimation=(0, 1, 2))
    for bad in (dict(p2_legendre=None), dict(group_by=None)):
        with pytest.raises(TypeError):
            vp.PyRotAcfPlan(sel, orientation=[1, 2], **bad)
    vp.PyRotAcfPlan(sel, orientation=[1, 2], group_by="chain_resid", lag_mode="multi-tau", multi_tau_m=0,
                    multi_tau_levels=0)


def test_run_errors(vp, tumble, tmp_path):
    pdb, xtc, _ = tumble
    with pytest.raises(RuntimeError, match="orientation index out of range"):
        run_rotacf(vp, pdb, xtc, orientation=[1, 4])
    with pytest.raises(RuntimeError, match="group_types length does not match group count"):
        run_rotacf(vp, pdb, xtc, orientation=[1, 2], group_types=[0, 1])
    # frame_indices thin the run: every second frame doubles the spacing
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyRotAcfPlan(system.select("all"), orientation=[1, 2], lag_mode="fft")
    time, _ = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu",
                       frame_indices=list(range(0, FRAMES, 2)))
    np.testing.assert_allclose(time, 2 * DT * np.arange(FRAMES // 2), rtol=1e-6)
    # uneven spacing is refused
    with pytest.raises(RuntimeError, match="^mismatch: rotacf requires uniform frame spacing for lag-time output: "
                       "a spacing of 1 ps differs from 0.5 ps by more than .* ps [(]time_binning's first value"):
        plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu", frame_indices=[0, 1, 3])


def test_zero_strides_are_refused_at_run(vp, tumble):
    pdb, xtc, _ = tumble
    for kw in (dict(frame_decimation=(0, 0)), dict(dt_decimation=(2, 0, 10, 1))):
        with pytest.raises(RuntimeError, match="stride"):
            run_rotacf(vp, pdb, xtc, orientation=[1, 2], **kw)


def test_every_water_as_one_group_gives_each_waters_own_vectors(vp, villin, tmp_path):
    """Every water of villin as one group (a PDB chain of its own): the
    anchors of its first water, O-H (a bond, the shortest link of either
    atom) and H-H (no bond: read off the part of the group joining them),
    give what that water alone gives, frame by frame through the lags."""
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    first = next(int(line[22:26]) for line in open(pdb) if line.startswith(("ATOM", "HETATM")) and "SOL" in line)
    one = f"resname SOL and resid {first}"
    for orientation in ([1, 2], [2, 3]):
        _, alone = run_rotacf(vp, pdb, xtc, sel=one, orientation=orientation, group_by="chain", lag_mode="fft")
        _, every = run_rotacf(vp, pdb, xtc, sel="resname SOL", orientation=orientation, group_by="chain",
                              lag_mode="fft")
        np.testing.assert_allclose(every, alone, atol=1e-6, err_msg=str(orientation))
