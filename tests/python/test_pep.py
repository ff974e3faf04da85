"""pep_build / pep_mutate: argument handling, error texts, every output format
read back by peer tools, standard output, mutation and disulfide detection."""
import inspect
import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

# Peer readers warn about empty boxes and element guesses on these files.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

BUILD_SIG = ("(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, "
             "preset=None, phi=None, psi=None, omega=None, detect_ss=False)")
MUTATE_SIG = ("(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, format=None, "
              "oxt=False, preset=None, detect_ss=False)")

# Heavy atoms per residue (the builder adds no hydrogens).
HEAVY = {"A": 5, "C": 6, "D": 8, "G": 4, "K": 9, "L": 8, "W": 14}
SEQ = "ACDKWG"
ALPHA = (-57.0, -47.0)
N_ATOMS = sum(HEAVY[c] for c in SEQ) + 1  # + OXT

# Two cysteines whose SG atoms end up 2.06 A apart.
SS_SEQ, SS_PHI, SS_PSI = "CGGC", [60.0, -150.0, -60.0], [-30.0, -45.0, 30.0]


def pdb_records(path):
    return [l for l in open(path) if l.startswith(("ATOM", "HETATM"))]


def res_names(path):
    names = []
    for l in pdb_records(path):
        key = (l[21], l[22:26])
        if not names or names[-1][0] != key:
            names.append((key, l[17:20].strip()))
    return [n for _, n in names]


def backbone_dihedrals(pos, names):
    """phi (residues 2..n) and psi (residues 1..n-1) by MDAnalysis' own dihedral routine."""
    from MDAnalysis.lib.distances import calc_dihedrals

    names = list(names)
    n_idx = [i for i, a in enumerate(names) if a == "N"]
    ca_idx = [i for i, a in enumerate(names) if a == "CA"]
    c_idx = [i for i, a in enumerate(names) if a == "C"]
    pos = np.asarray(pos, dtype=np.float64)
    q = lambda ids: pos[np.array(ids)]
    phi = calc_dihedrals(q(c_idx[:-1]), q(n_idx[1:]), q(ca_idx[1:]), q(c_idx[1:]))
    psi = calc_dihedrals(q(n_idx[:-1]), q(ca_idx[:-1]), q(c_idx[:-1]), q(n_idx[1:]))
    return np.degrees(phi), np.degrees(psi)


def angle_diff(a, b):
    return np.abs((np.asarray(a) - b + 180.0) % 360.0 - 180.0)


# ---------------------------------------------------------------- signatures and types


def test_signatures(vp):
    assert str(inspect.signature(vp.pep_build)) == BUILD_SIG
    assert str(inspect.signature(vp.pep_mutate)) == MUTATE_SIG
    assert vp.pep_build.__text_signature__ == BUILD_SIG
    assert vp.pep_mutate.__text_signature__ == MUTATE_SIG


@pytest.mark.parametrize(
    "fn, kwargs, message",
    [
        ("pep_build", dict(sequence=1), "argument 'sequence': 'int' object cannot be converted to 'PyString'"),
        ("pep_build", dict(json_path=b"x.json"), "argument 'json_path': 'bytes' object cannot be converted to 'PyString'"),
        ("pep_build", dict(phi="12"), "argument 'phi': Can't extract `str` to `Vec`"),
        ("pep_build", dict(psi=3.0), "argument 'psi': 'float' object cannot be converted to 'Sequence'"),
        ("pep_build", dict(omega=[1.0, "x"]), "argument 'omega': must be real number, not str"),
        ("pep_build", dict(oxt=None), "argument 'oxt': 'NoneType' object cannot be converted to 'PyBool'"),
        ("pep_build", dict(detect_ss=1), "argument 'detect_ss': 'int' object cannot be converted to 'PyBool'"),
        # the first failing argument in signature order is reported
        ("pep_build", dict(detect_ss=None, sequence=1), "argument 'sequence': 'int' object cannot be converted to 'PyString'"),
        ("pep_mutate", dict(mutations="A1G"), "argument 'mutations': Can't extract `str` to `Vec`"),
        ("pep_mutate", dict(mutations=["A1G", 2]), "argument 'mutations': 'int' object cannot be converted to 'PyString'"),
        ("pep_mutate", dict(input_path=3), "argument 'input_path': 'int' object cannot be converted to 'PyString'"),
        ("pep_mutate", dict(oxt="yes"), "argument 'oxt': 'str' object cannot be converted to 'PyBool'"),
        ("pep_mutate", dict(detect_ss=None), "argument 'detect_ss': 'NoneType' object cannot be converted to 'PyBool'"),
    ],
)
def test_wrong_argument_types(vp, fn, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(vp, fn)(**kwargs)
    assert str(e.value) == message


def test_accepted_argument_forms(vp, tmp_path):
    out = tmp_path / "a.pdb"
    # positional order, integer angles in a tuple, a NumPy array, numpy.bool_
    assert vp.pep_build("AAA", None, None, str(out), None, np.bool_(True), None,
                        (-60, -60), np.array([-45.0, -45.0]), None, False) is None
    assert sum(1 for l in pdb_records(out) if l[12:16].strip() == "OXT") == 1
    assert vp.pep_mutate(str(out), None, None, ("A2G",), str(out), None, False, None, np.bool_(False)) is None
    assert res_names(out) == ["ALA", "GLY", "ALA"]


# ---------------------------------------------------------------- error texts


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(), "provide sequence, three_letter, or json_path"),
        # the preset is checked before the source
        (dict(preset="Alpha-Helicks"), "unknown preset 'Alpha-Helicks'"),
        (dict(sequence="AAA", phi=[-60.0, -60.0]), "must provide both phi and psi or neither"),
        (dict(sequence="AAA", psi=[]), "must provide both phi and psi or neither"),
        (dict(sequence=""), "empty sequence"),
        (dict(sequence="AAA", phi=[1.0], psi=[1.0]), "phi/psi_im1 arrays must have length sequence_len - 1"),
        (dict(sequence="AAA", phi=[1.0, 2.0], psi=[1.0, 2.0], omega=[180.0]),
         "omega array must have length sequence_len - 1"),
        (dict(sequence="AXA"), "unknown amino acid 'X'"),
        (dict(sequence="AXA", preset="beta"), "unknown amino acid 'X'"),
        (dict(three_letter="--"), "empty sequence"),
        (dict(three_letter="ala-foo"), "unknown residue name 'FOO'"),
        (dict(three_letter="ace-ala"),
         "terminal cap residue 'ACE' is not allowed in three-letter sequence builders; "
         "build peptide first, then apply caps"),
        # a bad three-letter text is reported before the angle pairing
        (dict(three_letter="ala-foo", phi=[1.0]), "unknown residue name 'FOO'"),
        (dict(sequence="A", format="bogus"), "write failed: invalid structure data: unsupported output format: bogus"),
        # non-finite torsions would place every later atom at NaN
        (dict(sequence="AAA", phi=[float("nan"), -60.0], psi=[-45.0, -45.0]),
         "phi, psi and omega angles must be finite numbers"),
        (dict(three_letter="ALA-ALA", phi=[-60.0], psi=[-45.0], omega=[float("inf")]),
         "phi, psi and omega angles must be finite numbers"),
    ],
)
def test_build_errors(vp, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        vp.pep_build(**kwargs)
    assert e.value.args == (message,)


def test_build_file_errors(vp, tmp_path):
    missing = str(tmp_path / "none.json")
    with pytest.raises(RuntimeError, match=r"^failed to read '.*none\.json': ") as e:
        vp.pep_build(json_path=missing)
    assert len(e.value.args) == 1
    bad = tmp_path / "bad.json"
    bad.write_text("{ nope")
    with pytest.raises(RuntimeError, match=r"^invalid JSON in '.*bad\.json': "):
        vp.pep_build(json_path=str(bad))
    empty = tmp_path / "empty.json"
    empty.write_text("{}")
    with pytest.raises(RuntimeError) as e:
        vp.pep_build(json_path=str(empty))
    assert e.value.args == ("must provide 'residues' or 'chains'",)
    target = str(tmp_path / "no_dir" / "x.pdb")
    with pytest.raises(RuntimeError, match=r"^failed to write '.*x\.pdb': "):
        vp.pep_build("AA", output=target)
    with pytest.raises(RuntimeError, match=r"^failed to write '.*x\.pdb': .*unsupported output format: bogus$"):
        vp.pep_build("AA", output=str(tmp_path / "x.pdb"), format="bogus")
    assert not (tmp_path / "x.pdb").exists()
    with pytest.raises(RuntimeError, match=r"^failed to write '.*': .*NUL"):
        vp.pep_build("AA", output=str(tmp_path / "a\0b.pdb"))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # the mutation list is checked before everything else
        (dict(preset="nope"), "must provide at least one mutation spec"),
        (dict(mutations=[], sequence="AAA"), "must provide at least one mutation spec"),
        (dict(mutations=["A1G"]), "provide input_path, sequence, or three_letter"),
        (dict(mutations=["A1G"], sequence="AAA", preset="nope"), "unknown preset 'nope'"),
        (dict(mutations=["A"], sequence="AAA"), "mutation spec too short: 'A'"),
        (dict(mutations=["  A2  "], sequence="AAA"), "mutation spec too short: 'A2'"),
        (dict(mutations=["Z1G"], sequence="AAA"), "unknown source amino acid 'Z'"),
        (dict(mutations=["a1G"], sequence="AAA"), "unknown source amino acid 'a'"),
        (dict(mutations=["A1B"], sequence="AAA"), "unknown target amino acid 'B'"),
        (dict(mutations=["A1xG"], sequence="AAA"), "invalid position in mutation spec: '1x'"),
        (dict(mutations=["A-2G"], sequence="AAA"), "invalid position in mutation spec: '-2'"),
        (dict(mutations=["A0G"], sequence="AAA"), "position 0 out of range (1..=3)"),
        (dict(mutations=["A4G"], three_letter="ala-ala-ala"), "position 4 out of range (1..=3)"),
        (dict(mutations=["G2A"], sequence="AAA"), "mutation at position 2: expected GLY but found ALA"),
        (dict(mutations=["A1G"], sequence="AXA"), "unknown amino acid 'X'"),
        (dict(mutations=["A1G"], three_letter="ala-nme"),
         "terminal cap residue 'NME' is not allowed in three-letter sequence builders; "
         "build peptide first, then apply caps"),
    ],
)
def test_mutate_errors(vp, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        vp.pep_mutate(**kwargs)
    assert e.value.args == (message,)


def test_mutate_file_errors(vp, tmp_path):
    built = tmp_path / "in.pdb"
    vp.pep_build("AAA", output=str(built))
    # the preset is parsed although a file is the source
    with pytest.raises(RuntimeError) as e:
        vp.pep_mutate(input_path=str(built), mutations=["A1G"], preset="zz")
    assert e.value.args == ("unknown preset 'zz'",)
    with pytest.raises(RuntimeError, match=r"^failed to read '.*missing\.pdb': "):
        vp.pep_mutate(input_path=str(tmp_path / "missing.pdb"), mutations=["A1G"])
    # a later failing mutation discards the earlier ones: nothing is written
    out = tmp_path / "out.pdb"
    with pytest.raises(RuntimeError) as e:
        vp.pep_mutate(input_path=str(built), mutations=["A1G", "A1W"], output=str(out))
    assert e.value.args == ("mutation at position 1: expected ALA but found GLY",)
    assert not out.exists()


# ---------------------------------------------------------------- formats, read back by peers


def _read_pdb(path):
    import mdtraj

    return mdtraj.load_pdb(str(path)).xyz[0] * 10.0


def _read_mda(**kw):
    def read(path):
        import MDAnalysis as mda

        return mda.Universe(str(path), **kw).atoms.positions

    return read


def _read_gemmi(path):
    import gemmi

    st = gemmi.read_structure(str(path))
    return np.array([a.pos.tolist() for r in st[0][0] for a in r])


def _read_rst7(path):
    import parmed

    return parmed.amber.Rst7.open(str(path)).coordinates.reshape(-1, 3)


def _read_g96(path):
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) not installed")
    pdb = path.with_name("from_g96.pdb")
    subprocess.run([gmx, "-quiet", "editconf", "-f", str(path), "-o", str(pdb)], check=True,
                   capture_output=True)
    return _read_pdb(pdb)


def _read_gro(path):
    import MDAnalysis as mda

    return mda.Universe(str(path), format="GRO").atoms.positions


# (file name, format argument, reader, coordinate tolerance in A set by the
# format's precision)
FORMATS = [
    ("p.pdb", None, _read_pdb, 6e-4),
    ("p.ENT", None, _read_pdb, 6e-4),
    ("p.pqr", None, _read_mda(), 6e-4),
    ("p.cif", None, _read_gemmi, 6e-4),
    ("p.mmcif", None, _read_gemmi, 6e-4),
    ("p.xyz", None, _read_mda(), 6e-4),
    ("p.gro", None, _read_gro, 5.1e-3),  # 0.01 A precision
    ("p.g96", None, _read_g96, 6e-4),
    ("p.mol2", None, _read_mda(), 6e-4),
    ("p.rst7", None, _read_rst7, 6e-4),
    ("p.inpcrd", None, _read_rst7, 6e-4),
    ("p.crd", None, _read_mda(format="CRD"), 6e-4),
    ("p.lammps", None, _read_mda(format="DATA", atom_style="id resid type charge x y z"), 6e-4),
    # explicit format beats the extension
    ("p.txt", "gro", _read_gro, 5.1e-3),
    ("p.dat", "mol2", _read_mda(format="MOL2"), 6e-4),
]


@pytest.fixture(scope="module")
def alpha_ref(vp, tmp_path_factory):
    """Atom names (from PDB) and positions (from the 7-decimal AMBER restart, read by ParmEd)."""
    d = tmp_path_factory.mktemp("ref")
    vp.pep_build(SEQ, preset="alpha", oxt=True, output=str(d / "ref.pdb"))
    vp.pep_build(SEQ, preset="alpha", oxt=True, output=str(d / "ref.rst7"))
    return [l[12:16].strip() for l in pdb_records(d / "ref.pdb")], _read_rst7(d / "ref.rst7")


@pytest.mark.parametrize("name, fmt, reader, tol", FORMATS, ids=[f[0] + (":" + f[1] if f[1] else "") for f in FORMATS])
def test_formats_read_back_by_peers(vp, tmp_path, alpha_ref, name, fmt, reader, tol):
    names, ref = alpha_ref
    assert len(names) == N_ATOMS and names[-1] == "OXT"
    path = tmp_path / name
    assert vp.pep_build(SEQ, preset="alpha", oxt=True, output=str(path), format=fmt) is None
    pos = reader(path)
    assert pos.shape == (N_ATOMS, 3)
    assert np.abs(pos - ref).max() < tol
    # torsions from the file's own positions; GRO's 0.01 A rounding allows ~1 degree
    angle_tol = 0.1 if tol < 1e-3 else 1.0
    phi, psi = backbone_dihedrals(pos, names)
    assert np.all(angle_diff(phi, ALPHA[0]) < angle_tol), phi
    assert np.all(angle_diff(psi, ALPHA[1]) < angle_tol), psi


def test_pdb_backbone_by_mdtraj(vp, tmp_path):
    import mdtraj

    for preset, (phi0, psi0) in [("alpha", ALPHA), ("Beta_Sheet", (-120.0, 130.0)), ("PPII", (-75.0, 145.0))]:
        path = tmp_path / f"{preset}.pdb"
        vp.pep_build(SEQ, preset=preset, output=str(path))
        t = mdtraj.load(str(path))
        assert t.n_atoms == N_ATOMS - 1
        assert [r.name for r in t.top.residues] == ["ALA", "CYS", "ASP", "LYS", "TRP", "GLY"]
        phi = np.degrees(mdtraj.compute_phi(t)[1][0])
        psi = np.degrees(mdtraj.compute_psi(t)[1][0])
        assert np.all(angle_diff(phi, phi0) < 0.1) and np.all(angle_diff(psi, psi0) < 0.1), (preset, phi, psi)


def test_explicit_angles_and_sources(vp, tmp_path):
    import mdtraj

    phi = [-70.0, 55.0, -140.0]
    psi = [150.0, 40.0, 120.0]
    omega = [175.0, -178.0, 180.0]
    a = tmp_path / "a.pdb"
    # the three-letter text wins over the sequence given beside it
    vp.pep_build("WWWW", three_letter="ala-Gly-ſer-LYS", phi=phi, psi=psi, omega=omega, output=str(a))
    t = mdtraj.load(str(a))
    assert [r.name for r in t.top.residues] == ["ALA", "GLY", "SER", "LYS"]
    assert np.all(angle_diff(np.degrees(mdtraj.compute_phi(t)[1][0]), phi) < 0.1)
    assert np.all(angle_diff(np.degrees(mdtraj.compute_psi(t)[1][0]), psi) < 0.1)
    assert np.all(angle_diff(np.degrees(mdtraj.compute_omega(t)[1][0]), omega) < 0.1)
    # with a preset the angles are ignored unchecked (only phi, wrong length)
    b = tmp_path / "b.pdb"
    vp.pep_build("AAAA", preset="helix", phi=[1.0], output=str(b))
    t = mdtraj.load(str(b))
    assert np.all(angle_diff(np.degrees(mdtraj.compute_phi(t)[1][0]), ALPHA[0]) < 0.1)
    # omega without phi/psi: extended chain, omega ignored
    c, d = tmp_path / "c.pdb", tmp_path / "d.pdb"
    vp.pep_build("AAAA", omega=[0.0], output=str(c))
    vp.pep_build("AAAA", preset="ext", output=str(d))
    assert c.read_text() == d.read_text()


def test_lower_case_one_letter_builds_d_residues(vp, tmp_path):
    from MDAnalysis.lib.distances import calc_dihedrals

    def improper(seq):
        path = tmp_path / f"{seq}.pdb"
        vp.pep_build(seq, output=str(path))
        pos = _read_pdb(path)
        names = [l[12:16].strip() for l in pdb_records(path)]
        i = {n: names.index(n) for n in ("N", "CA", "C", "CB")}
        return np.degrees(calc_dihedrals(pos[i["N"]], pos[i["CA"]], pos[i["C"]], pos[i["CB"]]))

    l_form, d_form = improper("AG"), improper("aG")
    assert np.sign(l_form) == -np.sign(d_form)
    assert abs(abs(l_form) - abs(d_form)) < 0.1


def test_json_build_document_wins(vp, tmp_path):
    import MDAnalysis as mda
    import mdtraj

    doc_out = tmp_path / "doc_out.txt"
    doc = tmp_path / "doc.json"
    doc.write_text(json.dumps({"residues": ["ALA", "CYS", "GLY"], "preset": "alpha", "mutations": ["G3W"],
                                "output": str(doc_out), "format": "gro"}))
    ignored = tmp_path / "arg.pdb"
    assert vp.pep_build(sequence="KKKK", json_path=str(doc), preset="no such preset", oxt=True, phi=[1.0],
                        output=str(ignored), format="pdb") is None
    assert not ignored.exists()
    # the document's "output" and "format" beat the arguments and the extension
    u = mda.Universe(str(doc_out), format="GRO")
    assert len(u.atoms) == 5 + 6 + 14  # the document asks for no OXT
    assert list(u.residues.resnames) == ["ALA", "CYS", "TRP"]
    # the arguments supply what the document leaves out
    doc2 = tmp_path / "doc2.json"
    doc2.write_text(json.dumps({"chains": [{"id": "A", "residues": ["ALA", "GLY"]},
                                            {"id": "B", "residues": ["LYS"], "preset": "beta"}]}))
    out2 = tmp_path / "out2.dat"
    vp.pep_build(json_path=str(doc2), output=str(out2), format="pdb")
    t = mdtraj.load_pdb(str(out2))
    assert t.n_chains == 2 and t.n_atoms == 5 + 4 + 9


# ---------------------------------------------------------------- standard output


def test_standard_output(vp, tmp_path, capfd):
    ref_pdb, ref_gro = tmp_path / "r.pdb", tmp_path / "r.gro"
    vp.pep_build("ACG", preset="beta", output=str(ref_pdb))
    vp.pep_build("ACG", preset="beta", output=str(ref_gro))
    capfd.readouterr()
    assert vp.pep_build("ACG", preset="beta") is None
    assert capfd.readouterr().out == ref_pdb.read_text()
    vp.pep_build("ACG", preset="beta", format="gro")
    assert capfd.readouterr().out == ref_gro.read_text()
    ref_mut = tmp_path / "m.pdb"
    vp.pep_mutate(sequence="ACG", preset="beta", mutations=["C2S"], output=str(ref_mut))
    capfd.readouterr()
    assert vp.pep_mutate(sequence="ACG", preset="beta", mutations=["C2S"]) is None
    assert capfd.readouterr().out == ref_mut.read_text()


def test_standard_output_is_the_process_stream(vp, tmp_path):
    # Python's sys.stdout replaced: the text still reaches file descriptor 1.
    code = ("import io, sys, vorn_py\n"
            "sys.stdout = io.StringIO()\n"
            "vorn_py.pep_build('GG')\n"
            "assert sys.stdout.getvalue() == ''\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env={"PYTHONPATH": str(Path(vp.__file__).parent)}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    ref = tmp_path / "gg.pdb"
    vp.pep_build("GG", output=str(ref))
    assert r.stdout == ref.read_text()


def test_standard_output_beyond_pdb_columns(vp, tmp_path):
    # Past residue 9999 the PDB writer falls back to mmCIF; printed, the text
    # passes through a private temporary directory that is gone afterwards.
    ref = tmp_path / "big.pdb"
    seq = "G" * 10001
    vp.pep_build(seq, output=str(ref))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    code = f"import vorn_py\nvorn_py.pep_build({seq!r})\n"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                       env={"PYTHONPATH": str(Path(vp.__file__).parent), "TMPDIR": str(tmp)})
    assert r.returncode == 0, r.stderr
    assert not ref.exists() and r.stdout == ref.with_suffix(".cif").read_text()
    assert list(tmp.iterdir()) == []
    gemmi = pytest.importorskip("gemmi")
    seq_ids = gemmi.cif.read_string(r.stdout).sole_block().find_values("_atom_site.label_seq_id")
    assert seq_ids.str(len(seq_ids) - 1) == "10001"


# ---------------------------------------------------------------- mutation


def test_mutation_of_a_built_file(vp, tmp_path):
    import mdtraj

    src, out = tmp_path / "src.pdb", tmp_path / "mut.pdb"
    vp.pep_build(SEQ, preset="alpha", output=str(src))
    # source priority: the file beats both sequences
    assert vp.pep_mutate(str(src), "GGGGGG", "gly-gly", ["  G6A ", "C+2S", "W5F"], str(out)) is None
    before, after = mdtraj.load(str(src)), mdtraj.load(str(out))
    assert [r.name for r in after.top.residues] == ["ALA", "SER", "ASP", "LYS", "PHE", "ALA"]
    assert after.n_atoms == before.n_atoms - HEAVY["C"] + 6 - HEAVY["W"] + 11 - HEAVY["G"] + HEAVY["A"]
    # backbone atoms and torsions kept
    bb = lambda t: t.xyz[0][t.top.select("backbone")] * 10.0
    assert np.abs(bb(before) - bb(after)).max() < 2e-3
    assert np.all(angle_diff(np.degrees(mdtraj.compute_phi(after)[1][0]), ALPHA[0]) < 0.1)
    assert np.all(angle_diff(np.degrees(mdtraj.compute_psi(after)[1][0]), ALPHA[1]) < 0.1)
    # oxt after mutating; three-letter beats sequence when there is no file
    out2 = tmp_path / "mut2.pdb"
    vp.pep_mutate(sequence="WWW", three_letter="ala-ala-ala", mutations=["A3G"], oxt=True, preset="ppii",
                  output=str(out2))
    assert res_names(out2) == ["ALA", "ALA", "GLY"]
    assert [l[12:16].strip() for l in pdb_records(out2)][-1] == "OXT"


# ---------------------------------------------------------------- disulfides


def _sg_distance(path):
    import MDAnalysis as mda

    u = mda.Universe(str(path))
    sg = u.select_atoms("name SG").positions
    return float(np.linalg.norm(sg[0] - sg[-1]))


def test_disulfide_detection(vp, tmp_path):
    import MDAnalysis as mda

    plain, ss = tmp_path / "plain.pdb", tmp_path / "ss.pdb"
    vp.pep_build(SS_SEQ, phi=SS_PHI, psi=SS_PSI, output=str(plain))
    vp.pep_build(SS_SEQ, phi=SS_PHI, psi=SS_PSI, detect_ss=True, output=str(ss))
    assert _sg_distance(ss) < 2.5
    assert res_names(plain) == ["CYS", "GLY", "GLY", "CYS"]
    assert res_names(ss) == ["CYX", "GLY", "GLY", "CYX"]
    u = mda.Universe(str(ss))
    sg = u.select_atoms("name SG")
    assert any(set(b.indices) == set(sg.indices) for b in u.bonds)

    # mutation of the file, then detection: still bonded; without detection the
    # names read from the file stay
    out = tmp_path / "mut.pdb"
    vp.pep_mutate(str(plain), mutations=["G2A"], detect_ss=True, output=str(out))
    assert res_names(out) == ["CYX", "ALA", "GLY", "CYX"]
    vp.pep_mutate(str(ss), mutations=["G3A"], output=str(out))
    assert res_names(out) == ["CYX", "GLY", "ALA", "CYX"]
    # detection first resets CYX to CYS: far-apart CYX residues become CYS
    far = tmp_path / "far.pdb"
    vp.pep_build(three_letter="cyx-ala-ala-cyx", output=str(far))
    assert res_names(far)[0] == "CYX"
    vp.pep_build(three_letter="cyx-ala-ala-cyx", detect_ss=True, output=str(far))
    assert _sg_distance(far) > 2.5
    assert res_names(far) == ["CYS", "ALA", "ALA", "CYS"]
