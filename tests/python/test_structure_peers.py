"""Structure files written by vorn read back by peer tools with the same values."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore")


@pytest.fixture(scope="module")
def exported(tmp_path_factory, villin):
    build = os.environ.get("VORN_PY_BUILD_DIR")
    exe = Path(build or "build") / "vorn-structure" / "vorn_structure_export"
    if not exe.exists():
        pytest.skip(f"export test program not built: {exe}")
    out = tmp_path_factory.mktemp("structures")
    env = {**os.environ, "VORN_EXPORT_DIR": str(out)}
    res = subprocess.run([str(exe)], env=env, capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    return out


@pytest.fixture(scope="module")
def reference(villin):
    mda = pytest.importorskip("MDAnalysis")
    return mda.Universe(str(villin / "vil_protein.mol2"))


def _mda(path, **kw):
    mda = pytest.importorskip("MDAnalysis")
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), **kw)


@pytest.mark.parametrize("name,tol", [("out.pdb", 1e-3), ("out.gro", 1e-2), ("out.pqr", 1e-3), ("out.xyz", 1e-5), ("out.mol2", 1e-4),
                                      ("out.crd", 1e-5)])
def test_mdanalysis_reads_positions(exported, reference, name, tol):
    u = _mda(exported / name)
    assert len(u.atoms) == len(reference.atoms)
    np.testing.assert_allclose(u.atoms.positions, reference.atoms.positions, atol=tol)
    if name not in ("out.xyz",):
        assert list(u.atoms.names[:5]) == list(reference.atoms.names[:5])


def test_lammps_data(exported, reference):
    u = _mda(exported / "out.lmp", format="DATA", atom_style="id resid type charge x y z")
    np.testing.assert_allclose(u.atoms.positions, reference.atoms.positions, atol=1e-5)
    np.testing.assert_allclose(u.atoms.charges, reference.atoms.charges, atol=1e-4)


def test_mmcif_gemmi(exported, reference):
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(exported / "out.cif"))
    atoms = [a for ch in st[0] for r in ch for a in r]
    assert len(atoms) == len(reference.atoms)
    pos = np.array([[a.pos.x, a.pos.y, a.pos.z] for a in atoms])
    np.testing.assert_allclose(pos, reference.atoms.positions, atol=1e-3)
    assert atoms[0].name == "N" and st[0][0][0].name == "MET"


@pytest.mark.parametrize("name", ["out.pdb", "out.gro", "out.g96"])
def test_gromacs_reads(exported, reference, name, tmp_path):
    gmx = shutil.which("gmx")
    if not gmx:
        pytest.skip("gmx not installed")
    res = subprocess.run([gmx, "-quiet", "editconf", "-f", str(exported / name), "-o", str(tmp_path / "x.gro")],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr[-2000:]
    u = _mda(tmp_path / "x.gro")
    assert len(u.atoms) == 596
    np.testing.assert_allclose(u.atoms.positions, reference.atoms.positions, atol=1e-2)


@pytest.mark.parametrize("top", ["copy.prmtop", "minimal.prmtop"])
def test_parmed_reads_prmtop_and_inpcrd(exported, villin, top):
    pmd = pytest.importorskip("parmed")
    ref = pmd.load_file(str(villin / "vil_protein.prmtop"))
    s = pmd.load_file(str(exported / top), xyz=str(exported / "out.rst7"))
    assert len(s.atoms) == len(ref.atoms)
    assert [a.name for a in s.atoms] == [a.name for a in ref.atoms]
    np.testing.assert_allclose([a.charge for a in s.atoms], [a.charge for a in ref.atoms], atol=1e-4)
    assert len(s.bonds) == len(ref.bonds)
    np.testing.assert_allclose(s.coordinates[0], [41.13, 24.34, 14.65], atol=1e-5)
    if top == "copy.prmtop":
        assert len(s.angles) == len(ref.angles)
        assert len(s.dihedrals) == len(ref.dihedrals)
        assert len(s.bond_types) == len(ref.bond_types)
