"""PyFrameEditor.run: frame extraction into structure files or a trajectory,
its report and its errors."""
import shutil
import subprocess
import warnings

import numpy as np
import pytest

from conftest import DATA

pytestmark = pytest.mark.filterwarnings("ignore")

TOP = DATA / "model_vil_small.pdb"
N = 35
BOX = np.array([30, 40, 50], np.float32)


def _coords(frames=10):
    rng = np.random.default_rng(7)
    return (rng.random((frames, N, 3)) * 25.0).astype(np.float32)


@pytest.fixture
def xtc(vp, tmp_path):
    c = _coords()
    p = tmp_path / "in.XTC"
    w = vp.PyTrajectoryWriter.open(str(p), "xtc", N)
    for i, f in enumerate(c):
        w.write_frame(f, box_lengths=BOX, time_ps=0.5 * i, step=1000 + i)
    w.flush()
    del w
    system = vp.PySystem.from_pdb(str(TOP))
    d = vp.PyTrajectory.open_xtc(str(p), system).read_frame_range(0, 10, 1, include_time=True)
    return p, d


def test_single_frame_structure(vp, xtc, tmp_path):
    p, d = xtc
    out = tmp_path / "one.pdb"
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(out), index=3, begin=9, step=0)
    assert rep == {
        "status": "ok", "command": "frames",
        "topology": {"path": str(TOP), "format": "pdb"},
        "trajectory": {"path": str(p), "format": "xtc", "length_scale": None, "total_frames": None},
        "selection": {"mode": "single", "index": 3},
        "written_frames": 1, "output_mode": "single_structure", "outputs": [str(out)],
    }
    assert list(rep) == ["status", "command", "topology", "trajectory", "selection", "written_frames",
                         "output_mode", "outputs"]
    ref = tmp_path / "ref.pdb"
    vp.PyStructureWriter.open(str(TOP), N).write_structure(
        str(ref), np.ascontiguousarray(d["coords"][3]), box_matrix=np.ascontiguousarray(d["box_matrix"][3]),
        frame_index=3, time_ps=float(d["time_ps"][3]))
    assert out.read_text() == ref.read_text()
    assert "TITLE     vorn-md frame 3 time_ps=1.5" in out.read_text()


def test_whole_trajectory_to_xtc(vp, xtc, tmp_path):
    p, d = xtc
    out = tmp_path / "all.xtc"
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(out), chunk_frames=3, zodi_length_scale=2.0)
    assert rep["trajectory"] == {"path": str(p), "format": "xtc", "length_scale": 2.0, "total_frames": 10}
    assert rep["selection"] == {"mode": "range", "begin": 0, "end": 10, "step": 1}
    assert rep["written_frames"] == 10 and rep["output_mode"] == "trajectory" and rep["outputs"] == [str(out)]
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(TOP), str(out))
    assert [ts.data["step"] for ts in u.trajectory] == list(range(10))  # input frame numbers, not file steps
    for i, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, d["coords"][i], atol=1e-3)
        assert ts.time == pytest.approx(0.5 * i)
    if shutil.which("gmx"):
        chk = subprocess.run(["gmx", "-quiet", "check", "-f", str(out)], capture_output=True, text=True)
        assert chk.returncode == 0 and "Last frame          9" in chk.stderr + chk.stdout


def test_structure_series(vp, xtc, tmp_path):
    p, d = xtc
    (tmp_path / "run").mkdir()
    out = tmp_path / "run" / "frames.PDB"
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(out), begin=2, end=8, step=3, chunk_frames=0)
    series = [str(tmp_path / "run" / "frames_2.pdb"), str(tmp_path / "run" / "frames_5.pdb")]
    assert rep["outputs"] == series and rep["output_mode"] == "structure_series"
    assert rep["selection"] == {"mode": "range", "begin": 2, "end": 8, "step": 3}
    assert rep["trajectory"]["total_frames"] is None and rep["written_frames"] == 2
    mda = pytest.importorskip("MDAnalysis")
    for path, i in zip(series, [2, 5]):
        np.testing.assert_allclose(mda.Universe(path).atoms.positions, d["coords"][i], atol=1e-3)
    # A step beyond the range: one frame, written to out_path itself.
    out1 = tmp_path / "only.gro"
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(out1), begin=4, step=100)
    assert rep["outputs"] == [str(out1)] and rep["output_mode"] == "single_structure"
    assert rep["selection"] == {"mode": "range", "begin": 4, "end": 10, "step": 100}
    # An end past the last frame: what exists, named as a series.
    out2 = tmp_path / "tail.gro"
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(out2), begin=9, end=20)
    assert rep["outputs"] == [str(tmp_path / "tail_9.gro")] and rep["written_frames"] == 1
    assert rep["selection"]["end"] == 20


def test_trr_keeps_extras_other_outputs_do_not(vp, tmp_path):
    c = _coords(4)
    src = tmp_path / "in.trr"
    w = vp.PyTrajectoryWriter.open(str(src), "trr", N)
    for i in range(4):
        w.write_frame(c[i], box_lengths=BOX, velocities=c[i] * 0.5, forces=c[i] * 2, lambda_value=0.1 * i)
    w.flush()
    del w
    out = tmp_path / "out.trr"
    vp.PyFrameEditor.run(str(TOP), str(src), str(out), begin=1, step=2)
    system = vp.PySystem.from_pdb(str(TOP))
    d = vp.PyTrajectory.open_trr(str(out), system).read_frame_range(
        0, 10, 1, include_velocities=True, include_forces=True, include_lambda=True)
    np.testing.assert_allclose(d["velocities"], c[[1, 3]] * 0.5, atol=1e-4)
    np.testing.assert_allclose(d["forces"], c[[1, 3]] * 2, atol=1e-3)
    np.testing.assert_allclose(d["lambda_value"], [0.1, 0.3], atol=1e-6)
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(TOP), str(out))
    assert [ts.data["step"] for ts in u.trajectory] == [1, 3]
    h5 = tmp_path / "out.h5md"
    vp.PyFrameEditor.run(str(TOP), str(src), str(h5), end=2)
    d = vp.PyTrajectory.open_h5md(str(h5), system).read_chunk(include_velocities=True, include_forces=True)
    assert d["frames"] == 2 and d["velocities"] is None and d["forces"] is None
    dcd = tmp_path / "one.dcd"
    vp.PyFrameEditor.run(str(TOP), str(src), str(dcd), index=2)
    u = mda.Universe(str(TOP), str(dcd))
    assert len(u.trajectory) == 1
    np.testing.assert_allclose(u.atoms.positions, c[2], atol=1e-4)


def test_formats_resolved(vp, xtc, tmp_path):
    p, d = xtc
    rep = vp.PyFrameEditor.run(str(TOP), str(p), str(tmp_path / "a.pdb"), index=0, topology_format=" PDB ",
                               zodi_format="")
    assert rep["topology"]["format"] == "pdb" and rep["trajectory"]["format"] == "xtc"
    models = tmp_path / "models.txt"
    w = vp.PyTrajectoryWriter.open(str(tmp_path / "m.xtc"), "xtc", N)
    del w
    shutil.copy(TOP, models)
    rep = vp.PyFrameEditor.run(str(TOP), str(models), str(tmp_path / "b.pdb"), index=0, zodi_format="pdbqt")
    assert rep["trajectory"]["format"] == "pdbqt"
    rep = vp.PyFrameEditor.run(str(DATA / "model_vil_small.gro"), str(p), str(tmp_path / "c.gro"), index=1)
    assert rep["topology"]["format"] == "gro"


def test_permissive_retry(vp, xtc, tmp_path):
    p, d = xtc
    text = TOP.read_text().split("\n")
    i = next(k for k, l in enumerate(text) if l.startswith("ATOM"))
    text[i] = text[i][:22] + "   x" + text[i][26:]
    top = tmp_path / "loose.pdb"
    top.write_text("\n".join(text))
    rep = vp.PyFrameEditor.run(str(top), str(p), str(tmp_path / "o.pdb"), index=0)
    assert rep["written_frames"] == 1


def test_errors(vp, xtc, tmp_path):
    p, d = xtc
    top, o = str(TOP), str(tmp_path / "o.pdb")
    empty = tmp_path / "empty.dcd"
    w = vp.PyTrajectoryWriter.open(str(empty), "dcd", N)
    w.flush()
    del w
    value_errors = [
        ((str(DATA / "model_vil_small.gro"), str(p), o), dict(topology_format="mol2"), "topology format must be pdb or gro"),
        ((str(tmp_path / "t.cif"), str(p), o), {}, "topology format must be pdb or gro"),
        ((top, str(tmp_path / "x.nc"), o), {},
         "unsupported trajectory format 'nc'; expected one of: dcd, xtc, gro, g96, cpt, h5md, tng, trr, pdb, pdbqt"),
        ((top, str(p), str(tmp_path / "o.g96")), {}, "unsupported output extension: .g96"),
        ((top, str(p), str(tmp_path / "noext")), {}, "unsupported output extension: ."),
        ((top, str(p), o), dict(index=10), "frame index 10 is out of range"),
        ((top, str(p), o), dict(end=5, step=0), "step must be >= 1"),
        ((top, str(p), o), dict(begin=5, end=5), "begin frame is greater than or equal to end frame"),
        ((top, str(p), o), dict(begin=12, end=20), "begin frame is greater than or equal to end frame"),
        ((top, str(p), o), dict(step=0), "step must be >= 1"),
        ((top, str(p), o), dict(begin=10), "begin frame is greater than or equal to end frame"),
        ((top, str(empty), o), {}, "trajectory has no frames"),
    ]
    for args, kw, text in value_errors:
        with pytest.raises(ValueError) as e:
            vp.PyFrameEditor.run(*args, **kw)
        assert str(e.value) == text and type(e.value) is ValueError
    assert not (tmp_path / "o.pdb").exists()
    with pytest.raises(RuntimeError) as e:
        vp.PyFrameEditor.run(str(DATA / "model_vil_small.gro"), str(DATA / "xdr_vil3.xtc"), o, index=0)
    assert str(e.value) == "trajectory atom count does not match system"
    with pytest.raises(RuntimeError, match="^io error: "):
        vp.PyFrameEditor.run(str(tmp_path / "missing.pdb"), str(p), o, index=0)
    with pytest.raises(TypeError, match="argument 'begin'"):
        vp.PyFrameEditor.run(top, str(p), o, begin=None)
    with pytest.raises(OverflowError):
        vp.PyFrameEditor.run(top, str(p), o, step=-1)
    with pytest.raises(TypeError, match="No constructor defined"):
        vp.PyFrameEditor()
    assert vp.PyFrameEditor.run.__text_signature__ == (
        "(topology_path, zodi_path, out_path, begin=0, end=None, step=1, index=None, topology_format=None, "
        "zodi_format=None, zodi_length_scale=None, chunk_frames=None)")


def test_villin_frames(vp, villin, tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    out = tmp_path / "vil_sub.xtc"
    rep = vp.PyFrameEditor.run(str(villin / "vil.pdb"), str(villin / "vil.dcd"), str(out), begin=3, end=15, step=4)
    assert rep["written_frames"] == 3
    u = mda.Universe(str(villin / "vil.pdb"), str(villin / "vil.dcd"))
    v = mda.Universe(str(villin / "vil.pdb"), str(out))
    for ts, i in zip(v.trajectory, [3, 7, 11]):
        np.testing.assert_allclose(ts.positions, u.trajectory[i].positions, atol=6e-3)
        assert ts.data["step"] == i


def test_trr_from_inputs_without_extras(vp, xtc, tmp_path):
    # XTC and DCD inputs have no velocities, forces or lambda: the TRR
    # carries positions, boxes and times; a run that fails leaves no file.
    mda = pytest.importorskip("MDAnalysis")
    p, d = xtc
    vp.PyFrameEditor.run(str(TOP), str(p), str(tmp_path / "two.dcd"), end=2)
    for src in (p, tmp_path / "two.dcd"):
        out = tmp_path / (src.stem + ".trr")
        report = vp.PyFrameEditor.run(str(TOP), str(src), str(out))
        u = mda.Universe(str(TOP), str(out))
        assert report["written_frames"] == len(u.trajectory)
        for k, ts in enumerate(u.trajectory):
            np.testing.assert_allclose(ts.positions, d["coords"][k], atol=2e-3)
            assert not ts.has_velocities and not ts.has_forces
    bad = tmp_path / "bad.trr"
    with pytest.raises(ValueError, match="begin frame is greater than or equal to end frame"):
        vp.PyFrameEditor.run(str(TOP), str(p), str(bad), begin=10, end=12)
    assert not bad.exists()
