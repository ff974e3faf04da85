"""Ion randomisation class: on the villin run (Na+ and Cl- in water about
the protein, a triclinic dodecahedron), every ion placed at least `by` from
the protein and `overlap` from the other ions, checked with SciPy cKDTree
over the periodic images; the same seed gives the same frames; the exchange
itself on a small orthorhombic box; options and errors."""
import itertools

import numpy as np
import pytest

from conftest import SHARED_DATA

VILLIN = SHARED_DATA / "villin"


def images(points, cell):
    """The points shifted by every combination of -1, 0, 1 cell vectors."""
    shifts = np.array([i * cell[0] + j * cell[1] + k * cell[2]
                       for i, j, k in itertools.product((-1, 0, 1), repeat=3)])
    return (points[None, :, :] + shifts[:, None, :]).reshape(-1, 3)


def cell_of(dims):
    from MDAnalysis.lib.mdamath import triclinic_vectors
    return triclinic_vectors(dims).astype(np.float64)


@pytest.fixture(scope="module")
def villin_run(vp, villin):
    mda = pytest.importorskip("MDAnalysis")
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    frames = [0, 40, 100]

    def run(seed, **kw):
        plan = vp.PyRandomizeIonsPlan(system.select("resname NA CL"), seed=seed, around=system.select("protein"),
                                      **kw)
        out = plan.run(vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system), system, frame_indices=frames)
        return out.reshape(len(frames), system.n_atoms(), 3)

    u = mda.Universe(str(villin / "vil.gro"), str(villin / "vil.xtc"))
    ions = u.select_atoms("resname NA CL").indices
    protein = u.select_atoms("protein").indices
    cells = [cell_of(u.trajectory[f].dimensions) for f in frames]
    return run, ions, protein, cells


def test_villin_ions_keep_their_distances(villin_run):
    from scipy.spatial import cKDTree
    run, ions, protein, cells = villin_run
    by, overlap = 6.0, 5.0
    out = run(7, by=by, overlap=overlap)
    for pos, cell in zip(out.astype(np.float64), cells):
        placed = pos[ions]
        d_protein, _ = cKDTree(images(pos[protein], cell)).query(placed)
        assert d_protein.min() >= by - 1e-3
        others = cKDTree(images(placed, cell))
        d, _ = others.query(placed, k=2)  # the nearest is the ion itself
        assert d[:, 1].min() >= overlap - 1e-3
    # the same seed gives the same frames; another seed other placements
    np.testing.assert_array_equal(run(7, by=by, overlap=overlap), out)
    assert not np.array_equal(run(8, by=by, overlap=overlap), out)


def test_seed_none_is_zero_and_draws_carry_on(vp):
    # six one-atom residues: ion (resid 1) and five solvent residues on a line
    system = vp.PySystem.from_arrays({"name": ["NA"] + ["OW"] * 5, "resid": [1, 2, 3, 4, 5, 6]})
    frame = np.array([[[0, 0, 0]] + [[10.0 * k, 0, 0] for k in range(1, 6)]], np.float32)
    box = np.array([[100, 100, 100]], np.float32)
    run = lambda plan, fi=None: plan.run(vp.PyTrajectory.from_numpy(np.repeat(frame, 4, 0), box=np.repeat(box, 4, 0)),
                                          system, frame_indices=fi).reshape(-1, 6, 3)  # noqa: E731
    sel = system.select_indices([0])
    a = run(vp.PyRandomizeIonsPlan(sel))
    np.testing.assert_array_equal(a, run(vp.PyRandomizeIonsPlan(sel, seed=0)))
    # seed 0: the first draw is u = 0, the first candidate (lowest residue number)
    np.testing.assert_array_equal(a[0, 0], [10, 0, 0])
    np.testing.assert_array_equal(a[0, 1], [0, 0, 0])
    np.testing.assert_array_equal(a[0, 2:], frame[0, 2:])
    # every frame starts from its own positions; the generator carries on
    twice = run(vp.PyRandomizeIonsPlan(sel, seed=3), [3, 3])
    np.testing.assert_array_equal(twice, run(vp.PyRandomizeIonsPlan(sel, seed=3))[:2])
    assert not np.array_equal(twice[0], twice[1])


def test_exchange_moves_whole_residues(vp):
    # a two-atom ion residue (only its second atom selected) and three-atom waters
    names = ["C", "NA", "OW", "HW1", "HW2", "OW", "HW1", "HW2"]
    resid = [1, 1, 2, 2, 2, 3, 3, 3]
    system = vp.PySystem.from_arrays({"name": names, "resid": resid, "chain": ["A", "B"] * 4})
    pos = np.array([[[0, 0, 0], [1, 0, 0], [10, 0, 0], [10.5, 0.5, 0], [9.5, 0.5, 0],
                     [0, 20, 0], [0.5, 20.5, 0], [-0.5, 20.5, 0]]], np.float32)
    out = vp.PyRandomizeIonsPlan(system.select_indices([1]), seed=0, noimage=True).run(
        vp.PyTrajectory.from_numpy(pos), system).reshape(8, 3)
    delta = pos[0, 2] - pos[0, 1]  # the ion anchor lands on the first water's anchor
    np.testing.assert_allclose(out[:2], pos[0, :2] + delta)
    np.testing.assert_allclose(out[2:5], pos[0, 2:5] - delta)
    np.testing.assert_array_equal(out[5:], pos[0, 5:])
    # an empty selection returns the frames as read, without any cell
    same = vp.PyRandomizeIonsPlan(system.select_indices([])).run(vp.PyTrajectory.from_numpy(pos), system)
    np.testing.assert_array_equal(same, pos.ravel())


def test_options_and_errors(vp):
    system = vp.PySystem.from_arrays({"name": ["NA", "CL", "OW", "OW"], "resid": [1, 2, 3, 4]})
    pos = np.array([[[0, 0, 0], [1, 0, 0], [5, 0, 0], [5.5, 0, 0]]], np.float32)
    box = np.array([[20, 20, 20]], np.float32)
    t = lambda b=box: vp.PyTrajectory.from_numpy(pos, box=b)  # noqa: E731
    ions, water = system.select_indices([0, 1]), system.select_indices([2])
    with pytest.raises(RuntimeError, match="^mismatch: box vectors required$"):
        vp.PyRandomizeIonsPlan(ions).run(t(None), system)
    vp.PyRandomizeIonsPlan(ions, noimage=True).run(t(None), system)
    # the two waters are 0.5 apart: no second ion fits at overlap 1 (max_attempts 0 is 1)
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: failed to place ion within max_attempts$"):
        vp.PyRandomizeIonsPlan(ions, overlap=1.0, max_attempts=0).run(t(), system)
    vp.PyRandomizeIonsPlan(ions, overlap=-2.0).run(t(), system)
    # more ions than candidates
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: failed to place ion within max_attempts$"):
        vp.PyRandomizeIonsPlan(ions, around=water).run(t(), system)
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: no solvent residues satisfy around/by "
                                           "constraints$"):
        vp.PyRandomizeIonsPlan(system.select_indices([0]), around=system.select_indices([1]), by=6.0).run(t(), system)
    # by without around filters nothing; around with by 0 still excludes its residues
    vp.PyRandomizeIonsPlan(system.select_indices([0]), by=100.0).run(t(), system)
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions requires solvent residues$"):
        vp.PyRandomizeIonsPlan(ions, around=system.select_indices([2, 3])).run(t(), system)
    # an around atom that is itself an ion is not protected
    vp.PyRandomizeIonsPlan(system.select_indices([0]), around=system.select_indices([0]), by=50.0).run(t(), system)
    with pytest.raises(OverflowError):
        vp.PyRandomizeIonsPlan(ions, seed=-1)
    with pytest.raises(TypeError):
        vp.PyRandomizeIonsPlan(ions, by=None)


def test_distances_through_the_nearest_image_of_a_dodecahedron(vp, tmp_path):
    """In the 30 A rhombic dodecahedron 30 30 30 60 60 90, a solvent atom at
    (22.09, 21.23, 10.56) A from a protected atom (or from a placed ion) is
    14.2328 A away through the nearest image (MDAnalysis calc_bonds with the
    box), though rounding the fractional coordinates of the difference gives
    32.407 A: `by` and `overlap` hold it to the nearest image."""
    from test_neighbors import dodecahedron_gro

    far = np.array([22.09, 21.23, 10.56])
    # by: the ion, a protected atom and one solvent atom at `far` from it.
    gro = dodecahedron_gro(tmp_path / "by.gro", [(5, 5, 5), (1, 1, 1), tuple(far + 1)], ["NA", "C", "OW"])
    system = vp.PySystem.from_gro(str(gro))
    run = lambda by: vp.PyRandomizeIonsPlan(system.select_indices([0]), around=system.select_indices([1]),  # noqa
                                            by=by).run(vp.PyTrajectory.open_gro(str(gro), system), system)
    np.testing.assert_allclose(run(14.0).reshape(3, 3)[0], far + 1, atol=1e-5)
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: no solvent residues satisfy around/by "
                                           "constraints$"):
        run(14.5)
    # overlap: two ions; the first goes to the solvent atom at the origin
    # (seed 0), the only other one lies at `far` from it.
    gro = dodecahedron_gro(tmp_path / "overlap.gro", [(5, 5, 5), (6, 9, 5), (0, 0, 0), tuple(far)],
                           ["NA", "NA", "OW", "OW"])
    system = vp.PySystem.from_gro(str(gro))
    run = lambda overlap: vp.PyRandomizeIonsPlan(system.select_indices([0, 1]), overlap=overlap,  # noqa
                                                 max_attempts=20).run(
        vp.PyTrajectory.open_gro(str(gro), system), system).reshape(4, 3)
    out = run(14.0)
    np.testing.assert_allclose(out[:2], [[0, 0, 0], far], atol=1e-5)
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: failed to place ion within max_attempts$"):
        run(14.5)
