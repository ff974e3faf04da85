"""PySystem and PySelection."""
import pathlib
import threading

import numpy as np
import pytest

from conftest import DATA


def test_from_arrays_defaults(vp):
    s = vp.PySystem.from_arrays({"name": ["ca", "cb"]})
    t = s.atom_table()
    assert list(t) == ["name", "resname", "resid", "chain", "chain_id", "element", "mass"]
    assert t["name"] == ["CA", "CB"]
    assert t["resname"] == t["chain"] == t["element"] == ["", ""]
    assert t["resid"] == [0, 0] and t["mass"] == [1.0, 1.0]
    assert t["chain_id"] == [2, 2]
    assert s.positions0() is None and s.n_atoms() == 2


def test_from_arrays_columns(vp):
    class Table:
        name = [" ca", "CA"]
        resname = ["ala", "gly"]
        resid = (5, -3)
        mass = np.array([12.0, 14.5])

    s = vp.PySystem.from_arrays(Table(), positions0=np.arange(8, dtype=np.float64).reshape(2, 4))
    t = s.atom_table()
    assert t["name"] == [" CA", "CA"] and t["resname"] == ["ALA", "GLY"] and t["resid"] == [5, -3]
    assert t["mass"] == [12.0, 14.5]
    np.testing.assert_array_equal(s.positions0(), [[0, 1, 2], [4, 5, 6]])
    assert s.positions0().dtype == np.float32
    assert vp.PySystem.from_arrays({"name": ["A", "B"], "chain_id": [1, 2]}).atom_table()["chain"] == ["1", "2"]
    assert vp.PySystem.from_arrays({"name": ["A"], "chain_id": [-1]}).atom_table()["chain"] == ["-1"]
    assert vp.PySystem.from_arrays({"name": ["A"], "chain": ["b"], "chain_id": object()}).atom_table()["chain"] == ["B"]
    e = vp.PySystem.from_arrays({"name": []}, positions0=np.zeros((0, 3), np.float32))
    assert e.n_atoms() == 0 and e.positions0().shape == (0, 3)


FROM_ARRAYS_ERRORS = [
    ({"resname": ["A"]}, None, RuntimeError, "pack result missing 'name'"),
    ({"name": ["A"], "chain_id": "A"}, None, RuntimeError, "atom_table.chain_id must be strings or integers"),
    ({"name": ["A", "B"], "chain_id": ["A", 1]}, None, RuntimeError, "atom_table.chain_id must be strings or integers"),
    ({"name": ["A"], "resid": [1, 2]}, None, RuntimeError, "atom_table fields must all have the same length"),
    ({"name": ["A"]}, [[0.0, 0.0, 0.0]], RuntimeError,
     "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)"),
    ({"name": ["A"]}, np.zeros((1, 3), np.int64), RuntimeError,
     "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)"),
    ({"name": ["A"]}, np.zeros(3, np.float32), RuntimeError, "positions0 must have shape (atoms, 3) or (atoms, 4)"),
    ({"name": ["A"]}, np.zeros((1, 5), np.float32), RuntimeError,
     "positions0 must match atom count and have 3 or 4 columns"),
    ({"name": ["A"]}, np.zeros((2, 3), np.float32), RuntimeError,
     "positions0 must match atom count and have 3 or 4 columns"),
    ({"name": "AB"}, None, TypeError, None),
    ({"name": ["A"], "chain": "A"}, None, TypeError, None),
    ({"name": ["A", 1]}, None, TypeError, None),
    ({"name": ["A"], "resid": [2**31]}, None, OverflowError, None),
]


@pytest.mark.parametrize("table,pos,exc,text", FROM_ARRAYS_ERRORS)
def test_from_arrays_errors(vp, table, pos, exc, text):
    with pytest.raises(exc) as e:
        vp.PySystem.from_arrays(table, pos)
    assert type(e.value) is exc
    if text is not None:
        assert str(e.value) == text


def test_file_readers_and_errors(vp, tmp_path):
    s = vp.PySystem.from_pdb(str(DATA / "model_vil_small.pdb"))
    g = vp.PySystem.from_gro(str(DATA / "model_vil_small.gro"))
    assert s.n_atoms() == g.n_atoms() == 35
    assert s.atom_table()["name"] == g.atom_table()["name"]
    np.testing.assert_allclose(s.positions0(), g.positions0(), atol=0.011)
    with pytest.raises(RuntimeError) as e:
        vp.PySystem.from_pdb(str(tmp_path / "missing.pdb"))
    assert str(e.value).startswith("io error: ") and "(os error 2)" in str(e.value)
    (tmp_path / "bad.pdb").write_text("ATOM      1  CA  ALA A   x       0.000   0.000   0.000\n")
    with pytest.raises(RuntimeError, match="^parse error: invalid resid 'x'"):
        vp.PySystem.from_pdb(str(tmp_path / "bad.pdb"))
    assert vp.PySystem.from_pdb_permissive(str(tmp_path / "bad.pdb")).atom_table()["resid"] == [1]
    assert vp.PySystem.from_pdbqt(str(DATA / "model_vil_small.pdb")).n_atoms() == 35
    with pytest.raises(TypeError, match="^argument 'path': "):
        vp.PySystem.from_pdb(pathlib.Path(DATA / "model_vil_small.pdb"))
    with pytest.raises(TypeError, match="unexpected keyword argument 'file'"):
        vp.PySystem.from_pdb(file="x")
    with pytest.raises(TypeError, match="No constructor defined"):
        vp.PySystem()


def test_system_agrees_with_mdanalysis(vp):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(DATA / "model_vil_small.pdb"))
    s = vp.PySystem.from_pdb(str(DATA / "model_vil_small.pdb"))
    t = s.atom_table()
    assert t["name"] == list(u.atoms.names) and t["resid"] == list(u.atoms.resids)
    np.testing.assert_allclose(s.positions0(), u.atoms.positions, atol=1e-5)
    for expr, mexpr in [("name CA", "name CA"), ("resid 2:3", "resid 2:3")]:
        assert s.select(expr).indices == list(u.select_atoms(mexpr).indices)


def test_select_and_indices(vp):
    s = vp.PySystem.from_pdb(str(DATA / "model_vil_small.pdb"))
    a, b = s.select("name CA"), s.select("name CA")
    assert a is not b and a.indices == b.indices and a.indices
    assert s.select("name  CA").indices == a.indices
    with pytest.raises(RuntimeError) as e:
        s.select("name (")
    assert str(e.value).startswith("invalid selection: ")
    assert s.select_indices([5, 5, 0]).indices == [5, 5, 0]
    assert s.select_indices([10**6]).indices == [10**6]
    with pytest.raises(OverflowError):
        s.select_indices([-1])
    with pytest.raises(OverflowError):
        s.select_indices([2**32])
    with pytest.raises(TypeError):
        s.select_indices("012")
    with pytest.raises(TypeError):
        vp.PySelection()


def test_systems_are_not_thread_bound(vp):
    s = vp.PySystem.from_arrays({"name": ["A"]})
    out = []
    th = threading.Thread(target=lambda: out.append(s.n_atoms()))
    th.start()
    th.join()
    assert out == [1]
