"""Structure checks and atom mapping: nearest-atom maps against MDAnalysis
distance arrays (plain and minimum-image) and, for whole systems, SciPy's
cKDTree; chirality volumes of the villin alpha carbons against NumPy, and
the finiteness check."""
import shutil
from pathlib import Path

import numpy as np
import pytest
from ties import assert_choices_agree

DATA = Path(__file__).resolve().parents[1] / "data"


def test_constructor_checks(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 4})
    s = [system.select_indices([i]) for i in range(4)]
    for bad in ("Orthorhombic", "none ", "NONE"):
        with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
            vp.PyAtomMapPlan(s[0], s[1], pbc=bad)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        vp.PyCheckChiralityPlan("abcd")
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
        vp.PyCheckChiralityPlan([tuple(s[:3])])
    with pytest.raises(TypeError, match="groups"):
        vp.PyCheckChiralityPlan([s])
    with pytest.raises(TypeError, match="mass_weighted"):
        vp.PyCheckChiralityPlan([], mass_weighted=1)
    assert vp.PyCheckChiralityPlan([], mass_weighted=np.bool_(True)) is not None
    with pytest.raises(TypeError, match="selection"):
        vp.PyCheckStructurePlan("name CA")


def test_small_cases(vp):
    system = vp.PySystem.from_arrays({"name": ["X"] * 5})
    s = [system.select_indices([i]) for i in range(5)]
    frames = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 2], [5, 5, 0]]] * 3, np.float32)
    frames[1, 4, 0] = np.nan
    frames[2, 2, 1] = np.inf
    traj = lambda: vp.PyTrajectory.from_numpy(frames)
    everything = system.select_indices([0, 1, 2, 3, 4])
    assert vp.PyCheckStructurePlan(everything).run(traj(), system).tolist() == [1, 0, 0]
    assert vp.PyCheckStructurePlan(system.select_indices([0, 1, 3])).run(traj(), system).tolist() == [1, 1, 1]
    assert vp.PyCheckStructurePlan(system.select_indices([])).run(traj(), system).tolist() == [1, 1, 1]
    m = vp.PyAtomMapPlan(everything, everything).run(traj(), system)
    assert m.dtype == np.float32 and m[0].tolist() == [0, 1, 2, 3, 4]
    assert vp.PyAtomMapPlan(everything, system.select_indices([])).run(traj(), system).tolist() == [[-1] * 5] * 3
    assert vp.PyAtomMapPlan(system.select_indices([]), everything).run(traj(), system).shape == (3, 0)
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        vp.PyAtomMapPlan(s[0], s[1], pbc="orthorhombic").run(traj(), system)
    groups = [(s[0], s[1], s[2], s[3]), (s[0], s[2], s[1], s[3]), (s[0], s[1], s[2], s[4])]
    chi = vp.PyCheckChiralityPlan(groups).run(vp.PyTrajectory.from_numpy(frames[:1]), system)
    assert chi.tolist() == [[2, -2, 0]]
    assert vp.PyCheckChiralityPlan([]).run(traj(), system).shape == (3, 0)
    frames[2, 2, 1], frames[2, 3, 2] = 1, 3
    rows = vp.PyCheckChiralityPlan(groups[:1]).run(traj(), system, frame_indices=[2, 0])
    assert rows.tolist() == [[3], [2]]


@pytest.fixture(params=["trimmed", "villin"])
def peer_files(request, tmp_path):
    if request.param == "trimmed":
        src = [DATA / "plans_villin_protein.pdb", DATA / "plans_villin_protein.xtc"]
    else:
        d = request.getfixturevalue("villin")
        src = [d / "vil.pdb", d / "vil.xtc"]
    for s in src:
        shutil.copy(s, tmp_path / s.name)
    return tmp_path / src[0].name, tmp_path / src[1].name


def test_atom_map_and_chirality_vs_peers(vp, peer_files):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array

    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    u = mda.Universe(str(pdb), str(xtc))
    traj = lambda: vp.PyTrajectory.open_xtc(str(xtc), system)
    sel_a = system.select("name CA")
    sel_b = system.select("name O")
    ia, ib = np.asarray(sel_a.indices), np.asarray(sel_b.indices)
    plain = np.asarray(vp.PyAtomMapPlan(sel_a, sel_b).run(traj(), system)).astype(np.int64)
    ref_plain, d_got, d_want = [], [], []
    pos_b = {int(j): k for k, j in enumerate(ib)}
    for f, ts in enumerate(u.trajectory):
        x = u.atoms.positions
        d = distance_array(x[ia], x[ib])
        ref_plain.append(ib[d.argmin(axis=1)])
        rows = np.arange(len(ia))
        d_want.append(d.min(axis=1))
        d_got.append(d[rows, [pos_b[int(j)] for j in plain[f]]])
    ties = assert_choices_agree(plain, np.array(ref_plain), d_got, d_want)
    print("atom map choices that differ from MDAnalysis only by a tie:", ties)
    # The villin cell is a rhombic dodecahedron: no orthorhombic imaging.
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        vp.PyAtomMapPlan(sel_a, sel_b, pbc="orthorhombic").run(traj(), system)

    # L-amino acids: the volume of (CA, N, C, CB) has one sign for every residue.
    top = u.select_atoms("protein and not resname GLY").residues
    quads = [[r.atoms.select_atoms(f"name {n}")[0].index for n in ("CA", "N", "C", "CB")] for r in top]
    groups = [tuple(system.select_indices([int(i)]) for i in q) for q in quads]
    got = vp.PyCheckChiralityPlan(groups).run(traj(), system)
    ref = []
    for ts in u.trajectory:
        x = u.atoms.positions.astype(np.float64)[np.array(quads)]
        ref.append(np.einsum("ij,ij->i", np.cross(x[:, 1] - x[:, 0], x[:, 2] - x[:, 0]), x[:, 3] - x[:, 0]))
    ref = np.array(ref)
    print("max |vorn - numpy| chirality volume (A^3):", np.abs(got - ref).max())
    np.testing.assert_allclose(got, ref, atol=1e-4)
    assert np.all(np.sign(got) == np.sign(got[0, 0]))


def test_periodic_atom_map_vs_mdanalysis(vp):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import distance_array

    rng = np.random.default_rng(11)
    n, frames = 60, 6
    boxes = np.array([[15 + f, 17, 16 - 0.5 * f] for f in range(frames)], np.float32)
    coords = (rng.random((frames, n, 3)) * boxes[:, None] * 1.3 - boxes[:, None] * 0.15).astype(np.float32)
    system = vp.PySystem.from_arrays({"name": ["X"] * n})
    ia, ib = np.arange(0, 20), np.arange(20, n)
    got = vp.PyAtomMapPlan(system.select_indices(ia.tolist()), system.select_indices(ib.tolist()),
                           pbc="orthorhombic").run(vp.PyTrajectory.from_numpy(coords, box=boxes), system)
    ref, d_got, d_want = [], [], []
    for f, (c, bx) in enumerate(zip(coords, boxes)):
        d = distance_array(c[ia], c[ib], box=np.r_[bx, 90, 90, 90].astype(np.float32))
        ref.append(ib[d.argmin(axis=1)])
        d_want.append(d.min(axis=1))
        d_got.append(d[np.arange(len(ia)), np.asarray(got[f]).astype(np.int64) - ib[0]])
    assert_choices_agree(np.asarray(got).astype(np.int64), np.array(ref), d_got, d_want)


@pytest.mark.parametrize("case", ["villin", "salt water"])
def test_whole_system_atom_map_vs_ckdtree(vp, case, request):
    """Every atom of the solvated villin run mapped onto its water (no cell),
    and every atom of the NaCl box onto the water oxygens through the cubic
    cell: the nearest atom by SciPy's cKDTree, or one equally near."""
    from scipy.spatial import cKDTree

    if case == "villin":
        d = request.getfixturevalue("villin")
        system = vp.PySystem.from_gro(str(d / "vil.gro"))
        xtc, sel_b, pbc = d / "vil.xtc", system.select("resname SOL"), "none"
    else:
        system = vp.PySystem.from_gro(str(DATA / "nacl_water.gro"))
        xtc, sel_b, pbc = DATA / "nacl_water.xtc", system.select("name OW"), "orthorhombic"
    everything = system.select("all")
    x = vp.PyTrajectory.open_xtc(str(xtc), system).read_frame_range(0, 10, 1)
    ib = np.asarray(sel_b.indices)
    got = np.asarray(vp.PyAtomMapPlan(everything, sel_b, pbc).run(
        vp.PyTrajectory.open_xtc(str(xtc), system), system)).astype(np.int64)
    want, d_got, d_want = [], [], []
    for f, c in enumerate(x["coords"]):
        c = np.asarray(c, np.float64)
        box = x["box"][f, :3].astype(np.float64) if pbc != "none" else None
        if box is not None:
            c = np.mod(c, box)
            c = np.where(c >= box, c - box, c)
        dist, k = cKDTree(c[ib], boxsize=box).query(c)
        want.append(ib[k])
        d_want.append(dist)
        diff = c[got[f]] - c
        if box is not None:
            diff -= box * np.round(diff / box)
        d_got.append(np.linalg.norm(diff, axis=1))
    assert_choices_agree(got[: len(want)], np.array(want), d_got, d_want, rtol=1e-5, atol=1e-5)
