"""Mean-square displacement plan: a synthetic random walk written with
MDAnalysis and villin's water oxygens, against MDAnalysis' EinsteinMSD
(FFT and windowed), plus the class's option handling."""
import shutil
import warnings

import numpy as np
import pytest

N_RES, FRAMES, DT = 6, 40, 2.0


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """(pdb, xtc): N_RES residues of one atom random-walking in a 200 A box
    (far from any face, so nothing wraps), frames DT ps apart."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("msd")
    rng = np.random.default_rng(3)
    pos = 100.0 + np.cumsum(rng.normal(scale=0.8, size=(FRAMES, N_RES, 3)), axis=0)
    u = mda.Universe.empty(N_RES, n_residues=N_RES, atom_resindex=np.arange(N_RES), trajectory=True)
    u.add_TopologyAttr("names", ["OW"] * N_RES)
    u.add_TopologyAttr("resnames", ["SOL"] * N_RES)
    u.add_TopologyAttr("resids", list(range(1, N_RES + 1)))
    u.add_TopologyAttr("elements", ["O"] * N_RES)
    u.add_TopologyAttr("masses", [16.0] * N_RES)
    u.dimensions = [200, 200, 200, 90, 90, 90]
    pdb, xtc = tmp / "walk.pdb", tmp / "walk.xtc"
    u.atoms.positions = pos[0]
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), N_RES) as w:
        for f in range(FRAMES):
            u.atoms.positions = pos[f]
            u.trajectory.ts.time = f * DT
            w.write(u.atoms)
    return pdb, xtc


def einstein(top, traj, select, msd_type="xyz", fft=True, nojump=False):
    from MDAnalysis.analysis.msd import EinsteinMSD
    import MDAnalysis as mda
    if fft:
        try:
            import tidynamics  # noqa: F401  (EinsteinMSD's FFT path needs it)
        except ImportError:
            fft = False
    u = mda.Universe(str(top), str(traj))
    if nojump:
        from MDAnalysis.transformations.nojump import NoJump
        u.trajectory.add_transformations(NoJump())
    m = EinsteinMSD(u, select=select, msd_type=msd_type, fft=fft).run()
    return m.results.timeseries


def run_msd(vp, pdb, xtc, sel="all", **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyMsdPlan(system.select(sel), **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")


@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau"])
def test_random_walk_vs_einstein_msd(vp, walk, lag_mode):
    pytest.importorskip("MDAnalysis")
    pdb, xtc = walk
    time, data = run_msd(vp, pdb, xtc, group_by="atom", lag_mode=lag_mode, max_lag=FRAMES + 5, multi_tau_m=8)
    assert time.dtype == np.float32 and data.dtype == np.float32
    assert data.shape[1] == 8  # x, y, z, sum; one type + total each
    ref = {t: einstein(pdb, xtc, "all", t, fft=(lag_mode == "fft")) for t in ("x", "y", "z", "xyz")}
    if lag_mode == "multi_tau":
        lags = np.rint(time / DT).astype(int)
        keep = lags < 8  # level 0 pairs raw frames: exact all-origin means
    else:
        lags = np.arange(1, len(time) + 1)
        keep = lags < FRAMES
    np.testing.assert_allclose(time[keep], lags[keep] * DT, rtol=1e-5)
    for comp, t in enumerate(("x", "y", "z", "xyz")):
        want = ref[t][lags[keep]]
        np.testing.assert_allclose(data[keep, 2 * comp], want, rtol=2e-4, atol=1e-4)
        np.testing.assert_allclose(data[keep, 2 * comp + 1], want, rtol=2e-4, atol=1e-4)
    if lag_mode == "ring":  # lags beyond the run (max_lag FRAMES + 5) had no pair: no rows
        assert len(time) == FRAMES - 1


def test_types_axis_and_decimation(vp, walk):
    pdb, xtc = walk
    _, plain = run_msd(vp, pdb, xtc, group_by="resid", lag_mode="fft")
    time, data = run_msd(vp, pdb, xtc, group_by="resid", lag_mode="fft", group_types=[1, 0, 0, 1, 1, 1],
                         axis=(0.0, 0.0, 2.0))
    assert data.shape == (FRAMES - 1, 3 * 5)
    # axis (0, 0, 2) acts as (0, 0, 1): the axis block equals the z block
    np.testing.assert_allclose(data[:, 9:12], data[:, 6:9], rtol=1e-6)
    # the total over 6 groups is the count-weighted mean of the type columns
    np.testing.assert_allclose(data[:, 14], (2 * data[:, 12] + 4 * data[:, 13]) / 6, rtol=1e-5)
    np.testing.assert_allclose(data[:, 14], plain[:, 7], rtol=1e-5)
    time, data = run_msd(vp, pdb, xtc, lag_mode="fft", frame_decimation=(0, 2), dt_decimation=(4, 2, 100, 1))
    lags = np.rint(time / (2 * DT)).astype(int)
    assert list(lags[:6]) == [1, 2, 3, 4, 6, 8]


def test_options_refused(vp, walk):
    pdb, _ = walk
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("all")
    for bad in ("Resid", "ATOM"):
        with pytest.raises(RuntimeError) as e:
            vp.PyMsdPlan(sel, group_by=bad, lag_mode="FFT")
        assert str(e.value) == f"parse error: invalid group_by '{bad}' (use atom, resid, chain, resid_chain)"
    with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
        vp.PyMsdPlan(sel, lag_mode="FFT")
    with pytest.raises(TypeError):
        vp.PyMsdPlan(sel, group_by=None)
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        vp.PyMsdPlan(sel, axis=(1.0, 0.0))
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        vp.PyMsdPlan(sel, group_types="ab")
    with pytest.raises(OverflowError):
        vp.PyMsdPlan(sel, max_lag=-1)
    vp.PyMsdPlan(sel, group_by="chain_resid", lag_mode="multi-tau", multi_tau_m=0, multi_tau_levels=0, max_lag=0,
                 memory_budget_bytes=0)


def test_runs_end_in_engine_errors(vp, walk):
    pdb, xtc = walk
    with pytest.raises(RuntimeError, match=r"^mismatch: group_types length does not match group count$"):
        run_msd(vp, pdb, xtc, group_types=[0, 1])
    with pytest.raises(RuntimeError, match=r"^parse error: msd dt_decimation strides must be >= 1$"):
        run_msd(vp, pdb, xtc, dt_decimation=(1, 0, 1, 1))
    # one used frame: empty output
    time, data = run_msd(vp, pdb, xtc, frame_decimation=(1, 10**6))
    assert time.shape == (0,) and data.shape == (0, 0)


def test_profile_line(vp, walk, capfd):
    pdb, xtc = walk
    import os
    for value, printed in (("0", False), ("", True)):
        os.environ["VORN_MD_TRANSPORT_PROFILE"] = value
        try:
            run_msd(vp, pdb, xtc, lag_mode="ring")
        finally:
            del os.environ["VORN_MD_TRANSPORT_PROFILE"]
        err = capfd.readouterr().err
        assert err.startswith("[transport-profile] plan=msd chunks=") == printed, err


def test_villin_water_oxygens_vs_einstein_msd(vp, villin, tmp_path):
    """The villin cell is a rhombic dodecahedron: both sides unwrap in it
    (MDAnalysis by NoJump)."""
    pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    time, data = run_msd(vp, pdb, xtc, sel="name OW", group_by="atom", lag_mode="fft")
    ref = einstein(pdb, xtc, "name OW", "xyz", fft=True, nojump=True)
    assert len(time) == len(ref) - 1
    np.testing.assert_allclose(data[:, 7], ref[1:], rtol=5e-4)
    ref_win = einstein(pdb, xtc, "name OW", "xyz", fft=False, nojump=True)
    np.testing.assert_allclose(data[:, 7], ref_win[1:], rtol=5e-4)


def test_frame_indices_thin_the_run(vp, walk):
    pdb, xtc = walk
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft")
    time, data = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu",
                          frame_indices=list(range(1, FRAMES, 2)))
    _, every_other = run_msd(vp, pdb, xtc, group_by="atom", lag_mode="fft", frame_decimation=(0, 2))
    np.testing.assert_allclose(time, 2 * DT * np.arange(1, FRAMES // 2), rtol=1e-6)
    assert data.shape == every_other.shape
    np.testing.assert_allclose(data, every_other, rtol=1e-5)


# Two atoms of one residue in a 10 A cube, x per frame: a group longer than
# half the cell (4.9 A, then 5.1 A) and the same group wrapped atom by atom
# while it drifts through a face.
LONG_PAIRS = [
    ([[1.0, 5.9], [1.0, 6.1]], 0.01),
    ([[6.1, 1.0], [5.9, 1.0]], 0.01),  # the long atom listed first
    ([[8.0, 2.9], [8.0, 3.1], [9.9, 5.0], [1.9, 7.0]], None),
]


@pytest.mark.parametrize("lag_mode", ["ring", "fft", "multi_tau"])
def test_groups_longer_than_half_the_cell(vp, long_pair, lag_mode):
    """The centre of a group follows its atoms unwrapped in time, never the
    group folded around its first atom (which turned a 0.1 A step into a
    4.9 A one, 24.01 A^2)."""
    for xs, lag1 in LONG_PAIRS:
        system, traj, centre = long_pair(xs)
        time, data = vp.PyMsdPlan(system.select("all"), group_by="resid", lag_mode=lag_mode).run(
            traj, system, device="cpu")
        ref = [np.mean(np.sum((centre[k:] - centre[:-k]) ** 2, axis=1)) for k in range(1, len(xs))]
        if lag1 is not None:
            assert ref[0] == pytest.approx(lag1, rel=1e-4)
        np.testing.assert_allclose(data[:, 7], ref, rtol=1e-4, atol=1e-6, err_msg=str(xs))


def test_villin_protein_as_one_group_vs_mdanalysis(vp, villin):
    """The whole protein as one group (longer than half the rhombic
    dodecahedron's short image distance from some of its atoms) against
    MDAnalysis: molecule made whole by its bonds, plain centre of mass,
    centre unwrapped in time at the minimum image of the triclinic cell."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis import transformations
    from MDAnalysis.lib.distances import minimize_vectors
    warnings.filterwarnings("ignore")
    pdb, xtc = villin / "vil.pdb", villin / "vil.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    protein = u.select_atoms("protein")
    protein.guess_bonds()
    u.trajectory.add_transformations(transformations.unwrap(protein))
    com, cells = [], []
    for ts in u.trajectory:
        com.append(protein.center_of_mass().astype(np.float64))
        cells.append(ts.dimensions.copy())
    com = np.array(com)
    for f in range(1, len(com)):
        com[f] = com[f - 1] + minimize_vectors(com[f] - com[f - 1], cells[f])
    ref = np.array([np.mean(np.sum((com[k:] - com[:-k]) ** 2, axis=1)) for k in range(1, len(com))])
    system = vp.PySystem.from_pdb(str(pdb))
    for lag_mode, chunk in (("fft", None), ("ring", 7)):  # unwrapping carries across chunks
        plan = vp.PyMsdPlan(system.select("protein"), group_by="chain", lag_mode=lag_mode)
        time, data = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu", chunk_frames=chunk)
        assert len(time) == len(ref)
        np.testing.assert_allclose(data[:, 7], ref, rtol=5e-5)


def test_fft_holds_short_lags_far_from_the_origin(vp, far_walk):
    """10,000 frames of four atoms between 1e3 and 1e4 A from the origin:
    every lag of the fft path, per axis and in total, within 1e-6 of a
    direct double sum over all origins."""
    coords = far_walk
    frames = len(coords)
    x = coords.astype(np.float64)
    ref = np.array([np.mean((x[k:] - x[:-k]) ** 2, axis=(0, 1)) for k in range(1, frames)])  # per axis
    system = vp.PySystem.from_arrays({"name": ["C"] * 4, "resid": [1, 2, 3, 4], "mass": [12.0] * 4})
    traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([3e4, 3e4, 3e4]), time_ps=np.arange(frames) * 1.0)
    time, data = vp.PyMsdPlan(system.select("all"), group_by="atom", lag_mode="fft").run(traj, system, device="cpu")
    assert len(time) == frames - 1
    np.testing.assert_allclose(data[:, [1, 3, 5]], ref, rtol=1e-6)
    np.testing.assert_allclose(data[:, 7], ref.sum(axis=1), rtol=1e-6)


def far_system(vp, masses):
    """Three-atom molecules, one residue each, with the given masses."""
    n = len(masses) // 3
    return vp.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * n,
                                    "resid": np.repeat(np.arange(1, n + 1), 3).tolist(), "mass": list(masses)})


@pytest.mark.parametrize("lag_mode", ["ring", "fft", "multi_tau"])
def test_group_centres_far_from_the_origin(vp, far_groups, lag_mode):
    """Molecules 10,000 A from the origin, whose centres are no single-
    precision numbers: lags 1 to 1000, per axis and in total, within 1e-5 of
    the displacements of their centres of mass summed in double. Multi-tau
    levels above the first pair averaged centres: they give what the same
    run shifted 10,000 A towards the origin (exactly, in single precision)
    gives."""
    coords, masses, centres = far_groups
    frames = len(coords)
    system = far_system(vp, masses)

    def run(c):
        traj = vp.PyTrajectory.from_numpy(c, box=np.float32([3e4, 3e4, 3e4]), time_ps=np.arange(frames) * 1.0)
        return vp.PyMsdPlan(system.select("all"), group_by="resid", lag_mode=lag_mode, max_lag=1000,
                            multi_tau_m=16).run(traj, system, device="cpu")

    time, data = run(coords)
    lags = np.rint(time).astype(int)
    ref = np.array([np.mean((centres[k:] - centres[:-k]) ** 2, axis=(0, 1)) for k in range(1, 1001)])
    exact = lags < 16 if lag_mode == "multi_tau" else lags <= 1000
    assert exact.sum() == (15 if lag_mode == "multi_tau" else 1000)
    want = ref[lags[exact] - 1]
    np.testing.assert_allclose(data[exact][:, [1, 3, 5]], want, rtol=1e-5)
    np.testing.assert_allclose(data[exact][:, 7], want.sum(axis=1), rtol=1e-5)
    if lag_mode == "multi_tau":
        near_time, near = run(coords - np.float32(1e4))
        np.testing.assert_array_equal(near_time, time)
        np.testing.assert_allclose(data, near, rtol=1e-5)


def test_atoms_far_from_the_origin_vs_einstein_msd(vp, far_groups):
    """Single atoms 10,000 A out (their positions are single-precision
    numbers) against MDAnalysis' windowed EinsteinMSD of the same coordinates."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.coordinates.memory import MemoryReader

    coords = far_groups[0][:400, ::3]
    frames, n = coords.shape[:2]
    u = mda.Universe.empty(n, trajectory=False)
    u.load_new(coords.copy(), format=MemoryReader, dimensions=[3e4, 3e4, 3e4, 90, 90, 90], dt=1.0)
    ref = EinsteinMSD(u, select="all", msd_type="xyz", fft=False).run().results.timeseries
    system = vp.PySystem.from_arrays({"name": ["OW"] * n, "resid": list(range(1, n + 1)), "mass": [16.0] * n})
    for lag_mode in ("ring", "fft"):
        traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([3e4, 3e4, 3e4]), time_ps=np.arange(frames) * 1.0)
        time, data = vp.PyMsdPlan(system.select("all"), group_by="atom", lag_mode=lag_mode, max_lag=frames).run(
            traj, system, device="cpu")
        assert len(time) == frames - 1
        np.testing.assert_allclose(data[:, 7], ref[1:], rtol=1e-5)


@pytest.mark.parametrize("distance", [10.0, 100.0, 500.0, 1000.0, 1023.0, 1024.0, 1e4, 1e5])
def test_one_atom_groups_far_from_the_origin(vp, salt_far, distance):
    """Groups of one atom (Na+ by residue, the ions and all atoms by atom)
    moved off the origin in single precision give what the same frames moved
    back exactly give, within 1e-5 A^2 at every lag of ring, fft and
    multi-tau, at any distance (the multi-tau levels averaged positions 1,000
    A out in single precision: 1.6e-4 off; the ring 100 A out: 1.1e-5)."""
    system, origin, _, box, time = salt_far
    far = (origin + np.float32(distance)).astype(np.float32)
    near = far - np.float32(distance)
    assert np.array_equal(near + np.float32(distance), far)

    def run(coords, sel, group_by, lag_mode):
        traj = vp.PyTrajectory.from_numpy(coords, box=box, time_ps=time)
        return vp.PyMsdPlan(system.select(sel), group_by=group_by, lag_mode=lag_mode, multi_tau_m=4).run(
            traj, system, device="cpu")

    for lag_mode in ("ring", "fft", "multi_tau"):
        for sel, group_by in (("resname NA", "resid"), ("resname NA CL", "atom"), ("all", "atom")):
            t_far, d_far = run(far, sel, group_by, lag_mode)
            t_near, d_near = run(near, sel, group_by, lag_mode)
            np.testing.assert_array_equal(t_far, t_near)
            worst = np.abs(d_far - d_near).max()
            assert worst <= 1e-5, (lag_mode, sel, group_by, worst)


def test_one_atom_groups_far_from_the_origin_vs_einstein_msd(vp, salt_far):
    """The ions 10,000 A off against MDAnalysis' windowed EinsteinMSD of the
    same frames at the origin, unwrapped by its NoJump (which holds positions
    in single precision, too coarse 10,000 A out): every lag of ring and fft,
    and the multi-tau lags its first level pairs from raw frames."""
    pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.msd import EinsteinMSD
    from MDAnalysis.coordinates.memory import MemoryReader
    from MDAnalysis.transformations.nojump import NoJump
    import MDAnalysis as mda
    warnings.filterwarnings("ignore")
    system, near, far, box, time = salt_far
    ions = np.asarray(system.select("resname NA CL").indices)
    dims = np.hstack([box, np.full((len(box), 3), 90.0, np.float32)])
    u = mda.Universe.empty(len(ions), trajectory=False)
    u.load_new(near[:, ions].copy(), format=MemoryReader, dimensions=dims, dt=0.1)
    u.trajectory.add_transformations(NoJump())
    ref = EinsteinMSD(u, select="all", msd_type="xyz", fft=False).run().results.timeseries[1:]
    for lag_mode in ("ring", "fft", "multi_tau"):
        traj = vp.PyTrajectory.from_numpy(far, box=box, time_ps=time)
        t, d = vp.PyMsdPlan(system.select("resname NA CL"), group_by="atom", lag_mode=lag_mode, max_lag=len(far)).run(
            traj, system, device="cpu")
        lags = np.rint(t / 0.1).astype(int)
        keep = lags < 16 if lag_mode == "multi_tau" else lags > 0
        assert keep.sum() == (15 if lag_mode == "multi_tau" else len(far) - 1)
        np.testing.assert_allclose(d[keep, 7], ref[lags[keep] - 1], rtol=2e-5, err_msg=lag_mode)
