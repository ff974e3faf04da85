"""Elements of atoms read without an element column: the PDB column layout,
residue context for ions, and agreement with gemmi and MDAnalysis on Packmol's
structure files and villin."""
import shutil
import warnings
from pathlib import Path

import pytest

from conftest import DATA, SHARED_DATA

pytestmark = pytest.mark.filterwarnings("ignore")

PACKMOL = SHARED_DATA / "packmol-tests"


def packmol_structures():
    if not PACKMOL.is_dir():
        return []
    # Same-named files differ: testing/structure_files/protein.pdb names every
    # residue PPP, where CA and HE1 must still be carbon and hydrogen.
    return sorted(PACKMOL.rglob("*.pdb"))


def ours(vp, path):
    table = (vp.PySystem.from_pdb if path.suffix == ".pdb" else vp.PySystem.from_gro)(str(path)).atom_table()
    return [e.upper() for e in table["element"]], table["name"], table["resname"]


def peers(path):
    gemmi = pytest.importorskip("gemmi")
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.guesser.default_guesser import DefaultGuesser

    st = gemmi.read_structure(str(path))
    by_serial = {a.serial: a.element.name.upper() for ch in st[0] for r in ch for a in r}
    g = [by_serial[s] for s in sorted(by_serial)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
        m = [t.upper() for t in DefaultGuesser(u).guess_types(u.atoms.names)]
    return g, m


def strip_element_columns(src, dst):
    lines = [(ln[:76].rstrip() if ln.startswith(("ATOM", "HETATM")) else ln) for ln in src.read_text().splitlines()]
    dst.write_text("\n".join(lines) + "\n")
    return dst


@pytest.mark.parametrize("path", packmol_structures(), ids=lambda p: str(p.relative_to(PACKMOL)))
def test_packmol_structures_agree_with_peers(vp, path):
    el, names, resnames = ours(vp, path)
    g, m = peers(path)
    assert len(el) == len(g) == len(m)
    agreed = [(i, a) for i, (a, b) in enumerate(zip(g, m)) if a == b and a != "X"]
    wrong = [(names[i], resnames[i], el[i], a) for i, a in agreed if el[i] != a]
    assert not wrong, wrong[:10]
    # No alpha carbon, hydrogen or ion of these files is read as calcium,
    # helium or sulfur in disguise.
    assert "HE" not in el and ("CA" not in el or path.stem == "CAL")


def test_villin_without_element_columns(vp, villin, tmp_path):
    # The GROMACS PDB carries elements; with the columns cut the names must
    # give the same ones (NA and CL ion residues included), and so must GRO.
    want, _, _ = ours(vp, villin / "vil.pdb")
    assert {"NA", "CL"} <= set(want)
    bare = strip_element_columns(villin / "vil.pdb", tmp_path / "bare.pdb")
    assert ours(vp, bare)[0] == want
    assert ours(vp, villin / "vil.gro")[0] == want


def test_element_column_wins_and_layout_decides(vp, tmp_path):
    rows = [  # name columns 13-16, residue, element column, expected
        (" CA ", "LIG", "", "C"), ("CA  ", "LIG", "", "CA"), (" HE1", "LIG", "", "H"), ("HE21", "LIG", "", "H"),
        ("SOD ", "SOD", "", "NA"), ("CLA ", "CLA", "", "CL"), ("POT ", "POT", "", "K"), (" CA ", "CAL", "", "CA"),
        (" CA ", "LIG", "Ca", "CA"), ("CA  ", "LIG", " C", "C"),
    ]
    text = "".join(f"HETATM{i + 1:5d} {n}{'':1}{r:<4}A{i + 1:4d}    {i:8.3f}{0:8.3f}{0:8.3f}  1.00  0.00          {e:>2}\n"
                   for i, (n, r, e, _) in enumerate(rows))
    (tmp_path / "t.pdb").write_text(text)
    el, names, _ = ours(vp, tmp_path / "t.pdb")
    assert el == [w for *_, w in rows], list(zip(names, el))


def test_packed_copies_carry_the_template_elements(vp, tmp_path):
    if not PACKMOL.is_dir():
        pytest.skip("Packmol test data absent")
    for name in ("SOD.pdb", "CLA.pdb"):
        shutil.copy(PACKMOL / "examples" / name, tmp_path / name)
    (tmp_path / "in.inp").write_text(
        f"tolerance 2.0\nseed 1\noutput {tmp_path / 'out.pdb'}\n"
        f"structure {tmp_path / 'SOD.pdb'}\n number 3\n inside box 0. 0. 0. 10. 10. 10.\nend structure\n"
        f"structure {tmp_path / 'CLA.pdb'}\n number 2\n inside box 0. 0. 0. 10. 10. 10.\nend structure\n")
    res = vp.pack_from_inp(str(tmp_path / "in.inp"))
    assert sorted(res["element"]) == ["Cl", "Cl", "Na", "Na", "Na"]
