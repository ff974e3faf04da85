"""Centre distances, lowest curve, pairwise distances and per-atom distances
to a point or a reference: exact small cases, and agreement with MDAnalysis
and MDTraj on the villin run and on an orthorhombic periodic box."""
import collections
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    """(topology PDB, XTC): the trimmed protein copy in tests/data (copied,
    so that peers' offset caches stay out of the repository), and the full
    villin run when the shared data is present."""
    if request.param == "trimmed":
        for name in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
            shutil.copy(DATA / name, tmp_path / name)
        return tmp_path / "plans_villin_protein.pdb", tmp_path / "plans_villin_protein.xtc"
    d = request.getfixturevalue("villin")
    return d / "vil.pdb", d / "vil.xtc"


def line_system(vp, n):
    return vp.PySystem.from_arrays({"name": ["X"] * n})


def test_pairwise_layout(vp):
    system = line_system(vp, 6)
    rng = np.random.default_rng(1)
    coords = rng.normal(size=(5, 6, 3)).astype(np.float32) * 4
    a, b = system.select_indices([1, 4]), system.select_indices([0, 4, 5])
    out = vp.PyPairwiseDistancePlan(a, b).run(vp.PyTrajectory.from_numpy(coords), system)
    assert out.shape == (5, 6) and out.dtype == np.float32
    expect = np.linalg.norm(coords[:, [1, 4]][:, :, None] - coords[:, [0, 4, 5]][:, None], axis=-1).reshape(5, 6)
    np.testing.assert_allclose(out, expect, rtol=1e-6)
    assert not out[:, 4].any()  # atom 4 paired with itself
    for x, y in ((system.select_indices([]), b), (a, system.select_indices([]))):
        assert vp.PyPairwiseDistancePlan(x, y).run(vp.PyTrajectory.from_numpy(coords), system).shape == (5, 0)
    spent = vp.PyTrajectory.from_numpy(coords)
    plan = vp.PyPairwiseDistancePlan(a, b)
    plan.run(spent, system)
    assert plan.run(spent, system).shape == (0, 6)  # no frames left


@pytest.mark.parametrize("pbc,expect", [("orthorhombic", 1.0), ("none", 9.0)])
def test_nine_apart_in_a_ten_box(vp, pbc, expect):
    system = line_system(vp, 2)
    coords = np.array([[[0.5, 1, 1], [9.5, 1, 1]]], np.float32)
    box = np.float32([10, 10, 10])
    a, b = system.select_indices([0]), system.select_indices([1])
    for plan in (vp.PyDistancePlan(a, b, pbc=pbc), vp.PyLowestCurvePlan(a, b, pbc=pbc),
                 vp.PyPairwiseDistancePlan(a, b, pbc=pbc)):
        out = plan.run(vp.PyTrajectory.from_numpy(coords, box=box), system)
        np.testing.assert_allclose(out.ravel(), [expect], rtol=1e-6)
    # 0.6 L from the point along one axis is 0.4 L away with imaging.
    far = vp.PyDistanceToPointPlan(b, (3.5, 1.0, 1.0), pbc).run(vp.PyTrajectory.from_numpy(coords, box=box), system)
    np.testing.assert_allclose(far, [[4.0 if pbc == "orthorhombic" else 6.0]], rtol=1e-6)


def test_lowest_curve(vp):
    system = line_system(vp, 2)
    coords = np.array([[[0, 0, 0], [d, 0, 0]] for d in (5, 3, 4)], np.float32)
    plan = vp.PyLowestCurvePlan(system.select_indices([0]), system.select_indices([1]))
    traj = vp.PyTrajectory.from_numpy(coords)
    assert plan.run(traj, system).tolist() == [3.0]
    traj.reset()
    assert plan.run(traj, system).tolist() == [3.0]
    assert plan.run(traj, system).tolist() == [0.0]  # no frames left


def test_empty_group_measures_from_origin(vp):
    system = line_system(vp, 2)
    coords = np.array([[[3, 4, 0], [1, 1, 1]]], np.float32)
    out = vp.PyDistancePlan(system.select_indices([]), system.select_indices([0])).run(
        vp.PyTrajectory.from_numpy(coords), system)
    assert out.tolist() == [5.0]
    empty = vp.PyDistanceToPointPlan(system.select_indices([]), (0.0, 0.0, 0.0)).run(
        vp.PyTrajectory.from_numpy(coords), system)
    assert empty.shape == (1, 0)
    none = system.select_indices([])
    assert vp.PyPairwiseDistancePlan(none, none).run(vp.PyTrajectory.from_numpy(coords), system).shape == (1, 0)
    # A tuple subclass is a tuple; ints and numpy scalars are numbers.
    point = collections.namedtuple("Point", "x y z")(0, np.float64(4.0), 0.0)
    out = vp.PyDistanceToPointPlan(system.select_indices([0]), point).run(vp.PyTrajectory.from_numpy(coords), system)
    assert out.tolist() == [[3.0]]


def test_distance_to_reference(vp):
    ref = np.array([[0, 0, 0], [1, 2, 3]], np.float32)
    coords = np.stack([ref, ref + [[3, 4, 0], [0, 0, 1]], ref + 1]).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * 2}, positions0=ref + [[0, 0, 1], [0, 0, 0]])
    sel = system.select_indices([0, 1])
    frame0 = vp.PyDistanceToReferencePlan(sel, "frame0").run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(frame0, [[0, 0], [5, 1], [np.sqrt(3)] * 2], rtol=1e-6)
    topo = vp.PyDistanceToReferencePlan(sel).run(vp.PyTrajectory.from_numpy(coords), system)
    np.testing.assert_allclose(topo[0], [1, 0], rtol=1e-6)
    np.testing.assert_allclose(topo[1], [np.sqrt(26), 1], rtol=1e-6)


def test_centre_and_pair_distances_vs_peers(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    from MDAnalysis.lib import distances

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    masses = np.asarray(system.atom_table()["mass"], np.float64)
    a = system.select("resid 45:50")
    b = system.select("resid 60:64 and not element H")
    ia, ib = np.asarray(a.indices), np.asarray(b.indices)

    def open_traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    u = mda.Universe(str(pdb), str(xtc))
    ga, gb = u.atoms[ia], u.atoms[ib]
    com_d, cog_d, pairs, to_point = [], [], [], []
    point = np.array([30.0, 25.0, 20.0])
    for _ in u.trajectory:
        ca = ga.center(masses[ia])
        cb = gb.center(masses[ib])
        com_d.append(np.linalg.norm(cb - ca))
        cog_d.append(np.linalg.norm(gb.center_of_geometry() - ga.center_of_geometry()))
        pairs.append(distances.distance_array(ga.positions, gb.positions).ravel())
        to_point.append(distances.distance_array(ga.positions, point[None].astype(np.float32)).ravel())
    first = u.trajectory[0]
    np.testing.assert_allclose(vp.PyDistancePlan(a, b).run(open_traj(), system), com_d, atol=2e-4)
    np.testing.assert_allclose(vp.PyDistancePlan(a, b, False).run(open_traj(), system), cog_d, atol=2e-4)
    assert vp.PyLowestCurvePlan(a, b).run(open_traj(), system)[0] == pytest.approx(min(com_d), abs=2e-4)
    pw = vp.PyPairwiseDistancePlan(a, b).run(open_traj(), system)
    np.testing.assert_allclose(pw, pairs, atol=2e-4)
    # MDTraj works in nm.
    t = md.load(str(xtc), top=str(pdb))
    atom_pairs = np.array([(i, j) for i in ia for j in ib])
    np.testing.assert_allclose(pw, md.compute_distances(t, atom_pairs, periodic=False) * 10.0, atol=2e-4)
    np.testing.assert_allclose(vp.PyDistanceToPointPlan(a, tuple(point)).run(open_traj(), system), to_point, atol=2e-4)
    u.trajectory[0]
    ref0 = ga.positions.copy()
    expect = [np.linalg.norm(ga.positions - ref0, axis=1) for _ in u.trajectory]
    np.testing.assert_allclose(vp.PyDistanceToReferencePlan(a, "frame0").run(open_traj(), system), expect, atol=2e-4)
    del first


def test_periodic_vs_peers(vp):
    """Random atoms in orthorhombic cells that change per frame: minimum-image
    distances against MDAnalysis and MDTraj; the distance between the centres
    of two selections split by the cell against MDAnalysis on the centres of
    the selections as they lie whole."""
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    from MDAnalysis.lib import distances

    rng = np.random.default_rng(11)
    n, frames = 40, 6
    boxes = np.array([[20 + f, 24, 22 - 0.5 * f] for f in range(frames)], np.float32)
    coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.6 - boxes[:, None] * 0.3).astype(np.float32)
    masses = rng.uniform(1, 16, n).astype(np.float32)
    ia, ib = np.arange(0, 12), np.arange(20, 27)
    # The two selections compact (each atom within 3 A of their centre along
    # each axis) as they lie whole, every atom then moved by whole box edges
    # of its own: the centre distance takes each selection whole.
    whole = []
    for idx in (ia, ib):
        w = rng.random((frames, 1, 3)) * boxes[:, None] + rng.uniform(-3, 3, (frames, len(idx), 3))
        coords[:, idx] = w + rng.integers(-1, 2, (frames, len(idx), 3)) * boxes[:, None]
        whole.append(w.astype(np.float32))
    system = vp.PySystem.from_arrays({"name": ["X"] * n, "mass": masses}, positions0=coords[2])
    a, b = system.select_indices(ia.tolist()), system.select_indices(ib.tolist())

    def traj():
        return vp.PyTrajectory.from_numpy(coords, box=boxes)

    mda_box = [np.r_[bx, 90, 90, 90].astype(np.float32) for bx in boxes]
    pairs = [distances.distance_array(c[ia], c[ib], box=bx).ravel() for c, bx in zip(coords, mda_box)]
    pw = vp.PyPairwiseDistancePlan(a, b, "orthorhombic").run(traj(), system)
    np.testing.assert_allclose(pw, pairs, atol=2e-4)
    top = md.Topology()
    residue = top.add_residue("X", top.add_chain())
    for _ in range(n):
        top.add_atom("X", md.element.carbon, residue)
    t = md.Trajectory(coords / 10.0, top, unitcell_lengths=boxes / 10.0,
                      unitcell_angles=np.full((frames, 3), 90.0))
    atom_pairs = np.array([(i, j) for i in ia for j in ib])
    np.testing.assert_allclose(pw, md.compute_distances(t, atom_pairs, periodic=True, opt=False) * 10.0, atol=2e-4)
    com_a = np.array([np.average(c, axis=0, weights=masses[ia]) for c in whole[0]], np.float32)
    com_b = np.array([np.average(c, axis=0, weights=masses[ib]) for c in whole[1]], np.float32)
    bonds = [distances.calc_bonds(x[None], y[None], box=bx)[0] for x, y, bx in zip(com_a, com_b, mda_box)]
    np.testing.assert_allclose(vp.PyDistancePlan(a, b, pbc="orthorhombic").run(traj(), system), bonds, atol=2e-4)
    assert vp.PyLowestCurvePlan(a, b, pbc="orthorhombic").run(traj(), system)[0] == pytest.approx(min(bonds), abs=2e-4)
    point = np.float32([[3.0, -4.0, 30.0]])
    to_point = [distances.distance_array(c[ia], point, box=bx).ravel() for c, bx in zip(coords, mda_box)]
    np.testing.assert_allclose(vp.PyDistanceToPointPlan(a, (3.0, -4.0, 30.0), "orthorhombic").run(traj(), system),
                               to_point, atol=2e-4)
    to_ref = [np.diag(distances.distance_array(c[ia], coords[2][ia], box=bx)) for c, bx in zip(coords, mda_box)]
    np.testing.assert_allclose(vp.PyDistanceToReferencePlan(a, pbc="orthorhombic").run(traj(), system), to_ref,
                               atol=2e-4)


def test_watershell_counts(vp):
    system = line_system(vp, 5)
    coords = np.array([[[0, 0, 0], [1, 0, 0], [2, 0, 0], [9, 0, 0], [0, 5, 0]],
                       [[0, 0, 0], [3, 0, 0], [3, 0, 0], [3, 0, 0], [0, 2, 0]]], np.float32)
    target, probe = system.select_indices([0]), system.select_indices([1, 2, 3, 4])
    box = np.float32([10, 10, 10])
    assert vp.PyWatershellPlan(target, probe, 2).run(vp.PyTrajectory.from_numpy(coords), system).tolist() == [2, 1]
    assert vp.PyWatershellPlan(target, probe, 2.0, "orthorhombic").run(
        vp.PyTrajectory.from_numpy(coords, box=box), system).tolist() == [3, 1]
    empty = vp.PyWatershellPlan(system.select_indices([]), probe, 2.0, "orthorhombic")
    assert empty.run(vp.PyTrajectory.from_numpy(coords), system).tolist() == [0, 0]


def test_native_contacts_selections(vp):
    system = line_system(vp, 4)
    coords = np.array([[[0, 0, 0], [1, 0, 0], [2, 0, 0], [10, 0, 0]],
                       [[0, 0, 0], [1, 0, 0], [4, 0, 0], [10, 0, 0]]], np.float32)
    sel = system.select_indices([0, 1, 2, 3])
    twin = system.select_indices([0, 1, 2, 3])
    runs = [vp.PyNativeContactsPlan(sel, b, cutoff=2.0).run(vp.PyTrajectory.from_numpy(coords), system)
            for b in (None, sel, twin)]
    for r in runs:
        np.testing.assert_allclose(r, [1.0, 1.0 / 3.0], rtol=1e-6)
    far = vp.PyNativeContactsPlan(system.select_indices([3]), system.select_indices([0]), cutoff=2.0)
    assert far.run(vp.PyTrajectory.from_numpy(coords), system).tolist() == [0.0, 0.0]
    ref = vp.PySystem.from_arrays({"name": ["X"] * 4}, positions0=coords[1])
    topo = vp.PyNativeContactsPlan(sel, reference="topology", cutoff=2.0)
    np.testing.assert_allclose(topo.run(vp.PyTrajectory.from_numpy(coords), ref), [1.0, 1.0], rtol=1e-6)


def test_contacts_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.analysis import contacts
    from MDAnalysis.lib import distances

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    a = system.select("resid 42:50 and not element H")
    b = system.select("resid 60:76 and not element H")
    ia, ib = np.asarray(a.indices), np.asarray(b.indices)
    u = mda.Universe(str(pdb), str(xtc))
    ga, gb = u.atoms[ia], u.atoms[ib]

    def open_traj():
        return vp.PyTrajectory.open_xtc(str(xtc), system)

    u.trajectory[0]
    q = contacts.Contacts(u, select=(ga, gb), refgroup=(ga, gb), radius=6.0, method="radius_cut").run()
    got = vp.PyNativeContactsPlan(a, b, cutoff=6.0).run(open_traj(), system)
    np.testing.assert_allclose(got, q.results.timeseries[:, 1], atol=1e-6)
    shell = [np.count_nonzero(distances.distance_array(gb.positions, ga.positions).min(axis=1) <= 5.0)
             for _ in u.trajectory]
    assert vp.PyWatershellPlan(a, b, 5.0).run(open_traj(), system).tolist() == shell


@pytest.mark.parametrize("case", ["random", "water"])
def test_contacts_periodic_vs_mdanalysis(vp, case, request):
    """Random points, and water oxygens in an 18.6 A cell with cutoffs short
    enough for the pair grid."""
    from_mda = pytest.importorskip("MDAnalysis.lib.distances")
    if case == "random":
        rng = np.random.default_rng(9)
        n, frames = 50, 5
        boxes = np.array([[15 + f, 16, 14] for f in range(frames)], np.float32)
        coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.3 - boxes[:, None] * 0.15).astype(np.float32)
        n_a, shell_cut, native_cut = 10, 4.0, 6.0
    else:
        coords, boxes = request.getfixturevalue("water_oxygens")
        n, n_a, shell_cut, native_cut = coords.shape[1], 30, 3.5, 4.0
    system = vp.PySystem.from_arrays({"name": ["X"] * n})
    ia, ib = np.arange(0, n_a), np.arange(n_a, n)
    a, b = system.select_indices(ia.tolist()), system.select_indices(ib.tolist())
    mda_box = [np.r_[bx, 90, 90, 90].astype(np.float32) for bx in boxes]
    # No distance of these frames lies within rounding of a cutoff.
    every = np.concatenate([from_mda.distance_array(c[ia], c[ib], box=bx).ravel() for c, bx in zip(coords, mda_box)])
    assert np.abs(every - shell_cut).min() > 1e-4 and np.abs(every - native_cut).min() > 1e-4
    shell = [np.count_nonzero(from_mda.distance_array(c[ib], c[ia], box=bx).min(axis=1) <= shell_cut)
             for c, bx in zip(coords, mda_box)]
    got = vp.PyWatershellPlan(a, b, shell_cut, "orthorhombic").run(vp.PyTrajectory.from_numpy(coords, box=boxes),
                                                                   system)
    assert got.tolist() == shell
    ref = from_mda.distance_array(coords[0][ia], coords[0][ib], box=mda_box[0]) <= native_cut
    frac = [np.count_nonzero((from_mda.distance_array(c[ia], c[ib], box=bx) <= native_cut) & ref) / ref.sum()
            for c, bx in zip(coords, mda_box)]
    got = vp.PyNativeContactsPlan(a, b, cutoff=native_cut, pbc="orthorhombic").run(
        vp.PyTrajectory.from_numpy(coords, box=boxes), system)
    np.testing.assert_allclose(got, frac, atol=1e-6)
