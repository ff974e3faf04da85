"""Odd frames x plans: each plan on frames with odd atoms against the same plan
on the frames without them ("nan", "inf"; "far" without a cell, where the
far atom pairs with nothing), or on the frames as they were ("shift": atoms
moved by whole cell vectors are the same atoms). The pair and nearest-atom
plans on the NaCl-in-water box (an orthorhombic cell) and on villin in its
rhombic dodecahedron.

One row per plan and fixture: `ROWS` below. A row names its odd kinds and
the atoms made odd (an expression; "water" takes whole water molecules), and
turns a run's output into the arrays compared (`Ctx` says which run it is
and how indices of the frames without the odd atoms map to the full ones).
"""
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from odd_frames import make_odd, nacl_water, pick, villin_dodecahedron, without


@dataclass
class Ctx:
    """What a row's `out` needs to know of a run: the system it ran on, the
    odd atoms (full indices) and their kind, and, for a run on the frames
    without them, the full indices of the atoms kept and the full system."""
    system: object
    odd: np.ndarray
    kind: str
    kept: object = None
    full_system: object = None

    def full(self, indices):
        """Atom indices of this run (as floats, -1 for none) as full indices."""
        v = np.asarray(indices)
        if self.kept is None:
            return v.astype(np.int64)
        out = np.full(v.shape, -1, np.int64)
        ok = v >= 0
        out[ok] = self.kept[v[ok].astype(np.int64)]
        return out

    def left_out(self, selection):
        """Which positions of a selection of the full system hold odd atoms
        that the run on the frames without them leaves out."""
        idx = np.asarray(self.system.select(selection).indices)
        if self.kept is not None or self.kind == "shift":
            return np.zeros(len(idx), bool)
        return np.isin(idx, self.odd)


@dataclass
class Row:
    name: str
    fixture: str                 # "nacl" or "villin"
    cell: bool                   # run on frames with their cell, else without one
    kinds: tuple                 # odd kinds checked
    odd: str                     # atoms made odd: a selection, or "water" (whole molecules)
    count: float                 # how many (a share when below 1)
    make: Callable               # (vp, system) -> plan
    out: Callable = lambda r, ctx: r   # (output, Ctx) -> array or tuple of arrays compared
    close: bool = False          # compared to float rounding on shifted frames


def atom_map_out(sel_a):
    """The atom map as full indices: the columns of atoms that are not odd,
    and the entries of odd atoms that are not finite (none: -1)."""
    def out(r, ctx):
        r = np.asarray(r)
        odd = ctx.left_out(sel_a)
        mapped = ctx.full(r[:, ~odd])
        if ctx.kind not in ("nan", "inf"):
            return (mapped,)
        if ctx.kept is not None:
            n_odd = np.isin(np.asarray(ctx.full_system.select(sel_a).indices), ctx.odd).sum()
            return mapped, np.full((len(r), n_odd), -1.0, np.float32)
        return mapped, r[:, odd]
    return out


def ion_out(r, ctx):
    """Coordinates of every atom but the odd ones."""
    xyz = np.asarray(r).reshape(-1, ctx.system.n_atoms(), 3)
    if ctx.kept is None:
        keep = np.ones(ctx.system.n_atoms(), bool)
        keep[ctx.odd] = False
        xyz = xyz[:, keep]
    return xyz


def helix_out(r, ctx):
    """The helix fit's fragment and its measures, by frame and by residue."""
    return tuple(r[k] for k in ("fragment_start", "fragment_end", "radius", "twist", "rise", "length", "rmsd",
                                "phi", "psi", "hb4", "residue_rmsd", "jca_ha"))


def arrays_out(r, ctx):
    """Every per-frame array of a dictionary output, by key."""
    return tuple(np.asarray(v) for _, v in sorted(r.items()) if isinstance(v, np.ndarray))


PAIRS = ("nan", "inf")
NO_CELL = PAIRS + ("far",)
IN_CELL = PAIRS + ("shift",)
OW, IONS = "name OW", "resname NA CL"
ROWS = [
    Row("rdf counts", "nacl", False, NO_CELL, OW, 3,
        lambda vp, s: vp.PyRdfPlan(s.select(OW), s.select(OW), 50, 6.0, "none"), out=lambda r, ctx: r[2]),
    Row("rdf counts, imaged", "nacl", True, IN_CELL, OW, 0.1,
        lambda vp, s: vp.PyRdfPlan(s.select(OW), s.select(OW), 50, 6.0), out=lambda r, ctx: r[2]),
    Row("pair distances", "nacl", False, NO_CELL, "all", 0.02,
        lambda vp, s: vp.PyPairDistPlan(s.select(OW), s.select("not name OW"), 40, 5.0, "none"),
        out=lambda r, ctx: r[1]),
    Row("hydrogen bonds", "nacl", True, IN_CELL, OW, 0.05,
        lambda vp, s: vp.PyHbondPlan(s.select(OW), s.select(OW), 3.5), out=lambda r, ctx: r[1]),
    Row("hydrogen bonds, no cell", "nacl", False, NO_CELL, OW, 0.05,
        lambda vp, s: vp.PyHbondPlan(s.select(OW), s.select(OW), 3.5), out=lambda r, ctx: r[1]),
    Row("hydrogen bonds, angle", "nacl", True, IN_CELL, "water", 0.05,
        lambda vp, s: vp.PyHbondPlan(s.select(OW), s.select(OW), 3.5, hydrogens=s.select("name HW1"),
                                     angle_cutoff=30.0),
        out=lambda r, ctx: r[1]),
    Row("neighbour counts", "nacl", False, NO_CELL, OW, 0.1,
        lambda vp, s: vp.PySearchNeighborsPlan(s.select(OW), s.select(IONS), 4.0)),
    Row("neighbour counts, imaged", "nacl", True, IN_CELL, OW, 0.1,
        lambda vp, s: vp.PySearchNeighborsPlan(s.select(OW), s.select(IONS), 4.0, "orthorhombic")),
    Row("water shell", "nacl", False, NO_CELL, OW, 0.1,
        lambda vp, s: vp.PyWatershellPlan(s.select(IONS), s.select(OW), 3.5)),
    Row("water shell, imaged", "nacl", True, IN_CELL, OW, 0.1,
        lambda vp, s: vp.PyWatershellPlan(s.select(IONS), s.select(OW), 3.5, "orthorhombic")),
    Row("minimum distance", "nacl", False, NO_CELL, "all", 0.05,
        lambda vp, s: vp.PyMindistPlan(s.select(IONS), s.select(OW))),
    Row("minimum distance, imaged", "nacl", True, IN_CELL, "all", 0.05,
        lambda vp, s: vp.PyMindistPlan(s.select(IONS), s.select(OW), "orthorhombic"), close=True),
    Row("closest waters", "nacl", False, NO_CELL, OW, 0.1,
        lambda vp, s: vp.PyClosestPlan(s.select(IONS), s.select(OW), 12), out=lambda r, ctx: ctx.full(r)),
    Row("closest waters, imaged", "nacl", True, IN_CELL, OW, 0.1,
        lambda vp, s: vp.PyClosestPlan(s.select(IONS), s.select(OW), 12, "orthorhombic"),
        out=lambda r, ctx: ctx.full(r)),
    Row("native contacts", "nacl", False, NO_CELL, OW, 0.05,
        lambda vp, s: vp.PyNativeContactsPlan(s.select(OW), cutoff=5.0)),
    Row("native contacts, imaged", "nacl", True, IN_CELL, OW, 0.05,
        lambda vp, s: vp.PyNativeContactsPlan(s.select(OW), cutoff=5.0, pbc="orthorhombic")),
    Row("Bondi free volume and density", "nacl", True, PAIRS, "all", 0.02,
        lambda vp, s: vp.PyBondiFfvPlan(s.select("all"), seed=5, ninsert_per_nm3=2000), out=arrays_out),
    Row("surface area", "nacl", False, PAIRS, "all", 0.02,
        lambda vp, s: vp.PyMolSurfPlan(s.select("all"), probe_radius=1.4, n_sphere_points=32)),
    Row("atom map", "nacl", False, NO_CELL, "all", 0.05,
        lambda vp, s: vp.PyAtomMapPlan(s.select("name HW1"), s.select(OW)), out=atom_map_out("name HW1")),
    Row("atom map, imaged", "nacl", True, IN_CELL, "all", 0.05,
        lambda vp, s: vp.PyAtomMapPlan(s.select("name HW1"), s.select(OW), "orthorhombic"),
        out=atom_map_out("name HW1")),
    Row("Hausdorff distance", "nacl", False, PAIRS, "all", 0.05,
        lambda vp, s: vp.PyHausdorffPlan(s.select(IONS), s.select(OW))),
    Row("Hausdorff distance, imaged", "nacl", True, IN_CELL, "all", 0.05,
        lambda vp, s: vp.PyHausdorffPlan(s.select(IONS), s.select(OW), "orthorhombic"), close=True),
    Row("hydrogen bonds", "villin", True, IN_CELL, OW, 0.01,
        lambda vp, s: vp.PyHbondPlan(s.select(OW), s.select(OW), 3.5), out=lambda r, ctx: r[1]),
    Row("Hausdorff distance", "villin", True, IN_CELL, "all", 0.01,
        lambda vp, s: vp.PyHausdorffPlan(s.select("protein"), s.select(OW), "orthorhombic"), close=True),
    Row("atom map", "villin", False, NO_CELL, "all", 0.01,
        lambda vp, s: vp.PyAtomMapPlan(s.select("resname SOL"), s.select(OW)), out=atom_map_out("resname SOL")),
    Row("secondary structure", "villin", True, IN_CELL, "name CA", 3,
        lambda vp, s: vp.PyDsspPlan(s.select("protein")), out=lambda r, ctx: r[1]),
    Row("secondary structure, backbone", "villin", True, IN_CELL, "backbone", 0.1,
        lambda vp, s: vp.PyDsspPlan(s.select("protein")), out=lambda r, ctx: r[1]),
    Row("helix fit", "villin", True, PAIRS, "name CA", 3,
        lambda vp, s: vp.PyHelixPlan(s.select("protein"), check_each_frame=True), out=helix_out),
    Row("ion randomisation", "villin", True, IN_CELL, "protein", 0.02,
        lambda vp, s: vp.PyRandomizeIonsPlan(s.select(IONS), seed=7, around=s.select("protein"), by=5.0),
        out=ion_out),
    Row("ion randomisation, no cell", "villin", False, NO_CELL, "protein", 0.02,
        lambda vp, s: vp.PyRandomizeIonsPlan(s.select(IONS), seed=7, around=s.select("protein"), by=5.0,
                                             noimage=True),
        out=ion_out),
]

CASES = [pytest.param(row, kind, id=f"{row.fixture}: {row.name} / {kind}") for row in ROWS for kind in row.kinds]


@pytest.fixture(scope="module")
def fixtures(vp):
    """Loaded once: (system, coords, box) by fixture name; villin when present."""
    from conftest import SHARED_DATA

    loaded = {"nacl": nacl_water(vp, frames=6)}
    villin = SHARED_DATA / "villin"
    if villin.is_dir():
        loaded["villin"] = villin_dodecahedron(vp, villin, frames=2)
    return loaded


def reduced_system(vp, system, kept):
    table = system.atom_table()
    return vp.PySystem.from_arrays({k: [v[i] for i in kept] for k, v in table.items() if k != "chain_id"})


def trajectory(vp, coords, box, with_cell, tmp_path, name):
    """A function of the system opening the frames: in memory, or (a
    triclinic cell) through a TRR file."""
    if not with_cell:
        return lambda system: vp.PyTrajectory.from_numpy(coords)
    if box.shape[1] == 3:
        return lambda system: vp.PyTrajectory.from_numpy(coords, box)
    path = str(tmp_path / f"{name}.trr")
    w = vp.PyTrajectoryWriter.open(path, "trr", coords.shape[1])
    for f in range(len(coords)):
        w.write_frame(np.ascontiguousarray(coords[f]), box_matrix=np.ascontiguousarray(box[f].reshape(3, 3)))
    w.flush()
    return lambda system: vp.PyTrajectory.open_trr(path, system)


def run(vp, row, coords, box, tmp_path, name, ctx):
    traj = trajectory(vp, coords, box, row.cell, tmp_path, name)(ctx.system)
    out = row.out(row.make(vp, ctx.system).run(traj, ctx.system, device="cpu"), ctx)
    return tuple(np.asarray(a) for a in out) if isinstance(out, tuple) else (np.asarray(out),)


@pytest.mark.parametrize("row,kind", CASES)
def test_odd_atoms(vp, fixtures, tmp_path, row, kind):
    if row.fixture not in fixtures:
        pytest.skip("peer data directory ../shared/data/villin not present")
    system, coords, box = fixtures[row.fixture]
    candidates = np.asarray(system.select("name OW" if row.odd == "water" else row.odd).indices)
    atoms = pick(candidates, row.count, seed=3)
    if row.odd == "water":
        atoms = np.sort(np.concatenate([atoms, atoms + 1, atoms + 2]))
    odd = make_odd(coords, box, kind, atoms)
    got = run(vp, row, odd, box, tmp_path, "odd", Ctx(system, atoms, kind))
    if kind == "shift":
        want = run(vp, row, coords, box, tmp_path, "as_they_were", Ctx(system, atoms, kind))
    else:
        kept, rest = without(coords, atoms)
        ctx = Ctx(reduced_system(vp, system, kept), atoms, kind, kept, system)
        want = run(vp, row, rest, box, tmp_path, "without", ctx)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        if kind == "shift" and row.close:
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-4)
        else:
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("kind", PAIRS)
@pytest.mark.parametrize("incremental", [False, True])
def test_helix_orientation_absent_calpha(vp, fixtures, tmp_path, kind, incremental):
    """Local helix frames (four-residue windows) with two Calphas not finite:
    a window holding one has no geometry, so the residues measured from one
    (the two either side of the absent one; a residue's centre, and its
    vector from it, from the window starting a residue before it) are NaN;
    every other residue is as on the frames as they were, the chain going
    on past the absent ones."""
    if "villin" not in fixtures:
        pytest.skip("peer data directory ../shared/data/villin not present")
    system, coords, box = fixtures["villin"]
    ca = np.asarray(system.select("name CA").indices)
    absent = [5, 20]
    band = np.zeros(len(ca), bool)
    centred = band.copy()
    for r in absent:
        band[r - 2:r + 3] = True
        centred[r - 2:r + 2] = True

    def run(frames, name):
        traj = trajectory(vp, frames, box, True, tmp_path, name)(system)
        return vp.PyHelixOrientPlan(system.select("name CA"), incremental=incremental).run(traj, system, device="cpu")

    got = run(make_odd(coords, box, kind, ca[absent]), "odd")
    want = run(coords, "as_they_were")
    for key in ("axis", "center", "residue_vector", "normal", "rise", "radius", "twist", "bending", "tilt",
                "rotation", "theta1", "theta2", "theta3"):
        g, w = np.asarray(got[key]), np.asarray(want[key])
        nan = centred if key in ("center", "residue_vector") else band
        np.testing.assert_array_equal(g[:, ~nan], w[:, ~nan], err_msg=key)
        # The first frame's angles are zero by definition.
        first = 1 if key in ("tilt", "rotation", "theta1", "theta2", "theta3") else 0
        assert np.isnan(g[first:, nan]).all(), key


def water_charges(system):
    """SPC/E charges on the waters, nothing elsewhere."""
    ow = np.asarray(system.select(OW).indices)
    q = np.zeros(system.n_atoms())
    q[ow], q[ow + 1], q[ow + 2] = -0.8476, 0.4238, 0.4238
    return ow, q


def outputs(r):
    """The arrays of an output (a dictionary, a tuple or one array), in order."""
    if isinstance(r, dict):
        return [np.asarray(v) for _, v in sorted(r.items()) if not isinstance(v, str)]
    if isinstance(r, (tuple, list)):
        return [a for v in r for a in outputs(v)]
    return [np.asarray(r)]


# Plans with a mode of their own for frames without a cell, and one that
# needs a cell.
NO_BOX = [
    ("tetrahedral order", lambda vp, s: vp.PyHydOrderPlan(s.select(OW), bin=2.0)),
    ("tetrahedral order, interfaces",
     lambda vp, s: vp.PyHydOrderPlan(s.select(OW), axis="x", bin=3.0, sgang1=0.1, sgang2=0.3)),
    ("solvent polarisation", lambda vp, s: vp.PySpolPlan(
        s.select(IONS), *(lambda ow, q: (list(ow), list(ow + 1), list(ow + 2), list(q)))(*water_charges(s)),
        length_scale=0.1)),
    ("solvent orientation", lambda vp, s: vp.PySOrientPlan(
        s.select(IONS), *(lambda ow: (list(ow), list(ow + 1), list(ow + 2)))(water_charges(s)[0]),
        length_scale=0.1)),
    ("water order", lambda vp, s: vp.PyH2OrderPlan(
        *(lambda ow, q: (list(ow), list(ow + 1), list(ow + 2), list(q)))(*water_charges(s)), bin=1.0)),
    ("hydrogen bonds", lambda vp, s: vp.PyHbondPlan(s.select(OW), s.select(OW), 3.5)),
    ("Bondi free volume", lambda vp, s: vp.PyBondiFfvPlan(s.select("all"), ninsert_per_nm3=500)),
]


@pytest.mark.parametrize("name,make", NO_BOX, ids=[n for n, _ in NO_BOX])
def test_all_zero_trr_box_is_no_cell(vp, fixtures, tmp_path, name, make):
    """A TRR frame whose box is all zero (what the format holds for a frame
    written without one) is a frame without a cell: every plan gives what it
    gives on the same frames without a cell, a refusal included."""
    system, coords, _ = fixtures["nacl"]
    path = str(tmp_path / "no_box.trr")
    w = vp.PyTrajectoryWriter.open(path, "trr", coords.shape[1])
    for f in range(len(coords)):
        w.write_frame(np.ascontiguousarray(coords[f]))
    w.flush()
    read = vp.PyTrajectory.open_trr(path, system).read_frame_range(0, len(coords), 1)
    assert not np.asarray(read["box_matrix"]).any()
    coords = np.ascontiguousarray(read["coords"], np.float32)  # as the file holds them (in nm)

    def result(traj):
        try:
            return outputs(make(vp, system).run(traj, system, device="cpu"))
        except Exception as e:  # noqa: BLE001 (the refusal is compared)
            return [str(e)]

    got = result(vp.PyTrajectory.open_trr(path, system))
    want = result(vp.PyTrajectory.from_numpy(coords))
    if name.startswith("Bondi"):
        assert want == got == ["mismatch: bondi_ffv requires box metadata"]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
