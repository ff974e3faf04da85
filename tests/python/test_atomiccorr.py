"""Atomic displacement correlation class: atoms random-walking, written with
MDAnalysis, against a NumPy reference of <u(t) . u(t + k)> over atoms and
origins (u the displacement from the topology or the first frame); the
class's options and the modes that need a GPU."""
import warnings

import numpy as np
import pytest

N, FRAMES = 6, 22


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("atomiccorr")
    rng = np.random.default_rng(11)
    pos = 40.0 + np.cumsum(rng.normal(scale=0.6, size=(FRAMES, N, 3)), axis=0)
    u = mda.Universe.empty(N, n_residues=N, atom_resindex=np.arange(N), trajectory=True)
    u.add_TopologyAttr("names", ["C"] * N)
    u.add_TopologyAttr("resnames", ["MOL"] * N)
    u.add_TopologyAttr("resids", list(range(1, N + 1)))
    u.dimensions = [100, 100, 100, 90, 90, 90]
    pdb, xtc = tmp / "w.pdb", tmp / "w.xtc"
    u.atoms.positions = pos[0] - 2.0
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), N) as w:
        for f in range(FRAMES):
            u.atoms.positions = pos[f]
            w.write(u.atoms)
    top = mda.Universe(str(pdb)).atoms.positions.astype(np.float64)
    frames = np.array([ts.positions.astype(np.float64) for ts in mda.Universe(str(pdb), str(xtc)).trajectory])
    return pdb, xtc, top, frames


def reference(top, frames, sel, frame0):
    u = frames[:, sel] - (frames[0, sel] if frame0 else top[sel])
    F = len(frames)
    return np.array([np.einsum("tak,tak->", u[k:], u[: F - k]) / ((F - k) * len(sel)) for k in range(1, F)])


def run(vp, pdb, xtc, expr="all", device="cpu", **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyAtomicCorrPlan(system.select(expr), **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device=device)


@pytest.mark.parametrize("reference_", ["topology", "frame0"])
@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau", None])
def test_against_numpy_reference(vp, walk, reference_, lag_mode):
    pdb, xtc, top, frames = walk
    sel = [1, 2, 4]
    time, data = run(vp, pdb, xtc, "resid 2 3 5", reference=reference_, lag_mode=lag_mode, max_lag=FRAMES - 1)
    ref = reference(top, frames, sel, reference_ == "frame0")
    assert time.dtype == data.dtype == np.float32 and data.shape == (len(time), 1)
    # ring: every lag 1..F-1; multi-tau (m = 16): lags 1..15 exactly, then coarser levels
    n = FRAMES - 1 if lag_mode == "ring" else 15
    np.testing.assert_array_equal(time[:n], np.arange(1, n + 1))
    np.testing.assert_allclose(data[:n, 0], ref[:n], rtol=1e-4, atol=1e-4)


def test_options_and_modes(vp, walk):
    pdb, xtc = walk[:2]
    system = vp.PySystem.from_pdb(str(pdb))
    s = system.select("all")
    for bad in ("Topology", " frame0"):
        with pytest.raises(RuntimeError, match=r"^reference must be 'topology' or 'frame0'$"):
            vp.PyAtomicCorrPlan(s, reference=bad, lag_mode="bogus")
    with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
        vp.PyAtomicCorrPlan(s, lag_mode="AUTO")
    with pytest.raises(TypeError):
        vp.PyAtomicCorrPlan(s, reference=None)
    # fft needs a GPU and says so when the run starts
    with pytest.raises(RuntimeError, match="^unsupported: atomiccorr fft requires cuda$"):
        run(vp, pdb, xtc, lag_mode="fft")
    # a multi-tau level beyond the memory budget is refused before it is allocated
    with pytest.raises(RuntimeError, match=r"^parse error: atomiccorr multi_tau_m 1099511627776 needs \d+ bytes "
                                           r"per level, more than memory_budget_bytes 536870912$"):
        run(vp, pdb, xtc, multi_tau_m=2**40)
    # a system without reference coordinates fails before any frame is read
    bare = vp.PySystem.from_arrays({"name": ["X"]})
    with pytest.raises(RuntimeError, match="^mismatch: no topology reference coords$"):
        vp.PyAtomicCorrPlan(bare.select("all")).run(vp.PyTrajectory.from_numpy(np.zeros((3, 1, 3), np.float32)), bare)
    # frame0 on a trajectory that never moves: zero at every lag; lags that
    # no pair reached are left out
    still = np.repeat(np.random.default_rng(0).normal(size=(1, 4, 3)), 6, axis=0).astype(np.float32)
    sys4 = vp.PySystem.from_arrays({"name": ["X"] * 4})
    t, d = vp.PyAtomicCorrPlan(sys4.select("all"), reference="frame0", lag_mode="ring").run(
        vp.PyTrajectory.from_numpy(still), sys4)
    assert t.tolist() == [1, 2, 3, 4, 5] and not d.any()
