"""Polymers built from the PMMA training oligomer of tests/data/polymer, with
topologies transferred from its AMBER topology, checked against peers:
ParmEd reads them with the counts and charges of the topologies tleap wrote
for the same polymers, and OpenMM gives the same energies for the same
coordinates."""
import os
import subprocess
from pathlib import Path

import pytest

from conftest import DATA

parmed = pytest.importorskip("parmed")
openmm = pytest.importorskip("openmm")
from openmm import app, unit  # noqa: E402

POLYMER = DATA / "polymer"
# Built polymer -> the topology tleap wrote for the same molecule.
REFERENCES = {
    "own": POLYMER / "pmma_training.prmtop",
    "linear8": POLYMER / "ref_linear8.prmtop",
    "linear8_walk": POLYMER / "ref_linear8.prmtop",
    "branched": POLYMER / "ref_branched.prmtop",
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    build = os.environ.get("VORN_PY_BUILD_DIR")
    exe = Path(build or "build") / "vorn-build" / "vorn_build_polymer_peer_files"
    if not exe.exists():
        pytest.skip(f"{exe} not built (configure with -DVORN_BUILD_TESTS=ON)")
    out = tmp_path_factory.mktemp("polymers")
    r = subprocess.run([str(exe), "--gtest_filter=PolymerPeerFiles.*"], capture_output=True, text=True,
                       env={**os.environ, "VORN_POLYMER_PEER_OUT": str(out)})
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def conect_bonds(pdb):
    """0-based atom pairs of the CONECT records."""
    bonds = set()
    for line in open(pdb):
        if line.startswith("CONECT"):
            fields = [int(line[k:k + 5]) for k in range(6, len(line.rstrip()), 5)]
            bonds |= {tuple(sorted((fields[0] - 1, j - 1))) for j in fields[1:]}
    return bonds


def structure(path):
    return parmed.load_file(str(path))


@pytest.mark.parametrize("case", sorted(REFERENCES))
def test_counts_charges_and_types_match_tleap(built, case):
    ours = structure(built / f"{case}.prmtop")
    ref = structure(REFERENCES[case])
    impropers = lambda s: sum(d.improper for d in s.dihedrals)  # noqa: E731
    assert len(ours.atoms) == len(ref.atoms)
    assert len(ours.residues) == len(ref.residues)
    assert len(ours.bonds) == len(ref.bonds)
    assert len(ours.angles) == len(ref.angles)
    assert len(ours.dihedrals) == len(ref.dihedrals)
    assert impropers(ours) == impropers(ref) > 0
    assert sum(d.ignore_end for d in ours.dihedrals) == sum(d.ignore_end for d in ref.dihedrals)
    assert [(a.name, a.type) for a in ours.atoms] == [(a.name, a.type) for a in ref.atoms]
    assert [a.charge for a in ours.atoms] == pytest.approx([a.charge for a in ref.atoms], abs=1e-6)
    assert sum(a.charge for a in ours.atoms) == pytest.approx(sum(a.charge for a in ref.atoms), abs=1e-5)
    assert ours.box is None
    # The built coordinates belong to the same atoms, in the same order.
    pdb = structure(built / f"{case}_built_solute.pdb")
    assert [a.name for a in pdb.atoms] == [a.name for a in ours.atoms]
    assert conect_bonds(built / f"{case}_built_solute.pdb") == \
        {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in ours.bonds}


def energies(prmtop, positions):
    """Energy per force kind, kJ/mol, without cutoffs or constraints."""
    top = app.AmberPrmtopFile(str(prmtop))
    system = top.createSystem(nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False)
    for k, force in enumerate(system.getForces()):
        force.setForceGroup(k)
    context = openmm.Context(system, openmm.VerletIntegrator(1.0), openmm.Platform.getPlatformByName("Reference"))
    context.setPositions(positions)
    out = {}
    for k, force in enumerate(system.getForces()):
        e = context.getState(getEnergy=True, groups={k}).getPotentialEnergy().value_in_unit(unit.kilojoule_per_mole)
        out[type(force).__name__] = out.get(type(force).__name__, 0.0) + e
    return out


def agree(a, b, rel=1e-3):
    return abs(a - b) <= rel * max(abs(a), abs(b), 1.0)


@pytest.mark.parametrize("case", sorted(REFERENCES))
def test_openmm_energies_match_tleap(built, case):
    positions = app.PDBFile(str(built / f"{case}_built_solute.pdb")).getPositions()
    ours = energies(built / f"{case}.prmtop", positions)
    ref = energies(REFERENCES[case], positions)
    assert set(ours) == set(ref)
    for kind in ref:
        assert agree(ours[kind], ref[kind]), (kind, ours[kind], ref[kind])
    assert agree(sum(ours.values()), sum(ref.values()))


def test_own_sequence_energies_at_the_training_coordinates(built):
    # The oligomer's own sequence at its training conformation: the source
    # topology and the transferred one give the same energies.
    positions = app.PDBFile(str(POLYMER / "pmma_training.pdb")).getPositions()
    ours = energies(built / "own.prmtop", positions)
    ref = energies(POLYMER / "pmma_training.prmtop", positions)
    for kind in ref:
        assert agree(ours[kind], ref[kind]), (kind, ours[kind], ref[kind])
