"""Conductivity plan: Einstein-Helfand collective charge displacement of a
synthetic ion random walk written with MDAnalysis (wrapped into its box) and
of villin's Na+/Cl- ions, against a NumPy reference, plus the class's option
handling."""
import os
import shutil
import warnings

import numpy as np
import pytest

N_ION, FRAMES, DT, BOX = 8, 40, 2.0, 30.0
CHARGES = [1.0, -1.0] * (N_ION // 2)
E2, SIX_KB = 2.5669697465567227e-38, 8.283892878000001e-23


def scale(temp, volume_a3):
    """e^2 / (6 k_B T V) for displacements in A^2 and V in A^3, in the
    plan's unit of 1e-18 S s/m (so that sigma in S/m is 1e-6 times the slope
    against the lag in ps): the A^2 / A^3 = 1e-20 m^2 / 1e-30 m^3 and the
    1e-18 leave a factor 1e28."""
    return E2 / ((temp * SIX_KB) * (volume_a3 * 1e-28))


def reference(pos, q, types=None, n_types=1):
    """<dM_a(k) . dM_b(k)> over all origins for k = 1 .. n-1: type-pair
    columns (with types) then the total."""
    q = np.asarray(q, dtype=np.float64)
    dip = pos * q[None, :, None]
    series = []
    if types is not None:
        types = np.asarray(types)
        series = [dip[:, types == a].sum(axis=1) for a in range(n_types)]
    total = dip.sum(axis=1)
    n = len(pos)
    out = []
    for k in range(1, n):
        row = []
        if types is not None:
            d = [s[k:] - s[:-k] for s in series]
            row = [np.mean(np.sum(d[a] * d[b], axis=1)) for a in range(n_types) for b in range(n_types)]
        dt = total[k:] - total[:-k]
        row.append(np.mean(np.sum(dt * dt, axis=1)))
        out.append(row)
    return np.array(out)


@pytest.fixture(scope="module")
def ions(tmp_path_factory):
    """(pdb, xtc, unwrapped positions in A): N_ION one-atom residues random
    walking, written wrapped into a BOX A cube, frames DT ps apart."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("cond")
    rng = np.random.default_rng(5)
    pos = BOX / 2 + np.cumsum(rng.normal(scale=1.5, size=(FRAMES, N_ION, 3)), axis=0)
    u = mda.Universe.empty(N_ION, n_residues=N_ION, atom_resindex=np.arange(N_ION), trajectory=True)
    u.add_TopologyAttr("names", ["NA", "CL"] * (N_ION // 2))
    u.add_TopologyAttr("resnames", ["NA", "CL"] * (N_ION // 2))
    u.add_TopologyAttr("resids", list(range(1, N_ION + 1)))
    u.add_TopologyAttr("elements", ["Na", "Cl"] * (N_ION // 2))
    u.dimensions = [BOX, BOX, BOX, 90, 90, 90]
    pdb, xtc = tmp / "ions.pdb", tmp / "ions.xtc"
    u.atoms.positions = pos[0] % BOX
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), N_ION) as w:
        for f in range(FRAMES):
            u.atoms.positions = pos[f] % BOX
            u.trajectory.ts.time = f * DT
            w.write(u.atoms)
    # the stored (rounded) coordinates, unwrapped again
    back = mda.Universe(str(pdb), str(xtc))
    stored = np.array([ts.positions.copy() for ts in back.trajectory], dtype=np.float64)
    unwrapped = stored.copy()
    for f in range(1, FRAMES):
        d = stored[f] - stored[f - 1]
        d -= BOX * np.round(d / BOX)
        unwrapped[f] = unwrapped[f - 1] + d
    assert np.abs(unwrapped - pos).max() < 0.01  # the walk did cross the faces
    assert (np.abs(pos - BOX / 2) > BOX / 2).any()
    return pdb, xtc, unwrapped


def run_cond(vp, pdb, xtc, sel="all", charges=None, temperature=300.0, device="cpu", **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyConductivityPlan(system.select(sel), CHARGES if charges is None else charges, temperature, **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device=device)


@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau", "auto"])
def test_random_ions_vs_numpy_einstein_helfand(vp, ions, lag_mode):
    pdb, xtc, unwrapped = ions
    types = [0, 1] * (N_ION // 2)
    for trans in (False, True):
        # positions in A as read, the default
        time, data = run_cond(vp, pdb, xtc, group_by="atom", lag_mode=lag_mode, transference=trans,
                              group_types=types, max_lag=FRAMES + 5, multi_tau_m=8, temperature=310.0)
        assert time.dtype == np.float32 and data.dtype == np.float32
        assert data.shape[1] == (5 if trans else 1)
        ref = reference(unwrapped, CHARGES, types if trans else None, 2) * scale(310.0, BOX ** 3)
        lags = np.rint(time / DT).astype(int)
        # xtc gives no frame-count hint: auto runs multi-tau, whose level 0 is exact
        keep = (lags < 8) if lag_mode in ("multi_tau", "auto") else (lags < FRAMES)
        np.testing.assert_allclose(time[keep], lags[keep] * DT, rtol=1e-6)
        top = np.abs(ref).max()
        np.testing.assert_allclose(data[keep], ref[lags[keep] - 1], rtol=1e-3, atol=1e-4 * top)
        if trans:
            np.testing.assert_array_equal(data[:, 1], data[:, 2])
        if lag_mode == "ring":  # lags beyond the run had no pair: no rows
            assert len(time) == FRAMES - 1 and time[-1] == pytest.approx((FRAMES - 1) * DT)


def test_residue_grouping_and_neutral_groups(vp, ions):
    pdb, xtc, _ = ions
    # resid grouping of one-atom residues equals atom grouping; net-zero
    # ions add nothing
    _, by_atom = run_cond(vp, pdb, xtc, group_by="atom", lag_mode="fft")
    _, by_res = run_cond(vp, pdb, xtc, lag_mode="fft")
    np.testing.assert_allclose(by_res, by_atom, rtol=1e-5)
    q = list(CHARGES)
    q[0] = 1e-17
    _, less = run_cond(vp, pdb, xtc, charges=q, lag_mode="fft")
    q[0] = 0.0
    _, zero = run_cond(vp, pdb, xtc, charges=q, lag_mode="fft")
    np.testing.assert_array_equal(less, zero)


def test_options_refused(vp, ions):
    pdb, xtc, _ = ions
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("all")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'temperature'"):
        vp.PyConductivityPlan(sel, CHARGES)
    for bad in ("Resid", "ATOM"):
        with pytest.raises(RuntimeError) as e:
            vp.PyConductivityPlan(sel, CHARGES, 300.0, group_by=bad, lag_mode="FFT")
        assert str(e.value) == f"parse error: invalid group_by '{bad}' (use atom, resid, chain, resid_chain)"
    with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
        vp.PyConductivityPlan(sel, CHARGES, 300.0, lag_mode="FFT")
    with pytest.raises(TypeError):
        vp.PyConductivityPlan(sel, CHARGES, 300.0, transference=None)
    with pytest.raises(TypeError):
        vp.PyConductivityPlan(sel, CHARGES, 300.0, frame_decimation=[1, 2])
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        vp.PyConductivityPlan(sel, CHARGES, 300.0, frame_decimation=(1, 2, 3))
    with pytest.raises(TypeError):
        vp.PyConductivityPlan(sel, "ab", 300.0)
    with pytest.raises(OverflowError):
        vp.PyConductivityPlan(sel, CHARGES, 300.0, max_lag=-1)
    vp.PyConductivityPlan(sel, CHARGES, 300.0, group_by="chain_resid", lag_mode="multi-tau", multi_tau_m=0,
                          multi_tau_levels=0, max_lag=0, memory_budget_bytes=0)
    with pytest.raises(RuntimeError, match=r"^mismatch: charges length does not match atom count$"):
        run_cond(vp, pdb, xtc, charges=[1.0])
    # one used frame: empty output, no checks
    time, data = run_cond(vp, pdb, xtc, frame_decimation=(1, 10**6))
    assert time.shape == (0,) and data.shape == (0, 0)


def test_profile_line(vp, ions, capfd):
    pdb, xtc, _ = ions
    for value, printed in (("0", False), ("", True)):
        os.environ["VORN_MD_TRANSPORT_PROFILE"] = value
        try:
            run_cond(vp, pdb, xtc, lag_mode="ring")
        finally:
            del os.environ["VORN_MD_TRANSPORT_PROFILE"]
        err = capfd.readouterr().err
        assert err.startswith("[transport-profile] plan=conductivity chunks=") == printed, err


def villin_ions(villin, tmp_path):
    """(pdb, xtc, charges, unwrapped ion positions in A, mean volume in A^3)
    of villin's Na+/Cl- ions, unwrapped by MDAnalysis' NoJump."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.transformations import NoJump
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil.xtc"):
        shutil.copy(villin / name, tmp_path / name)
    pdb, xtc = tmp_path / "vil.pdb", tmp_path / "vil.xtc"
    u = mda.Universe(str(pdb), str(xtc))
    u.trajectory.add_transformations(NoJump())
    ions = u.select_atoms("resname NA CL")
    pos = np.array([ions.positions.copy() for ts in u.trajectory], dtype=np.float64)
    vol = np.mean([ts.volume for ts in u.trajectory])
    q = np.zeros(len(u.atoms))
    q[ions.indices] = np.where(ions.resnames == "NA", 1.0, -1.0)
    return pdb, xtc, q, pos, vol, np.where(ions.resnames == "NA", 0, 1)


def test_villin_ions(vp, villin, tmp_path):
    """The villin cell is a rhombic dodecahedron: the plan refuses it; the
    same ions, unwrapped and written in a cube of the same volume, agree
    with the NumPy reference."""
    pdb, xtc, q, pos, vol, types = villin_ions(villin, tmp_path)
    with pytest.raises(RuntimeError, match=r"^mismatch: conductivity requires orthorhombic box$"):
        run_cond(vp, pdb, xtc, sel="resname NA CL", charges=list(q), group_by="atom")
    import MDAnalysis as mda
    n = pos.shape[1]
    side = vol ** (1.0 / 3.0)
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["NA" if t == 0 else "CL" for t in types])
    u.add_TopologyAttr("resnames", ["NA" if t == 0 else "CL" for t in types])
    u.add_TopologyAttr("resids", list(range(1, n + 1)))
    u.add_TopologyAttr("elements", ["Na" if t == 0 else "Cl" for t in types])
    u.dimensions = [side, side, side, 90, 90, 90]
    cpdb, cxtc = tmp_path / "ions.pdb", tmp_path / "ions.xtc"
    u.atoms.positions = pos[0]
    u.atoms.write(str(cpdb))
    with mda.Writer(str(cxtc), n) as w:
        for f in range(len(pos)):
            u.atoms.positions = pos[f]
            u.trajectory.ts.time = f * 0.5
            w.write(u.atoms)
    # the reference reads back the stored (rounded) coordinates
    back = mda.Universe(str(cpdb), str(cxtc))
    stored = np.array([ts.positions.copy() for ts in back.trajectory], dtype=np.float64)
    assert np.abs(stored - pos).max() < 0.01
    qi = [1.0 if t == 0 else -1.0 for t in types]
    # length_scale 0.1 scales positions and cell alike: the value in the
    # plan's fixed unit shrinks by 0.1^2 / 0.1^3 = 10.
    ref = reference(stored, qi, types, 2) * scale(300.0, vol) * 10.0
    top = np.abs(ref).max()
    for mode in ("fft", "ring"):
        time, data = run_cond(vp, cpdb, cxtc, charges=qi, lag_mode=mode, transference=True,
                              group_types=list(types), length_scale=0.1, max_lag=len(pos) - 1)
        np.testing.assert_allclose(time, 0.5 * np.arange(1, len(pos)), rtol=1e-6)
        np.testing.assert_allclose(data, ref, rtol=1e-3, atol=1e-4 * top)


@pytest.mark.parametrize("lag_mode", ["fft", "ring", "multi_tau"])
def test_group_longer_than_half_the_cell(vp, long_pair, lag_mode):
    """One residue of two +0.5 e atoms 4.9 A then 5.1 A apart in a 10 A cube
    (and the same pair wrapped atom by atom while drifting through a face):
    the collective displacement is that of the centre of its atoms unwrapped
    in time, not of the pair folded around its first atom."""
    for xs in ([[1.0, 5.9], [1.0, 6.1]], [[8.0, 2.9], [8.0, 3.1], [9.9, 5.0], [1.9, 7.0]]):
        system, traj, centre = long_pair(xs)
        time, data = vp.PyConductivityPlan(system.select("all"), [0.5, 0.5], 300.0, group_by="resid",
                                           lag_mode=lag_mode).run(traj, system, device="cpu")
        centre = centre[:, None, :]
        ref = reference(centre, [1.0])[:, 0] * scale(300.0, 1000.0)
        np.testing.assert_allclose(data[:, 0], ref, rtol=1e-4, atol=1e-6 * ref.max(), err_msg=str(xs))


def test_fft_holds_short_lags_far_from_the_origin(vp, far_walk):
    """10,000 frames of four ions between 1e3 and 1e4 A from the origin, two
    types with transference: every lag of the fft path within 1e-6 of a
    direct double sum over all origins."""
    coords = far_walk
    frames = len(coords)
    q, types = [1.0, -1.0, 1.0, -1.0], [0, 1, 0, 1]
    system = vp.PySystem.from_arrays({"name": ["NA", "CL", "NA", "CL"], "resid": [1, 2, 3, 4],
                                      "mass": [23.0, 35.5, 23.0, 35.5]})
    traj = vp.PyTrajectory.from_numpy(coords, box=np.float32([3e4, 3e4, 3e4]), time_ps=np.arange(frames) * 1.0)
    time, data = vp.PyConductivityPlan(system.select("all"), q, 300.0, group_by="atom", lag_mode="fft",
                                       transference=True, group_types=types).run(traj, system, device="cpu")
    assert len(time) == frames - 1
    ref = reference(coords.astype(np.float64), q, types, 2) * scale(300.0, 2.7e13)
    np.testing.assert_allclose(data[:, [0, 3, 4]], ref[:, [0, 3, 4]], rtol=1e-6)
    # the cross terms change sign: held to 1e-6 of the self terms of their lag
    err = np.abs(data[:, 1] - ref[:, 1]) / np.sqrt(ref[:, 0] * ref[:, 3])
    assert err.max() < 1e-6, (err.argmax(), err.max())


@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau"])
def test_group_centres_far_from_the_origin(vp, far_groups, lag_mode):
    """Charged three-atom molecules 10,000 A from the origin, whose centres
    are no single-precision numbers: with transference (two types, +1 and
    -1), and collectively with a net charge (all +1), lags 1 to 1000 within
    1e-5 of the charge displacements of the centres of mass summed in double
    (the cross terms, which change sign, within 1e-5 of the self terms of
    their lag). Multi-tau levels above the first pair averaged samples: they
    give what the same run shifted 10,000 A towards the origin gives."""
    coords, masses, centres = far_groups
    frames, groups = len(coords), centres.shape[1]
    system = vp.PySystem.from_arrays({"name": ["OW", "HW1", "HW2"] * groups,
                                      "resid": np.repeat(np.arange(1, groups + 1), 3).tolist(), "mass": list(masses)})
    types = [0, 1] * (groups // 2)
    signs = np.array([1.0, -1.0] * (groups // 2))
    for trans, q in ((True, signs), (False, np.abs(signs))):
        charges = (np.repeat(q, 3) * np.tile([0.5, 0.25, 0.25], groups)).tolist()

        def run(c):
            traj = vp.PyTrajectory.from_numpy(c, box=np.float32([3e4, 3e4, 3e4]), time_ps=np.arange(frames) * 1.0)
            return vp.PyConductivityPlan(system.select("all"), charges, 300.0, group_by="resid", lag_mode=lag_mode,
                                         transference=trans, group_types=types, max_lag=1000,
                                         multi_tau_m=16).run(traj, system, device="cpu")

        time, data = run(coords)
        lags = np.rint(time).astype(int)
        ref = reference(centres, q, types if trans else None, 2) * scale(300.0, 2.7e13)
        exact = lags < 16 if lag_mode == "multi_tau" else lags <= 1000
        assert exact.sum() == (15 if lag_mode == "multi_tau" else 1000)
        got, want = data[exact].astype(np.float64), ref[lags[exact] - 1]
        own = [0, 3, 4] if trans else [0]
        np.testing.assert_allclose(got[:, own], want[:, own], rtol=1e-5, err_msg=str(trans))
        if trans:
            err = np.abs(got[:, 1] - want[:, 1]) / np.sqrt(want[:, 0] * want[:, 3])
            assert err.max() < 1e-5, (err.argmax(), err.max())
        if lag_mode == "multi_tau":
            near_time, near = run(coords - np.float32(1e4))
            np.testing.assert_array_equal(near_time, time)
            np.testing.assert_allclose(data[:, own], near[:, own], rtol=1e-5, err_msg=str(trans))


@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau"])
def test_one_atom_ions_far_from_the_origin(vp, salt_far, lag_mode):
    """The NaCl box's ions by atom with transference, 10,000 A off, give what
    the same frames at the origin give, within 1e-6 of the largest value
    (their unwrapped positions and multi-tau means were rounded 10,000 A out:
    1.8e-5 and 1.1e-4 off)."""
    system, near, far, box, time = salt_far
    q = np.zeros(system.n_atoms())
    q[np.asarray(system.select("resname NA").indices)] = 1.0
    q[np.asarray(system.select("resname CL").indices)] = -1.0

    def run(coords):
        traj = vp.PyTrajectory.from_numpy(coords, box=box, time_ps=time)
        return vp.PyConductivityPlan(system.select("resname NA CL"), q.tolist(), 300.0, group_by="atom",
                                     transference=True, lag_mode=lag_mode, multi_tau_m=4).run(
            traj, system, device="cpu")

    (t_far, d_far), (t_near, d_near) = run(far), run(near)
    np.testing.assert_array_equal(t_far, t_near)
    assert np.abs(d_far - d_near).max() <= 1e-6 * np.abs(d_near).max()
