"""Hydrogen-bond counts per frame (PyHbondPlan). On villin, the distance
count and the angle count agree exactly with MDAnalysis HydrogenBondAnalysis:
donors backbone N (not proline), hydrogens backbone H, acceptors backbone O,
donor-acceptor distance <= 3.5 A. MDAnalysis counts D-H-A angles >= its cutoff;
this plan counts angles <= angle_cutoff, so ours(150) = MDA(0) - MDA(150)."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


def test_hbond_vs_mdanalysis(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    pdb, xtc = str(tmp_path / "plans_villin_protein.pdb"), str(tmp_path / "plans_villin_protein.xtc")
    system = vp.PySystem.from_pdb(pdb)
    traj = lambda: vp.PyTrajectory.open_xtc(xtc, system)
    don, hyd, acc = (system.select(s) for s in ("name N and not resname PRO", "name H", "name O"))
    u = mda.Universe(pdb, xtc)

    def peer(theta):
        h = HydrogenBondAnalysis(u, donors_sel="name N and not resname PRO", hydrogens_sel="name H",
                                 acceptors_sel="name O", d_a_cutoff=3.5, d_h_a_angle_cutoff=theta)
        h.run()
        return h.count_by_time()

    every, straight = peer(0.0), peer(150.0)
    times, counts = vp.PyHbondPlan(don, acc, 3.5).run(traj(), system)
    assert counts.shape == (len(u.trajectory), 1) and times.dtype == np.float32
    np.testing.assert_array_equal(counts[:, 0], every)
    np.testing.assert_allclose(times, [ts.time for ts in u.trajectory], rtol=1e-6)
    _, bent = vp.PyHbondPlan(don, acc, 3.5, hydrogens=hyd, angle_cutoff=150.0).run(traj(), system)
    np.testing.assert_array_equal(bent[:, 0], every - straight)
    _, same = vp.PyHbondPlan(don, acc, 3.5, angle_cutoff=10.0).run(traj(), system)  # no hydrogens: distance only
    np.testing.assert_array_equal(same, counts)


def test_hbond_small(vp):
    system = vp.PySystem.from_arrays({"name": ["N", "H", "O", "O"]})
    s = lambda *i: system.select_indices(list(i))
    with pytest.raises(RuntimeError, match="^angle_cutoff required when hydrogens are provided$"):
        vp.PyHbondPlan(s(0), s(2), 3.0, hydrogens=s(1))
    # H at (1,0,0): acceptor 2 at angle 90 at H, acceptor 3 at 180 (distance 2, exactly 3 for 3 below).
    x = np.array([[[0, 0, 0], [1, 0, 0], [1, 1, 0], [3, 0, 0]]], np.float32)
    t, c = vp.PyHbondPlan(s(0), s(2, 3), 3.0, hydrogens=s(1), angle_cutoff=120.0).run(
        vp.PyTrajectory.from_numpy(x), system)
    assert c.tolist() == [[1.0]] and t.tolist() == [0.0]
    t, c = vp.PyHbondPlan(s(0, 2), s(0, 2, 3), 3.0).run(vp.PyTrajectory.from_numpy(np.repeat(x, 3, 0)), system)
    assert t.tolist() == [0, 1, 2] and c[:, 0].tolist() == [4, 4, 4]  # 0-2, 0-3 (at 3.0), 2-0, 2-3
    with pytest.raises(RuntimeError, match="^mismatch: hydrogen selection must match donor selection length$"):
        vp.PyHbondPlan(s(0, 2), s(3), 3.0, hydrogens=s(1), angle_cutoff=90.0).run(vp.PyTrajectory.from_numpy(x), system)
    spent = vp.PyTrajectory.from_numpy(x)
    spent.read_chunk(10)  # at the end: the run sees no frame
    t, c = vp.PyHbondPlan(s(0), s(3), 3.0).run(spent, system)
    assert t.shape == (0,) and c.shape == (0, 1)
