"""Ring spread class: the distances of the villin phenylalanine ring atoms
from their common centre (positions read by MDAnalysis), histogrammed in
NumPy over a given range or over the whole run's largest distance; the
legacy one-hot rows; option checks and the small cases."""
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
PDB, XTC = DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"
RINGS = "resname PHE and name CG CD1 CD2 CE1 CE2 CZ"


@pytest.fixture(scope="module")
def distances():
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(PDB), str(XTC))
    ring = u.select_atoms(RINGS)
    out = []
    for _ in u.trajectory:
        p = ring.positions.astype(np.float64)
        out.append(np.linalg.norm(p - p.mean(axis=0), axis=1))
    return np.array(out)


def histogram(d, bins, r, normalize):
    rows = np.zeros((len(d), bins))
    for f, row in enumerate(d):
        inside = row[row <= r]
        cols = np.minimum(np.floor(inside * bins / r).astype(int), bins - 1)
        np.add.at(rows[f], cols, 1)
    if normalize:
        s = rows.sum(1, keepdims=True)
        rows = np.divide(rows, s, out=np.zeros_like(rows), where=s > 0)
    return rows


def run(vp, **kw):
    system = vp.PySystem.from_pdb(str(PDB))
    plan = vp.PyMultiPuckerPlan(system.select(RINGS), **kw)
    return plan.run(vp.PyTrajectory.open_xtc(str(XTC), system), system)


@pytest.mark.parametrize("range_max", [None, 4.0])
@pytest.mark.parametrize("normalize", [True, False])
def test_histogram_against_numpy(vp, distances, range_max, normalize):
    bins = 12
    r = distances.max() if range_max is None else range_max
    # no distance lies on a bin edge within rounding, but the largest, which
    # the rule puts into the last bin
    edges = distances * bins / r
    near = np.abs(edges - np.round(edges)) < 1e-4
    assert not near[distances < r * (1 - 1e-6)].any()
    out = run(vp, bins=bins, mode="histogram", range_max=range_max, normalize=normalize)
    assert out.dtype == np.float32 and out.shape == (len(distances), bins)
    np.testing.assert_allclose(out, histogram(distances, bins, r, normalize), rtol=1e-6, atol=1e-7)


def test_legacy_rows_and_small_cases(vp):
    out = run(vp)  # 10 bins, legacy: every ring spreads
    assert out.shape[1] == 10 and (out[:, -1] == 1).all() and out[:, :-1].sum() == 0
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    same = np.ones((2, 3, 3), np.float32)
    t = lambda c: vp.PyTrajectory.from_numpy(np.asarray(c, np.float32))  # noqa: E731
    np.testing.assert_array_equal(vp.PyMultiPuckerPlan(system.select("all"), bins=3).run(t(same), system),
                                  [[1, 0, 0]] * 2)
    # bins 0 behaves as 1; distance exactly range_max counts in the last bin, beyond it not at all
    line = [[[-1, 0, 0], [0, 0, 0], [1, 0, 0]]]
    assert vp.PyMultiPuckerPlan(system.select("all"), bins=0).run(t(line), system).shape == (1, 1)
    h = vp.PyMultiPuckerPlan(system.select("all"), bins=10, mode="histogram", range_max=1.0, normalize=False)
    np.testing.assert_array_equal(h.run(t(line), system), [[1, 0, 0, 0, 0, 0, 0, 0, 0, 2]])
    h = vp.PyMultiPuckerPlan(system.select("all"), bins=4, mode="histogram", range_max=0.5)
    np.testing.assert_array_equal(h.run(t(line), system), [[1, 0, 0, 0]])
    # every distance 0: the run-wide range is 1 and all fall into column 0
    np.testing.assert_array_equal(
        vp.PyMultiPuckerPlan(system.select("all"), bins=2, mode="histogram").run(t(same), system), [[1, 0]] * 2)
    # an empty selection gives zero rows, even with a bad range; no frames, no rows
    empty = system.select_indices([])
    np.testing.assert_array_equal(
        vp.PyMultiPuckerPlan(empty, bins=2, mode="histogram", range_max=-1.0).run(t(same), system), np.zeros((2, 2)))
    assert vp.PyMultiPuckerPlan(system.select("all"), bins=5).run(t(same), system, frame_indices=[]).shape == (0, 5)


def test_options(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 3})
    sel = system.select("all")
    for bad in ("Legacy", " histogram", "hist"):
        with pytest.raises(RuntimeError, match=r"^mode must be 'legacy' or 'histogram'$"):
            vp.PyMultiPuckerPlan(sel, mode=bad)
    with pytest.raises(TypeError):
        vp.PyMultiPuckerPlan(sel, mode=None)
    with pytest.raises(OverflowError):
        vp.PyMultiPuckerPlan(sel, bins=-1)
    frames = vp.PyTrajectory.from_numpy(np.zeros((1, 3, 3), np.float32))
    for bad in (0.0, -2.0, float("nan")):
        with pytest.raises(RuntimeError, match=r"^parse error: multipucker histogram range_max must be > 0$"):
            vp.PyMultiPuckerPlan(sel, mode="histogram", range_max=bad).run(frames, system)
        frames.reset()
    # a bin count that no row could hold is refused before anything is allocated
    with pytest.raises(RuntimeError, match=r"^parse error: multipucker bins \d+ is too large \(at most 67108864\)$"):
        vp.PyMultiPuckerPlan(sel, bins=2**62).run(frames, system)
