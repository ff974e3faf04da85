"""Principal components and projections: class shape, counts, errors, frame
lists, and agreement with MDAnalysis (analysis.pca) and NumPy on the villin
protein."""
import contextlib
import inspect
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
WHOLE_RUN = '($self, zodi, system, chunk_frames=None, device="auto")'
LIST_RUN = '($self, zodi, system, chunk_frames=None, device="auto", frame_indices=None)'


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC): a copy of the trimmed protein fixture (so peers'
    offset caches stay out of the repository), and the full villin run."""
    if request.param == "trimmed":
        for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
            shutil.copy(DATA / name, tmp_path / name)
        return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    d = request.getfixturevalue("villin")
    return d / "vil.pdb", d / "vil.xtc"


def one_blas_thread():
    """NumPy's threaded BLAS is slower than one thread on these sizes."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(1)


def small(vp, n=3, frames=8, masses=None):
    rng = np.random.default_rng(11)
    coords = (rng.normal(size=(frames, n, 3)) * [3, 1, 0.5] + np.arange(n)[None, :, None]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n, "mass": masses or [1.0] * n})
    return system, system.select_indices(list(range(n))), coords


@pytest.mark.parametrize("name,ctor,run_sig", [
    ("PyPcaPlan", "(selection, n_components, mass_weighted=False)", WHOLE_RUN),
    ("PyProjectionPlan", "(selection, eigenvectors, n_components, n_features, mean=None, mass_weighted=False)",
     LIST_RUN),
])
def test_class_shape(vp, name, ctor, run_sig):
    cls = getattr(vp, name)
    assert cls.__text_signature__ == ctor
    assert str(inspect.signature(cls)) == ctor
    assert not cls.__doc__
    assert cls.run.__text_signature__ == run_sig


@pytest.mark.parametrize("k,rows", [(0, 1), (2, 2), (9, 9), (50, 9)])
def test_pca_counts(vp, k, rows):
    system, sel, coords = small(vp)
    out = vp.PyPcaPlan(sel, k).run(vp.PyTrajectory.from_numpy(coords), system)
    assert list(out) == ["eigenvalues", "eigenvectors"]
    assert out["eigenvalues"].shape == (rows,) and out["eigenvectors"].shape == (rows, 9)
    assert out["eigenvalues"].dtype == np.float32
    assert np.all(np.diff(out["eigenvalues"]) <= 0)


def test_pca_edges(vp):
    system, sel, coords = small(vp, masses=[4.0, 4.0, 4.0])
    plan = vp.PyPcaPlan(sel, 9)
    traj = vp.PyTrajectory.from_numpy(coords)
    base = plan.run(traj, system)
    # The trajectory is at its end: no components, 3n columns.
    spent = plan.run(traj, system)
    assert spent["eigenvalues"].shape == (0,) and spent["eigenvectors"].shape == (0, 9)
    shifted = plan.run(vp.PyTrajectory.from_numpy(coords + np.float32(50)), system)
    np.testing.assert_allclose(shifted["eigenvalues"], base["eigenvalues"], atol=1e-4)
    mw = vp.PyPcaPlan(sel, 9, True).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(mw["eigenvalues"], 4 * base["eigenvalues"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(np.abs(np.sum(mw["eigenvectors"][:3] * base["eigenvectors"][:3], axis=1)), 1, atol=1e-5)
    one = vp.PyPcaPlan(sel, 3).run(vp.PyTrajectory.from_numpy(coords[:1]), system)
    assert not one["eigenvalues"].any()
    with pytest.raises(TypeError):
        vp.PyPcaPlan(sel, 2, None)
    with pytest.raises(OverflowError):
        vp.PyPcaPlan(sel, -1)


def test_projection_options_and_frame_lists(vp):
    system, sel, coords = small(vp)
    cls = vp.PyProjectionPlan
    for args, text in [((list(range(11)), 2, 6), "mismatch: eigenvector length mismatch"),
                       ((list(range(11)), 2, 6, [0.0] * 5), "mismatch: eigenvector length mismatch"),
                       ((list(range(12)), 2, 6, [0.0] * 5), "mismatch: mean length mismatch")]:
        with pytest.raises(RuntimeError) as e:
            cls(sel, *args)
        assert str(e.value) == text
    for bad in ("abc", [1.0, "x"]):
        with pytest.raises(TypeError):
            cls(sel, bad, 1, 2)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        cls(sel, [0.0] * 9, 1, 9, "abc")

    # 6 features on 3 atoms: refused once a frame comes, (0, 2) for no frame.
    wrong = cls(sel, [0.0] * 12, 2, 6)
    with pytest.raises(RuntimeError) as e:
        wrong.run(vp.PyTrajectory.from_numpy(coords), system)
    assert str(e.value) == "mismatch: selection size mismatch"
    assert wrong.run(vp.PyTrajectory.from_numpy(coords), system, frame_indices=[]).shape == (0, 2)

    # Unit vectors with a zero mean give raw coordinates; frame lists keep their order.
    ev = np.zeros((2, 9))
    ev[0, 0] = ev[1, 8] = 1
    plan = cls(sel, ev.ravel().tolist(), 2, 9, [0.0] * 9)
    out = plan.run(vp.PyTrajectory.from_numpy(coords), system, frame_indices=[5, 1, 5, -1])
    assert out.shape == (4, 2) and out.dtype == np.float32
    np.testing.assert_array_equal(out, coords[[5, 1, 5, 7]][:, [0, 2], [0, 2]])
    none = cls(sel, [], 0, 9).run(vp.PyTrajectory.from_numpy(coords), system)
    assert none.shape == (8, 0)


def test_projection_variance_is_eigenvalue(vp):
    system, sel, coords = small(vp, masses=[1.0, 2.0, 16.0])
    for weighted in (False, True):
        pca = vp.PyPcaPlan(sel, 9, weighted).run(vp.PyTrajectory.from_numpy(coords), system)
        proj = vp.PyProjectionPlan(sel, pca["eigenvectors"].ravel().tolist(), 9, 9, None, weighted).run(
            vp.PyTrajectory.from_numpy(coords), system)
        np.testing.assert_allclose(proj.var(axis=0), pca["eigenvalues"], rtol=1e-4, atol=1e-4)


def test_pca_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import pca as mda_pca

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("name CA")
    idx = np.asarray(sel.indices)

    def open_traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    ours = vp.PyPcaPlan(sel, 8).run(open_traj(), system)
    u = mda.Universe(str(pdb), str(xtc))
    ag = u.atoms[idx]
    with one_blas_thread():
        peer = mda_pca.PCA(u, select="index " + " ".join(map(str, idx)), align=False).run()
    frames = u.trajectory.n_frames
    # MDAnalysis divides by F - 1, the plan by F.
    want = peer.results.variance[:8] * (frames - 1) / frames
    np.testing.assert_allclose(ours["eigenvalues"], want, rtol=2e-5, atol=1e-4)
    comps = peer.results.p_components[:, :8].T
    np.testing.assert_allclose(np.abs(np.sum(ours["eigenvectors"] * comps, axis=1)), 1, atol=1e-4)

    # Projections onto the peer's components, around the run's own mean.
    proj = vp.PyProjectionPlan(sel, comps.ravel().tolist(), 8, comps.shape[1]).run(open_traj(), system)
    np.testing.assert_allclose(proj, peer.transform(ag, n_components=8), atol=2e-3)

    # Mass-weighted components of the heavy atoms against NumPy's eigh.
    heavy = system.select("protein and not element H")
    hidx = np.asarray(heavy.indices)
    mw = vp.PyPcaPlan(heavy, 4, True).run(open_traj(), system)
    w = np.repeat(np.sqrt(u.atoms[hidx].masses.astype(np.float64)), 3)
    x = np.array([u.atoms[hidx].positions.astype(np.float64).ravel() * w for _ in u.trajectory])
    with one_blas_thread():
        vals, vecs = np.linalg.eigh(np.cov(x.T, bias=True))
    np.testing.assert_allclose(mw["eigenvalues"], vals[::-1][:4], rtol=2e-5)
    np.testing.assert_allclose(np.abs(np.sum(mw["eigenvectors"] * vecs[:, ::-1][:, :4].T, axis=1)), 1, atol=1e-4)


def test_analyze_modes_is_the_twin_of_pca(vp):


    s = vp.PySystem.from_pdb(str(DATA / "plans_villin_protein.pdb"))
    sel = s.select("name CA")
    t = vp.PyTrajectory.open_xtc(str(DATA / "plans_villin_protein.xtc"), s)
    modes = vp.PyAnalyzeModesPlan(sel, 3, True).run(t, s)
    t.reset()
    pca = vp.PyPcaPlan(sel, 3, True).run(t, s)
    assert str(inspect.signature(vp.PyAnalyzeModesPlan)) == "(selection, n_components, mass_weighted=False)"
    np.testing.assert_array_equal(modes["eigenvalues"], pca["eigenvalues"])
    np.testing.assert_array_equal(modes["eigenvectors"], pca["eigenvectors"])
    t.reset()
    assert vp.PyAnalyzeModesPlan(sel, 0).run(t, s)["eigenvalues"].shape == (1,)
    with pytest.raises(TypeError):
        vp.PyAnalyzeModesPlan(sel, 2, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame_indices'"):
        vp.PyAnalyzeModesPlan(sel, 2).run(t, s, frame_indices=[0])


def test_pca_against_numpy_full_rank(vp):
    """A full-rank covariance (more frames than coordinates) with distinct
    leading variances: the leading pairs alone, every pair, and more
    components than coordinates give NumPy's eigenvalues (within 1e-6 of the
    largest) and eigenvectors (up to sign)."""
    rng = np.random.default_rng(7)
    n, frames = 120, 500
    m = 3 * n
    with one_blas_thread():
        q, _ = np.linalg.qr(rng.normal(size=(m, m)))
        scale = 3.0 * 0.93 ** np.arange(m)
        coords = (40.0 + (rng.normal(size=(frames, m)) * scale) @ q.T).reshape(frames, n, 3).astype(np.float32)
        vals, vecs = np.linalg.eigh(np.cov(coords.reshape(frames, m).astype(np.float64).T, bias=True))
    system = vp.PySystem.from_arrays({"name": ["X"] * n, "mass": [1.0] * n})
    sel = system.select_indices(list(range(n)))
    vals, vecs = vals[::-1], vecs[:, ::-1]
    for k in (10, m, m + 5):
        out = vp.PyPcaPlan(sel, k).run(vp.PyTrajectory.from_numpy(coords), system)
        kept = min(k, m)
        assert out["eigenvalues"].shape == (kept,) and out["eigenvectors"].shape == (kept, m)
        np.testing.assert_allclose(out["eigenvalues"], vals[:kept], rtol=0, atol=1e-6 * vals[0])
        # The first 40 variances stand at least 7 % apart.
        dots = np.abs(np.sum(out["eigenvectors"][:40].astype(np.float64) * vecs[:, :min(kept, 40)].T, axis=1))
        np.testing.assert_allclose(dots, 1, atol=1e-5)


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="thread count read from /proc")
def test_pca_starts_no_thread(tmp_path):
    """The decomposition runs on the caller's thread: with NumPy's own BLAS
    held to one thread, the process still has one thread after a run."""
    import os
    import subprocess
    import sys

    script = (
        "import os, numpy as np, vorn_py as vp\n"
        "n = 200\n"
        "c = (np.random.default_rng(1).normal(size=(50, n, 3)) + np.arange(n)[:, None]).astype(np.float32)\n"
        "s = vp.PySystem.from_arrays({'name': ['X'] * n, 'mass': [1.0] * n})\n"
        "vp.PyPcaPlan(s.select_indices(list(range(n))), 5).run(vp.PyTrajectory.from_numpy(c), s)\n"
        "print(len(os.listdir('/proc/self/task')))\n")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1"]
