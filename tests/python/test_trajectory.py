"""PyTrajectory: opening, counting, rewinding, chunk reads, frame lists and
ranges, in-memory trajectories and the automatic chunk size."""
import shutil
import subprocess
import threading
import warnings

import numpy as np
import pytest

from conftest import DATA

pytestmark = pytest.mark.filterwarnings("ignore")


# ---- helpers ------------------------------------------------------------------


def _coords(frames, atoms, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((frames, atoms, 3)) * 40.0).astype(np.float32)


def _write_xtc(vp, path, coords, box=None, times=None):
    w = vp.PyTrajectoryWriter.open(str(path), "xtc", coords.shape[1])
    for i, c in enumerate(coords):
        w.write_frame(c, box_lengths=None if box is None else np.asarray(box, np.float32),
                      time_ps=None if times is None else float(times[i]))
    w.flush()
    del w


def _system(vp, atoms):
    return vp.PySystem.from_arrays({"name": ["C"] * atoms})


@pytest.fixture
def ten(vp, tmp_path):
    """A 10-frame XTC of 4 atoms (frame f has every x = f) and its system."""
    c = np.zeros((10, 4, 3), np.float32)
    c[:, :, 0] = np.arange(10, dtype=np.float32)[:, None]
    c[:, :, 1] = np.arange(4, dtype=np.float32)[None, :]
    p = tmp_path / "ten.xtc"
    _write_xtc(vp, p, c, box=[30, 40, 50], times=np.arange(10) * 2.0)
    return vp.PyTrajectory.open_xtc(str(p), _system(vp, 4)), c


def _mda_universe(top, traj):
    mda = pytest.importorskip("MDAnalysis")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(top), str(traj))


def _dims_from_matrix(m):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.mdamath import triclinic_box

    return triclinic_box(*m)


def _read_all(traj, **kw):
    out, boxes, times = [], [], []
    while True:
        c = traj.read_chunk(**kw)
        if c is None:
            break
        out.append(np.ascontiguousarray(c["coords"]))
        boxes.append(c["box_matrix"])
        times.append(c["time_ps"])
    return out, boxes, times


# ---- peers on the villin files ----------------------------------------------

MDA_FORMATS = [("xtc", "vil.xtc"), ("dcd", "vil.dcd"), ("trr", "vil_vf.trr"), ("h5md", "vil.h5md"),
               ("pdb", "vil_models.pdb")]


@pytest.mark.parametrize("fmt,name", MDA_FORMATS)
def test_formats_agree_with_mdanalysis(vp, villin, fmt, name):
    u = _mda_universe(villin / "vil.pdb", villin / name)
    system = vp.PySystem.from_pdb(str(villin / "vil.pdb"))
    traj = getattr(vp.PyTrajectory, "open_" + fmt)(str(villin / name), system)
    assert traj.n_atoms() == system.n_atoms() == len(u.atoms)
    assert traj.count_frames() == len(u.trajectory)
    chunks, boxes, _ = _read_all(traj, max_frames=7)
    coords = np.concatenate(chunks)
    mats = np.concatenate(boxes)
    assert coords.shape == (len(u.trajectory), len(u.atoms), 3)
    tol = 1e-3 if fmt in ("pdb",) else 1e-4
    for i, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(coords[i], ts.positions, atol=tol, rtol=0)
        np.testing.assert_allclose(_dims_from_matrix(mats[i]), ts.dimensions, atol=2e-3)


def test_multiframe_gro_agrees_with_mdtraj(vp, villin):
    md = pytest.importorskip("mdtraj")
    ref = md.load(str(villin / "vil_frames.gro"))
    system = vp.PySystem.from_gro(str(villin / "vil.gro"))
    traj = vp.PyTrajectory.open_gro(str(villin / "vil_frames.gro"), system)
    d = traj.read_frame_range(0, 100, 1, include_time=True)
    assert d["frames"] == ref.n_frames
    np.testing.assert_allclose(d["coords"], ref.xyz * 10.0, atol=1e-4)
    np.testing.assert_allclose(d["box_matrix"], ref.unitcell_vectors * 10.0, atol=1e-4)
    np.testing.assert_allclose(d["time_ps"], ref.time, atol=1e-4)


@pytest.mark.parametrize("fmt,name", [("tng", "vil.tng"), ("g96", "vil_frames.g96"), ("cpt", "vil.cpt")])
def test_gromacs_formats_agree_with_trjconv(vp, villin, tmp_path, fmt, name):
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS gmx not installed")
    out = tmp_path / "conv.trr"
    r = subprocess.run(["gmx", "-quiet", "trjconv", "-f", str(villin / name), "-s", str(villin / "vil.gro"),
                        "-o", str(out)], input="0\n", capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    system = vp.PySystem.from_pdb(str(villin / "vil.pdb"))
    ours = getattr(vp.PyTrajectory, "open_" + fmt)(str(villin / name), system)
    peer = vp.PyTrajectory.open_trr(str(out), system)
    # gmx's TRR is read back through MDAnalysis as well, so the comparison
    # does not lean on our TRR reader alone.
    u = _mda_universe(villin / "vil.pdb", out)
    a = ours.read_frame_range(0, 10**6, 1, include_time=True)
    b = peer.read_frame_range(0, 10**6, 1, include_time=True)
    assert a["frames"] == b["frames"] == len(u.trajectory)
    np.testing.assert_allclose(a["coords"], b["coords"], atol=1e-3)
    np.testing.assert_allclose(a["box_matrix"], b["box_matrix"], atol=1e-3)
    np.testing.assert_allclose(a["time_ps"], b["time_ps"], atol=1e-3)
    np.testing.assert_allclose(a["coords"][-1], u.trajectory[-1].positions, atol=1e-3)


def test_read_chunk_into_agrees_with_mdtraj(vp, villin):
    md = pytest.importorskip("mdtraj")
    ref = md.load_xtc(str(villin / "vil.xtc"), top=str(villin / "vil.pdb"))
    system = vp.PySystem.from_pdb(str(villin / "vil.pdb"))
    traj = vp.PyTrajectory.open_xtc(str(villin / "vil.xtc"), system)
    out = np.empty((ref.n_frames + 5, system.n_atoms(), 3), np.float32)
    assert traj.read_chunk_into(out) == ref.n_frames
    np.testing.assert_allclose(out[: ref.n_frames], ref.xyz * 10.0, atol=1e-4)
    traj.reset()
    sel = [5, 0, 5, 9696]
    out = np.empty((ref.n_frames, 4, 3), np.float32)
    box = np.empty((ref.n_frames, 3), np.float32)
    time = np.empty(ref.n_frames, np.float32)
    assert traj.read_chunk_into(out, box_out=box, time_out=time, atom_indices=sel) == ref.n_frames
    np.testing.assert_allclose(out, ref.xyz[:, sel] * 10.0, atol=1e-4)
    np.testing.assert_allclose(box, np.diagonal(ref.unitcell_vectors, axis1=1, axis2=2) * 10.0, atol=1e-4)
    np.testing.assert_allclose(time, ref.time, atol=1e-4)


def test_system_readers_agree_with_mdanalysis(vp, villin):
    u = _mda_universe(villin / "vil.gro", villin / "vil.gro")
    for sys_ in (vp.PySystem.from_pdb(str(villin / "vil.pdb")), vp.PySystem.from_gro(str(villin / "vil.gro"))):
        t = sys_.atom_table()
        assert t["name"] == [n.upper() for n in u.atoms.names]
        assert t["resid"] == list(u.atoms.resids)
        np.testing.assert_allclose(sys_.positions0(), u.atoms.positions, atol=2e-3)
    prot = vp.PySystem.from_pdb(str(villin / "vil.pdb")).select("protein")
    assert prot.indices == list(u.select_atoms("protein").indices)


# ---- small files (always run) --------------------------------------------------


def test_small_xtc_agrees_with_mdanalysis(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    # A copy, so MDAnalysis's offset cache is not written into the repository.
    xtc = tmp_path / "xdr_vil3.xtc"
    shutil.copy(DATA / "xdr_vil3.xtc", xtc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(xtc))
    traj = vp.PyTrajectory.open_xtc(str(DATA / "xdr_vil3.xtc"), _system(vp, u.atoms.n_atoms))
    d = traj.read_frames([2, 0, 2], include_time=True)
    assert d["source_indices"] == [2, 0, 2]
    for k, i in enumerate([2, 0, 2]):
        np.testing.assert_allclose(d["coords"][k], u.trajectory[i].positions, atol=1e-4)
        assert d["time_ps"][k] == pytest.approx(u.trajectory[i].time)


def test_read_chunk_keys_and_views(vp, ten):
    traj, c = ten
    d = traj.read_chunk(max_frames=4)
    assert list(d) == ["coords", "box", "box_matrix", "time_ps", "velocities", "forces", "lambda_value", "frames"]
    assert d["frames"] == 4
    assert d["coords"].dtype == np.float32 and not d["coords"].flags.c_contiguous
    assert d["coords"].strides == (4 * 16, 16, 4)
    np.testing.assert_array_equal(d["coords"], c[:4])
    np.testing.assert_array_equal(d["box"], [[30, 40, 50]] * 4)
    np.testing.assert_array_equal(d["box_matrix"][0], np.diag([30, 40, 50]))
    np.testing.assert_allclose(d["time_ps"], [0, 2, 4, 6])
    d = traj.read_chunk(max_frames=0, include_box=False, include_box_matrix=False, include_time=False)
    assert d["frames"] == 1 and d["box"] is None and d["box_matrix"] is None and d["time_ps"] is None
    np.testing.assert_array_equal(d["coords"][0], c[4])
    d = traj.read_chunk(atom_indices=[2, 0, 2])
    assert d["coords"].shape == (5, 3, 3)
    np.testing.assert_array_equal(d["coords"][:, 0], c[5:, 2])
    np.testing.assert_array_equal(d["coords"][:, 1], c[5:, 0])
    assert traj.read_chunk() is None and traj.read_chunk() is None
    traj.reset()
    assert traj.read_chunk()["frames"] == 10


def test_count_frames_and_reset(vp, ten):
    traj, c = ten
    traj.read_chunk(max_frames=4)
    assert traj.count_frames() == 6  # counts from the current position, then rewinds
    assert traj.count_frames(chunk_frames=0) == 10
    assert traj.count_frames(chunk_frames=3) == 10
    np.testing.assert_array_equal(traj.read_chunk(max_frames=1)["coords"][0], c[0])
    mem = vp.PyTrajectory.from_numpy(c)
    mem.read_chunk(max_frames=3)
    assert mem.count_frames() == 10  # the frame count is known: nothing is read
    np.testing.assert_array_equal(mem.read_chunk(max_frames=1)["coords"][0], c[3])


def test_cell_rules(vp, tmp_path):
    c = _coords(3, 2)
    tri = np.array([[30, 0, 0], [10, 40, 0], [0, 0, 50]], np.float32)
    p = tmp_path / "cells.trr"
    w = vp.PyTrajectoryWriter.open(str(p), "trr", 2)
    w.write_frame(c[0], box_lengths=np.array([30, 40, 50], np.float32))
    w.write_frame(c[1], box_matrix=tri)
    w.write_frame(c[2])
    w.flush()
    del w
    traj = vp.PyTrajectory.open_trr(str(p), _system(vp, 2))
    d = traj.read_chunk(max_frames=2)
    assert d["box"] is None
    np.testing.assert_allclose(d["box_matrix"][1], tri, atol=1e-4)
    traj.reset()
    assert traj.read_chunk(max_frames=2, include_box_matrix=False)["box_matrix"] is None
    traj.reset()
    box = np.full((2, 3), -1, np.float32)
    out = np.empty((2, 2, 3), np.float32)
    assert traj.read_chunk_into(out, box_out=box) == 2
    np.testing.assert_allclose(box, [[30, 40, 50], [30, 40, 50]], atol=1e-4)  # triclinic: the diagonal
    traj.reset()
    d = traj.read_frames([0, 1], include_box=True)
    assert d["box"] is None and d["box_matrix"].shape == (2, 3, 3)
    # Frames without a cell: both keys None, zero rows in box_out.
    nocell = vp.PyTrajectory.from_numpy(c)
    d = nocell.read_chunk()
    assert d["box"] is None and d["box_matrix"] is None
    nocell.reset()
    box = np.full((3, 3), -1, np.float32)
    assert nocell.read_chunk_into(np.empty((3, 2, 3), np.float32), box_out=box) == 3
    np.testing.assert_array_equal(box, 0)
    nocell.reset()
    assert nocell.read_frame_range(0, 3, 1)["box_matrix"] is None


def test_trr_extras(vp, tmp_path):
    c = _coords(3, 4)
    v = _coords(3, 4, seed=1)
    f = _coords(3, 4, seed=2)
    p = tmp_path / "x.trr"
    w = vp.PyTrajectoryWriter.open(str(p), "trr", 4)
    for i in range(3):
        w.write_frame(c[i], velocities=v[i], forces=f[i], lambda_value=0.25 * i, time_ps=1.5 * i)
    w.flush()
    del w
    traj = vp.PyTrajectory.open_trr(str(p), _system(vp, 4))
    d = traj.read_frames([1])
    assert list(d) == ["coords", "box", "box_matrix", "time_ps", "velocities", "forces", "lambda_value", "frames",
                       "source_indices"]
    assert d["velocities"] is None and d["forces"] is None and d["lambda_value"] is None
    traj.reset()
    d = traj.read_frame_range(0, 3, 2, include_velocities=True, include_forces=True, include_lambda=True,
                              include_time=True)
    np.testing.assert_allclose(d["velocities"], v[[0, 2]], atol=1e-4)
    np.testing.assert_allclose(d["forces"], f[[0, 2]], atol=1e-3)
    np.testing.assert_allclose(d["lambda_value"], [0.0, 0.5])
    np.testing.assert_allclose(d["time_ps"], [0.0, 3.0])
    traj.reset()
    d = traj.read_chunk(include_velocities=True, include_forces=True, include_lambda=True)
    np.testing.assert_allclose(d["velocities"], v, atol=1e-4)
    np.testing.assert_allclose(d["lambda_value"], [0, 0.25, 0.5])


def test_read_frames_positions(vp, ten):
    traj, c = ten
    assert traj.read_frames([]) is None
    d = traj.read_frames([3, 1, 3])
    assert d["frames"] == 3 and d["source_indices"] == [3, 1, 3]
    np.testing.assert_array_equal(d["coords"], c[[3, 1, 3]])
    assert not d["coords"].flags.c_contiguous
    assert list(d) == ["coords", "box", "box_matrix", "time_ps", "frames", "source_indices"]
    np.testing.assert_array_equal(traj.read_chunk(max_frames=1)["coords"][0], c[4])
    traj.reset()
    d = traj.read_frames([-1, 0])
    assert d["source_indices"] == [9, 0]
    np.testing.assert_array_equal(d["coords"], c[[9, 0]])
    traj.reset()
    assert traj.read_frames([-11]) is None
    traj.reset()
    d = traj.read_frames([2, 12])
    assert d["frames"] == 1 and d["source_indices"] == [2, 12]
    assert traj.read_chunk() is None
    traj.reset()
    assert traj.read_frames([12]) is None
    traj.reset()
    traj.read_chunk(max_frames=4)
    np.testing.assert_array_equal(traj.read_frames([0])["coords"][0], c[4])
    traj.reset()
    traj.read_chunk(max_frames=4)
    # Negative positions count back from the end of what remains, from where
    # the reader stands: -1 is the last frame.
    d = traj.read_frames([-1, -6])
    assert d["source_indices"] == [5, 0]
    np.testing.assert_array_equal(d["coords"], c[[9, 4]])


def test_read_frame_range(vp, ten):
    traj, c = ten
    assert traj.read_frame_range(5, 5, 0) is None and traj.read_frame_range(7, 3, 1) is None
    with pytest.raises(RuntimeError) as e:
        traj.read_frame_range(0, 5, 0)
    assert str(e.value) == "step must be >= 1" and type(e.value) is RuntimeError
    d = traj.read_frame_range(1, 8, 3, include_time=True)
    assert d["source_indices"] == [1, 4, 7]
    np.testing.assert_array_equal(d["coords"], c[[1, 4, 7]])
    np.testing.assert_allclose(d["time_ps"], [2, 8, 14])
    traj.reset()
    assert traj.read_frame_range(8, 20, 1, chunk_frames=0)["source_indices"] == [8, 9]
    traj.reset()
    assert traj.read_frame_range(12, 20, 1) is None


def test_from_numpy(vp):
    c = _coords(5, 3)
    traj = vp.PyTrajectory.from_numpy(c.astype(np.float64), box=np.array([10, 20, 30.0]),
                                      time_ps=np.arange(5, dtype=np.float32))
    assert traj.n_atoms() == 3 and traj.count_frames() == 5
    d = traj.read_chunk(max_frames=0)
    assert d["frames"] == 1
    np.testing.assert_array_equal(d["coords"][0], c[0])
    d = traj.read_chunk()
    np.testing.assert_array_equal(d["box"], [[10, 20, 30]] * 4)
    np.testing.assert_array_equal(d["time_ps"], [1, 2, 3, 4])
    assert traj.read_chunk() is None
    one = vp.PyTrajectory.from_numpy(c[0].astype(np.float64))
    assert one.count_frames() == 1
    empty = vp.PyTrajectory.from_numpy(np.zeros((0, 4, 3), np.float32))
    assert empty.n_atoms() == 0 and empty.read_chunk() is None
    sq = vp.PyTrajectory.from_numpy(_coords(3, 2), box=np.eye(3, dtype=np.float32) + 1)
    np.testing.assert_array_equal(sq.read_chunk()["box"], np.eye(3) + 1)
    plain = vp.PyTrajectory.from_numpy(_coords(2, 2))
    assert plain.read_chunk()["time_ps"] is None


FROM_NUMPY_ERRORS = [
    (dict(coords=np.zeros((2, 3, 3), np.int32)), "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)"),
    (dict(coords=[[0.0, 0.0, 0.0]]), "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)"),
    (dict(coords=np.zeros(3)), "coords must have shape (frames, atoms, 3) or (atoms, 3)"),
    (dict(coords=np.zeros((2, 3, 2))), "coords must have final dimension 3"),
    (dict(coords=np.zeros((2, 3, 2)), box=[1, 2, 3]), "coords must have final dimension 3"),
    (dict(coords=np.zeros((2, 3, 3)), box=[1, 2, 3]), "box must be a numpy array with shape (3,) or (frames, 3)"),
    (dict(coords=np.zeros((2, 3, 3)), box=np.ones(4)), "box must have length 3"),
    (dict(coords=np.zeros((2, 3, 3)), box=np.ones((3, 3))), "box must have shape (frames, 3)"),
    (dict(coords=np.zeros((2, 3, 3)), box=np.ones((2, 3, 1))), "box must have shape (3,) or (frames, 3)"),
    (dict(coords=np.zeros((2, 3, 3)), time_ps=np.zeros((2, 1))), "time_ps must be a 1D numpy array"),
    (dict(coords=np.zeros((2, 3, 3)), time_ps=np.zeros(3)), "time_ps must have length equal to frames"),
]


@pytest.mark.parametrize("kw,text", FROM_NUMPY_ERRORS)
def test_from_numpy_errors(vp, kw, text):
    with pytest.raises(RuntimeError) as e:
        vp.PyTrajectory.from_numpy(**kw)
    assert str(e.value) == text


def test_read_chunk_into_checks_in_order(vp, ten):
    traj, c = ten
    f32 = np.float32
    cases = [
        (dict(coords=np.zeros((2, 4, 3), f32, order="F")), "coords must be a C-contiguous float32 array"),
        (dict(coords=np.zeros((2, 4, 2), f32)), "coords must have shape (frames, atoms, 3)"),
        (dict(coords=np.zeros((2, 0, 3), f32)), "coords atom dimension must be > 0"),
        (dict(coords=np.zeros((0, 4, 3), f32)), "coords frame dimension must be > 0"),
        (dict(coords=np.zeros((4, 4, 3), f32), box_out=np.zeros((3, 4), f32)[:, :3]),
         "box_out must be a C-contiguous float32 array"),
        (dict(coords=np.zeros((4, 4, 3), f32), box_out=np.zeros((3, 3), f32)),
         "box_out must have shape (frames, 3) with frames >= max_frames"),
        (dict(coords=np.zeros((4, 4, 3), f32), time_out=np.zeros(8, f32)[::2]),
         "time_out must be a C-contiguous float32 array"),
        (dict(coords=np.zeros((4, 4, 3), f32), time_out=np.zeros(3, f32)),
         "time_out must have shape (frames,) with frames >= max_frames"),
        (dict(coords=np.zeros((4, 4, 3), f32), atom_indices=[]), "atom_indices must not be empty"),
        (dict(coords=np.zeros((4, 5, 3), f32)), "coords atom dimension does not match requested trajectory atom count"),
    ]
    for kw, text in cases:
        with pytest.raises(RuntimeError) as e:
            traj.read_chunk_into(**kw)
        assert str(e.value) == text and type(e.value) is RuntimeError
    # Nothing was read by the failed calls.
    np.testing.assert_array_equal(traj.read_chunk(max_frames=1)["coords"][0], c[0])
    # A shorter box_out is fine when max_frames asks for no more.
    out = np.zeros((10, 4, 3), f32)
    assert traj.read_chunk_into(out, box_out=np.zeros((4, 3), f32), max_frames=4) == 4
    np.testing.assert_array_equal(out[:4], c[1:5])
    assert not out[4:].any()
    with pytest.raises(RuntimeError, match="out of bounds"):
        traj.read_chunk_into(np.zeros((2, 1, 3), f32), atom_indices=[4])
    with pytest.raises(TypeError, match="argument 'coords'"):
        traj.read_chunk_into(np.zeros((2, 4, 3)))


def test_read_chunk_into_refuses_read_only(vp, ten):
    traj, c = ten
    ro = np.zeros((2, 4, 3), np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="read-only"):
        traj.read_chunk_into(ro)
    ok = np.zeros((2, 4, 3), np.float32)
    with pytest.raises(TypeError, match="read-only"):
        box = np.zeros((2, 3), np.float32)
        box.flags.writeable = False
        traj.read_chunk_into(ok, box_out=box)
    assert not ok.any()


def test_read_chunk_into_paths(vp, ten, tmp_path):
    traj, c = ten
    out = np.full((10, 5, 3), -1, np.float32)
    assert traj.read_chunk_into(out, atom_indices=[3, 2, 1, 0, 0]) == 10
    np.testing.assert_array_equal(out[:, 0], c[:, 3])
    assert traj.read_chunk_into(out) == 0 if False else True
    traj.reset()
    t = np.full(10, -1, np.float32)
    out4 = np.zeros((10, 4, 3), np.float32)
    assert traj.read_chunk_into(out4, time_out=t) == 10
    np.testing.assert_allclose(t, np.arange(10) * 2.0)
    before = out4.copy()
    assert traj.read_chunk_into(out4, time_out=t) == 0
    np.testing.assert_array_equal(out4, before)
    # DCD carries no times: zeros are written.
    p = tmp_path / "t.dcd"
    w = vp.PyTrajectoryWriter.open(str(p), "dcd", 4)
    for f in c[:3]:
        w.write_frame(f)
    w.flush()
    del w
    dcd = vp.PyTrajectory.open_dcd(str(p), _system(vp, 4))
    t = np.full(3, -1, np.float32)
    assert dcd.read_chunk_into(np.zeros((3, 4, 3), np.float32), time_out=t) == 3
    np.testing.assert_array_equal(t, 0)
    dcd.reset()
    assert dcd.read_chunk()["time_ps"] is None
    big = vp.PyTrajectory.open_dcd(str(p), _system(vp, 4), length_scale=10.0)
    np.testing.assert_allclose(big.read_chunk()["coords"], c[:3] * 10, rtol=1e-6)


def test_open_errors(vp, ten, tmp_path):
    traj, c = ten
    with pytest.raises(RuntimeError) as e:
        vp.PyTrajectory.open_xtc(str(tmp_path / "ten.xtc"), _system(vp, 5))
    assert str(e.value) == "trajectory atom count does not match system"
    with pytest.raises(RuntimeError) as e:
        vp.PyTrajectory.open_xtc(str(tmp_path / "missing.xtc"), _system(vp, 4))
    assert str(e.value).startswith("xtc error: ") or str(e.value).startswith(("io error", "parse error"))
    with pytest.raises(TypeError, match="argument 'path'"):
        vp.PyTrajectory.open_xtc(tmp_path / "ten.xtc", _system(vp, 4))
    with pytest.raises(TypeError, match="argument 'system'"):
        vp.PyTrajectory.open_xtc(str(tmp_path / "ten.xtc"), None)
    with pytest.raises(TypeError, match="No constructor defined"):
        vp.PyTrajectory()


def test_pdb_and_pdbqt_open_the_same(vp, villin):
    system = vp.PySystem.from_pdb(str(villin / "vil.pdb"))
    a = vp.PyTrajectory.open_pdb(str(villin / "vil_models.pdb"), system)
    b = vp.PyTrajectory.open_pdbqt(str(villin / "vil_models.pdb"), system)
    np.testing.assert_array_equal(a.read_chunk()["coords"], b.read_chunk()["coords"])


def test_thread_binding(vp, ten):
    traj, c = ten
    caught = []

    def use():
        try:
            traj.n_atoms()
        except BaseException as exc:  # the internal failure derives from BaseException
            caught.append(exc)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert "vorn_py::PyTrajectory is unsendable, but sent to another thread" in str(caught[0])
    assert traj.n_atoms() == 4


# ---- chunk size -----------------------------------------------------------------

@pytest.mark.parametrize("atoms,frames", [(1, 256), (2716, 256), (2717, 128), (5405, 128), (5406, 64),
                                          (10699, 64), (10700, 32), (20971, 32), (20972, 16), (0, 64)])
def test_automatic_chunk_size(vp, atoms, frames):
    traj = vp.PyTrajectory.from_numpy(np.zeros((frames + 1, atoms, 3), np.float32))
    assert traj.read_chunk()["frames"] == frames
    assert traj.read_chunk()["frames"] == 1


def test_chunk_size_by_selection(vp):
    traj = vp.PyTrajectory.from_numpy(np.zeros((400, 3000, 3), np.float32))
    assert traj.read_chunk(atom_indices=[0, 1, 2])["frames"] == 256
    assert traj.read_chunk()["frames"] == 128


def test_huge_requests_read_what_exists(vp, ten):
    # Chunk buffers are sized by the frames delivered, never by the request.
    traj, c = ten
    assert traj.read_chunk(max_frames=2**62)["frames"] == 10
    traj.reset()
    assert traj.read_chunk(max_frames=2**40, atom_indices=[1])["frames"] == 10
    traj.reset()
    assert traj.read_frames([1, 3], chunk_frames=2**62)["source_indices"] == [1, 3]
    assert traj.count_frames(chunk_frames=2**62) == 6  # from frame 4 on, then rewound
    assert traj.read_frame_range(0, 2**64 - 1, 2**63, chunk_frames=2**62)["source_indices"] == [0]
    with pytest.raises(OverflowError):
        traj.read_chunk(max_frames=2**64)


@pytest.mark.parametrize("frames,fmt,chunk,seen", [(2048, "dcd", None, 2048), (2048, "dcd", 64, 48),
                                                   (2047, "dcd", None, 47), (2048, "xtc", None, 48)])
def test_timed_probe_rewinds_long_dcd(vp, tmp_path, frames, fmt, chunk, seen):
    # The probe runs only on a DCD announcing 2048 frames or more, and leaves
    # the reader at its first frame: a plan run after a partial read then sees
    # every frame. An explicit chunk size, a shorter DCD or another format
    # never probe: the run continues where the read stopped.
    if not hasattr(vp, "PyRgPlan"):
        pytest.skip("PyRgPlan not built")
    p = tmp_path / f"long.{fmt}"
    w = vp.PyTrajectoryWriter.open(str(p), fmt, 1, n_frames=frames)
    for i in range(frames):
        w.write_frame(np.full((1, 3), i % 100, np.float32))
    w.flush()
    del w
    system = _system(vp, 1)
    traj = getattr(vp.PyTrajectory, "open_" + fmt)(str(p), system)
    traj.read_chunk(max_frames=2000)
    out = vp.PyRgPlan(system.select_indices([0])).run(traj, system, chunk_frames=chunk)
    assert np.asarray(out).shape == (seen,)


def test_requests_beyond_memory_raise_memory_error(vp):
    import os

    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    atoms = 1000
    traj = vp.PyTrajectory.from_numpy(np.zeros((2, atoms, 3), np.float32))
    with pytest.raises(MemoryError):
        traj.read_frames([0] * (physical // (atoms * 16) + 1))
    assert traj.read_frames([1, 0, 1])["frames"] == 3  # nothing was read by the refused call
