"""The packing contract from Python: each example request run end to end on
real inputs (the villin protein with its AMBER topology; a small molecule and
a four-residue chain handed over as a polymer build), the files written and
read back by peers, digests, events, schemas checked with jsonschema,
chemistry resolution, and bad requests and failing runs.

Fixtures: tests/data/pack_villin_protein.prmtop is vil_protein.prmtop of the
villin data; pack_dopant.* and pack_polymer_chain.* are residue 1 and
residues 2-5 of it cut out with ParmEd; pack_polymer_charge.json,
pack_polymer.topology.json and pack_polymer.build.json are the charge
manifest, topology graph and build manifest of that chain, written to the
build pipeline's handoff formats."""
import copy
import hashlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

from conftest import DATA

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning",
                                        "ignore::PendingDeprecationWarning")

INPUTS = ["plans_villin_protein.pdb", "pack_villin_protein.prmtop", "pack_dopant.pdb", "pack_dopant.prmtop",
          "pack_polymer_chain.pdb", "pack_polymer_chain.prmtop", "pack_polymer_charge.json",
          "pack_polymer.topology.json", "pack_polymer.build.json"]
MODES = ["solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    (tmp_path / "inputs").mkdir()
    for name in INPUTS:
        shutil.copy(DATA / name, tmp_path / "inputs" / name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def example(vp, mode):
    """The example request of a mode, its inputs pointed at the fixtures."""
    ex = vp.pack_agent_example(mode)
    if "solute" in ex:
        ex["solute"] = {"path": "inputs/plans_villin_protein.pdb", "topology": "inputs/pack_villin_protein.prmtop",
                        "kind": "protein"}
    if "polymer_build" in ex:
        ex["polymer_build"] = {"build_manifest": "inputs/pack_polymer.build.json",
                               "topology_graph": "pack_polymer.topology.json"}
    for c in ex.get("components", []):
        src = c["source"]
        if src["kind"] == "polymer_build":
            src["polymer_build"] = {"build_manifest": "inputs/pack_polymer.build.json"}
        else:
            src["artifact"].update(path="inputs/pack_dopant.pdb", topology="inputs/pack_dopant.prmtop")
    return ex


def events_of(stderr):
    return [json.loads(line) for line in stderr.splitlines() if line.startswith("{")]


def sha256(path):
    return "sha256:" + hashlib.sha256(Path(path).read_bytes()).hexdigest()


def read_pdb(path):
    """Positions and chain ids of ATOM/HETATM records (read here, not by vorn_py)."""
    xyz, resid = [], []
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")):
            xyz.append((float(line[30:38]), float(line[38:46]), float(line[46:54])))
            resid.append(int(line[22:26]))
    return np.array(xyz), np.array(resid)


# ---------------------------------------------------------------- end to end


@pytest.mark.parametrize("mode", MODES)
def test_example_requests_run_end_to_end(vp, workdir, capfd, mode):
    request = example(vp, mode)
    assert vp.pack_agent_validate(json.dumps(request))[0] == 0
    code, env = vp.pack_agent_run(json.dumps(request), stream_ndjson=True)
    stderr = capfd.readouterr().err
    assert code == 0, env
    assert env["status"] == "ok" and env["run_id"] == request["run_id"]
    art = env["artifacts"]
    assert art == {"coordinates": request["outputs"]["coordinates"], "manifest": request["outputs"]["manifest"],
                   "md_package": request["outputs"]["md_package"]}
    assert env["output_dir"] == "outputs"

    # Events: one line each, in phase order, the final one carrying the envelope.
    events = events_of(stderr)
    assert events[0]["event"] == "run_started" and events[-1]["event"] == "run_completed"
    phases = [e["phase"] for e in events if e["event"] == "phase_started"]
    solvated = mode in ("solute_solvate", "polymer_build_handoff")
    assert phases == ["world_build"] + (["solvation"] if solvated else []) + ["ionization", "packing", "manifest"]
    assert events[-1]["final_envelope"]["summary"] == env["summary"]

    # The manifest's digests are those of the files, which both documents
    # name from their own folder.
    manifest = json.loads(Path(art["manifest"]).read_text())
    package = json.loads(Path(art["md_package"]).read_text())
    assert manifest["artifact_digests"]["coordinates"] == sha256(art["coordinates"])
    assert manifest["artifact_digests"]["md_package"] == sha256(art["md_package"])
    for item, digest in zip(manifest["component_inventory"], manifest["artifact_digests"]["component_inputs"]):
        assert digest["coordinates"] == sha256(Path(art["manifest"]).parent / item["path"])
    assert package["schema_version"] == "vorn-md.md-ready-package.v1"
    folder = Path(art["md_package"]).parent
    assert (folder / package["coordinates"]["path"]).samefile(art["coordinates"])
    assert (folder / package["pack_manifest"]["path"]).samefile(art["manifest"])
    summary = env["summary"]
    assert manifest["summary"] == summary
    assert [{k: v for k, v in w.items() if v is not None} for w in manifest["warnings"]] == env["warnings"]
    assert summary["component_count"] == (len(manifest["component_inventory"]))

    # The packed system read back by peers: atom count, box, no intermolecular
    # contact below the tolerance (minimum image in the periodic box).
    import MDAnalysis as mda

    u = mda.Universe(art["coordinates"])
    assert u.atoms.n_atoms == summary["total_atoms"]
    box = np.array(manifest["final_box_size_angstrom"])
    np.testing.assert_allclose(u.dimensions[:3], box, atol=2e-3)
    xyz = u.atoms.positions.astype(np.float64)
    mol = molecule_ids(u)
    molecules = sum(item.get("count", item.get("molecule_count", 0)) for item in manifest["component_inventory"])
    assert mol.max() + 1 == molecules  # no two molecules merged by a contact
    pairs = cKDTree(np.mod(xyz, box), boxsize=box).query_pairs(1.95, output_type="ndarray")
    pairs = pairs[mol[pairs[:, 0]] != mol[pairs[:, 1]]]
    assert len(pairs) == 0
    if shutil.which("gmx"):
        subprocess.run(["gmx", "-quiet", "editconf", "-f", art["coordinates"], "-o", str(workdir / "check.gro")],
                       check=True, capture_output=True)

    if mode == "components_backbone_aligned_bulk":
        # Each chain's first-to-last residue direction lies along z.
        xyz_pdb, resid = read_pdb(art["coordinates"])
        chain_len = 57
        for k in range(4):
            block = slice(k * chain_len, (k + 1) * chain_len)
            r = resid[block] - resid[block].min()
            d = xyz_pdb[block][r == 3].mean(0) - xyz_pdb[block][r == 0].mean(0)
            assert abs(d[2]) / np.linalg.norm(d) > 0.999, d


def molecule_ids(u):
    """Molecules as the bonded fragments that MDAnalysis finds from distances
    (ions with small radii: they bond to nothing)."""
    u.atoms.guess_bonds(vdwradii={"NA": 0.5, "CL": 0.5})
    return u.atoms.fragindices


# ---------------------------------------------------------------- discovery


def test_schemas_are_draft7_and_describe_the_documents(vp, workdir, capfd):
    jsonschema = pytest.importorskip("jsonschema")
    schemas = {kind: vp.pack_agent_schema(kind) for kind in ("request", "result", "event")}
    assert vp.pack_agent_schema() == schemas["request"]
    for kind, title in (("request", "BuildRequest"), ("result", "ResultEnvelopeSchema"), ("event", "RunEvent")):
        jsonschema.Draft7Validator.check_schema(schemas[kind])
        assert schemas[kind]["title"] == title and "draft-07" in schemas[kind]["$schema"]
    for mode in MODES:
        jsonschema.validate(vp.pack_agent_example(mode), schemas["request"])
    # A run's envelopes, success and error, and every event line.
    ok = vp.pack_agent_run(json.dumps(example(vp, "components_amorphous_bulk")), stream_ndjson=True)
    bad = vp.pack_agent_run("{", stream_ndjson=True)
    events = events_of(capfd.readouterr().err)
    jsonschema.validate(ok[1], schemas["result"])
    jsonschema.validate(bad[1], schemas["result"])
    for e in events:
        jsonschema.validate(e, schemas["event"])
    assert events[-1] == {"event": "run_failed", "schema_version": "vorn-pack.agent.v1", "run_id": "vorn-pack-run",
                          "elapsed_ms": events[-1]["elapsed_ms"], "final_envelope": events[-1]["final_envelope"]}
    for kind in ("Request", " request", ""):
        with pytest.raises(RuntimeError, match="^invalid config: schema target must be request, result, or event$"):
            vp.pack_agent_schema(kind)
    with pytest.raises(TypeError):
        vp.pack_agent_schema(None)


def test_examples_and_capabilities(vp):
    ex = vp.pack_agent_example()
    assert ex == vp.pack_agent_example("solute_solvate")
    assert list(ex) == sorted(ex) and list(ex["environment"]) == sorted(ex["environment"])
    assert ex["environment"] == vp.pack_agent_example("polymer_build_handoff")["environment"]
    aligned = vp.pack_agent_example("components_backbone_aligned_bulk")
    assert aligned["environment"]["box"]["size_angstrom"] == [80.0, 80.0, 120.0]
    assert aligned["environment"]["morphology"] == {"alignment_axis": "z", "mode": "backbone_aligned_bulk"}
    for mode in ("Solute_solvate", " solute_solvate", ""):
        with pytest.raises(RuntimeError, match="^invalid config: example mode must be solute_solvate, "):
            vp.pack_agent_example(mode)
    caps = vp.pack_agent_capabilities()
    assert len(caps) == 22 and list(caps) == sorted(caps) and caps["unconverged_outputs_kept"] is True
    for species in ("Na+", "K+", "Li+", "Cs+", "Mg2+", "Ca2+", "Zn2+", "Cl-", "F-", "Br-", "I-"):
        assert species in caps["supported_ion_species"]
    assert set(caps["supported_salt_names"]) >= {"NaCl", "KCl", "LiCl", "CsCl", "CaCl2", "MgCl2", "ZnCl2", "NaBr", "NaI"}
    assert caps["supported_solvent_models"] == ["spce", "tip3p", "tip4pew", "tip5p"]
    assert caps["schema_targets"] == ["request", "result", "event"]


def test_validation_summary_of_resolved_inputs(vp, workdir):
    code, env = vp.pack_agent_validate(json.dumps(example(vp, "components_amorphous_bulk")))
    assert code == 0 and list(env) == ["normalized_request", "resolved_inputs", "schema_version", "status", "valid",
                                       "warnings"]
    r = env["resolved_inputs"]
    assert r["component_inventory_count"] == 2 and r["component_instance_count"] == 12
    assert r["polymer_build_handoff_present"] is True and r["polymer_build_manifest_version"] == "vorn-build.manifest.v1"
    assert r["topology_graph_present"] is True and r["topology_graph_version"] == "vorn-build.topology-graph.v5"
    assert r["charge_source_kind"] == "mixed"
    assert r["charge_source_kinds"] == ["atom_charges", "net_charge_e", "prmtop.total_charge"]
    assert r["neutralization_preconditions"] == {"missing_charge_components": [], "requested": True, "satisfied": True}
    assert r["salt"] == {"formula": "NaCl", "molar": 0.0, "name": "NaCl", "species": {"Cl-": 1, "Na+": 1}}
    assert [w["code"] for w in env["warnings"]] == ["W_CHARGE_SOURCE_PRMTOP_FALLBACK"]
    assert env["warnings"][0]["path"] == "/components/1/source"


# ---------------------------------------------------------------- chemistry


def test_resolve_chemistry(vp):
    worked = vp.pack_resolve_chemistry(json.dumps({
        "box_size_angstrom": 40, "salt": {"name": "NaCl", "molar": 0.15}, "neutralize": True,
        "solute_net_charge_e": -2.5}))
    assert worked["box_volume_angstrom3"] == 64000.0 and worked["water_count"] == 1711
    assert worked["salt"]["formula_units"] == 6 and abs(worked["salt"]["achieved_molar"] - 0.1557) < 1e-4
    assert worked["ion_counts"] == {"Cl-": 6, "Na+": 9} and worked["salt_ion_counts"] == {"Cl-": 6, "Na+": 6}
    n = worked["neutralization"]
    assert (n["counterion"], n["counterion_count"], n["applied_charge_e"], n["residual_charge_e"]) == ("Na+", 3, 3.0, 0.5)
    assert worked["warnings"] == ["neutralization with Na+ leaves residual charge +0.500 e"]
    assert worked["templates"]["ions"]["Na+"].endswith("na.pdb") and worked["templates"]["solvent"].endswith("tip3p.pdb")
    for path in list(worked["templates"]["ions"].values()) + [worked["templates"]["solvent"]]:
        assert Path(path).is_file()

    plain = vp.pack_resolve_chemistry(json.dumps({"box_size_angstrom": 30}))
    assert plain["water_count"] == 722 and plain["salt"] is None and plain["ion_counts"] == {}
    assert plain["neutralization"]["enabled"] is False
    # CaCl2 by formula, a +2 counter-ion leaving +1 on a -3 solute.
    ca = vp.pack_resolve_chemistry(json.dumps({
        "box_size_angstrom": [30, 30, 30], "salt": {"formula": "CaCl2", "molar": 0.1},
        "neutralize": {"with": "Ca2+"}, "solute_net_charge_e": -3}))
    assert ca["salt"]["name"] == "CaCl2" and ca["salt"]["formula_units"] == 2
    assert ca["neutralization"]["counterion_count"] == 2 and ca["neutralization"]["residual_charge_e"] == 1.0
    assert ca["ion_counts"] == {"Ca2+": 4, "Cl-": 4}
    # Summed charges a hair away from a whole number ask for no extra ion.
    whole = vp.pack_resolve_chemistry(json.dumps({"box_size_angstrom": 30, "neutralize": True,
                                                  "solute_net_charge_e": 2.000001}))
    assert whole["ion_counts"] == {"Cl-": 2} and whole["warnings"] == []
    for bad, message in [
        ({"box_size_angstrom": [30, 30]}, "invalid config: environment.box.size_angstrom must be a number or 3-vector"),
        ({"box_size_angstrom": 30, "neutralize": True}, "invalid config: solute_net_charge_e is required when neutralize=true"),
        ({"box_size_angstrom": 30, "salt": {"name": "sea salt"}}, "invalid config: unsupported salt.name 'sea salt'"),
        ({"box_size_angstrom": 30, "salt": {"formula": "NaCl2"}}, "invalid config: salt formula/species must be charge neutral"),
    ]:
        with pytest.raises(RuntimeError) as e:
            vp.pack_resolve_chemistry(json.dumps(bad))
        assert str(e.value) == message
    with pytest.raises(RuntimeError, match="^parse error: missing field `box_size_angstrom`"):
        vp.pack_resolve_chemistry("{}")


# ---------------------------------------------------------------- bad requests and failing runs


def edited(request, *edits):
    r = copy.deepcopy(request)
    for edit in edits:
        edit(r)
    return r


def set_at(path, value):
    def edit(r):
        *head, last = path
        node = r
        for k in head:
            node = node[k]
        node[last] = value
    return edit


def drop(*path):
    def edit(r):
        node = r
        for k in path[:-1]:
            node = node[k]
        del node[path[-1]]
    return edit


BAD_REQUESTS = [
    ("not json", "{", [("E_CONFIG_VALIDATION", None)]),
    ("inline polymer", [set_at(["polymer"], None), set_at(["environment"], 5)], [("E_UNSUPPORTED_FEATURE", "/polymer")]),
    ("version type", [set_at(["schema_version"], 1)], [("E_CONFIG_VERSION", "/schema_version")]),
    ("environment sorts first", [set_at(["schema_version"], 1), set_at(["environment"], "x")],
     [("E_CONFIG_VALIDATION", "/environment")]),
    ("negative count", [set_at(["components", 0, "count"], -1)], [("E_CONFIG_VALIDATION", "/components/0/count")]),
    # More molecules than 32-bit molecule numbers count: refused before anything is sized by it.
    ("count beyond molecule numbers", [set_at(["components", 0, "count"], 2**31), set_at(["components", 1, "count"], 2**62)],
     [("E_CONFIG_VALIDATION", "/components/0/count"), ("E_CONFIG_VALIDATION", "/components/1/count")]),
    ("unknown source kind", [set_at(["components", 0, "source", "kind"], "file")],
     [("E_CONFIG_VALIDATION", "/components/0/source/kind")]),
    ("neutralize text", [set_at(["environment", "ions", "neutralize"], "yes")],
     [("E_CONFIG_VALIDATION", "/environment/ions/neutralize")]),
    ("several faults in order", [set_at(["schema_version"], "vorn-pack.agent.v0"), set_at(["environment", "box", "shape"], "round"),
                                 set_at(["components", 1, "name"], " ")],
     [("E_CONFIG_VERSION", "/schema_version"), ("E_CONFIG_VALIDATION", "/environment/box/shape"),
      ("E_CONFIG_VALIDATION", "/components/1/name")]),
    ("outputs", [set_at(["outputs", "coordinates"], ""), set_at(["outputs", "manifest"], ""), drop("outputs", "md_package")],
     [("E_CONFIG_VALIDATION", "/outputs/coordinates"), ("E_CONFIG_VALIDATION", "/outputs/manifest")]),
    ("same file by another name", [set_at(["outputs", "manifest"], "outputs/./components_bulk.pdb")],
     [("E_OUTPUT_COLLISION", "/outputs/manifest")]),
    ("mmCIF fallback onto the package", [set_at(["outputs", "md_package"], "outputs//components_bulk.cif")],
     [("E_OUTPUT_COLLISION", "/outputs/md_package")]),
    ("ions", [set_at(["environment", "ions"], {"salt": {"name": "NaCl", "formula": "NaCl"}, "cation": "Cl-",
                                              "neutralize": {"enabled": False, "with": "Xe"}})],
     [("E_CONFIG_VALIDATION", "/environment/ions/cation"), ("E_CONFIG_VALIDATION", "/environment/ions/neutralize/with"),
      ("E_CONFIG_VALIDATION", "/environment/ions/salt")]),
    ("morphology", [set_at(["environment", "morphology"], {"mode": "Amorphous_Bulk", "target_density_g_cm3": 0})],
     [("E_UNSUPPORTED_FEATURE", "/environment/morphology/mode"),
      ("E_CONFIG_VALIDATION", "/environment/morphology/target_density_g_cm3")]),
    ("aligned bulk without axis, artifact without kind",
     [set_at(["environment", "morphology"], {"mode": "backbone_aligned_bulk"}),
      drop("components", 1, "source", "artifact", "kind")],
     [("E_CONFIG_VALIDATION", "/environment/morphology/alignment_axis"),
      ("E_CONFIG_VALIDATION", "/components/1/source/artifact/kind")]),
    ("handoff manifest missing", [set_at(["components", 0, "source", "polymer_build", "build_manifest"], "inputs/nope.json")],
     [("E_CONFIG_VALIDATION", "/components/0/source/polymer_build/build_manifest")]),
    ("neutralize without charge data", [drop("components", 1, "source", "artifact", "topology")],
     [("E_CONFIG_VALIDATION", "/components/1/source/artifact/charge_manifest")]),
    # Reading faults at the field itself: a number beyond 64 bits, a missing field.
    ("count of 2**64", [set_at(["components", 0, "count"], 2**64)], [("E_CONFIG_VALIDATION", "/components/0/count")]),
    ("missing top-level field", [drop("environment")], [("E_CONFIG_VALIDATION", "/environment")]),
    ("missing nested field", [drop("environment", "box")], [("E_CONFIG_VALIDATION", "/environment/box")]),
    ("source without its kind", [drop("components", 0, "source", "kind")],
     [("E_CONFIG_VALIDATION", "/components/0/source/kind")]),
    # Not JSON at all (Python writes NaN): the field being read.
    ("NaN", [set_at(["environment", "box", "size_angstrom"], float("nan"))],
     [("E_CONFIG_VALIDATION", "/environment/box/size_angstrom")]),
]


@pytest.mark.parametrize("name, edits, expected", BAD_REQUESTS, ids=[b[0] for b in BAD_REQUESTS])
def test_bad_requests_are_refused_with_coded_errors(vp, workdir, name, edits, expected):
    text = edits if isinstance(edits, str) else json.dumps(edited(example(vp, "components_amorphous_bulk"), *edits))
    code, env = vp.pack_agent_run(text)
    assert code == 2 and env["status"] == "error" and env["exit_code"] == 2
    assert [(e["code"], e.get("path")) for e in env["errors"]] == expected
    assert env["error"] == env["errors"][0]
    vcode, venv = vp.pack_agent_validate(text)
    assert vcode == 2 and venv["valid"] is False and venv["errors"] == env["errors"]
    assert not Path("outputs").exists()


def test_failing_runs(vp, workdir, monkeypatch, tmp_path):
    base = example(vp, "polymer_build_handoff")
    # An output that cannot be written fails the run before any output takes
    # its place: the error names it, the files of an earlier run stay as they
    # were, and no temporary file is left behind.
    Path("outputs").mkdir()
    Path("outputs/p.json").write_text("earlier\n")
    Path("blocker").write_text("a file, not a folder\n")
    Path("taken").mkdir()
    for manifest in ("blocker/m.json", "taken"):
        code, env = vp.pack_agent_run(json.dumps(edited(base, set_at(["outputs", "manifest"], manifest),
                                                        set_at(["outputs", "md_package"], "outputs/p.json"))))
        assert code == 4 and env["error"]["code"] == "E_OUTPUT_WRITE", env
        assert env["error"]["path"] == "/outputs/manifest"
        assert env["error"]["message"].startswith(f"io error: cannot write '{manifest}': "), env["error"]["message"]
        assert sorted(os.listdir("outputs")) == ["p.json"] and Path("outputs/p.json").read_text() == "earlier\n"
        assert os.listdir("taken") == []

    # A template missing from the data directory is an input error, not an output one.
    data = tmp_path / "data"
    shutil.copytree(Path(vp.pack_resolve_chemistry('{"box_size_angstrom": 1}')["templates"]["solvent"]).parent, data)
    (data / "tip3p.pdb").unlink()
    monkeypatch.setenv("VORN_MD_PACK_DATA_DIR", str(data))
    shutil.rmtree("outputs")
    code, env = vp.pack_agent_run(json.dumps(base))
    assert code == 4 and env["error"]["code"] == "E_INPUT_READ"
    assert str(data / "tip3p.pdb") in env["error"]["message"]
    assert not Path("outputs").exists()


def test_unconverged_packing_is_a_failed_run(vp, workdir):
    # Six dopants in a box they fill at about 1.9 g/cm^3, just inside what
    # validation lets through (9.4 A is refused; the packer solves 9.5 A): the
    # packing does not converge. The run fails with the final-check figures;
    # the outputs are written, and the manifest on disk records the same warnings.
    request = edited(example(vp, "components_amorphous_bulk"), lambda r: r["components"].pop(0),
                     set_at(["components", 0, "count"], 6), set_at(["environment", "box", "size_angstrom"], 9.45))
    code, env = vp.pack_agent_run(json.dumps(request))
    assert code == 4 and env["status"] == "error" and env["exit_code"] == 4
    assert env["error"]["code"] == "E_RUNTIME_EXEC" and env["errors"] == [env["error"]]
    outputs = request["outputs"]
    # The message says the packing did not converge (not that placement
    # failed) and names the files that keep the best box; the envelope lists them.
    assert env["artifacts"] == {"coordinates": outputs["coordinates"], "manifest": outputs["manifest"],
                                "md_package": outputs["md_package"]}
    message = env["error"]["message"]
    figures = re.fullmatch(r"packing did not converge to the precision 0\.01: (deepest overlap .*); the best box "
                           r"found is kept for inspection in '(.*)' \(noted in the file as \"packing not converged\"\), "
                           r"with the manifest '(.*)' and the MD package '(.*)', "
                           r"both marked \"packing_converged\": false; it is not ready for MD as it is", message)
    assert figures and list(figures.groups()[1:]) == list(env["artifacts"].values()), message
    assert "atom pairs of different molecules or of a molecule and its image closer than 2 A" in figures[1]
    warning = env["warnings"][-1]
    assert warning == {"code": "W_PACKING_NOT_CONVERGED", "severity": "warning",
                       "message": "packing did not reach the precision 0.01: " + figures[1]}
    manifest = json.loads(Path(outputs["manifest"]).read_text())
    assert [{k: v for k, v in w.items() if v is not None} for w in manifest["warnings"]] == env["warnings"]
    assert manifest["summary"]["packing_converged"] is False
    assert json.loads(Path(outputs["md_package"]).read_text())["packing_converged"] is False
    # The atoms closer than the tolerance are there for anyone to see, and
    # the file itself says the packing did not converge, with the same figures.
    xyz, _ = read_pdb(outputs["coordinates"])
    assert len(xyz) == manifest["summary"]["total_atoms"]
    remarks = [line[11:].rstrip() for line in open(outputs["coordinates"]) if line.startswith("REMARK")]
    assert " ".join(remarks) == "packing not converged to the precision 0.01: " + figures[1]

    # The same box a little larger converges: every flag says so, and the
    # success envelope carries no error artifacts.
    request["environment"]["box"]["size_angstrom"] = 12.0
    code, env = vp.pack_agent_run(json.dumps(request))
    assert code == 0 and env["summary"]["packing_converged"] is True, env
    assert json.loads(Path(outputs["manifest"]).read_text())["summary"]["packing_converged"] is True
    assert json.loads(Path(outputs["md_package"]).read_text())["packing_converged"] is True
    assert not any(line.startswith("REMARK") for line in open(outputs["coordinates"]))


def test_a_box_too_small_for_its_molecules_is_refused(vp, workdir):
    # A chain of some 20 A and its counter-ions in a 6 A box: refused by
    # validation and by the run before anything is packed; a box with room
    # stays valid.
    def request(size):
        return json.dumps(edited(example(vp, "components_amorphous_bulk"), lambda r: r["components"].pop(1),
                                 set_at(["components", 0, "count"], 1),
                                 set_at(["environment", "box", "size_angstrom"], size)))

    for entry in (vp.pack_agent_validate, vp.pack_agent_run):
        code, env = entry(request(6.0))
        assert code == 2 and env["errors"][0]["code"] == "E_CONFIG_VALIDATION"
        assert "cannot hold the requested molecules" in env["errors"][0]["message"]
    assert not Path("outputs").exists()
    assert vp.pack_agent_validate(request(30.0))[0] == 0


def test_a_box_thinner_than_its_copies_is_refused(vp, workdir):
    # The copies share the periodic box; in a box 5 A high a copy of the
    # chain, over 6 A thick whichever way it turns, meets its own image
    # across the box. Refused by validation and by the run alike, before
    # anything is written; 7 A is valid.
    def request(size):
        return edited(example(vp, "components_amorphous_bulk"), set_at(["environment", "box", "size_angstrom"], size))

    for entry in (vp.pack_agent_validate, vp.pack_agent_run):
        code, env = entry(json.dumps(request([40.0, 40.0, 5.0])))
        assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
            [("E_CONFIG_VALIDATION", "/environment/box/size_angstrom")], env
    assert not Path("outputs").exists()
    assert vp.pack_agent_validate(json.dumps(request([40.0, 40.0, 7.0])))[0] == 0

    # The message gives the box and the molecule's figures, which numpy
    # confirms: its principal extents, its length end to end, and that of
    # 2,000 random orientations (scipy) none keeps it 2 A from its images in
    # the 5 A box, while some do in the 7 A one.
    message = env["errors"][0]["message"]
    m = re.fullmatch(r"the copies of component 'chain_a' share the periodic box of 40\.0 x 40\.0 x 5\.0 A, and the "
                     r"molecule spans ([\d.]+) x ([\d.]+) x ([\d.]+) A along its principal axes and is ([\d.]+) A from "
                     r"end to end: turned any of 256 ways, a copy comes within 2\.0 A of its own image across the box",
                     message)
    assert m, message
    spans, length = [float(v) for v in m.groups()[0:3]], float(m[4])
    xyz, _ = read_pdb("inputs/pack_polymer_chain.pdb")
    xyz -= xyz.mean(0)
    axes = np.linalg.eigh(xyz.T @ xyz)[1]
    np.testing.assert_allclose(spans, sorted(np.ptp(xyz @ axes, axis=0).tolist(), reverse=True), atol=0.06)
    assert abs(np.linalg.norm(xyz[:, None] - xyz[None], axis=-1).max() - length) < 0.06
    from scipy.spatial.transform import Rotation

    def clear_of_images(height):
        box = np.array([40.0, 40.0, height])
        clear = 0
        for r in Rotation.random(2000, random_state=0).as_matrix():
            p = xyz @ r.T
            d = p[:, None] - p[None]
            shift = np.round(d / box)
            near = np.linalg.norm(d - shift * box, axis=-1) < 1.99
            clear += not (near & (shift != 0).any(-1)).any()
        return clear

    assert clear_of_images(5.0) == 0 and clear_of_images(7.0) > 20


# ---------------------------------------------------------------- order of the packed file


def test_packed_file_follows_the_manifest(vp, workdir):
    # A small molecule asked for first, then the three members of a polymer
    # ensemble: the coordinates hold them in request order, then the ions,
    # and a topology assembled from the manifest's inventory (ParmEd, one
    # prmtop per component copy) lines up with every atom, each block a rigid
    # copy of its template.
    parmed = pytest.importorskip("parmed")
    import MDAnalysis as mda

    request = example(vp, "components_amorphous_bulk")
    chain, dopant = request["components"]
    dopant["count"] = 2
    request["components"] = [dopant] + [dict(copy.deepcopy(chain), name=f"member{k}", count=1) for k in (1, 2, 3)]
    request["environment"]["box"]["size_angstrom"] = [40.0, 40.0, 40.0]
    code, env = vp.pack_agent_run(json.dumps(request))
    assert code == 0, env
    manifest = json.loads(Path(env["artifacts"]["manifest"]).read_text())
    package = json.loads(Path(env["artifacts"]["md_package"]).read_text())
    templates = vp.pack_resolve_chemistry(json.dumps({"box_size_angstrom": 30, "salt": {"name": "NaCl", "molar": 0.15}}))
    templates = templates["templates"]

    names, resnames, blocks = [], [], []
    chains_before, mapping = 0, []
    for item in manifest["component_inventory"]:
        if item["kind"] == "ion":
            top, n = parmed.load_file(templates["ions"][item["name"]]), item["molecule_count"]
        elif item["kind"] == "water":
            top, n = parmed.load_file(templates["solvent"]), item["molecule_count"]
        else:
            here = Path(env["artifacts"]["manifest"]).parent
            top, n = parmed.load_file(str(here / item["topology"]), xyz=str(here / item["path"])), item["count"]
            handoff = item.get("polymer_md_handoff")
            per_copy = handoff["source_chain_count_per_copy"] if handoff else 1
            if handoff:
                mapping.append([m["packed_chain_indices"] for m in handoff["chain_instance_mapping"]])
                assert mapping[-1] == [[chains_before + k * per_copy + j for j in range(1, per_copy + 1)]
                                       for k in range(n)]
            chains_before += n * per_copy
        for _ in range(n):
            blocks.append((len(names), top.coordinates))
            names += [a.name for a in top.atoms]
            resnames += [a.residue.name for a in top.atoms]
    assert mapping == [[[3]], [[4]], [[5]]]

    u = mda.Universe(env["artifacts"]["coordinates"])
    assert list(u.atoms.names) == names
    assert list(u.atoms.resnames) == resnames
    xyz = u.atoms.positions.astype(np.float64)
    for start, ref in blocks:
        got = xyz[start:start + len(ref)]
        d_got = np.linalg.norm(got[:, None] - got[None], axis=-1)
        d_ref = np.linalg.norm(ref[:, None] - ref[None], axis=-1)
        assert np.abs(d_got - d_ref).max() < 2e-3

    # Every per-component list of the manifest and package in the same order.
    order = [c["name"] for c in request["components"]]
    assert [i["name"] for i in manifest["component_inventory"]][:4] == order
    assert [c["name"] for c in manifest["component_charge_resolution"]] == order
    assert [c["name"] for c in manifest["artifact_digests"]["component_inputs"]] == order
    assert [c["name"] for c in package["component_inventory"]] == order


# ---------------------------------------------------------------- output formats


def read_with_mda(**kw):
    def read(path):
        import MDAnalysis as mda

        u = mda.Universe(str(path), **kw)
        return u.atoms.positions, None if u.dimensions is None else u.dimensions[:3]
    return read


def read_with_gemmi(path):
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(path))
    return np.array([a.atom.pos.tolist() for a in st[0].all()]), np.array(st.cell.parameters[:3])


def read_with_parmed(path):
    parmed = pytest.importorskip("parmed")
    return parmed.amber.Rst7.open(str(path)).coordinates.reshape(-1, 3), None


def flat(doc, at=()):
    """Leaves of a JSON document by their key path."""
    if isinstance(doc, dict):
        return {k: v for key, value in doc.items() for k, v in flat(value, at + (key,)).items()}
    if isinstance(doc, list):
        return {k: v for i, value in enumerate(doc) for k, v in flat(value, at + (i,)).items()}
    return {at: doc}


# Each format the agent writes, read back by a peer (which gives Angstrom),
# holds the box and coordinates of the PDB of the same request: every file is
# written in the length unit its format defines, GRO in nanometres, whether
# the packing converged or not. Tolerance: the coarser of the two formats'
# precisions (GRO keeps 0.01 A, PDB 0.001 A).
AGENT_FORMATS = [  # format, converged, peer reader, coordinate tolerance in A
    ("gro", True, read_with_mda(), 6e-3),
    ("gro", False, read_with_mda(), 6e-3),
    ("xyz", True, read_with_mda(), 6e-4),
    ("mol2", True, read_with_mda(), 6e-4),
    ("crd", True, read_with_mda(format="CRD"), 6e-4),
    ("lmp", True, read_with_mda(format="DATA"), 6e-4),
    ("mmcif", True, read_with_gemmi, 6e-4),
    ("rst7", True, read_with_parmed, 6e-4),
]


@pytest.mark.parametrize("fmt, converged, reader, tol", AGENT_FORMATS,
                         ids=[f"{f[0]}-{'converged' if f[1] else 'unconverged'}" for f in AGENT_FORMATS])
def test_every_output_format_holds_the_pdb_box_and_coordinates(vp, workdir, fmt, converged, reader, tol):
    request = example(vp, "components_amorphous_bulk")
    request["environment"]["box"]["size_angstrom"] = [30.0, 31.0, 32.0]
    if not converged:  # the dopants of the unconverged run above
        request = edited(request, lambda r: r["components"].pop(0), set_at(["components", 0, "count"], 6),
                         set_at(["environment", "box", "size_angstrom"], 9.45))
    runs = {}
    for f in ("pdb", fmt):
        r = edited(request, set_at(["outputs", "format"], f),
                   *[set_at(["outputs", k], f"{f}/out.{k}") for k in ("manifest", "md_package")],
                   set_at(["outputs", "coordinates"], f"{f}/packed.{f}"))
        code, env = vp.pack_agent_run(json.dumps(r))
        assert code == (0 if converged else 4), env
        runs[f] = {k: Path(v) for k, v in env["artifacts"].items()}
    xyz_pdb, _ = read_pdb(runs["pdb"]["coordinates"])
    cryst1 = next(line for line in open(runs["pdb"]["coordinates"]) if line.startswith("CRYST1"))
    box_pdb = np.array([float(cryst1[6:15]), float(cryst1[15:24]), float(cryst1[24:33])])
    xyz, box = reader(runs[fmt]["coordinates"])
    assert xyz.shape == xyz_pdb.shape
    assert np.abs(xyz - xyz_pdb).max() <= tol
    if box is not None:
        np.testing.assert_allclose(box, box_pdb, atol=1e-3)
    if fmt == "gro":
        lines = runs[fmt]["coordinates"].read_text().splitlines()
        assert [float(v) for v in lines[-1].split()] == pytest.approx(box_pdb / 10, abs=1e-5)
        assert ("packing not converged" in lines[0]) == (not converged)
        # The manifest and the MD package differ from the PDB run's only in
        # what names, digests or hashes the coordinates file and its format.
        for doc in ("manifest", "md_package"):
            a, b = (flat(json.loads(runs[f][doc].read_text())) for f in ("pdb", fmt))
            assert a.keys() == b.keys()
            differing = {k for k in a if a[k] != b[k]}
            assert all(k[-1] in ("coordinates", "path", "format", "output_format", "md_package", "request_hash",
                                 "engine_config_hash", "normalized_pack_config_hash") for k in differing), differing


# ---------------------------------------------------------------- outputs checked first, failures that name their file


def test_outputs_are_checked_before_packing_and_failed_runs_leave_no_folder(vp, workdir, capfd):
    # A manifest path that is a folder fails before a molecule is placed
    # (at 30 A padding the packing alone takes most of a second), and the
    # folders made for the other outputs are gone again.
    Path("taken").mkdir()
    request = edited(example(vp, "polymer_build_handoff"), set_at(["environment", "box", "padding_angstrom"], 30.0),
                     set_at(["outputs", "coordinates"], "new/deep/system.pdb"), set_at(["outputs", "manifest"], "taken"),
                     set_at(["outputs", "md_package"], "new/system.md-ready.json"))
    code, env = vp.pack_agent_run(json.dumps(request), stream_ndjson=True)
    events = events_of(capfd.readouterr().err)
    assert code == 4 and env["error"]["code"] == "E_OUTPUT_WRITE", env
    assert env["error"]["message"].startswith("io error: cannot write 'taken': Is a directory"), env["error"]["message"]
    assert "packing" not in [e.get("phase") for e in events]
    assert not Path("new").exists() and os.listdir("taken") == []


@pytest.mark.parametrize("output", ["coordinates", "manifest", "md_package"])
def test_outputs_in_a_folder_that_takes_no_file_fail_before_packing(vp, workdir, capfd, unwritable_folder, output):
    target = str(unwritable_folder / "system.out")
    request = edited(example(vp, "polymer_build_handoff"), set_at(["environment", "box", "padding_angstrom"], 30.0),
                     set_at(["outputs", output], target))
    code, env = vp.pack_agent_run(json.dumps(request), stream_ndjson=True)
    events = events_of(capfd.readouterr().err)
    assert code == 4, env
    [error] = env["errors"]
    assert (error["code"], error["path"]) == ("E_OUTPUT_WRITE", f"/outputs/{output}"), error
    assert error["message"].startswith(f"io error: cannot write '{target}': "), error["message"]
    assert "packing" not in [e.get("phase") for e in events]
    assert not Path("outputs").exists()


FILE_FAILURES = {
    # request change, code, pointer, start of the message
    "the coordinates are a folder": (set_at(["outputs", "coordinates"], "existing_dir"), "E_OUTPUT_WRITE",
                                     "/outputs/coordinates", "io error: cannot write 'existing_dir': Is a directory"),
    "the manifest is a folder": (set_at(["outputs", "manifest"], "existing_dir"), "E_OUTPUT_WRITE",
                                 "/outputs/manifest", "io error: cannot write 'existing_dir': Is a directory"),
    "the package is a folder": (set_at(["outputs", "md_package"], "existing_dir"), "E_OUTPUT_WRITE",
                                "/outputs/md_package", "io error: cannot write 'existing_dir': Is a directory"),
    "a structure is not there": (set_at(["components", 1, "source", "artifact", "path"], "inputs/gone.pdb"),
                                 "E_INPUT_READ", "/components/1/source/artifact/path",
                                 "input read failed: io error: components[1].source.artifact.path 'inputs/gone.pdb': "
                                 "No such file or directory"),
    "a handoff's coordinates are not there": (
        set_at(["components", 0, "source", "polymer_build", "coordinates"], "gone.pdb"), "E_INPUT_READ",
        "/components/0/source/polymer_build/coordinates",
        "input read failed: io error: components[0].source.polymer_build.build_manifest "
        "'inputs/pack_polymer.build.json' names the coordinates 'inputs/gone.pdb': No such file or directory"),
}


@pytest.mark.parametrize("case", FILE_FAILURES, ids=list(FILE_FAILURES))
def test_file_failures_name_the_file_and_its_field(vp, workdir, case):
    change, code_name, pointer, message = FILE_FAILURES[case]
    Path("existing_dir").mkdir()
    text = json.dumps(edited(example(vp, "components_amorphous_bulk"), change))
    answers = [vp.pack_agent_run(text)]
    if code_name == "E_INPUT_READ":
        answers.append(vp.pack_agent_validate(text))
    for code, env in answers:
        assert code == 4, env
        [error] = env["errors"]
        assert (error["code"], error.get("path")) == (code_name, pointer), error
        assert error["message"].startswith(message), error["message"]
    assert os.listdir("existing_dir") == [] and not Path("outputs").exists()


def _manifest_listing_graph(name):
    """The build manifest, copied beside the original, listing `name` as its graph."""
    doc = json.loads(Path("inputs/pack_polymer.build.json").read_text())
    doc["artifacts"]["topology_graph"] = name
    Path("inputs/listing.build.json").write_text(json.dumps(doc))
    return {"build_manifest": "inputs/listing.build.json"}


def _graph_in_working_folder(name):
    """A graph file in the working folder, named by the request."""
    shutil.copy("inputs/pack_polymer.topology.json", name)
    return {"build_manifest": "inputs/pack_polymer.build.json", "topology_graph": name}


def _graph_not_parsing(name):
    """A graph file beside the build manifest that is not JSON."""
    Path("inputs", name).write_text("{nope}\n")
    return {"build_manifest": "inputs/pack_polymer.build.json", "topology_graph": name}


READ, PARSE = "failed to read topology_graph: ", "failed to parse topology_graph: "
NO_GRAPH = "No such file or directory (os error 2)"
UNREADABLE_GRAPHS = {
    # the polymer_build reference, and the message: a fixed opening, the file and where it came from, the cause
    "named by the request, found nowhere": (
        lambda: {"build_manifest": "inputs/pack_polymer.build.json", "topology_graph": "nowhere.json"},
        READ + "'inputs/nowhere.json' (polymer_build.topology_graph 'nowhere.json', resolved from the build manifest's "
        "folder 'inputs'): " + NO_GRAPH),
    "named by the request, only in the working folder": (
        lambda: _graph_in_working_folder("graph.json"),
        READ + "'inputs/graph.json' (polymer_build.topology_graph 'graph.json', resolved from the build manifest's "
        "folder 'inputs'): " + NO_GRAPH),
    "listed by the build manifest": (
        lambda: _manifest_listing_graph("gone.json"),
        READ + "'inputs/gone.json' (artifacts.topology_graph 'gone.json' of build manifest 'inputs/listing.build.json', "
        "resolved from the build manifest's folder 'inputs'): " + NO_GRAPH),
    "there, but not JSON": (
        lambda: _graph_not_parsing("bad.json"),
        PARSE + "'inputs/bad.json' (polymer_build.topology_graph 'bad.json', resolved from the build manifest's "
        "folder 'inputs'): key must be a string at line 1 column 2"),
}


@pytest.mark.parametrize("case", UNREADABLE_GRAPHS, ids=list(UNREADABLE_GRAPHS))
def test_an_unreadable_topology_graph_names_the_path_tried(vp, workdir, case):
    # The graph path is resolved from the build manifest's folder (inputs/),
    # whatever lies in the working folder; the message names what was tried.
    reference, detail = UNREADABLE_GRAPHS[case]
    text = json.dumps(edited(example(vp, "polymer_build_handoff"), set_at(["polymer_build"], reference())))
    for code, env in (vp.pack_agent_validate(text), vp.pack_agent_run(text)):
        assert code == 2, env
        [error] = env["errors"]
        assert (error["code"], error["path"], error["message"]) == (
            "E_CONFIG_VALIDATION", "/polymer_build/topology_graph", detail)


def test_a_pdb_that_falls_back_to_mmcif_is_announced(vp, workdir):
    # A four-letter residue name does not fit pdb-strict: the coordinates are
    # mmCIF, and the envelope and the manifest say where they went.
    lines = Path("inputs/pack_dopant.pdb").read_text().splitlines(True)
    Path("inputs/long_name.pdb").write_text("".join(l[:17] + "METX" + l[21:] if l.startswith("ATOM") else l
                                                    for l in lines))
    request = edited(example(vp, "solute_solvate"), set_at(["solute", "path"], "inputs/long_name.pdb"),
                     set_at(["solute", "topology"], None), set_at(["solute", "kind"], "small_molecule"),
                     set_at(["environment", "box"], {"mode": "padding", "padding_angstrom": 4.0, "shape": "cubic"}),
                     set_at(["environment", "ions"], {"neutralize": False}),
                     set_at(["outputs", "format"], "pdb-strict"), set_at(["outputs", "coordinates"], "outputs/s.pdb"))
    code, env = vp.pack_agent_run(json.dumps(request))
    assert code == 0, env
    assert env["artifacts"]["coordinates"] == "outputs/s.cif" and not Path("outputs/s.pdb").exists()
    [warning] = [w for w in env["warnings"] if w["code"] == "W_OUTPUT_FORMAT_FALLBACK"]
    assert "written as mmCIF to 'outputs/s.cif' instead of 'outputs/s.pdb'" in warning["message"]
    assert "residue name 'METX'" in warning["message"] and warning["path"] == "/outputs/coordinates"
    manifest = json.loads(Path(env["artifacts"]["manifest"]).read_text())
    assert warning in [{k: v for k, v in w.items() if v is not None} for w in manifest["warnings"]]
    assert manifest["outputs"]["format"] == "mmcif" and manifest["outputs"]["coordinates"] == "s.cif"


def _build_manifest_naming(key, value):
    def edit(r):
        doc = json.loads(Path("inputs/pack_polymer.build.json").read_text())
        doc["artifacts"][key] = value
        Path("inputs/edited.build.json").write_text(json.dumps(doc))
        r["polymer_build"]["build_manifest"] = "inputs/edited.build.json"
    return edit


UNREADABLE_INPUTS = [
    # request edit; the field (named in the message or as the error's pointer); what the message says
    ("a small molecule with no format", "solute_solvate", [set_at(["solute", "path"], "/dev/zero")],
     "solute.path", ["'/dev/zero'", "no file extension"]),
    ("a component structure that is not there", "components_amorphous_bulk",
     [set_at(["components", 1, "source", "artifact", "path"], "inputs/none.pdb")],
     "components[1].source.artifact.path", ["'inputs/none.pdb'", "No such file or directory"]),
    ("a build manifest that is not there", "polymer_build_handoff",
     [set_at(["polymer_build", "build_manifest"], "inputs/nowhere/b.json")],
     "polymer_build.build_manifest", ["'inputs/nowhere/b.json'", "No such file or directory"]),
    ("build coordinates that are not there", "polymer_build_handoff",
     [_build_manifest_naming("coordinates", "gone.pdb")],
     "polymer_build.build_manifest", ["'inputs/edited.build.json' names the coordinates 'inputs/gone.pdb'",
                                      "No such file or directory"]),
]


def pointer_of(field):
    return "/" + field.replace("[", ".").replace("]", "").replace(".", "/")


@pytest.mark.parametrize("name, mode, edits, field, texts", UNREADABLE_INPUTS, ids=[u[0] for u in UNREADABLE_INPUTS])
def test_unreadable_inputs_name_the_file_and_the_field(vp, workdir, name, mode, edits, field, texts):
    text = json.dumps(edited(example(vp, mode), *edits))
    for entry in (vp.pack_agent_validate, vp.pack_agent_run):
        code, env = entry(text)
        assert code != 0, env
        [error] = env["errors"]
        assert error.get("path") == pointer_of(field) or field in error["message"], (entry.__name__, error)
        for t in texts:
            assert t in error["message"], (entry.__name__, error)
    assert not Path("outputs").exists()
