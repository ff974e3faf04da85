"""pack_write_output: a packed system written in every structure format and
read back by peer tools (MDAnalysis, gemmi, gmx editconf), and the rules by
which a pack result (or any object with its names) is read."""
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import DATA

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

SIG = "(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, hexadecimal_indices)"


@pytest.fixture(scope="module")
def packed(vp, tmp_path_factory):
    d = tmp_path_factory.mktemp("packed")
    shutil.copy(DATA / "pack_water.pdb", d / "water.pdb")
    shutil.copy(DATA / "pack_urea.pdb", d / "urea.pdb")
    (d / "in.inp").write_text(
        f"tolerance 2.0\nseed 3\noutput {d / 'x.pdb'}\n"
        f"structure {d / 'water.pdb'}\n number 10\n inside box 0. 0. 0. 12. 12. 12.\nend structure\n"
        f"structure {d / 'urea.pdb'}\n number 3\n inside box 0. 0. 0. 12. 12. 12.\nend structure\n")
    return vp.pack_from_inp(str(d / "in.inp"))


def write(vp, result, path, fmt="", scale=1.0):
    return vp.pack_write_output(result, fmt, str(path), scale, True, 0.0, True, False)


def read_back(fmt, path, tmp_path):
    import MDAnalysis as mda

    if fmt == "cif":
        gemmi = pytest.importorskip("gemmi")
        st = gemmi.read_structure(str(path))
        return np.array([list(a.atom.pos.tolist()) for a in st[0].all()])
    if fmt == "rst7":
        return mda.Universe(str(tmp_path / "top.pdb"), str(path), format="INPCRD").atoms.positions
    if fmt == "lmp":
        return mda.Universe(str(path), format="DATA").atoms.positions
    if fmt == "g96":
        return None  # no MDAnalysis reader; gmx editconf below
    return mda.Universe(str(path)).atoms.positions


# format, scale, largest coordinate error the format's precision allows
FORMATS = [("pdb", 1.0, 6e-4), ("pqr", 1.0, 6e-4), ("cif", 1.0, 6e-4), ("gro", 0.1, 6e-3), ("g96", 0.1, None),
           ("xyz", 1.0, 1e-5), ("mol2", 1.0, 1e-4), ("crd", 1.0, 1e-5), ("lmp", 1.0, 1e-5), ("rst7", 1.0, 1e-5)]


@pytest.mark.parametrize("fmt, scale, err", FORMATS)
def test_every_format_reads_back_in_peer_tools(vp, packed, tmp_path, fmt, scale, err):
    write(vp, packed, tmp_path / "top.pdb", "pdb")
    out = write(vp, packed, tmp_path / f"out.{fmt}", "", scale)
    assert out == {"path": str(tmp_path / f"out.{fmt}"), "format": fmt, "fallback_applied": False}
    xyz = read_back(fmt, Path(out["path"]), tmp_path)
    if xyz is not None:
        assert xyz.shape == packed["coords"].shape
        assert np.abs(xyz - packed["coords"]).max() <= err
    if fmt in ("pdb", "gro", "g96"):
        if shutil.which("gmx") is None:
            pytest.skip("gmx (GROMACS) not installed")
        conv = tmp_path / "editconf.gro"
        subprocess.run(["gmx", "-quiet", "editconf", "-f", out["path"], "-o", str(conv)], check=True,
                       capture_output=True)
        lines = conv.read_text().splitlines()
        assert int(lines[1]) == len(packed["name"])
        first = lines[2]
        np.testing.assert_allclose([float(first[20:28]), float(first[28:36]), float(first[36:44])],
                                   packed["coords"][0] / 10.0, atol=6e-4)


def test_signature_and_argument_types(vp, packed, tmp_path):
    assert vp.pack_write_output.__text_signature__ == SIG
    with pytest.raises(TypeError, match="argument 'format'"):
        vp.pack_write_output(packed, None, str(tmp_path / "a.pdb"), 1.0, True, 0.0, True, False)
    with pytest.raises(TypeError, match="argument 'add_box_sides'"):
        vp.pack_write_output(packed, "pdb", str(tmp_path / "a.pdb"), 1.0, None, 0.0, True, False)
    assert not (tmp_path / "a.pdb").exists()


class Attrs:
    """A pack result offered as attributes only."""

    def __init__(self, d):
        for k in ("coords", "name", "element", "resname", "resid", "chain"):
            setattr(self, k, d[k])


def minimal(n=2, **extra):
    d = {"coords": np.zeros((n, 3), np.float32) + np.arange(n, dtype=np.float32)[:, None] * 3,
         "name": ["A"] * n, "element": ["C"] * n, "resname": ["RES"] * n, "resid": list(range(1, n + 1)),
         "chain": ["B"] * n}
    d.update(extra)
    return d


def pdb_atoms(path):
    return [l for l in open(path) if l.startswith(("ATOM", "HETATM"))]


def test_results_as_dicts_objects_and_lists(vp, packed, tmp_path):
    # A dictionary from the packer, the same as attributes, the same with lists.
    a = write(vp, packed, tmp_path / "a.pdb", "pdb")
    b = write(vp, Attrs(packed), tmp_path / "b.pdb", "pdb")
    listed = dict(packed, coords=packed["coords"].astype(np.float64).tolist())
    c = write(vp, listed, tmp_path / "c.pdb", "pdb")
    atoms_a = pdb_atoms(a["path"])
    assert len(atoms_a) == len(packed["name"])
    assert [l[30:54] for l in atoms_a] == [l[30:54] for l in pdb_atoms(b["path"])] == \
        [l[30:54] for l in pdb_atoms(c["path"])]
    # Record kinds in any letter case, short kinds, empty chains.
    d = minimal(3, record_kind=["hetatm", "HE", "ATOM"], chain=["", "XY", "C"], segid=[])
    write(vp, d, tmp_path / "d.pdb", "pdb")
    lines = pdb_atoms(tmp_path / "d.pdb")
    assert [l[:6].strip() for l in lines] == ["HETATM", "ATOM", "ATOM"]
    assert [l[21] for l in lines] == ["A", "X", "C"]
    # Bonds as tuples or lists are the same; a bond with a negative index drops them all.
    for bonds, conect in (([(0, 1)], True), ([[0, 1]], True), ([[-1, 0]], False), ("01", False)):
        write(vp, minimal(bonds=bonds), tmp_path / "e.pdb", "pdb")
        assert any(l.startswith("CONECT") for l in open(tmp_path / "e.pdb")) == conect
    # None is the same as no box.
    write(vp, minimal(box=None), tmp_path / "f.gro", "", 0.1)
    assert open(tmp_path / "f.gro").read().splitlines()[-1].split() == ["0.00000", "0.00000", "0.00000"]


@pytest.mark.parametrize(
    "edit, error, message",
    [
        ({"coords": np.zeros((2, 4), np.float32)}, RuntimeError, "coords must be (N, 3) array"),
        ({"coords": [[0, 0, 0], [1, 2]]}, RuntimeError, "coords rows must have 3 values"),
        ({"coords": "xyz"}, RuntimeError, "coords must be a numpy array or list of 3-float rows"),
        ({"name": "AB"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"resid": [1]}, RuntimeError, "pack result arrays must have matching length"),
        ({"segid": ["S"]}, RuntimeError, "segid length mismatch"),
        ({"charge": []}, RuntimeError, "charge length mismatch"),
        ({"mol_id": [1, 2, 3]}, RuntimeError, "mol_id length mismatch"),
        ({"record_kind": ["ATOM"]}, RuntimeError, "record_kind length mismatch"),
        ({"bonds": [[0, 1, 2]]}, RuntimeError, "bond entries must have 2 indices"),
        ({"box": [1, 2]}, RuntimeError, "box must be a 3-length sequence"),
        ({"chain": None}, RuntimeError, "pack result missing 'chain'"),
    ],
)
def test_bad_results_raise_and_write_nothing(vp, tmp_path, edit, error, message):
    d = minimal()
    d.update(edit)
    if d["chain"] is None:
        del d["chain"]
    with pytest.raises(error) as e:
        write(vp, d, tmp_path / "x.pdb", "pdb")
    assert str(e.value) == message
    assert not (tmp_path / "x.pdb").exists()


def test_writer_failures_and_the_mmcif_fallback(vp, tmp_path):
    with pytest.raises(RuntimeError, match="^io error: "):
        write(vp, minimal(), tmp_path / "no" / "dir" / "x.pdb", "pdb")
    # A full disk is a failure in every format, also when only the last
    # buffered lines do not fit.
    if Path("/dev/full").exists():
        for fmt in ["pdb", "pqr", "xyz", "g96", "gro", "mol2", "mmcif", "crd"]:
            with pytest.raises(RuntimeError, match=r"^io error: No space left on device"):
                write(vp, minimal(), "/dev/full", fmt)
    with pytest.raises(RuntimeError):
        write(vp, minimal(), tmp_path / "x.abc", "")
    # A coordinate the PDB columns cannot hold is written as mmCIF instead,
    # with a warning that names the file written and why.
    big = minimal(coords=np.array([[0, 0, 0], [123456.0, 0, 0]], np.float32))
    with pytest.warns(UserWarning, match=r"\(pdb x coordinate '123456' exceeds fixed-column width; use mmcif\): "
                                         r"written as mmCIF to '.*big\.cif' instead of '.*big\.pdb'$"):
        out = write(vp, big, tmp_path / "big.pdb", "pdb")
    assert out == {"path": str(tmp_path / "big.cif"), "format": "mmcif", "fallback_applied": True}
    assert (tmp_path / "big.cif").exists() and not (tmp_path / "big.pdb").exists()



def cif_peers(path):
    """Cell and record kinds of an mmCIF file as gemmi and MDAnalysis read it."""
    gemmi = pytest.importorskip("gemmi")
    import MDAnalysis as mda

    st = gemmi.read_structure(str(path))
    c = st.cell
    het = ["HETATM" if r.het_flag == "H" else "ATOM" for ch in st[0] for r in ch for _ in r]
    u = mda.Universe(str(path))
    return ([c.a, c.b, c.c, c.alpha, c.beta, c.gamma], st.spacegroup_hm, het, u.dimensions, list(u.atoms.record_types))


@pytest.mark.parametrize("fmt", ["mmcif", "pdbx", "cif"])
def test_mmcif_keeps_the_cell_and_record_kinds(vp, packed, tmp_path, fmt):
    # The packed box is the cell (with the box side fix, as CRYST1 has it),
    # space group P 1; HETATM waters and urea stay HETATM.
    pdb = write(vp, packed, tmp_path / "ref.pdb", "pdb")["path"]
    kinds = [line[:6].strip() for line in pdb_atoms(pdb)]
    out = vp.pack_write_output(packed, fmt, str(tmp_path / "x.cif"), 1.0, True, 1.5, False, False)
    cell, group, het, dims, records = cif_peers(out["path"])
    want = [b + 1.5 for b in packed["box"]] + [90.0] * 3
    np.testing.assert_allclose(cell, want, atol=1e-3)
    np.testing.assert_allclose(dims, want, atol=1e-3)
    assert group == "P 1" and het == kinds == records and "HETATM" in kinds


def test_mmcif_fallback_keeps_the_cell(vp, tmp_path):
    # Beyond 9,999 residues the PDB request is written as mmCIF, cell and
    # record kinds included.
    n = 10_002
    big = minimal(n, coords=np.random.default_rng(1).uniform(0, 90, (n, 3)).astype(np.float32), box=[90.0, 91.0, 92.0],
                  record_kind=["ATOM", "HETATM"] * (n // 2))
    out = write(vp, big, tmp_path / "big.pdb", "pdb")
    assert out["fallback_applied"] and out["format"] == "mmcif"
    cell, group, het, dims, records = cif_peers(out["path"])
    np.testing.assert_allclose(cell, [90, 91, 92, 90, 90, 90], atol=1e-3)
    np.testing.assert_allclose(dims, [90, 91, 92, 90, 90, 90], atol=1e-3)
    assert het == records == big["record_kind"]


@pytest.mark.parametrize("add_box_sides", [True, False], ids=["box sides", "no box sides"])
def test_pdb_and_mmcif_write_the_cell_by_one_rule(vp, packed, tmp_path, add_box_sides):
    # The cell (CRYST1, _cell) is written when box sides are asked for, as
    # Packmol writes CRYST1 (its pbc implies them); without, the box is only
    # the packing region and neither format has a cell, so OpenMM, MDAnalysis
    # and gemmi read no periodic box from either.
    app = pytest.importorskip("openmm.app")
    gemmi = pytest.importorskip("gemmi")
    import MDAnalysis as mda
    from openmm import unit

    want = [b + 1.5 for b in packed["box"]] if add_box_sides else None
    for fmt, reader in (("pdb", app.PDBFile), ("mmcif", app.PDBxFile)):
        path = vp.pack_write_output(packed, fmt, str(tmp_path / f"x.{fmt}"), 1.0, add_box_sides, 1.5, False, False)["path"]
        vectors = reader(path).topology.getPeriodicBoxVectors()
        dims = mda.Universe(path).dimensions
        cell = gemmi.read_structure(path).cell
        if want is None:
            assert vectors is None and dims is None and not cell.is_crystal(), fmt
        else:
            np.testing.assert_allclose([vectors[k][k].value_in_unit(unit.angstrom) for k in range(3)], want, atol=1e-3)
            np.testing.assert_allclose(dims, want + [90.0] * 3, atol=1e-3)
            np.testing.assert_allclose([cell.a, cell.b, cell.c], want, atol=1e-3)


def unconverged(result):
    return dict(result, converged=False, final_check={
        "tolerance": 2.0, "close_pairs": 12, "min_distance": 1.25, "precision": 0.01, "f": 3.5, "overlap": 0.5,
        "constraint": 0.0})


NOTE = ("packing not converged to the precision 0.01: deepest overlap 0.5 A, largest constraint violation 0, "
        "12 atom pairs of different molecules or of a molecule and its image closer than 2 A "
        "(closest 1.25 A)")


def cif_title(path):
    gemmi = pytest.importorskip("gemmi")
    info = gemmi.read_structure(str(path)).info
    return info["_struct.title"] if "_struct.title" in info else ""


# format, where the note goes: the file's lines -> the text that carries it
MARKS = [("pdb", lambda ls: " ".join(l[11:].rstrip() for l in ls if l.startswith("REMARK"))),
         ("pqr", lambda ls: " ".join(l[11:].rstrip() for l in ls if l.startswith("REMARK"))),
         ("cif", None), ("gro", lambda ls: ls[0]), ("g96", lambda ls: ls[1]), ("xyz", lambda ls: ls[1]),
         ("mol2", lambda ls: ls[1]), ("crd", lambda ls: ls[0]), ("lmp", lambda ls: ls[0]), ("rst7", lambda ls: ls[0])]


@pytest.mark.parametrize("fmt, mark", MARKS, ids=[m[0] for m in MARKS])
def test_an_unconverged_result_says_so_in_its_file(vp, packed, tmp_path, fmt, mark):
    # The note goes where the format has room for a comment, with the final
    # check's figures; the peers read the file as before. A converged result
    # (or one that does not say) is written byte for byte as before.
    scale = 0.1 if fmt in ("gro", "g96") else 1.0
    write(vp, packed, tmp_path / "top.pdb", "pdb")
    path = Path(write(vp, unconverged(packed), tmp_path / f"bad.{fmt}", "", scale)["path"])
    text = cif_title(path) if mark is None else mark(path.read_text().splitlines())
    assert text.endswith(NOTE) and text.count("packing not converged") == 1, text
    xyz = read_back(fmt, path, tmp_path)
    if xyz is not None:
        np.testing.assert_allclose(xyz, packed["coords"], atol=6e-3)
    elif shutil.which("gmx"):
        subprocess.run(["gmx", "-quiet", "editconf", "-f", str(path), "-o", str(tmp_path / "c.gro")], check=True,
                       capture_output=True)
    plain = {k: v for k, v in packed.items() if k not in ("converged", "final_check")}
    good = Path(write(vp, packed, tmp_path / f"good.{fmt}", "", scale)["path"]).read_bytes()
    assert packed["converged"] and b"packing not converged" not in good
    assert good == Path(write(vp, plain, tmp_path / f"plain.{fmt}", "", scale)["path"]).read_bytes()
    # Without figures the note is bare.
    bare = write(vp, dict(packed, converged=False, final_check=None), tmp_path / f"bare.{fmt}", "", scale)["path"]
    assert "packing not converged" in Path(bare).read_text()


def cif_bonds(path):
    """Bonds of an mmCIF file as gemmi and OpenMM read them, as sorted 0-based atom pairs."""
    gemmi = pytest.importorskip("gemmi")
    app = pytest.importorskip("openmm.app")
    st = gemmi.read_structure(str(path))
    serial = [[st[0].find_cra(p).atom.serial - 1 for p in (c.partner1, c.partner2)] for c in st.connections]
    by_gemmi = sorted(tuple(sorted(p)) for p in serial)
    by_openmm = sorted(tuple(sorted((b[0].index, b[1].index))) for b in app.PDBxFile(str(path)).topology.bonds())
    return by_gemmi, by_openmm


@pytest.mark.parametrize("n, fmt, conect, twin, written", [
    (20_004, "pdb", True, False, True),   # beyond 9,999 residues: the PDB request falls back to mmCIF
    (40, "mmcif", True, False, True),
    (40, "mmcif", False, False, False),
    (40, "mmcif", True, True, False),     # two atoms of one address: a reader could not tell them apart
], ids=["fallback", "mmcif", "no conect", "address shared"])
def test_mmcif_bonds_read_back_as_bonds(vp, tmp_path, n, fmt, conect, twin, written):
    # Bonds go into mmCIF as covalent _struct_conn rows, which gemmi and
    # OpenMM read back as the same bonds (MDAnalysis reads no mmCIF bonds),
    # unless connectivity is not asked for or an atom's address is not its own.
    bonds = [(i, i + 1) for i in range(0, n - 1, 2)] + [(1, n - 1)]
    d = minimal(n, coords=np.random.default_rng(2).uniform(0, 60, (n, 3)).astype(np.float32), bonds=bonds,
                resid=[i // 2 + 1 for i in range(n)], name=["C1", "C2"] * (n // 2))
    if twin:
        d["name"][3] = "C1"
    path = vp.pack_write_output(d, fmt, str(tmp_path / f"x.{fmt}"), 1.0, True, 0.0, conect, False)["path"]
    assert path == str(tmp_path / ("x.cif" if fmt == "pdb" else "x.mmcif"))
    assert ("_struct_conn" in Path(path).read_text()) == written
    want = sorted(tuple(sorted(b)) for b in bonds) if written else []
    assert cif_bonds(path) == (want, want)
