"""Build runs over the PMMA training bundle of tests/data/polymer, checked with
peers: every digest of the build manifest against sha256sum, the AMBER
topology and coordinates as ParmEd reads them (counts, types and charges of
the topology tleap wrote for the same polymer, coordinates of the PDB), and
the topology graph, build manifest and result envelope against their schemas
with jsonschema. The runs are written by the C++ test BuildRunPeerFiles."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import DATA

RUNS = ["extended", "relaxed", "ensemble"]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    build = os.environ.get("VORN_PY_BUILD_DIR")
    exe = Path(build or "build") / "vorn-build" / "vorn_build_build_run"
    if not exe.exists():
        pytest.skip(f"{exe} not built (configure with -DVORN_BUILD_TESTS=ON)")
    out = tmp_path_factory.mktemp("build_runs")
    r = subprocess.run([str(exe), "--gtest_filter=BuildRunPeerFiles.*"], capture_output=True, text=True,
                       env={**os.environ, "VORN_BUILD_RUN_PEER_OUT": str(out)})
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def manifest(runs, case):
    return json.loads((runs / case / "chain.manifest.json").read_text())


@pytest.mark.parametrize("case", RUNS)
def test_manifest_digests_match_sha256sum(runs, case):
    if shutil.which("sha256sum") is None:
        pytest.skip("sha256sum not available")
    m = manifest(runs, case)
    digests = {k: v for k, v in m["artifact_digests"].items() if v is not None}
    expected = {"coordinates", "charge_manifest", "inpcrd", "topology", "topology_graph"}
    expected |= {"raw_coordinates"} if case == "relaxed" else set()
    expected |= {"ensemble_manifest"} if case == "ensemble" else set()
    assert set(digests) == expected
    for key, digest in digests.items():
        out = subprocess.run(["sha256sum", m["artifacts"][key]], capture_output=True, text=True, check=True).stdout
        assert digest == "sha256:" + out.split()[0], key


@pytest.mark.parametrize("case", RUNS)
def test_parmed_reads_topology_with_coordinates(runs, case):
    parmed = pytest.importorskip("parmed")
    m = manifest(runs, case)
    art = m["artifacts"]
    ours = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    ref = parmed.load_file(str(DATA / "polymer" / "ref_linear8.prmtop"))  # tleap: HDA RPT x6 TLA
    assert len(ours.atoms) == len(ref.atoms) == m["summary"]["atom_count"]
    assert len(ours.residues) == len(ref.residues) == m["summary"]["total_residues"] == 8
    assert len(ours.bonds) == len(ref.bonds) == m["summary"]["bond_count"]
    assert len(ours.angles) == len(ref.angles)
    assert len(ours.dihedrals) == len(ref.dihedrals)
    assert [(a.name, a.type) for a in ours.atoms] == [(a.name, a.type) for a in ref.atoms]
    assert [a.charge for a in ours.atoms] == pytest.approx([a.charge for a in ref.atoms], abs=1e-6)
    # The charge manifest's net charge is the topology's total.
    charges = json.loads(Path(art["charge_manifest"]).read_text())
    assert charges["net_charge_e"] == pytest.approx(sum(a.charge for a in ours.atoms), abs=1e-4)
    assert charges["atom_count"] == len(ours.atoms)
    # The AMBER coordinates are those of the PDB (written with three decimals).
    pdb = parmed.load_file(art["coordinates"])
    assert [a.name for a in pdb.atoms] == [a.name for a in ours.atoms]
    for a, b in zip(ours.atoms, pdb.atoms):
        assert (a.xx, a.xy, a.xz) == pytest.approx((b.xx, b.xy, b.xz), abs=6e-4)
    # The PDB's CONECT records are the topology's bonds (read from the records
    # themselves: ParmEd would add template bonds for residue names it knows).
    conect = set()
    for line in open(art["coordinates"]):
        if line.startswith("CONECT"):
            fields = [int(line[k:k + 5]) for k in range(6, len(line.rstrip()), 5)]
            conect |= {tuple(sorted((fields[0] - 1, j - 1))) for j in fields[1:]}
    assert conect == {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in ours.bonds}


@pytest.mark.parametrize("case", RUNS)
def test_documents_validate_against_their_schemas(runs, case):
    jsonschema = pytest.importorskip("jsonschema")

    def check(schema_file, document):
        schema = json.loads((runs / schema_file).read_text())
        jsonschema.Draft7Validator.check_schema(schema)
        errors = [e.message for e in jsonschema.Draft7Validator(schema).iter_errors(document)]
        assert errors == [], schema_file

    m = manifest(runs, case)
    check("topology_graph.schema.json", json.loads(Path(m["artifacts"]["topology_graph"]).read_text()))
    check("build_manifest.schema.json", m)
    check("result_envelope.schema.json", json.loads((runs / case / "envelope.json").read_text()))


@pytest.mark.parametrize("case", RUNS)
def test_graph_exclusions_and_closest_contact_agree_with_peers(runs, case):
    """The topology graph excludes the atom pairs tleap excludes for the same
    polymer (1-2, 1-3 and 1-4), and the quality report's closest non-bonded
    distance is the one ParmEd's coordinates and bonds give."""
    parmed = pytest.importorskip("parmed")
    np = pytest.importorskip("numpy")
    m = manifest(runs, case)
    graph = json.loads(Path(m["artifacts"]["topology_graph"]).read_text())
    ref = parmed.load_file(str(DATA / "polymer" / "ref_linear8.prmtop"))
    counts, listed = ref.parm_data["NUMBER_EXCLUDED_ATOMS"], ref.parm_data["EXCLUDED_ATOMS_LIST"]
    tleap, start = set(), 0
    for i, n in enumerate(counts):
        tleap |= {(i + 1, j) for j in listed[start:start + n] if j != 0}
        start += n
    ours = {(e["atom_index"], j) for e in graph["exclusions"] for j in e["excluded_atoms"] if j > e["atom_index"]}
    assert ours == tleap

    pdb = parmed.load_file(m["artifacts"]["coordinates"])
    xyz = np.array([[a.xx, a.xy, a.xz] for a in pdb.atoms])
    d = np.linalg.norm(xyz[:, None, :] - xyz[None, :, :], axis=-1)
    bonded = {tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in parmed.load_file(m["artifacts"]["topology"]).bonds}
    i, j = np.triu_indices(len(xyz), 1)
    free = np.array([(a, b) not in bonded for a, b in zip(i, j)])
    closest = d[i[free], j[free]].min()
    assert closest == pytest.approx(m["summary"]["qc"]["min_nonbonded_distance_angstrom"], abs=2e-3)
    assert closest > 0.8
