"""Minimum and Hausdorff distances, the closest atom to a point, the probe
atoms nearest a target and the number of probe atoms within a cutoff: exact
small cases, option checks, and agreement with MDAnalysis (distance_array,
capped_distance) on villin and on periodic orthorhombic boxes (random
points, and water oxygens in a cell wide enough for the neighbour grid);
the Hausdorff distance of whole systems against SciPy's cKDTree."""
import shutil
from pathlib import Path

import numpy as np
import pytest
from ties import assert_choices_agree, assert_count_within

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC) copied to a scratch directory: the trimmed
    protein, and the full solvated villin run when the shared data is there."""
    if request.param == "trimmed":
        src, names = DATA, ("plans_villin_protein.pdb", "plans_villin_protein.xtc")
    else:
        src, names = request.getfixturevalue("villin"), ("vil.pdb", "vil.xtc")
    for name in names:
        shutil.copy(src / name, tmp_path / name)
    return tmp_path / names[0], tmp_path / names[1]


def line_system(vp, n):
    return vp.PySystem.from_arrays({"name": ["X"] * n})


def ranked(d_probe_to_target, probe_idx, k):
    """System indices of the k probe atoms nearest the target, ties by
    index, and each probe's distance (by system index)."""
    near = d_probe_to_target.min(axis=1)
    order = np.lexsort((probe_idx, near))[:k]
    out = np.full(k, -1.0)
    out[: len(order)] = probe_idx[order]
    return out, dict(zip(probe_idx.tolist(), near.tolist()))


def assert_ranks(got, want):
    """Ranked probe lists agree rank by rank, up to probes whose distances
    tie within rounding."""
    got = np.asarray(got)
    idx_w = np.array([w for w, _ in want])
    dist = lambda row, f: [want[f][1].get(int(i), -1.0) for i in row]
    assert_choices_agree(got, idx_w, [dist(r, f) for f, r in enumerate(got)],
                         [dist(r, f) for f, r in enumerate(idx_w)])


def assert_closest_atom(got, want):
    got = np.asarray(got).astype(np.int64).ravel()
    assert_choices_agree(got, [w for w, _ in want], [d[int(g)] for g, (_, d) in zip(got, want)],
                         [d[int(w)] for w, d in want])


def capped_count(capped, pt, pp, cutoff, box):
    """Probes within the cutoff of any target: at the cutoff less and plus
    its rounding."""
    n = lambda c: len(np.unique(capped(pt, pp, c, box=box, return_distances=False)[:, 1]))
    return n(cutoff * (1 - 1e-6)), n(cutoff * (1 + 1e-6))


def test_small_cases(vp):
    system = line_system(vp, 6)
    # Target atom 0 at x 0.5; probes 2 (2 away), 3 (9 away, 1 in a 10 A box),
    # 4 (2 away, ties with 2), 5 (3.5 away).
    frame = [[0.5, 0, 0], [50, 0, 0], [2.5, 0, 0], [9.5, 0, 0], [-1.5, 0, 0], [4, 0, 0]]
    coords = np.array([frame, frame], np.float32)
    box = np.float32([10, 10, 10])
    t, p = system.select_indices([0]), system.select_indices([2, 3, 4, 5])

    def traj():
        return vp.PyTrajectory.from_numpy(coords, box=box)

    np.testing.assert_array_equal(vp.PyClosestPlan(t, p, 3).run(traj(), system), [[2, 4, 5]] * 2)
    np.testing.assert_array_equal(vp.PyClosestPlan(t, p, 3, "orthorhombic").run(traj(), system), [[3, 2, 4]] * 2)
    six = vp.PyClosestPlan(t, p, 6).run(traj(), system)
    assert six.shape == (2, 6) and six.dtype == np.float32
    np.testing.assert_array_equal(six[0], [2, 4, 5, 3, -1, -1])
    assert vp.PyClosestPlan(t, p, 0).run(traj(), system).shape == (2, 0)
    empty = system.select_indices([])
    np.testing.assert_array_equal(vp.PyClosestPlan(empty, p, 2, "orthorhombic").run(
        vp.PyTrajectory.from_numpy(coords), system), [[-1, -1]] * 2)
    # Exactly at the cutoff counts.
    np.testing.assert_array_equal(vp.PySearchNeighborsPlan(t, p, 2.0).run(traj(), system), [2, 2])
    np.testing.assert_array_equal(vp.PySearchNeighborsPlan(t, p, 2.0, "orthorhombic").run(traj(), system), [3, 3])
    np.testing.assert_array_equal(vp.PySearchNeighborsPlan(p, empty, 2.0, "orthorhombic").run(
        vp.PyTrajectory.from_numpy(coords), system), [0, 0])
    # Closest atom to (0.5, 0, 0) among the probes: 2 and 4 tie, 2 wins.
    out = vp.PyClosestAtomPlan(p, (0.5, 0.0, 0.0)).run(traj(), system)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, [2, 2])
    np.testing.assert_array_equal(vp.PyClosestAtomPlan(p, (0.5, 0, 0), "orthorhombic").run(traj(), system), [3, 3])
    np.testing.assert_array_equal(vp.PyClosestAtomPlan(empty, (0, 0, 0), "orthorhombic").run(
        vp.PyTrajectory.from_numpy(coords), system), [-1, -1])
    # Mindist / Hausdorff: {0} against {2, 3}: 2 and 9 plain, 1 and 2 imaged.
    for cls, plain, imaged in ((vp.PyMindistPlan, 2, 1), (vp.PyHausdorffPlan, 9, 2)):
        ab = system.select_indices([2, 3])
        np.testing.assert_allclose(cls(t, ab).run(traj(), system), [plain] * 2, rtol=1e-6)
        np.testing.assert_allclose(cls(t, ab, "orthorhombic").run(traj(), system), [imaged] * 2, rtol=1e-6)
        np.testing.assert_array_equal(cls(t, empty, "orthorhombic").run(vp.PyTrajectory.from_numpy(coords), system),
                                      [0, 0])
    with pytest.raises(RuntimeError, match="^mismatch: box vectors required$"):
        vp.PyHausdorffPlan(t, p, "orthorhombic").run(vp.PyTrajectory.from_numpy(coords), system)
    # A spent trajectory: no frames.
    spent = traj()
    plan = vp.PyClosestPlan(t, p, 3)
    plan.run(spent, system)
    assert plan.run(spent, system).shape == (0, 3)
    assert vp.PySearchNeighborsPlan(t, p, 1.0).run(spent, system).shape == (0,)

    for make in (lambda s: vp.PyClosestPlan(t, p, 2, s), lambda s: vp.PySearchNeighborsPlan(t, p, 2.0, s),
                 lambda s: vp.PyMindistPlan(t, p, s), lambda s: vp.PyHausdorffPlan(t, p, s),
                 lambda s: vp.PyClosestAtomPlan(p, (0, 0, 0), s)):
        for bad in ("None", "orthorhombic ", "triclinic"):
            with pytest.raises(RuntimeError, match="pbc must be 'orthorhombic' or 'none'"):
                make(bad)
    with pytest.raises(TypeError):
        vp.PyClosestAtomPlan(p, [0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        vp.PyClosestAtomPlan(p, (0.0, 0.0))
    with pytest.raises(OverflowError):
        vp.PyClosestPlan(t, p, -1)
    for make in (lambda: vp.PyClosestPlan(t, p, 2, "orthorhombic"),
                 lambda: vp.PySearchNeighborsPlan(t, p, 2.0, "orthorhombic"),
                 lambda: vp.PyClosestAtomPlan(p, (0, 0, 0), "orthorhombic")):
        with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
            make().run(vp.PyTrajectory.from_numpy(coords), system)


def test_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import capped_distance, distance_array

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    solvated = len(system.select("name OW").indices) > 0
    t = system.select("resid 50:58 and not element H")
    p = system.select("name OW") if solvated else system.select("resid 41:47 or resid 62:76")
    it, ip = np.asarray(t.indices), np.asarray(p.indices)
    u = mda.Universe(str(pdb), str(xtc))
    point = np.array([[25.0, 28.0, 22.0]], np.float32)
    want_rank, want_count, want_atom, want_min, want_haus = [], [], [], [], []
    for _ in u.trajectory:
        pt, pp = u.atoms[it].positions, u.atoms[ip].positions
        d = distance_array(pt, pp)
        want_min.append(d.min())
        want_haus.append(max(d.min(axis=1).max(), d.min(axis=0).max()))
        want_rank.append(ranked(distance_array(pp, pt), ip, 8))
        want_count.append(capped_count(capped_distance, pt, pp, 4.0, None))
        dp = distance_array(point, pp)[0]
        want_atom.append((ip[np.argmin(dp)], dict(zip(ip.tolist(), dp.tolist()))))

    def traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    assert_ranks(vp.PyClosestPlan(t, p, 8).run(traj(), system), want_rank)
    assert_count_within(vp.PySearchNeighborsPlan(t, p, 4.0).run(traj(), system), *np.array(want_count).T)
    np.testing.assert_allclose(vp.PyMindistPlan(t, p).run(traj(), system), want_min, rtol=1e-6)
    np.testing.assert_allclose(vp.PyHausdorffPlan(t, p).run(traj(), system), want_haus, rtol=1e-6)
    assert_closest_atom(vp.PyClosestAtomPlan(p, tuple(point[0].tolist())).run(traj(), system), want_atom)
    if solvated:  # the villin cell is triclinic
        with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
            vp.PySearchNeighborsPlan(t, p, 4.0, "orthorhombic").run(traj(), system)
        with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
            vp.PyMindistPlan(t, p, "orthorhombic").run(traj(), system)
        # Hausdorff images through the full cell: never farther than unimaged.
        imaged = vp.PyHausdorffPlan(t, p, "orthorhombic").run(traj(), system)
        assert np.isfinite(imaged).all() and (imaged <= np.asarray(want_haus) + 1e-4).all()
        assert (imaged < np.asarray(want_haus) - 1.0).any()


@pytest.mark.parametrize("case", ["random", "water"])
def test_periodic_vs_mdanalysis(vp, case, request):
    mda_d = pytest.importorskip("MDAnalysis.lib.distances")
    if case == "random":
        rng = np.random.default_rng(5)
        n, frames = 70, 5
        boxes = np.array([[14 + f, 15, 13] for f in range(frames)], np.float32)
        coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.3 - boxes[:, None] * 0.15).astype(np.float32)
        n_t = 12
    else:
        coords, boxes = request.getfixturevalue("water_oxygens")
        n, n_t = coords.shape[1], 30
    system = line_system(vp, n)
    it, ip = np.arange(0, n_t), np.arange(n_t, n)
    t, p = system.select_indices(it.tolist()), system.select_indices(ip.tolist())
    point = np.array([[1.0, 14.0, 6.5]], np.float32)
    rank, count, atom, mind, haus = [], [], [], [], []
    for c, bx in zip(coords, boxes):
        dims = np.r_[bx, 90, 90, 90].astype(np.float32)
        d = mda_d.distance_array(c[it], c[ip], box=dims)
        mind.append(d.min())
        haus.append(max(d.min(axis=1).max(), d.min(axis=0).max()))
        rank.append(ranked(mda_d.distance_array(c[ip], c[it], box=dims), ip, 10))
        count.append(capped_count(mda_d.capped_distance, c[it], c[ip], 3.0, dims))
        dp = mda_d.distance_array(point, c[ip], box=dims)[0]
        atom.append((ip[np.argmin(dp)], dict(zip(ip.tolist(), dp.tolist()))))

    def traj():
        return vp.PyTrajectory.from_numpy(coords, box=boxes)

    assert_ranks(vp.PyClosestPlan(t, p, 10, "orthorhombic").run(traj(), system), rank)
    assert_count_within(vp.PySearchNeighborsPlan(t, p, 3.0, "orthorhombic").run(traj(), system), *np.array(count).T)
    assert_closest_atom(vp.PyClosestAtomPlan(p, tuple(point[0].tolist()), "orthorhombic").run(traj(), system), atom)
    np.testing.assert_allclose(vp.PyMindistPlan(t, p, "orthorhombic").run(traj(), system), mind, rtol=1e-5)
    np.testing.assert_allclose(vp.PyHausdorffPlan(t, p, "orthorhombic").run(traj(), system), haus, rtol=1e-5)


def wrapped(x, box):
    """Coordinates in [0, box) for a periodic cKDTree."""
    x = np.mod(np.asarray(x, np.float64), box)
    return np.where(x >= box, x - box, x)


@pytest.mark.parametrize("case", ["villin", "salt water"])
def test_hausdorff_whole_system_vs_ckdtree(vp, case, request):
    """Protein against all water of the solvated villin run (no cell), and
    the ions of the NaCl box against its water through the cubic cell: the
    nearest atoms queried both ways with SciPy's cKDTree."""
    from scipy.spatial import cKDTree

    if case == "villin":
        d = request.getfixturevalue("villin")
        system = vp.PySystem.from_gro(str(d / "vil.gro"))
        xtc, sel_a, sel_b, pbc = d / "vil.xtc", system.select("protein"), system.select("resname SOL"), "none"
    else:
        system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
        xtc, sel_a, sel_b = DATA / "nacl_water.xtc", system.select("not resname SOL"), system.select("resname SOL")
        pbc = "orthorhombic"
    x = vp.PyTrajectory.open_xtc(str(xtc), system).read_frame_range(0, 20, 1)
    ia, ib = np.asarray(sel_a.indices), np.asarray(sel_b.indices)
    want = []
    for f, c in enumerate(x["coords"]):
        box = x["box"][f, :3].astype(np.float64) if pbc != "none" else None
        a, b = (c[ia], c[ib]) if box is None else (wrapped(c[ia], box), wrapped(c[ib], box))
        ta, tb = cKDTree(a, boxsize=box), cKDTree(b, boxsize=box)
        want.append(max(tb.query(a)[0].max(), ta.query(b)[0].max()))
    got = vp.PyHausdorffPlan(sel_a, sel_b, pbc).run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    np.testing.assert_allclose(got[: len(want)], want, rtol=1e-6)


def dodecahedron_gro(path, positions, names=None, resids=None):
    """A GRO file of one-atom residues (positions in Angstrom) in the 30 A
    rhombic dodecahedron 30 30 30 60 60 90 (square xy)."""
    n = len(positions)
    names = names or ["OW"] * n
    resids = resids or list(range(1, n + 1))
    lines = ["dodecahedron", f"{n:5d}"]
    for i, (p, name, r) in enumerate(zip(positions, names, resids)):
        lines.append(f"{r:5d}{name:<5s}{name:>5s}{i + 1:5d}" + "".join(f"{x / 10:8.3f}" for x in p))
    lines.append("   3.00000   3.00000   2.12132   0.00000   0.00000   0.00000   0.00000   1.50000   1.50000")
    path.write_text("\n".join(lines) + "\n")
    return path


def test_hausdorff_nearest_image_in_a_dodecahedron(vp, villin, tmp_path):
    """With a cell, every difference is taken through its nearest image: two
    atoms of a rhombic dodecahedron (rounding their difference's fractional
    coordinates gives 32.407 A, MDAnalysis calc_bonds with the box 14.2328
    A), and villin's protein against its water through the run's
    dodecahedral cell, against MDAnalysis distance_array with the box."""
    mda_d = pytest.importorskip("MDAnalysis.lib.distances")
    import MDAnalysis as mda

    gro = dodecahedron_gro(tmp_path / "two.gro", [(0, 0, 0), (22.09, 21.23, 10.56)])
    system = vp.PySystem.from_gro(str(gro))
    want = mda_d.calc_bonds(np.float32([[0, 0, 0]]), np.float32([[22.09, 21.23, 10.56]]),
                            box=np.float32([30, 30, 30, 60, 60, 90]))[0]
    assert abs(want - 14.2328) < 1e-3
    one, other = system.select_indices([0]), system.select_indices([1])
    for a, b in ((one, other), (other, one)):
        got = vp.PyHausdorffPlan(a, b, "orthorhombic").run(vp.PyTrajectory.open_gro(str(gro), system), system)
        np.testing.assert_allclose(got, [want], rtol=1e-5)

    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    protein, water = system.select("protein"), system.select("resname SOL")
    frames = list(range(0, 101, 20))
    u = mda.Universe(str(villin / "vil.gro"), str(villin / "vil.xtc"))
    ip, iw = np.asarray(protein.indices), np.asarray(water.indices)
    want = []
    for f in frames:
        ts = u.trajectory[f]
        d = mda_d.distance_array(ts.positions[ip], ts.positions[iw], box=ts.dimensions)
        want.append(max(d.min(axis=1).max(), d.min(axis=0).max()))
    got = vp.PyHausdorffPlan(protein, water, "orthorhombic").run(
        vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system), system)
    np.testing.assert_allclose(np.asarray(got)[frames], want, rtol=1e-5)
