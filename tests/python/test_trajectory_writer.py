"""PyTrajectoryWriter: every format reads back with our readers and a peer
(GROMACS for XTC/TRR/TNG/CPT/GRO/G96, MDAnalysis for DCD and H5MD)."""
import os
import shutil
import subprocess
import threading
import warnings

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore")

N = 5
TRI = np.array([[30, 0, 0], [10, 40, 0], [5, 6, 50]], np.float32)
ORTHO = np.array([30, 40, 50], np.float32)


def _frames(n=3, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random((n, N, 3)) * 25.0).astype(np.float32)


def _system(vp):
    return vp.PySystem.from_arrays({"name": ["C"] * N})


def _top_gro(path):
    lines = ["top", f"{N:5d}"]
    for i in range(N):
        lines.append(f"{1:5d}{'RES':<5}{'C' + str(i):>5}{i + 1:5d}{0.0:8.3f}{0.0:8.3f}{0.0:8.3f}")
    lines.append("   3.00000   4.00000   5.00000")
    path.write_text("\n".join(lines) + "\n")
    return path


def _write(vp, path, fmt, coords, box="ortho", velocities=None, lambdas=False):
    w = vp.PyTrajectoryWriter.open(str(path), fmt, N)
    for i, c in enumerate(coords):
        kw = {}
        if box == "ortho":
            kw["box_lengths"] = ORTHO
        elif box == "tri":
            kw["box_matrix"] = TRI
        if velocities is not None:
            kw["velocities"] = velocities[i]
        if lambdas:
            kw["lambda_value"] = 0.5 * i
        w.write_frame(c, time_ps=1.5 * i, **kw)
    w.flush()
    del w


def _gmx_to_mda(tmp_path, written):
    """Converts a file with gmx trjconv (full-precision TRR) and opens it in MDAnalysis."""
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS gmx not installed")
    mda = pytest.importorskip("MDAnalysis")
    top = _top_gro(tmp_path / "top.gro")
    out = tmp_path / (written.stem + "_conv.trr")
    r = subprocess.run(["gmx", "-quiet", "trjconv", "-f", str(written), "-s", str(top), "-o", str(out)],
                       input="0\n", capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-2000:]
    chk = subprocess.run(["gmx", "-quiet", "check", "-f", str(written)], capture_output=True, text=True)
    assert chk.returncode == 0, chk.stderr[-2000:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(top), str(out)), chk.stdout + chk.stderr


GMX_FORMATS = [("xtc", 1e-2), ("trr", 1e-4), ("tng", 1e-4), ("gro", 1e-2), ("g96", 1e-4)]


@pytest.mark.parametrize("fmt,tol", GMX_FORMATS)
@pytest.mark.parametrize("box", ["ortho", "tri"])
def test_gromacs_reads_what_we_write(vp, tmp_path, fmt, tol, box):
    c = _frames()
    p = tmp_path / f"out.{fmt}"
    _write(vp, p, fmt, c, box=box)
    u, report = _gmx_to_mda(tmp_path, p)
    assert len(u.trajectory) == 3
    mat = TRI if box == "tri" else np.diag(ORTHO)
    from MDAnalysis.lib.mdamath import triclinic_box

    for i, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, c[i], atol=tol)
        np.testing.assert_allclose(ts.dimensions, triclinic_box(*mat), atol=2e-2)
        assert ts.time == pytest.approx(1.5 * i, abs=1e-3)
    ours = getattr(vp.PyTrajectory, "open_" + fmt)(str(p), _system(vp))
    d = ours.read_frame_range(0, 10, 1, include_time=True)
    np.testing.assert_allclose(d["coords"], c, atol=tol)
    np.testing.assert_allclose(d["box_matrix"], [mat] * 3, atol=tol)
    np.testing.assert_allclose(d["time_ps"], [0, 1.5, 3.0], atol=1e-3)


def test_gromacs_reads_our_checkpoint(vp, tmp_path):
    c = _frames(1)
    v = _frames(1, seed=3)
    p = tmp_path / "out.cpt"
    _write(vp, p, "cpt", c, box="tri", velocities=v, lambdas=True)
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS gmx not installed")
    dump = subprocess.run(["gmx", "-quiet", "dump", "-cp", str(p)], capture_output=True, text=True)
    assert dump.returncode == 0, dump.stderr[-2000:]
    u, _ = _gmx_to_mda(tmp_path, p)
    np.testing.assert_allclose(u.trajectory[0].positions, c[0], atol=1e-4)
    ours = vp.PyTrajectory.open_cpt(str(p), _system(vp))
    assert ours.count_frames() == 1
    np.testing.assert_allclose(ours.read_chunk()["coords"][0], c[0], atol=1e-4)


def test_trr_extras_read_by_mdanalysis(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    c, v, f = _frames(), _frames(seed=1), _frames(seed=2)
    p = tmp_path / "x.trr"
    w = vp.PyTrajectoryWriter.open(str(p), "trr", N)
    for i in range(3):
        w.write_frame(c[i], box_lengths=ORTHO, velocities=v[i], forces=f[i], lambda_value=0.25 * i)
    w.flush()
    del w
    u = mda.Universe(str(_top_gro(tmp_path / "top.gro")), str(p))
    for i, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, c[i], atol=1e-4)
        np.testing.assert_allclose(ts.velocities, v[i], atol=1e-4)
        assert ts.data["step"] == i and ts.time == pytest.approx(float(i))  # time defaults to the step
        assert ts.data["lambda"] == pytest.approx(0.25 * i)


@pytest.mark.parametrize("fmt", ["dcd", "h5md"])
def test_mdanalysis_reads_what_we_write(vp, tmp_path, fmt):
    mda = pytest.importorskip("MDAnalysis")
    if fmt == "h5md":
        pytest.importorskip("h5py")
    c = _frames()
    p = tmp_path / f"out.{fmt}"
    if fmt == "h5md":
        # The H5MD writer keeps empty velocity and force datasets when none
        # are given, which MDAnalysis cannot read; give both.
        w = vp.PyTrajectoryWriter.open(str(p), fmt, N)
        for i in range(3):
            w.write_frame(c[i], box_lengths=ORTHO, velocities=c[i], forces=c[i], time_ps=1.5 * i)
        w.flush()
        del w
    else:
        _write(vp, p, fmt, c, box="ortho")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(_top_gro(tmp_path / "top.gro")), str(p))
    assert len(u.trajectory) == 3
    for i, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, c[i], atol=1e-4)
        np.testing.assert_allclose(ts.dimensions, [30, 40, 50, 90, 90, 90], atol=1e-3)
    ours = getattr(vp.PyTrajectory, "open_" + fmt)(str(p), _system(vp))
    np.testing.assert_allclose(ours.read_chunk()["coords"], c, atol=1e-4)


def test_default_steps_and_times(vp, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    c = _frames(4)
    p = tmp_path / "s.xtc"
    w = vp.PyTrajectoryWriter.open(str(p), " XTC ", N)
    w.write_frame(c[0])
    with pytest.raises(RuntimeError) as e:
        w.write_frame(c[0][:3])
    assert str(e.value) == f"coords must have shape ({N}, 3)"
    w.write_frame(c[1], step=100)
    w.write_frame(c[2], step=200)
    w.write_frame(c[3])
    w.flush()
    del w
    u = mda.Universe(str(_top_gro(tmp_path / "top.gro")), str(p))
    assert [ts.data["step"] for ts in u.trajectory] == [0, 100, 200, 3]
    assert [ts.time for ts in u.trajectory] == [0.0, 100.0, 200.0, 3.0]


def test_open_errors(vp, tmp_path):
    cases = [
        (("x.xyz", "xyz", 0), RuntimeError, "n_atoms must be > 0"),
        (("x.g96", "gromos96", 3), RuntimeError, "unsupported trajectory writer format: gromos96"),
        (("x.pdb", "PDB", 3), RuntimeError, "unsupported trajectory writer format: pdb"),
        ((str(tmp_path / "no" / "x.xtc"), "xtc", 3), RuntimeError, None),
        (("x.dcd", "dcd", -1), OverflowError, None),
        (("x.dcd", None, 3), TypeError, "argument 'format'"),
    ]
    for args, exc, text in cases:
        path = args[0] if "/" in args[0] else str(tmp_path / args[0])
        with pytest.raises(exc) as e:
            vp.PyTrajectoryWriter.open(path, *args[1:])
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value).startswith(text)
    assert not (tmp_path / "x.g96").exists() and not (tmp_path / "x.pdb").exists()
    w = vp.PyTrajectoryWriter.open(str(tmp_path / "ok.xtc"), "xtc", 3, n_frames=7)
    with pytest.raises(TypeError, match="No constructor defined"):
        vp.PyTrajectoryWriter()
    del w


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("fmt", ["xtc", "trr", "dcd", "gro", "g96", "tng"])
def test_a_full_disk_is_reported(vp, fmt):
    w = vp.PyTrajectoryWriter.open("/dev/full", fmt, 3)
    with pytest.raises(RuntimeError):
        w.write_frame(np.zeros((3, 3), np.float32), box_lengths=np.full(3, 20.0, np.float32))
        w.flush()


EXTRAS = [
    ("gro", dict(forces=True), False), ("gro", dict(lambda_value=0.5), False), ("gro", dict(velocities=True), True),
    ("g96", dict(forces=True), False), ("g96", dict(lambda_value=0.5), False),
    ("cpt", dict(forces=True), False), ("cpt", dict(lambda_value=0.5, velocities=True), True),
    ("dcd", dict(velocities=True, forces=True, lambda_value=1.0), True),
    ("xtc", dict(velocities=True, forces=True, lambda_value=1.0), True),
    ("h5md", dict(forces=True, lambda_value=1.0), True), ("tng", dict(forces=True, lambda_value=1.0), True),
    ("trr", dict(forces=True, lambda_value=1.0), True),
]


@pytest.mark.parametrize("fmt,extras,accepted", EXTRAS)
def test_extras_by_format(vp, tmp_path, fmt, extras, accepted):
    c = _frames(1)[0]
    kw = {}
    for k, v in extras.items():
        kw[k] = c.copy() if v is True else v
    w = vp.PyTrajectoryWriter.open(str(tmp_path / f"e.{fmt}"), fmt, N)
    if accepted:
        w.write_frame(c, box_lengths=ORTHO, **kw)
        w.write_frame(c, box_lengths=ORTHO) if fmt != "cpt" else None
    else:
        with pytest.raises(RuntimeError) as e:
            w.write_frame(c, box_lengths=ORTHO, **kw)
        assert str(e.value) == "selected trajectory writer does not support the requested extras"
        w.write_frame(c, box_lengths=ORTHO)
    w.flush()
    del w
    traj = getattr(vp.PyTrajectory, "open_" + fmt)(str(tmp_path / f"e.{fmt}"), _system(vp))
    assert traj.count_frames() == (1 if fmt == "cpt" or not accepted else 2)


def test_box_argument_errors(vp, tmp_path):
    w = vp.PyTrajectoryWriter.open(str(tmp_path / "b.xtc"), "xtc", N)
    c = _frames(1)[0]
    with pytest.raises(RuntimeError) as e:
        w.write_frame(c, box_matrix=np.zeros((3, 2), np.float32), box_lengths=ORTHO)
    assert str(e.value) == "box_matrix must have shape (3, 3)"
    with pytest.raises(RuntimeError) as e:
        w.write_frame(c, box_lengths=np.zeros(2, np.float32))
    assert str(e.value) == "box_lengths must have shape (3,)"
    with pytest.raises(RuntimeError) as e:
        w.write_frame(c, velocities=np.zeros((N + 1, 3), np.float32))
    assert str(e.value) == f"coords must have shape ({N}, 3)"
    with pytest.raises(TypeError, match="argument 'coords'"):
        w.write_frame(c.astype(np.float64))
    w.write_frame(c, box_matrix=TRI, box_lengths=np.zeros(2, np.float32))  # the matrix wins
    w.flush()
    del w
    traj = vp.PyTrajectory.open_xtc(str(tmp_path / "b.xtc"), _system(vp))
    np.testing.assert_allclose(traj.read_chunk()["box_matrix"][0], TRI, atol=1e-2)


def test_writer_is_thread_bound(vp, tmp_path):
    w = vp.PyTrajectoryWriter.open(str(tmp_path / "t.xtc"), "xtc", N)
    caught = []

    def use():
        try:
            w.flush()
        except BaseException as exc:
            caught.append(exc)

    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert "vorn_py::PyTrajectoryWriter is unsendable, but sent to another thread" in str(caught[0])
    del w
