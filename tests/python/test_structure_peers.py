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


def test_prmtop_fields_match_parmed(exported, villin):
    """All 45 fields of the topology record against ParmEd's raw sections."""
    import json

    pmd = pytest.importorskip("parmed")
    raw = pmd.amber.AmberFormat(str(villin / "vil_protein.prmtop")).parm_data
    ours = json.loads((exported / "prmtop_fields.json").read_text())
    same = {"atom_names": "ATOM_NAME", "residue_labels": "RESIDUE_LABEL", "residue_pointers": "RESIDUE_POINTER",
            "atomic_numbers": "ATOMIC_NUMBER", "atom_type_indices": "ATOM_TYPE_INDEX",
            "amber_atom_types": "AMBER_ATOM_TYPE", "nonbonded_parm_index": "NONBONDED_PARM_INDEX",
            "tree_chain_classification": "TREE_CHAIN_CLASSIFICATION", "join_array": "JOIN_ARRAY",
            "irotat": "IROTAT", "solvent_pointers": "SOLVENT_POINTERS", "atoms_per_molecule": "ATOMS_PER_MOLECULE"}
    for field, flag in same.items():
        assert ours[field] == list(raw.get(flag, [])), field
    floats = {"masses": "MASS", "radii": "RADII", "screen": "SCREEN", "bond_force_constants": "BOND_FORCE_CONSTANT",
              "bond_equil_values": "BOND_EQUIL_VALUE", "angle_force_constants": "ANGLE_FORCE_CONSTANT",
              "angle_equil_values": "ANGLE_EQUIL_VALUE", "dihedral_force_constants": "DIHEDRAL_FORCE_CONSTANT",
              "dihedral_periodicities": "DIHEDRAL_PERIODICITY", "dihedral_phases": "DIHEDRAL_PHASE",
              "scee_scale_factors": "SCEE_SCALE_FACTOR", "scnb_scale_factors": "SCNB_SCALE_FACTOR",
              "solty": "SOLTY", "lennard_jones_acoef": "LENNARD_JONES_ACOEF",
              "lennard_jones_bcoef": "LENNARD_JONES_BCOEF", "lennard_jones_14_acoef": "LENNARD_JONES_14_ACOEF",
              "lennard_jones_14_bcoef": "LENNARD_JONES_14_BCOEF", "hbond_acoef": "HBOND_ACOEF",
              "hbond_bcoef": "HBOND_BCOEF", "hbcut": "HBCUT", "box_dimensions": "BOX_DIMENSIONS"}
    for field, flag in floats.items():
        np.testing.assert_allclose(ours[field], np.float32(raw.get(flag, [])), rtol=1e-6, err_msg=field)
    # ParmEd stores CHARGE already divided by 18.2223.
    np.testing.assert_allclose(ours["charges"], raw["CHARGE"], rtol=1e-6)
    # Terms: atom indices / 3, in file order, hydrogen sections first.
    b = raw["BONDS_INC_HYDROGEN"] + raw["BONDS_WITHOUT_HYDROGEN"]
    pairs = [sorted((b[i] // 3, b[i + 1] // 3)) for i in range(0, len(b), 3)]
    assert ours["bonds"] == [x for p in pairs for x in p]
    assert ours["bond_type_indices"] == b[2::3]
    a = raw["ANGLES_INC_HYDROGEN"] + raw["ANGLES_WITHOUT_HYDROGEN"]
    assert ours["angles"] == [a[i + k] // 3 for i in range(0, len(a), 4) for k in range(3)]
    d = raw["DIHEDRALS_INC_HYDROGEN"] + raw["DIHEDRALS_WITHOUT_HYDROGEN"]
    groups = [d[i:i + 5] for i in range(0, len(d), 5)]
    proper = [g for g in groups if g[3] >= 0]
    improper = [g for g in groups if g[3] < 0]
    assert ours["dihedrals"] == [abs(x) // 3 for g in proper for x in g[:4]]
    assert ours["dihedral_type_indices"] == [g[4] for g in proper]
    assert ours["impropers"] == [abs(x) // 3 for g in improper for x in g[:4]]
    counts, values = raw["NUMBER_EXCLUDED_ATOMS"], raw["EXCLUDED_ATOMS_LIST"]
    starts = np.concatenate([[0], np.cumsum(counts)])
    assert ours["excluded_atoms"] == [values[starts[i]:starts[i + 1]] for i in range(len(counts))]
    assert ours["radius_set"] == " ".join(raw["RADIUS_SET"][0].split())
    assert ours["ipol"] == raw.get("IPOL", [0])[0]


@pytest.mark.parametrize("top", ["copy.prmtop", "minimal.prmtop"])
def test_grompp_accepts_written_prmtop(exported, top, tmp_path):
    """After ParmEd's conversion to a GROMACS topology, grompp builds a run input."""
    gmx = shutil.which("gmx")
    if not gmx:
        pytest.skip("gmx not installed")
    pmd = pytest.importorskip("parmed")
    s = pmd.load_file(str(exported / top), xyz=str(exported / "out.rst7"))
    s.box = [60, 61, 62, 90, 90, 90]
    s.save(str(tmp_path / "t.top"), format="gromacs", overwrite=True)
    s.save(str(tmp_path / "t.gro"), overwrite=True)
    (tmp_path / "m.mdp").write_text("integrator=steep\nnsteps=0\ncutoff-scheme=Verlet\nrcoulomb=1.0\nrvdw=1.0\n")
    res = subprocess.run([gmx, "-quiet", "grompp", "-f", "m.mdp", "-c", "t.gro", "-p", "t.top", "-o", "t.tpr",
                          "-maxwarn", "5"], cwd=tmp_path, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr[-3000:]
