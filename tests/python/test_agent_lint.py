"""Selection lint: text checks, then counts against PDB and GRO topologies of
villin, compared with MDAnalysis' own selections."""
import shutil

import pytest

from conftest import DATA

SMALL_PDB = DATA / "model_vil_small.pdb"
SMALL_GRO = DATA / "model_vil_small.gro"
KEYS = ["error", "expression", "field_type", "matched_atoms", "total_atoms", "valid", "warnings"]


def lint(vp, expr, **kw):
    r = vp.vorn_md_agent_lint_selection(expr, **kw)
    assert list(r) == KEYS
    return r


@pytest.mark.parametrize("expr, error", [
    ("", "Selection expression cannot be empty"),
    (" \t\u3000\n", "Selection expression cannot be empty"),
    ("name 'CA", "Unbalanced single quotes in selection"),
    ("name 'C(A", "Unbalanced single quotes in selection"),  # quotes are checked before parentheses
    ('name "CA', "Unbalanced double quotes in selection"),
    (")name CA", "Unbalanced parentheses at position 0"),
    ("name CA)", "Unbalanced parentheses at position 7"),
    ("  name CA)  ", "Unbalanced parentheses at position 7"),  # counted in the trimmed text
    ("\u00e9\u00e9)", "Unbalanced parentheses at position 2"),  # characters, not bytes
    ("(a)) (", "Unbalanced parentheses at position 3"),
    ("((name CA)", "Unbalanced parentheses in selection"),
    ("name ')'", "Unbalanced parentheses at position 6"),  # parentheses inside quotes count too
])
def test_text_checks(vp, expr, error):
    for path in (None, str(SMALL_PDB)):
        r = lint(vp, expr, system_path=path)
        assert r == {"error": error, "expression": expr, "field_type": "selection", "matched_atoms": None,
                     "total_atoms": None, "valid": False, "warnings": []}


def test_balanced_text_without_topology_is_valid(vp):
    for expr in ("name CA", "utter nonsense ((here))", "name 'CA'"):
        r = lint(vp, expr, field_type="")
        assert r == {"error": None, "expression": expr, "field_type": "", "matched_atoms": None,
                     "total_atoms": None, "valid": True, "warnings": []}
    assert lint(vp, "x", field_type="mask")["field_type"] == "mask"


@pytest.mark.parametrize("expr", ["name CA", " resname SOL and name OW ", "resname NA CL", "resid 41:42",
                                  "not resname SOL", "name CA or name CB"])
def test_counts_on_trimmed_villin(vp, expr):
    mda = pytest.importorskip("MDAnalysis")
    for path in (SMALL_PDB, SMALL_GRO):
        expected = len(mda.Universe(str(path)).select_atoms(expr.strip()))
        r = lint(vp, expr, system_path=str(path))
        assert r["valid"] is True and r["error"] is None
        assert r["total_atoms"] == 35 and r["matched_atoms"] == expected, (path.name, expr)
        assert r["expression"] == expr
        assert r["warnings"] == ([] if expected else ["Selection matched zero atoms"])


def test_counts_on_full_villin(vp, villin):
    mda = pytest.importorskip("MDAnalysis")
    for name in ("vil.pdb", "vil.gro"):
        u = mda.Universe(str(villin / name))
        for expr in ("name CA", "resname SOL and name OW", "resname NA CL", "resid 41:50", "protein and name N"):
            r = lint(vp, expr, system_path=str(villin / name))
            assert (r["matched_atoms"], r["total_atoms"]) == (len(u.select_atoms(expr)), len(u.atoms)), (name, expr)


def test_zero_matches_warn(vp):
    r = lint(vp, "name QQQQ", system_path=str(SMALL_GRO))
    assert r == {"error": None, "expression": "name QQQQ", "field_type": "selection", "matched_atoms": 0,
                 "total_atoms": 35, "valid": True, "warnings": ["Selection matched zero atoms"]}


@pytest.mark.parametrize("expr", ["name CA and", "resid x", "bogus CA", "name"])
def test_bad_expression_reports_the_selection_language_error(vp, expr):
    with pytest.raises(RuntimeError) as e:
        vp.PySystem.from_pdb(str(SMALL_PDB)).select(expr)
    assert str(e.value).startswith("invalid selection: ")
    for path in (SMALL_PDB, SMALL_GRO):
        r = lint(vp, expr, system_path=str(path))
        assert r == {"error": "Selection syntax error: " + str(e.value), "expression": expr,
                     "field_type": "selection", "matched_atoms": None, "total_atoms": 35, "valid": False,
                     "warnings": []}


def edited_pdb(tmp_path, name, edits):
    """The small villin PDB with whole ATOM lines (by serial) replaced."""
    lines = SMALL_PDB.read_text().splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.startswith("ATOM"):
            serial = int(line[6:11])
            if serial in edits:
                lines[i] = edits[serial](line)
    out = tmp_path / name
    out.write_text("".join(lines))
    return out


def bad_resid(line):
    return line[:22] + "  4X" + line[26:]


def blank_resid(line):
    return line[:22] + "    " + line[26:]


def bad_x(line):
    return line[:30] + "     abc" + line[38:]


def test_topology_loading(vp, tmp_path):
    loud = "Could not load topology for atom count: "

    # A residue number that is not an integer: read again tolerantly.
    p = edited_pdb(tmp_path, "resid.pdb", {3: bad_resid})
    r = lint(vp, "name CA", system_path=str(p))
    assert (r["valid"], r["matched_atoms"], r["total_atoms"], r["warnings"]) == (True, 2, 35, [])
    # Another strict failure is not retried.
    p = edited_pdb(tmp_path, "blank.pdb", {3: blank_resid})
    with pytest.raises(RuntimeError) as e:
        vp.PySystem.from_pdb(str(p))
    assert "invalid resid" not in str(e.value).lower()
    r = lint(vp, "name CA", system_path=str(p))
    assert r == {"error": None, "expression": "name CA", "field_type": "selection", "matched_atoms": None,
                 "total_atoms": None, "valid": True, "warnings": [loud + str(e.value)]}
    # When the tolerant read fails too, its own error is reported.
    p = edited_pdb(tmp_path, "both.pdb", {3: bad_resid, 9: bad_x})
    with pytest.raises(RuntimeError) as e:
        vp.PySystem.from_pdb_permissive(str(p))
    assert lint(vp, "name CA", system_path=str(p))["warnings"] == [loud + str(e.value)]

    # Extensions compare without regard to ASCII case; others are refused.
    upper = tmp_path / "VIL.PDB"
    shutil.copy(SMALL_PDB, upper)
    assert lint(vp, "name CA", system_path=str(upper))["matched_atoms"] == 2
    upper_gro = tmp_path / "vil.Gro"
    shutil.copy(SMALL_GRO, upper_gro)
    assert lint(vp, "name CA", system_path=str(upper_gro))["matched_atoms"] == 2
    for name in ("vil.xyz", "vil", ".pdb", "vil.pdb.txt"):
        other = tmp_path / name
        shutil.copy(SMALL_PDB, other)
        r = lint(vp, "name CA", system_path=str(other))
        assert r["valid"] is True and r["matched_atoms"] is None and r["total_atoms"] is None
        assert r["warnings"] == [loud + "system.format must be pdb or gro"]
    # A missing file: the reader's I/O error, kind prefix included.
    r = lint(vp, "name CA", system_path=str(tmp_path / "absent.gro"))
    assert r["valid"] is True and r["warnings"][0].startswith(loud + "io error: ")
    # The text checks still come first.
    assert lint(vp, "name CA)", system_path=str(tmp_path / "absent.gro"))["warnings"] == []


def test_lint_arguments(vp):
    f = vp.vorn_md_agent_lint_selection
    assert f.__text_signature__ == '(expr, field_type="selection", system_path=None)'
    for kwargs, name in [({"expr": None}, "expr"), ({"expr": "x", "field_type": None}, "field_type"),
                         ({"expr": "x", "system_path": 5}, "system_path")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            f(**kwargs)
