"""Centre cross-correlation plan: two groups of atoms random-walking,
written with MDAnalysis, against a NumPy reference of
<dA(t + k) . dB(t)> over all origins; plus the class's option handling."""
import warnings

import numpy as np
import pytest

N, FRAMES = 8, 25
A, B = list(range(0, 4)), list(range(4, 8))


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    """(pdb, xtc, topology positions, frame positions); the PDB's positions
    differ from the first frame so that the two references differ."""
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("xcorr")
    rng = np.random.default_rng(5)
    pos = 60.0 + np.cumsum(rng.normal(scale=0.7, size=(FRAMES, N, 3)), axis=0)
    u = mda.Universe.empty(N, n_residues=N, atom_resindex=np.arange(N), trajectory=True)
    u.add_TopologyAttr("names", ["C", "H", "O", "H", "N", "H", "S", "H"])
    u.add_TopologyAttr("elements", ["C", "H", "O", "H", "N", "H", "S", "H"])
    u.add_TopologyAttr("resnames", ["MOL"] * N)
    u.add_TopologyAttr("resids", list(range(1, N + 1)))
    u.dimensions = [150, 150, 150, 90, 90, 90]
    pdb, xtc = tmp / "w.pdb", tmp / "w.xtc"
    u.atoms.positions = pos[0] + 1.5
    u.atoms.write(str(pdb))
    with mda.Writer(str(xtc), N) as w:
        for f in range(FRAMES):
            u.atoms.positions = pos[f]
            w.write(u.atoms)
    r = mda.Universe(str(pdb), str(xtc))
    top = mda.Universe(str(pdb)).atoms.positions.astype(np.float64)
    frames = np.array([ts.positions.astype(np.float64) for ts in r.trajectory])
    # element masses as MDAnalysis guesses them from the PDB's element column
    return pdb, xtc, top, frames, r.atoms.masses.astype(np.float64)


def reference(top, frames, frame0, weights):
    w = np.asarray(weights, dtype=np.float64)
    ref = frames[0] if frame0 else top
    ca = lambda p: (p[A] * w[A, None]).sum(0) / w[A].sum()  # noqa: E731
    cb = lambda p: (p[B] * w[B, None]).sum(0) / w[B].sum()  # noqa: E731
    da = np.array([ca(p) - ca(ref) for p in frames])
    db = np.array([cb(p) - cb(ref) for p in frames])
    F = len(frames)
    return np.array([np.mean(np.einsum("tk,tk->t", da[k:], db[: F - k])) for k in range(1, F)])


def run_xcorr(vp, pdb, xtc, **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    sel_a = system.select("resid 1:4")
    sel_b = system.select("resid 5:8")
    plan = vp.PyXcorrPlan(sel_a, sel_b, **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system, device="cpu")


@pytest.mark.parametrize("reference_", ["topology", "frame0"])
@pytest.mark.parametrize("mass_weighted", [False, True])
@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau"])
def test_against_numpy_reference(vp, walk, reference_, mass_weighted, lag_mode):
    pdb, xtc, top, frames, masses = walk
    time, data = run_xcorr(vp, pdb, xtc, reference=reference_, mass_weighted=mass_weighted, lag_mode=lag_mode,
                           max_lag=FRAMES - 1)
    ref = reference(top, frames, reference_ == "frame0", masses if mass_weighted else [1.0] * N)
    assert data.dtype == np.float32 and data.shape[1] == 1
    n = FRAMES - 1 if lag_mode == "ring" else 15
    np.testing.assert_array_equal(time[:n], np.arange(1, n + 1, dtype=np.float32))
    np.testing.assert_allclose(data[:n, 0], ref[:n], rtol=2e-4, atol=2e-4)


def test_fft_needs_cuda_and_options(vp, walk):
    pdb, xtc = walk[:2]
    with pytest.raises(RuntimeError, match="xcorr fft requires cuda"):
        run_xcorr(vp, pdb, xtc, lag_mode="fft")
    system = vp.PySystem.from_pdb(str(pdb))
    s = system.select("all")
    for bad in ("Topology", " frame0"):
        with pytest.raises(RuntimeError, match="reference must be 'topology' or 'frame0'"):
            vp.PyXcorrPlan(s, s, reference=bad, lag_mode="bogus")
    with pytest.raises(TypeError):
        vp.PyXcorrPlan(s, s, reference=None)
    with pytest.raises(RuntimeError, match="lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"):
        vp.PyXcorrPlan(s, s, lag_mode="FFT")
    assert vp.PyXcorrPlan.__text_signature__.startswith('(sel_a, sel_b, reference="topology"')
