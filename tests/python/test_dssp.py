"""Secondary-structure codes per residue and frame (PyDsspPlan): shapes,
code conversion, reruns, and agreement with MDTraj's DSSP on villin."""
import shutil
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"
FULL = np.array(list(" HBEGITS"))  # code -> DSSP letter
SIMPLE = {" ": "C", "H": "H", "G": "H", "I": "H", "B": "E", "E": "E", "T": "C", "S": "C"}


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


def test_dssp_vs_mdtraj(vp, peer_files):
    md = pytest.importorskip("mdtraj")
    pdb, xtc = peer_files
    system = vp.PySystem.from_pdb(str(pdb))
    plan = vp.PyDsspPlan(system.select("protein"))
    labels, codes = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    t = md.load(str(xtc), top=str(pdb))
    t = t.atom_slice(t.topology.select("protein"))
    assert codes.dtype == np.uint8 and codes.shape == (t.n_frames, t.n_residues) == (codes.shape[0], len(labels))
    assert labels[0] == "MET:41" and codes.max() <= 7
    ref = md.compute_dssp(t, simplified=False)
    ours = FULL[codes]
    full = (ours == ref).mean()
    simple = (np.vectorize(SIMPLE.get)(ours) == md.compute_dssp(t, simplified=True)).mean()
    alpha = ((ours == "H") == (ref == "H")).mean()
    # Measured: full 0.85, simplified 0.945, alpha-helix membership 0.97 on both
    # runs. The remaining differences are the placed amide hydrogens (bisector
    # here), turns covering i+1..i+n, and 3-10 helices filling turn residues.
    assert full > 0.83 and simple > 0.93 and alpha > 0.95, (full, simple, alpha)
    again = plan.run(vp.PyTrajectory.open_xtc(str(xtc), system), system)
    assert again[0] == labels
    np.testing.assert_array_equal(again[1], codes)


def test_dssp_shapes_and_signature(vp, tmp_path):
    for n in ("plans_villin_protein.pdb", "plans_villin_protein.xtc"):
        shutil.copy(DATA / n, tmp_path / n)
    system = vp.PySystem.from_pdb(str(tmp_path / "plans_villin_protein.pdb"))
    spent = vp.PyTrajectory.open_xtc(str(tmp_path / "plans_villin_protein.xtc"), system)
    spent.read_chunk(1000)  # at the end: the run sees no frame
    with pytest.raises(TypeError):
        vp.PyDsspPlan(None)
    with pytest.raises(TypeError):
        vp.PyDsspPlan()
    sel = system.select("protein")
    labels, codes = vp.PyDsspPlan(sel).run(spent, system)
    assert codes.shape == (0, len(labels)) and len(labels) == 36
    # An empty selection means every residue; a system without atoms has none.
    empty = vp.PySystem.from_arrays({"name": []})
    labels, codes = vp.PyDsspPlan(empty.select_indices([])).run(
        vp.PyTrajectory.from_numpy(np.zeros((2, 0, 3), np.float32)), empty)
    assert labels == [] and codes.shape == (0, 0) and codes.dtype == np.uint8
    with pytest.raises(TypeError):
        vp.PyDsspPlan(sel).run(vp.PyTrajectory.from_numpy(np.zeros((1, 596, 3), np.float32)), system,
                               frame_indices=[0])


def _place(a, b, c, bond, angle, torsion):
    th, ph = np.radians(angle), np.radians(torsion)
    bc = (c - b) / np.linalg.norm(c - b)
    n = np.cross(b - a, bc)
    n /= np.linalg.norm(n)
    m = np.cross(n, bc)
    return c + bond * (-np.cos(th) * bc + np.sin(th) * np.cos(ph) * m + np.sin(th) * np.sin(ph) * n)


def _hairpin_pdb(path, turn, k=7, strand=(-120.0, 130.0)):
    """Backbone (N, CA, C, O) of two strands joined by a two-residue turn."""
    phi = [strand[0]] * k + [t[0] for t in turn] + [strand[0]] * k
    psi = [strand[1]] * k + [t[1] for t in turn] + [strand[1]] * k
    x = []
    n_, ca = np.zeros(3), np.array([1.458, 0.0, 0.0])
    c = _place(np.array([0.0, 1.0, 0.0]), n_, ca, 1.525, 111.2, -60.0)
    for i in range(len(phi)):
        if i:
            pn, pca, pc = x[4 * i - 4], x[4 * i - 3], x[4 * i - 2]
            n_ = _place(pn, pca, pc, 1.329, 116.2, psi[i - 1])
            ca = _place(pca, pc, n_, 1.458, 121.7, 180.0)
            c = _place(pc, n_, ca, 1.525, 111.2, phi[i])
        o = _place(n_, ca, c, 1.231, 120.5, (psi[i] if i + 1 < len(phi) else 180.0) + 180.0)
        x += [n_, ca, c, o]
    with open(path, "w") as f:
        for i, p in enumerate(x):
            nm = ("N", "CA", "C", "O")[i % 4]
            f.write("ATOM  %5d  %-3s ALA A%4d    %8.3f%8.3f%8.3f  1.00  0.00           %s\n"
                    % (i + 1, nm, i // 4 + 1, p[0], p[1], p[2], nm[0]))
        f.write("END\n")


@pytest.mark.parametrize("turn,want", [([(60, 30), (90, 0)], "     EETTEE     "),
                                       ([(-60, 120), (80, 0)], "      BTTB      ")])
def test_dssp_hairpin_bridges_vs_mdtraj(vp, tmp_path, turn, want):
    """Ladders (E) and isolated bridges (B) of built hairpins, as MDTraj assigns them."""
    md = pytest.importorskip("mdtraj")
    pdb = str(tmp_path / "hairpin.pdb")
    _hairpin_pdb(pdb, turn)
    system = vp.PySystem.from_pdb(pdb)
    _, codes = vp.PyDsspPlan(system.select_indices([])).run(vp.PyTrajectory.open_pdb(pdb, system), system)
    ours = "".join(FULL[codes[0]])
    assert ours == want
    assert ours == "".join(md.compute_dssp(md.load(pdb), simplified=False)[0])
