"""Hydrogen-bond counts per frame (PyHbondPlan). A donor-acceptor pair
counts when their distance is at most dist_cutoff and, with hydrogens, the
donor-hydrogen-acceptor angle is at least angle_cutoff (180 degrees is a
straight bond), both taken at the minimum image when the frame has a cell:
the rule of MDAnalysis HydrogenBondAnalysis (d_a_cutoff, d_h_a_angle_cutoff),
which the counts on villin equal frame for frame."""
import shutil
from pathlib import Path

import numpy as np
import pytest
from ties import assert_count_within

DATA = Path(__file__).resolve().parents[1] / "data"


def mda_counts(u, donors, hydrogens, acceptors, d_a, angle):
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis
    h = HydrogenBondAnalysis(u, donors_sel=donors, hydrogens_sel=hydrogens, acceptors_sel=acceptors,
                             d_a_cutoff=d_a, d_h_a_angle_cutoff=angle)
    h.run()
    return h.count_by_time()


def assert_peer_counts(ours, peer, d_a, angle, eps=1e-4):
    """Ours equal the peer's frame for frame, save where a pair sits within
    rounding of a cutoff (the peer's counts at the cutoffs moved by eps
    differ): XTC stores coordinates to 0.01 A, so a distance of exactly
    3.5 A, decided by the last bit, does occur. There either side is right."""
    low, high = peer(d_a - eps, angle + eps), peer(d_a + eps, angle - eps)
    assert_count_within(ours, low, high)
    stable = low == high
    print(f"d_a {d_a}, angle {angle}: {stable.sum()} of {len(stable)} frames without a pair at a cutoff")
    assert stable.mean() > 0.5
    np.testing.assert_array_equal(np.asarray(ours)[stable], peer(d_a, angle)[stable])


def test_hbond_vs_mdanalysis(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    pdb, xtc = str(tmp_path / "plans_villin_protein.pdb"), str(tmp_path / "plans_villin_protein.xtc")
    system = vp.PySystem.from_pdb(pdb)
    traj = lambda: vp.PyTrajectory.open_xtc(xtc, system)
    sels = ("name N and not resname PRO", "name H", "name O")
    don, hyd, acc = (system.select(s) for s in sels)
    u = mda.Universe(pdb, xtc)
    peer = lambda d_a, angle: mda_counts(u, *sels, d_a, angle)

    times, counts = vp.PyHbondPlan(don, acc, 3.5).run(traj(), system)
    assert counts.shape == (len(u.trajectory), 1) and times.dtype == np.float32
    np.testing.assert_allclose(times, [ts.time for ts in u.trajectory], rtol=1e-6)
    # distance alone: the peer with an angle cutoff of 0 takes every angle
    assert_peer_counts(counts[:, 0], peer, 3.5, 0.0)
    for angle in (120.0, 150.0):
        _, straight = vp.PyHbondPlan(don, acc, 3.5, hydrogens=hyd, angle_cutoff=angle).run(traj(), system)
        assert_peer_counts(straight[:, 0], peer, 3.5, angle)
        assert 0 < straight.sum() < counts.sum()
    _, same = vp.PyHbondPlan(don, acc, 3.5, angle_cutoff=10.0).run(traj(), system)  # no hydrogens: distance only
    np.testing.assert_array_equal(same, counts)


def test_straight_bond_and_cell_faces(vp):
    """A straight D-H...A bond counts at cutoffs of 120, 150 and 180
    degrees; a right angle at the hydrogen counts at none of them; a bond
    through a face of the cell counts like the same bond inside it."""
    system = vp.PySystem.from_arrays({"name": ["N", "H", "O", "O"]})
    s = lambda *i: system.select_indices(list(i))
    # donor at 0, hydrogen at x 1; acceptor 2 straight on at x 2.9, acceptor 3 at a right angle
    x = np.array([[[0, 0, 0], [1, 0, 0], [2.9, 0, 0], [1, 1.5, 0]]], np.float32)
    for angle in (120.0, 150.0, 180.0):
        _, c = vp.PyHbondPlan(s(0), s(2, 3), 3.0, hydrogens=s(1), angle_cutoff=angle).run(
            vp.PyTrajectory.from_numpy(x), system)
        assert c.tolist() == [[1.0]], angle
    _, c = vp.PyHbondPlan(s(0), s(3), 3.0, hydrogens=s(1), angle_cutoff=89.0).run(vp.PyTrajectory.from_numpy(x),
                                                                                    system)
    assert c.tolist() == [[1.0]]
    # the same straight bond shifted across the face of a 10 A cell at x 10
    y = x.copy()
    y[0, :, 0] += 8.5
    y[0, :, 0] %= 10.0
    box = np.float32([[10, 10, 10]])
    for traj in (vp.PyTrajectory.from_numpy(y, box=box),):
        _, c = vp.PyHbondPlan(s(0), s(2), 3.0, hydrogens=s(1), angle_cutoff=170.0).run(traj, system)
        assert c.tolist() == [[1.0]]
    _, c = vp.PyHbondPlan(s(0), s(2), 3.0, hydrogens=s(1), angle_cutoff=170.0).run(vp.PyTrajectory.from_numpy(y),
                                                                                     system)
    assert c.tolist() == [[0.0]]  # without a cell the acceptor is 8.6 A away


def test_hbond_small(vp):
    system = vp.PySystem.from_arrays({"name": ["N", "H", "O", "O"]})
    s = lambda *i: system.select_indices(list(i))
    with pytest.raises(RuntimeError, match="^angle_cutoff required when hydrogens are provided$"):
        vp.PyHbondPlan(s(0), s(2), 3.0, hydrogens=s(1))
    # H at (1,0,0): acceptor 2 at angle 90 at H, acceptor 3 at 180 (distance 3, exactly the cutoff).
    x = np.array([[[0, 0, 0], [1, 0, 0], [1, 1, 0], [3, 0, 0]]], np.float32)
    t, c = vp.PyHbondPlan(s(0), s(2, 3), 3.0, hydrogens=s(1), angle_cutoff=120.0).run(
        vp.PyTrajectory.from_numpy(x), system)
    assert c.tolist() == [[1.0]] and t.tolist() == [0.0]  # acceptor 3 only
    t, c = vp.PyHbondPlan(s(0, 2), s(0, 2, 3), 3.0).run(vp.PyTrajectory.from_numpy(np.repeat(x, 3, 0)), system)
    assert t.tolist() == [0, 1, 2] and c[:, 0].tolist() == [4, 4, 4]  # 0-2, 0-3 (at 3.0), 2-0, 2-3
    with pytest.raises(RuntimeError, match="^mismatch: hydrogen selection must match donor selection length$"):
        vp.PyHbondPlan(s(0, 2), s(3), 3.0, hydrogens=s(1), angle_cutoff=90.0).run(vp.PyTrajectory.from_numpy(x), system)
    spent = vp.PyTrajectory.from_numpy(x)
    spent.read_chunk(10)  # at the end: the run sees no frame
    t, c = vp.PyHbondPlan(s(0), s(3), 3.0).run(spent, system)
    assert t.shape == (0,) and c.shape == (0, 1)


def test_atoms_not_finite_count_as_absent(vp, water_oxygens):
    """Water oxygens of the NaCl box with a coordinate that is NaN or infinite
    form no bond: the counts, with the cell and without, are those of the
    frames without them, which SciPy's cKDTree pair counts bound."""
    from scipy.spatial import cKDTree

    coords, cells = water_oxygens
    coords, cells = coords[:4].copy(), cells[:4, :3].copy()
    n = coords.shape[1]
    bad = [5, 17, 40]
    coords[:, 5, 0] = np.nan
    coords[:, 17, 1] = np.inf
    coords[:, 40, 2] = -np.inf
    kept = np.setdiff1d(np.arange(n), bad)

    def counts(x, box):
        system = vp.PySystem.from_arrays({"name": ["O"] * x.shape[1]})
        every = system.select_indices(list(range(x.shape[1])))
        return vp.PyHbondPlan(every, every, 3.5).run(vp.PyTrajectory.from_numpy(x, box=box), system)[1][:, 0]

    for box in (cells, None):
        ours = counts(coords, box)
        np.testing.assert_array_equal(ours, counts(np.ascontiguousarray(coords[:, kept]), box))
        # every ordered pair within 3.5 A, from the pairs SciPy finds a hair inside and outside it
        low, high = [], []
        for f in range(len(coords)):
            x = coords[f, kept].astype(np.float64)
            size = None if box is None else box[f].astype(np.float64)
            tree = cKDTree(x % size if size is not None else x, boxsize=size)
            low.append(2 * len(tree.query_pairs(3.5 - 1e-4)))
            high.append(2 * len(tree.query_pairs(3.5 + 1e-4)))
        assert_count_within(ours, np.array(low), np.array(high))
        assert ours.min() > 0


def test_frames_without_a_box_from_trr(vp, water_oxygens, tmp_path):
    """A TRR frame written without a box reads as a cell of three zero
    lengths, which images nothing: its bonds are those of the same frames
    held without a cell, found as fast (not by a search over every pair,
    which took some hundred times longer at this size)."""
    import time

    coords, cells = water_oxygens
    # 6 x 6 x 6 copies of two frames of the water box, side by side: 45,360 oxygens.
    shift = np.stack(np.meshgrid(*[np.arange(6.0)] * 3, indexing="ij"), -1).reshape(-1, 1, 3) * cells[0, :3]
    x = np.ascontiguousarray((coords[:2, None] + shift[None]).reshape(2, -1, 3), np.float32)
    system = vp.PySystem.from_arrays({"name": ["O"] * x.shape[1]})
    every = system.select_indices(list(range(x.shape[1])))
    path = str(tmp_path / "no_box.trr")
    w = vp.PyTrajectoryWriter.open(path, "trr", x.shape[1])
    for frame in x:
        w.write_frame(frame)
    w.flush()
    del w

    def timed(traj):
        t0 = time.perf_counter()
        counts = vp.PyHbondPlan(every, every, 3.5).run(traj, system, device="cpu")[1][:, 0]
        return time.perf_counter() - t0, counts

    t_memory, in_memory = min((timed(vp.PyTrajectory.from_numpy(x)) for _ in range(2)), key=lambda r: r[0])
    t_trr, from_trr = min((timed(vp.PyTrajectory.open_trr(path, system)) for _ in range(2)), key=lambda r: r[0])
    np.testing.assert_array_equal(from_trr, in_memory)
    assert in_memory.min() > 0
    assert t_trr < 5 * t_memory + 0.05, (t_trr, t_memory)


def test_cube_written_through_sheared_vectors(vp, water_oxygens, tmp_path):
    """The water box tiled 3 x 3 x 3 (a 56 A cube, 5,000 oxygens) counts the
    same bonds, read from TRR files, when its cell is written through a,
    a + b and a + b + c (as a sheared box may be) or through a, b + 3a and
    c - 2a + 5b as when written as the cube: the pairs SciPy's cKDTree
    finds in the cube, at a cutoff in a gap between pair distances."""
    from scipy.spatial import cKDTree

    coords, cells = water_oxygens
    edge = float(cells[0, 0])
    shift = np.stack(np.meshgrid(*[np.arange(3.0)] * 3, indexing="ij"), -1).reshape(-1, 1, 3) * edge
    x = ((coords[0][None] % edge + shift).reshape(-1, 3)).astype(np.float32)
    big = 3.0 * edge
    tree = cKDTree(x.astype(np.float64) % big, boxsize=big)
    d = np.sort(tree.sparse_distance_matrix(tree, 3.7, output_type="ndarray")["v"])
    d = d[d > 3.3]
    k = int(np.argmax(np.diff(d)))
    cutoff = 0.5 * (d[k] + d[k + 1])
    want = 2 * len(tree.query_pairs(cutoff))
    system = vp.PySystem.from_arrays({"name": ["O"] * len(x)})
    every = system.select_indices(list(range(len(x))))
    a, b, c = np.eye(3) * big
    for name, rows in (("cube", [a, b, c]), ("a+b", [a, a + b, a + b + c]), ("far", [a, b + 3 * a, c - 2 * a + 5 * b])):
        path = str(tmp_path / f"{name}.trr")
        w = vp.PyTrajectoryWriter.open(path, "trr", len(x))
        w.write_frame(x, time_ps=0.0, box_matrix=np.float32(rows))
        w.flush()
        del w
        _, counts = vp.PyHbondPlan(every, every, cutoff).run(vp.PyTrajectory.open_trr(path, system), system)
        assert counts[0, 0] == want, name
