"""Trajectory and system readers on files written by other programs:
MDAnalysis H5MD groups, CHARMM and NAMD DCD cells, CRYST1 records without
space group or as placeholders, CHARMM four-letter residue names, GRO files
whose velocities fill their columns or that carry more decimals; and what a
reader gives for velocities, forces and lambda when its format has none;
TNG frames GROMACS 2020 recorded one step late."""
import math
import shutil
import struct
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

from conftest import DATA

pytestmark = pytest.mark.filterwarnings("ignore")


def _system(vp, atoms):
    return vp.PySystem.from_arrays({"name": ["X"] * atoms})


def _mda():
    mda = pytest.importorskip("MDAnalysis")
    warnings.simplefilter("ignore")
    return mda


def _dims(matrix):
    """Lengths and angles of cell rows, as MDAnalysis states a box."""
    from MDAnalysis.lib.mdamath import triclinic_box

    return triclinic_box(*np.asarray(matrix, np.float64))


# ---- H5MD -----------------------------------------------------------------------------------


def test_h5md_particle_group_named_by_its_writer(vp):
    # MDAnalysis names the group "trajectory"; three frames with their boxes.
    # Its datasets say "nm"; MDAnalysis reads them as stored.
    mda = _mda()
    path = DATA / "h5md_mda_trajectory.h5md"
    u = mda.Universe.empty(35, trajectory=True)
    u.load_new(str(path), convert_units=False)
    chunk = vp.PyTrajectory.open_h5md(str(path), _system(vp, 35)).read_chunk()
    assert chunk["frames"] == len(u.trajectory) == 3
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(chunk["coords"][k], ts.positions * 10.0, atol=1e-4)
        np.testing.assert_allclose(chunk["box"][k], ts.dimensions[:3] * 10.0, atol=1e-4)


def test_h5md_several_groups_without_system(vp, tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "two.h5md"
    with h5py.File(path, "w") as f:
        for name in ("solute", "solvent"):
            f.create_dataset(f"particles/{name}/position/value", data=np.zeros((1, 2, 3), np.float32))
    with pytest.raises(RuntimeError, match=r"several particle groups with positions \(solute, solvent\)"):
        vp.PyTrajectory.open_h5md(str(path), _system(vp, 2))


# ---- TNG frame sets ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["tng_mdrun_water_compressed.tng", "tng_mdrun_water_full.tng"])
def test_tng_last_frame_set_reads_like_the_others(vp, tmp_path, name):
    # mdrun's last frame set begins before its one stored frame (frame set at
    # step 59 or 51, data at step 60); GROMACS' own reader (trjconv to TRR)
    # gives every frame, the last included, its time, box and velocities.
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS not installed")
    mda = _mda()
    trr = tmp_path / "conv.trr"
    subprocess.run([gmx, "-quiet", "trjconv", "-f", str(DATA / name), "-o", str(trr)], input=b"0\n", check=True,
                   capture_output=True)
    u = mda.Universe.empty(183, trajectory=True)
    u.load_new(str(trr))
    want = [ts.copy() for ts in u.trajectory if ts.has_positions]
    chunk = vp.PyTrajectory.open_tng(str(DATA / name), _system(vp, 183)).read_chunk(include_velocities=True)
    assert chunk["frames"] == len(want)
    for k, ts in enumerate(want):
        np.testing.assert_allclose(chunk["time_ps"][k], ts.time, atol=1e-5)
        np.testing.assert_allclose(chunk["coords"][k], ts.positions, atol=1e-3)
        np.testing.assert_allclose(chunk["box"][k], ts.dimensions[:3], atol=1e-4)
        if ts.has_velocities:
            np.testing.assert_allclose(chunk["velocities"][k], ts.velocities, atol=1e-3)


# GROMACS 2020 mdrun output from MDAnalysis' test data (1000 argon atoms, 500 steps of 2 fs):
# positions every 10 steps, velocities every 20; frame sets of 491 and 11 frames. The run's
# last step opens the second frame set and its positions are recorded as frame 501 (1.002 ps)
# beside the box and velocities of step 500; their displacement from step 490 is that of
# 10 steps, and pytng, MDAnalysis and `gmx dump` (on the file with forces) give them to
# step 500 with that step's box, velocities and forces.
ARGON_UNEVEN = DATA / "tng_argon_uneven.tng"


def _chunks(traj, frames):
    out = []
    while (c := traj.read_chunk(max_frames=frames, include_velocities=True, include_forces=True)) is not None:
        out.append(c)
    return out


@pytest.mark.parametrize("chunk_frames", [100, 20])
def test_tng_last_step_recorded_one_frame_late(vp, chunk_frames):
    traj = vp.PyTrajectory.open_tng(str(ARGON_UNEVEN), _system(vp, 1000))
    chunks = _chunks(traj, chunk_frames)
    assert all(c["box"] is not None for c in chunks)
    assert all(c["forces"] is None for c in chunks)
    time, box, coords, vel = (np.concatenate([c[key] for c in chunks])
                              for key in ("time_ps", "box", "coords", "velocities"))
    np.testing.assert_allclose(time, np.arange(51) * 0.02, atol=1e-5)
    np.testing.assert_allclose(box, 36.014, atol=1e-4)
    # pytng's numbers for step 500.
    np.testing.assert_allclose(coords[50, [0, 999]], [[25.53, 12.64, 35.01], [30.34, 25.65, 0.02]], atol=1e-4)
    np.testing.assert_allclose(vel[50, [0, 999]], [[0.34, -1.06, -0.09], [1.09, 1.99, 1.59]], atol=1e-4)
    # Steps 10, 30, ... store no velocities: their rows hold the chunk's zeros.
    assert not vel[1::2].any()
    assert np.abs(vel[0::2]).max(axis=(1, 2)).min() > 0.1
    assert traj.count_frames() == 51


def _mdanalysis_test_file(name):
    import importlib.util

    spec = importlib.util.find_spec("MDAnalysisTests")
    for root in (spec.submodule_search_locations or []) if spec else []:
        if (Path(root) / "data" / name).is_file():
            return Path(root) / "data" / name
    pytest.skip(f"MDAnalysisTests data file {name} not installed")


def _pytng_frames(path, atoms):
    """pytng's frames: the steps on the positions stride that hold positions,
    each with its time and the blocks pytng reads at that step (None where
    it reads nothing)."""
    pytng = pytest.importorskip("pytng")
    frames = []
    with pytng.TNGFileIterator(str(path), "r") as tng:
        for step in range(0, tng.n_steps, tng.block_strides["TNG_TRAJ_POSITIONS"]):
            cur = tng.read_step(step)

            def get(read, shape):
                values = np.zeros(shape, np.float32)
                read(values)
                return values if cur.read_success else None

            pos = get(cur.get_positions, (atoms, 3))
            if pos is not None:
                frames.append({"time": cur.get_time() * 1e12, "pos": pos, "box": get(cur.get_box, (1, 9)),
                               "vel": get(cur.get_velocities, (atoms, 3)), "frc": get(cur.get_forces, (atoms, 3))})
    return frames


@pytest.mark.parametrize("source", ["fixture", "argon_npt_compressed_vels_forces.tng"])
def test_tng_frames_read_as_pytng_reads_them(vp, source):
    path = ARGON_UNEVEN if source == "fixture" else _mdanalysis_test_file(source)
    want = _pytng_frames(path, 1000)
    chunk = vp.PyTrajectory.open_tng(str(path), _system(vp, 1000)).read_chunk(
        max_frames=1000, include_velocities=True, include_forces=True)
    assert chunk["frames"] == len(want) == 51
    for k, ref in enumerate(want):
        np.testing.assert_allclose(chunk["time_ps"][k], ref["time"], atol=1e-5)
        np.testing.assert_allclose(chunk["coords"][k], ref["pos"] * 10, atol=1e-5)
        np.testing.assert_allclose(chunk["box_matrix"][k].ravel(), ref["box"][0] * 10, atol=1e-5)
        for key, mine, scale in (("vel", chunk["velocities"], 10), ("frc", chunk["forces"], 1)):
            if ref[key] is not None:
                np.testing.assert_allclose(mine[k], ref[key] * scale, rtol=1e-6, atol=1e-5)
            elif mine is not None:
                assert not mine[k].any()


# ---- DCD cells --------------------------------------------------------------------------------


def _write_dcd(path, coords, cells, charmm):
    """A DCD as CHARMM writes it: the unit-cell flag set, a 48-byte cell
    record before each frame, `charmm` in the last header word."""
    def record(payload):
        return struct.pack("<i", len(payload)) + payload + struct.pack("<i", len(payload))

    icntrl = [len(coords), 0, 1, len(coords)] + [0] * 16
    icntrl[10], icntrl[19] = 1, charmm
    header = b"CORD" + struct.pack("<9i", *icntrl[:9]) + struct.pack("<f", 0.002) + struct.pack("<10i", *icntrl[10:])
    out = record(header) + record(struct.pack("<i", 1) + b"made by hand".ljust(80)) + record(struct.pack("<i", coords.shape[1]))
    for frame, cell in zip(coords, cells):
        out += record(struct.pack("<6d", *cell))
        for k in range(3):
            out += record(frame[:, k].astype("<f4").tobytes())
    path.write_bytes(out)


COS = lambda deg: math.cos(math.radians(deg))  # noqa: E731

DCD_CELLS = {
    # CHARMM c36 and later: the symmetric cell matrix XX, XY, YY, XZ, YZ, ZZ.
    "charmm_matrix": (36, [(70.0, -23.3, 66.0, -23.3, 11.6, 61.0), (70.5, 5.0, 66.0, -3.0, 2.0, 61.0)]),
    # NAMD and older CHARMM: A, cos(gamma), B, cos(beta), cos(alpha), C.
    "namd_cosines": (24, [(30.0, COS(60), 31.0, COS(70), COS(80), 32.0)] * 2),
    # MDAnalysis and VMD: the same layout with angles in degrees.
    "degrees": (24, [(30.0, 60.0, 31.0, 70.0, 80.0, 32.0), (40.0, 90.0, 41.0, 90.0, 90.0, 42.0)]),
}


@pytest.mark.parametrize("kind", sorted(DCD_CELLS))
def test_dcd_cells_read_as_mdanalysis_reads_them(vp, tmp_path, kind):
    mda = _mda()
    charmm, cells = DCD_CELLS[kind]
    coords = np.arange(2 * 3 * 3, dtype=np.float32).reshape(2, 3, 3)
    path = tmp_path / f"{kind}.dcd"
    _write_dcd(path, coords, cells, charmm)
    u = mda.Universe.empty(3, trajectory=True)
    u.load_new(str(path))
    chunk = vp.PyTrajectory.open_dcd(str(path), _system(vp, 3)).read_chunk()
    assert chunk["box_matrix"] is not None
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(_dims(chunk["box_matrix"][k]), ts.dimensions, rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(chunk["coords"][k], ts.positions)


def test_dcd_charmm_matrix_keeps_the_stored_lattice(vp, tmp_path):
    # The rows of the stored matrix are the cell vectors of the stored
    # coordinates (not a rotated copy with the same lengths and angles).
    path = tmp_path / "m.dcd"
    _write_dcd(path, np.zeros((1, 1, 3), np.float32), [(70.0, -23.3, 66.0, -23.3, 11.6, 61.0)], 36)
    box = vp.PyTrajectory.open_dcd(str(path), _system(vp, 1)).read_chunk()["box_matrix"][0]
    np.testing.assert_allclose(box, [[70.0, -23.3, -23.3], [-23.3, 66.0, 11.6], [-23.3, 11.6, 61.0]], rtol=1e-6)


# ---- PDB CRYST1 records and residue names -----------------------------------------------------

PDB_ATOMS = (
    "ATOM      1  N   POPC    1       1.000   2.000   3.000  1.00  0.00      MEMB N\n"
    "ATOM      2  P   POPE    2       4.000   5.000   6.000  1.00  0.00      MEMB P\n"
    "ATOM      3  OH2 TIP3W   3       7.000   8.000   9.000  1.00  0.00      WAT  O\n"
    "ATOM      4  CA  ALA A   4      10.000  11.000  12.000  1.00  0.00           C\n"
)

CRYST1 = {
    "no_space_group": "CRYST1   30.000   40.000   50.000  90.00  90.00  90.00\n",
    "short_gamma": "CRYST1   30.000   40.000   50.000  90.00  90.00  90.0\n",
    "triclinic_short": "CRYST1   30.000   40.000   50.000  80.00  70.00  60.0\n",
    "all_zero": "CRYST1    0.000    0.000    0.000   0.00   0.00   0.00 P 1           1\n",
    "placeholder": "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n",
}


@pytest.mark.parametrize("case", sorted(CRYST1))
def test_cryst1_as_mdanalysis_reads_it(vp, tmp_path, case):
    mda = _mda()
    path = tmp_path / f"{case}.pdb"
    path.write_text(CRYST1[case] + PDB_ATOMS + "END\n")
    want = mda.Universe(str(path)).dimensions
    chunk = vp.PyTrajectory.open_pdb(str(path), _system(vp, 4)).read_chunk()
    assert vp.PySystem.from_pdb(str(path)).n_atoms() == 4
    if want is None:
        assert chunk["box"] is None and chunk["box_matrix"] is None
    else:
        np.testing.assert_allclose(_dims(chunk["box_matrix"][0]), want, rtol=1e-5, atol=1e-3)


def test_four_letter_residue_names(vp, tmp_path):
    mda = _mda()
    path = tmp_path / "lipids.pdb"
    path.write_text(PDB_ATOMS + "END\n")
    want = list(mda.Universe(str(path)).atoms.resnames)
    assert want == ["POPC", "POPE", "TIP3", "ALA"]
    for system in (vp.PySystem.from_pdb(str(path)), vp.PySystem.from_pdb_permissive(str(path))):
        assert list(system.atom_table()["resname"]) == want
    assert [list(s.indices) for s in (system.select("resname POPC"), system.select("resname TIP3"))] == [[0], [2]]


# ---- GRO fixed columns ------------------------------------------------------------------------


def test_gro_velocities_filling_their_columns(vp):
    # Velocities of -10.1227 nm/ps and beyond leave no blank before them.
    mda = _mda()
    path = DATA / "gro_fullwidth_velocities.gro"
    u = mda.Universe(str(path))
    system = vp.PySystem.from_gro(str(path))
    np.testing.assert_allclose(system.positions0(), u.atoms.positions, atol=1e-4)
    assert list(system.atom_table()["resname"]) == list(u.atoms.resnames)
    chunk = vp.PyTrajectory.open_gro(str(path), system).read_chunk(include_velocities=True)
    np.testing.assert_allclose(chunk["coords"][0], u.atoms.positions, atol=1e-4)
    np.testing.assert_allclose(chunk["velocities"][0], u.atoms.velocities, atol=1e-3)
    np.testing.assert_allclose(chunk["time_ps"], [1.0])


def test_gro_precision_from_the_decimal_points(vp, tmp_path):
    # Five decimals in ten columns (velocities six): both frames as GROMACS reads them.
    path = DATA / "gro_five_decimals.gro"
    chunk = vp.PyTrajectory.open_gro(str(path), _system(vp, 3)).read_chunk(include_velocities=True)
    assert chunk["frames"] == 2
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS not installed")
    mda = _mda()
    trr = tmp_path / "five.trr"
    subprocess.run([gmx, "-quiet", "trjconv", "-f", str(path), "-s", str(path), "-o", str(trr)], input=b"0\n",
                   check=True, capture_output=True)
    u = mda.Universe(str(path), str(trr))
    assert len(u.trajectory) == 2
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(chunk["coords"][k], ts.positions, atol=1e-4)
        np.testing.assert_allclose(chunk["velocities"][k], ts.velocities, atol=1e-4)
        np.testing.assert_allclose(chunk["box"][k], ts.dimensions[:3], atol=1e-4)


# ---- formats without velocities, forces or lambda ---------------------------------------------


def _extras_sources(vp, tmp_path):
    coords = (np.arange(2 * 4 * 3, dtype=np.float32).reshape(2, 4, 3) + 1.0)
    system = _system(vp, 4)
    out = {"memory": vp.PyTrajectory.from_numpy(coords)}
    for fmt in ("xtc", "dcd"):
        p = tmp_path / f"x.{fmt}"
        w = vp.PyTrajectoryWriter.open(str(p), fmt, 4)
        for c in coords:
            w.write_frame(c, box_lengths=np.array([30, 30, 30], np.float32))
        w.flush()
        del w
        out[fmt] = getattr(vp.PyTrajectory, f"open_{fmt}")(str(p), system)
    p = tmp_path / "models.pdb"
    p.write_text("MODEL 1\n" + PDB_ATOMS + "ENDMDL\nMODEL 2\n" + PDB_ATOMS + "ENDMDL\n")
    out["pdb"] = vp.PyTrajectory.open_pdb(str(p), system)
    return out


def test_formats_without_extras_give_none(vp, tmp_path):
    for name, traj in _extras_sources(vp, tmp_path).items():
        for kw in ({}, {"atom_indices": [3, 0]}):
            traj.reset()
            c = traj.read_chunk(include_velocities=True, include_forces=True, include_lambda=True, **kw)
            assert c["frames"] == 2, name
            assert c["velocities"] is None and c["forces"] is None and c["lambda_value"] is None, name
