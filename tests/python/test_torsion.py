"""Torsion-state statistics: the villin backbone read four atoms at a time,
its dihedrals measured by MDAnalysis and classified in NumPy (0: |phi| > 150,
1: |phi| < 30, 2: phi > 0, 3: otherwise); per-frame fractions, the mass
weighting, lagged transition counts, rates and stored states of the
toroidal class, and the small cases."""
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
PDB, XTC = DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"
EXPR = "name N CA C"


@pytest.fixture(scope="module")
def reference():
    """(states (F, T), per-torsion mean masses (T,)) from MDAnalysis."""
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import calc_dihedrals

    u = mda.Universe(str(PDB), str(XTC))
    sel = u.select_atoms(EXPR)  # ascending atom index, as ours
    T = len(sel) // 4
    quads = sel[: 4 * T]
    phi = []
    for _ in u.trajectory:
        p = quads.positions.astype(np.float64).reshape(T, 4, 3)
        phi.append(np.degrees(calc_dihedrals(p[:, 0], p[:, 1], p[:, 2], p[:, 3])))
    phi = np.array(phi)
    # no angle sits on a state boundary within rounding: the classes are exact
    assert np.min(np.abs(np.abs(phi)[..., None] - [30.0, 150.0])) > 1e-3
    assert np.min(np.abs(phi)) > 1e-3
    states = np.where(np.abs(phi) > 150, 0, np.where(np.abs(phi) < 30, 1, np.where(phi > 0, 2, 3)))
    masses = quads.masses.reshape(T, 4).mean(axis=1)
    return states, masses


def fractions(states, weights):
    w = np.broadcast_to(weights, states.shape)
    return np.stack([(w * (states == s)).sum(1) / w.sum(1) for s in range(4)], axis=1)


def open_villin(vp):
    system = vp.PySystem.from_pdb(str(PDB))
    return system, vp.PyTrajectory.open_xtc(str(XTC), system)


def test_fractions_against_mdanalysis(vp, reference):
    states, masses = reference
    system, traj = open_villin(vp)
    out = vp.PyTorsionDiffusionPlan(system.select(EXPR)).run(traj, system)
    assert out.dtype == np.float32 and out.shape == (states.shape[0], 4)
    np.testing.assert_allclose(out, fractions(states, 1.0), rtol=1e-6, atol=1e-7)

    system, traj = open_villin(vp)
    w = vp.PyToroidalDiffusionPlan(system.select(EXPR), mass_weighted=True).run(traj, system)
    # MDAnalysis guesses element masses as our topology reader does, to 1e-3 u
    np.testing.assert_allclose(w, fractions(states, masses), rtol=2e-4, atol=1e-6)


@pytest.mark.parametrize("lag", [1, 3])
def test_transitions_against_numpy(vp, reference, lag):
    states, _ = reference
    system, traj = open_villin(vp)
    plan = vp.PyToroidalDiffusionPlan(system.select(EXPR), transition_lag=lag, emit_transitions=True,
                                      store_transition_states=True)
    fr, counts, matrix, rate, stored = plan.run_full_with_states(traj, system)
    np.testing.assert_allclose(fr, fractions(states, 1.0), rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(stored, states.astype(np.uint8))
    ref = np.zeros((4, 4))
    np.add.at(ref, (states[:-lag].ravel(), states[lag:].ravel()), 1)
    np.testing.assert_array_equal(counts, ref)
    rows = ref.sum(1, keepdims=True)
    np.testing.assert_allclose(matrix, np.divide(ref, rows, out=np.zeros_like(ref), where=rows > 0), rtol=1e-6)
    assert rate == pytest.approx(1 - np.trace(ref) / ref.sum(), rel=1e-6)
    assert counts.dtype == matrix.dtype == np.float32 and stored.dtype == np.uint8


def test_small_cases(vp):
    # a zig-zag (180), an eclipsed (0) and a +-60 dihedral; three atoms more
    # than two whole dihedrals are ignored
    def quad(phi):
        r = np.radians(phi)
        return [[1, 0, 0], [0, 0, 0], [0, 1, 0], [np.cos(r), 1, -np.sin(r)]]

    frames = np.array([quad(180) + quad(0) + [[9, 9, 9]] * 3, quad(60) + quad(-60) + [[9, 9, 9]] * 3], np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * 11})
    traj = lambda: vp.PyTrajectory.from_numpy(frames)  # noqa: E731
    out = vp.PyTorsionDiffusionPlan(system.select("all")).run(traj(), system)
    np.testing.assert_array_equal(out, [[0.5, 0.5, 0, 0], [0, 0, 0.5, 0.5]])

    plan = vp.PyToroidalDiffusionPlan(system.select("all"), transition_lag=0, emit_transitions=True)
    fr, counts, matrix, rate = plan.run_full(traj(), system)
    expected = np.zeros((4, 4))
    expected[0, 2] = expected[1, 3] = 1  # lag 0 counts as 1
    np.testing.assert_array_equal(counts, expected)
    assert rate == 1.0
    # without transitions: zeros; states are stored only with transitions on
    fr, counts, matrix, rate, st = vp.PyToroidalDiffusionPlan(
        system.select("all"), store_transition_states=True).run_full_with_states(traj(), system)
    assert not counts.any() and not matrix.any() and rate == 0.0 and st.shape == (0, 2)

    few = vp.PySystem.from_arrays({"name": ["X"] * 3})
    out = vp.PyTorsionDiffusionPlan(few.select("all")).run(vp.PyTrajectory.from_numpy(frames[:, :3]), few)
    np.testing.assert_array_equal(out, np.zeros((2, 4)))
    *_, st = vp.PyToroidalDiffusionPlan(few.select("all"), emit_transitions=True,
                                        store_transition_states=True).run_full_with_states(
        vp.PyTrajectory.from_numpy(frames[:, :3]), few)
    assert st.shape == (2, 0)

    # coinciding middle atoms fail the run
    bad = frames.copy()
    bad[1, 2] = bad[1, 1]
    with pytest.raises(RuntimeError, match="^mismatch: dihedral axis has zero length$"):
        vp.PyTorsionDiffusionPlan(system.select("all")).run(vp.PyTrajectory.from_numpy(bad), system)
    with pytest.raises(TypeError):
        vp.PyTorsionDiffusionPlan(system.select("all")).run(traj(), system, None, "cpu", [0])
