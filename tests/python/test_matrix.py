"""Distance, covariance and correlation matrices of a selection: class
shape, option checks, sizes, small exact cases, and agreement with
MDAnalysis coordinates run through NumPy on the villin protein."""
import inspect
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
WHOLE_RUN = '($self, zodi, system, chunk_frames=None, device="auto")'
MODES = ["dist", "covar", "mwcovar", "correl"]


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


def small(vp, n=4, frames=6, masses=None, seed=5):
    rng = np.random.default_rng(seed)
    coords = (rng.normal(size=(frames, n, 3)) * 2 + np.arange(n)[None, :, None]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n, "mass": masses or [1.0] * n})
    return system, coords


def test_class_shape_and_options(vp):
    cls = vp.PyMatrixPlan
    assert cls.__text_signature__ == '(selection, mode, pbc="none")'
    assert str(inspect.signature(cls)) == "(selection, mode, pbc='none')"
    assert not cls.__doc__
    assert cls.run.__text_signature__ == WHOLE_RUN
    system, _ = small(vp)
    sel = system.select_indices([0, 1])
    mode_text = "mode must be 'dist', 'covar', 'mwcovar', or 'correl'"
    for args, text in [(("Dist",), mode_text), (("dist", "Orthorhombic"), "pbc must be 'orthorhombic' or 'none'"),
                       (("bad", "bad"), mode_text), ((" covar",), mode_text)]:
        with pytest.raises(RuntimeError) as e:
            cls(sel, *args)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        cls(sel, "dist", None)
    with pytest.raises(TypeError):
        cls(sel, "dist", pbc=False)


@pytest.mark.parametrize("mode,dim", [("dist", 4), ("covar", 12), ("mwcovar", 12), ("correl", 4)])
def test_sizes_repeats_and_empty(vp, mode, dim):
    system, coords = small(vp)
    sel = system.select_indices([0, 1, 2, 3])
    plan = vp.PyMatrixPlan(sel, mode)
    traj = vp.PyTrajectory.from_numpy(coords)
    first = plan.run(traj, system)
    assert first.shape == (dim, dim) and first.dtype == np.float32
    np.testing.assert_allclose(first, first.T, atol=1e-6)
    traj.reset()
    np.testing.assert_array_equal(plan.run(traj, system, chunk_frames=1), first)
    # The trajectory is at its end: no frame for a non-empty selection.
    with pytest.raises(RuntimeError, match="^matrix shape mismatch$"):
        plan.run(traj, system)
    empty = vp.PyMatrixPlan(system.select_indices([]), mode, "orthorhombic")
    assert empty.run(vp.PyTrajectory.from_numpy(coords), system).shape == (0, 0)


def test_exact_small_cases(vp):
    system, _ = small(vp, n=2, masses=[4.0, 4.0])
    sel = system.select_indices([0, 1])
    # 0.5 and 9.5 in a 10 A cell: 1 apart imaged, 9 apart without.
    coords = np.float32([[[0.5, 1, 1], [9.5, 1, 1]]])
    box = np.float32([10, 10, 10])
    for pbc, d in (("orthorhombic", 1.0), ("none", 9.0)):
        out = vp.PyMatrixPlan(sel, "dist", pbc).run(vp.PyTrajectory.from_numpy(coords, box=box), system)
        np.testing.assert_allclose(out, [[0, d], [d, 0]], rtol=1e-6)
    with pytest.raises(RuntimeError) as e:
        vp.PyMatrixPlan(sel, "dist", "orthorhombic").run(vp.PyTrajectory.from_numpy(coords), system)
    assert str(e.value) == "mismatch: orthorhombic box required for PBC"
    # Equal displacements correlate 1, opposite ones -1; mass 4 scales covar by 4.
    shift = np.float32([[0, 0, 0], [1, 0.5, 0], [-1, 2, 1], [0.5, 0.5, -2]])
    base = np.float32([[0, 0, 0], [3, 1, 2]])
    for sign in (1, -1):
        traj = np.stack([base + np.stack([s, sign * s]) for s in shift]).astype(np.float32)
        r = vp.PyMatrixPlan(sel, "correl").run(vp.PyTrajectory.from_numpy(traj), system)
        np.testing.assert_allclose(r, [[1, sign], [sign, 1]], atol=1e-6)
    cov = vp.PyMatrixPlan(sel, "covar").run(vp.PyTrajectory.from_numpy(traj), system)
    mw = vp.PyMatrixPlan(sel, "mwcovar").run(vp.PyTrajectory.from_numpy(traj), system)
    np.testing.assert_allclose(mw, 4 * cov, rtol=1e-6, atol=1e-6)
    still = np.repeat(base[None], 4, axis=0)
    assert not vp.PyMatrixPlan(sel, "covar").run(vp.PyTrajectory.from_numpy(still), system).any()
    np.testing.assert_array_equal(vp.PyMatrixPlan(sel, "correl").run(vp.PyTrajectory.from_numpy(still), system),
                                  np.eye(2))


def test_matrices_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    sel = system.select("name CA")
    idx = np.asarray(sel.indices)
    n = len(idx)
    out = {m: vp.PyMatrixPlan(sel, m).run(vp.PyTrajectory.open_xtc(str(xtc), system), system) for m in MODES}

    u = mda.Universe(str(pdb), str(xtc))
    ag = u.atoms[idx]
    pos = np.array([ag.positions.astype(np.float64) for _ in u.trajectory])
    frames = len(pos)
    dist = np.mean([distance_array(p, p) for p in pos], axis=0)
    np.testing.assert_allclose(out["dist"], dist, atol=2e-4)
    x = pos.reshape(frames, 3 * n)
    cov = np.cov(x.T, bias=True)
    np.testing.assert_allclose(out["covar"], cov, atol=2e-4)
    w = np.repeat(np.sqrt(ag.masses.astype(np.float64)), 3)
    np.testing.assert_allclose(out["mwcovar"], cov * np.outer(w, w), atol=4e-3)
    per_atom = cov.reshape(n, 3, n, 3).trace(axis1=1, axis2=3)
    var = np.diag(per_atom)
    np.testing.assert_allclose(out["correl"], per_atom / np.sqrt(np.outer(var, var)), atol=2e-5)
    # The villin cell is triclinic: imaged distances refuse it.
    if "vil.pdb" == pdb.name:
        with pytest.raises(RuntimeError, match="orthorhombic box required for PBC"):
            vp.PyMatrixPlan(sel, "dist", "orthorhombic").run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
