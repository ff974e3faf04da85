"""Velocity autocorrelation plan: velocities from consecutive positions over
their time difference, correlated over lags, against a NumPy evaluation of
the same formula on positions read by MDAnalysis (a 300-atom TRR fixture and
villin's full TRR), plus the class's option handling."""
import shutil
import warnings
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


def reference(pos, times, sel, normalize=False, dims=None):
    """A(k) for k = 0 .. samples - 1 from positions (frames, atoms, 3);
    with cells (MDAnalysis dimensions per frame) each displacement is taken
    at its minimum image in the later frame's cell by MDAnalysis."""
    p = pos[:, sel].astype(np.float64)
    d = p[1:] - p[:-1]
    if dims is not None:
        from MDAnalysis.lib.distances import minimize_vectors
        d = np.array([minimize_vectors(x.astype(np.float32), box).astype(np.float64)
                      for x, box in zip(d, dims[1:])])
    v = d / np.diff(times)[:, None, None]
    n = len(v)
    a = np.array([np.mean(np.sum(v[: n - k] * v[k:], axis=-1)) for k in range(n)])
    return a / a[0] if normalize else a


@pytest.fixture(scope="module")
def sub4(tmp_path_factory):
    """(pdb, trr, positions, times): the 300-atom TRR with a PDB written for it."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.TRR import TRRReader
    warnings.filterwarnings("ignore")
    tmp = tmp_path_factory.mktemp("vacf")
    trr = tmp / "sub4.trr"
    shutil.copy(DATA / "xdr_vil_sub4.trr", trr)
    r = TRRReader(str(trr))
    pos = np.array([ts.positions.copy() for ts in r])
    times = np.array([ts.time for ts in r])
    dims = np.array([ts.dimensions.copy() for ts in r])
    n = r.n_atoms
    u = mda.Universe.empty(n, n_residues=n, atom_resindex=np.arange(n), trajectory=True)
    u.add_TopologyAttr("names", ["CA"] * n)
    u.add_TopologyAttr("resnames", ["ALA"] * n)
    u.add_TopologyAttr("resids", list(range(1, n + 1)))
    u.add_TopologyAttr("elements", ["C"] * n)
    u.atoms.positions = pos[0]
    pdb = tmp / "sub4.pdb"
    u.atoms.write(str(pdb))
    return pdb, trr, pos, times, dims


def run_vacf(vp, pdb, trr, sel="all", device="cpu", **kw):
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyVelocityAutoCorrPlan(system.select(sel), **kw)
    return plan.run(vp.PyTrajectory.open_trr(str(trr), system), system, device=device)


@pytest.mark.parametrize("lag_mode", ["ring", "multi_tau", None])
def test_sub4_vs_numpy(vp, sub4, lag_mode):
    pdb, trr, pos, times, dims = sub4
    ref = reference(pos, times, slice(None), dims=dims)
    time, data = run_vacf(vp, pdb, trr, include_zero=True, lag_mode=lag_mode, max_lag=5)
    assert time.dtype == np.float32 and data.shape == (len(time), 1)
    assert time[0] == 0
    np.testing.assert_allclose(data[: len(ref), 0], ref, rtol=2e-4, atol=1e-6 * ref[0])
    np.testing.assert_array_equal(time[: len(ref)], np.arange(len(ref)))
    if lag_mode == "ring":  # lags beyond the run (max_lag 5) had no pair: no rows
        assert len(time) == len(ref)
    _, norm = run_vacf(vp, pdb, trr, normalize=True, lag_mode=lag_mode, max_lag=5)
    np.testing.assert_allclose(norm[: len(ref) - 1, 0], ref[1:] / ref[0], rtol=2e-4, atol=1e-6)


def test_villin_trr_vs_numpy(vp, villin, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    warnings.filterwarnings("ignore")
    for name in ("vil.pdb", "vil_vf.trr"):
        shutil.copy(villin / name, tmp_path / name)
    u = mda.Universe(str(tmp_path / "vil.pdb"), str(tmp_path / "vil_vf.trr"))
    pos = np.array([ts.positions.copy() for ts in u.trajectory])
    times = np.array([ts.time for ts in u.trajectory])
    dims = np.array([ts.dimensions.copy() for ts in u.trajectory])
    sel = u.select_atoms("protein").indices
    ref = reference(pos, times, sel, dims=dims)
    # Some protein atoms cross a face of the (rhombic dodecahedron) cell:
    # without the minimum image they would add jumps of a cell length.
    assert reference(pos, times, sel)[0] > 2 * ref[0]
    time, data = run_vacf(vp, tmp_path / "vil.pdb", tmp_path / "vil_vf.trr", sel="protein", include_zero=True,
                          lag_mode="ring", max_lag=len(ref) - 1)
    np.testing.assert_allclose(data[:, 0], ref, rtol=2e-4, atol=1e-6 * ref[0])


def test_options_and_fft_on_cpu(vp, sub4):
    pdb, trr, _, _, _ = sub4
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("all")
    for bad in ("FFT", "Ring", " auto"):
        with pytest.raises(RuntimeError, match=r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"):
            vp.PyVelocityAutoCorrPlan(sel, lag_mode=bad)
    for arg in ("normalize", "include_zero"):
        with pytest.raises(TypeError):
            vp.PyVelocityAutoCorrPlan(sel, **{arg: None})
    with pytest.raises(OverflowError):
        vp.PyVelocityAutoCorrPlan(sel, multi_tau_m=-1)
    vp.PyVelocityAutoCorrPlan(sel, False, True, "multi-tau", 0, 0, 0, 0)
    with pytest.raises(RuntimeError, match=r"^unsupported: velocity autocorr fft requires cuda$"):
        run_vacf(vp, pdb, trr, lag_mode="fft")
    # an empty selection reports no lag, one column
    time, data = run_vacf(vp, pdb, trr, sel="name XYZ")
    assert time.shape == (0,) and data.shape == (0, 1)
    for lag_mode in ("ring", "multi_tau"):  # no correlator is opened for no atom
        time, data = run_vacf(vp, pdb, trr, sel="name XYZ", lag_mode=lag_mode)
        assert time.shape == (0,) and data.shape == (0, 1)
