"""Cell replication, symmetry images and cell volumes: options, small exact
cases, and agreement with MDAnalysis's box volumes and cell vectors on the
villin run (a triclinic cell)."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
COORDS = np.float32([[[1, 2, 3], [4, 5, 6], [7, 8, 9]]] * 2)


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    if request.param == "trimmed":
        names, src = ("plans_villin_protein.pdb", "plans_villin_protein.xtc"), DATA
    else:
        names, src = ("vil.pdb", "vil.xtc"), request.getfixturevalue("villin")
    for name in names:
        shutil.copy(src / name, tmp_path / name)
    return tmp_path / names[0], tmp_path / names[1]


@pytest.fixture
def system(vp):
    return vp.PySystem.from_arrays({"name": ["X"] * 3})


def traj(vp, box=(10, 10, 10)):
    return vp.PyTrajectory.from_numpy(COORDS, box=None if box is None else np.float32(box))


def test_replicate_cases(vp, system):
    one = system.select_indices([0])
    out = vp.PyReplicateCellPlan(one, (2, 1, 1)).run(traj(vp), system)
    assert out.dtype == np.float32
    assert out.tolist() == [1, 2, 3, 11, 2, 3] * 2
    two = system.select_indices([0, 2])
    assert vp.PyReplicateCellPlan(two, (1, 1, 1)).run(traj(vp), system).tolist() == [1, 2, 3, 7, 8, 9] * 2
    out = vp.PyReplicateCellPlan(one, (2, 2, 2)).run(traj(vp, (10, 20, 30)), system).reshape(2, 8, 3)
    shifts = [[10 * i, 20 * j, 30 * k] for i in range(2) for j in range(2) for k in range(2)]
    np.testing.assert_array_equal(out[0], np.add(shifts, [1, 2, 3]))
    # A zero count: empty, and no cell is needed.
    out = vp.PyReplicateCellPlan(one, (3, 0, 1)).run(traj(vp, None), system)
    assert out.dtype == np.float32 and out.shape == (0,)
    with pytest.raises(RuntimeError, match="replicate_cell requires box vectors"):
        vp.PyReplicateCellPlan(one, (1, 1, 1)).run(traj(vp, None), system)
    # Without operations the symmetry class replicates.
    np.testing.assert_array_equal(vp.PyXtalSymmPlan(two, (2, 1, 2)).run(traj(vp), system),
                                  vp.PyReplicateCellPlan(two, (2, 1, 2)).run(traj(vp), system))


def test_replicate_options(vp, system):
    sel = system.select_indices([0])
    with pytest.raises(RuntimeError, match=r"replicate_cell requires pbc='orthorhombic'"):
        vp.PyReplicateCellPlan(sel, (1, 1, 1), pbc="none")
    with pytest.raises(RuntimeError, match=r"pbc must be 'orthorhombic' or 'none'"):
        vp.PyReplicateCellPlan(sel, (1, 1, 1), pbc="Orthorhombic")
    with pytest.raises(TypeError):
        vp.PyReplicateCellPlan(sel, [1, 1, 1])
    with pytest.raises(TypeError):
        vp.PyReplicateCellPlan(sel, (1.0, 1, 1))
    with pytest.raises(ValueError, match="expected tuple of length 3, but got tuple of length 2"):
        vp.PyReplicateCellPlan(sel, (1, 1))
    with pytest.raises(OverflowError):
        vp.PyReplicateCellPlan(sel, (1, -1, 1))


@pytest.mark.parametrize("ops,expect", [
    ([(1, 0, 0, 0, 1, 0, 0, 0, 1)], [[1, 2, 3]]),
    ([(-1, 0, 0, 5, 0, -1, 0, 5, 0, 0, 1, 0)], [[4, 3, 3]]),
    ([(0, -1, 0, 1, 0, 0, 0, 0, 1)], [[-2, 1, 3]]),
    (np.eye(4).reshape(1, 16), [[1, 2, 3]]),  # a 2-D array
    ([np.eye(4).ravel() + np.r_[np.zeros(12), 1e-10, 0, 0, 0]], [[1, 2, 3]]),
    ([[1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1], [1, 0, 0, 0, 1, 0, 0, 0, 1]], [[2, 3, 4], [1, 2, 3]]),
])
def test_symmetry_ops(vp, system, ops, expect):
    sel = system.select_indices([0])
    # Operations need no cell, ignore the counts and accept pbc "none".
    out = vp.PyXtalSymmPlan(sel, (0, 5, 5), pbc="none", symmetry_ops=ops).run(traj(vp, None), system)
    np.testing.assert_allclose(out.reshape(2, -1, 3), [expect] * 2, atol=1e-6)
    out = vp.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=ops).run(traj(vp), system, frame_indices=[1])
    np.testing.assert_allclose(out.reshape(1, -1, 3), [expect], atol=1e-6)


def test_symmetry_options(vp, system):
    sel = system.select_indices([0])
    make = lambda **kw: vp.PyXtalSymmPlan(sel, (1, 1, 1), **kw)
    with pytest.raises(RuntimeError, match=r"xtalsymm requires pbc='orthorhombic'"):
        make(pbc="none")
    with pytest.raises(RuntimeError, match="symmetry_ops must contain at least one transform"):
        make(symmetry_ops=[])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        make(symmetry_ops="abc")
    with pytest.raises(RuntimeError, match=r"4x4 symmetry op must be affine with last row \[0,0,0,1\]"):
        make(symmetry_ops=[np.diag([1.0, 1, 1, 2]).ravel()])
    # The operations are read before the pbc text.
    with pytest.raises(RuntimeError, match=r"each symmetry op must have 9 \(3x3\), 12 \(3x4\), or 16 \(4x4\) values"):
        make(symmetry_ops=[list(range(10))], pbc="bogus")
    with pytest.raises(RuntimeError, match=r"pbc must be 'orthorhombic' or 'none'"):
        make(symmetry_ops=[list(range(9))], pbc="bogus")


def test_volume_cases(vp, system):
    out = vp.PyVolumePlan().run(traj(vp, (10, 20, 30)), system)
    assert out.dtype == np.float32 and out.tolist() == [6000.0, 6000.0]
    with pytest.raises(RuntimeError, match="volume requires orthorhombic or triclinic box"):
        vp.PyVolumePlan().run(traj(vp, None), system)
    with pytest.raises(TypeError):
        vp.PyVolumePlan(1)


def test_cells_vs_mdanalysis(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.mdamath import box_volume, triclinic_vectors
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    u = mda.Universe(str(pdb), str(xtc))
    dims = [ts.dimensions.copy() for ts in u.trajectory]
    open_traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)
    vol = vp.PyVolumePlan().run(open_traj(), system)
    np.testing.assert_allclose(vol, [box_volume(d) for d in dims], rtol=2e-6)
    # Replication by the peer's cell vectors.
    sel = system.select("name CA")
    idx = np.asarray(sel.indices)
    got = vp.PyReplicateCellPlan(sel, (2, 1, 2)).run(open_traj(), system).reshape(len(dims), 4, len(idx), 3)
    for f, ts in enumerate(u.trajectory):
        a, b, c = triclinic_vectors(dims[f]).astype(np.float64)
        pos = ts.positions[idx].astype(np.float64)
        want = [pos + i * a + k * c for i in range(2) for k in range(2)]
        np.testing.assert_allclose(got[f], want, atol=5e-4)
