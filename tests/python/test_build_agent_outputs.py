"""What a polymer build run leaves on disk: exactly the files it lists, under
their names only once the whole run succeeded, every path of a written
document relative to that document's folder; and the requests it refuses
before writing anything (colliding outputs, endless inputs, chains that do not
fit a PDB file, coordinates a relaxation turned into NaN)."""
import json
import os
import shutil
from pathlib import Path

import pytest

PDB_LOWEST, PDB_HIGHEST = -999.999, 9999.999


def write_bundle(vp, folder, mirror=False):
    """The example bundle in `folder`; `mirror` turns its training oligomer
    to point along -x, so extended chains grow towards negative x."""
    path = folder / "source.bundle.json"
    vp.build_agent_write_example_bundle(str(path))
    if mirror:
        training = folder / "training.pdb"
        lines = training.read_text().splitlines(True)
        training.write_text("".join(
            line[:30] + "%8.3f" % -float(line[30:38]) + line[38:] if line.startswith("ATOM") else line
            for line in lines))
    return path


@pytest.fixture(scope="module")
def bundle(vp, tmp_path_factory):
    return write_bundle(vp, tmp_path_factory.mktemp("bundle"))


def request(vp, bundle_path, mode="linear", **realization):
    r = vp.build_agent_example(mode, str(bundle_path))
    r["realization"].update(realization)
    if r["realization"].get("relax") is None:  # raw coordinates come from a relaxation only
        r["artifacts"]["raw_coordinates"] = None
    return r


def run(vp, folder, req, monkeypatch):
    folder.mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(folder)
    return vp.build_agent_run(json.dumps(req))


def files_under(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}


def listed(envelope):
    return {p for p in envelope["artifacts"].values() if p is not None}


def pdb_coordinates(path):
    return [(float(line[30:38]), float(line[38:46]), float(line[46:54]))
            for line in path.read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]


# ---- long extended chains and the PDB columns


@pytest.mark.parametrize("mirror", [False, True], ids=["grows along +x", "grows along -x"])
def test_long_extended_chains_fit_the_pdb_columns_whichever_way_they_grow(vp, tmp_path, monkeypatch, mirror):
    parmed = pytest.importorskip("parmed")
    bundle_path = write_bundle(vp, tmp_path / "bundle", mirror)
    req = request(vp, bundle_path, conformation_mode="extended", relax=None)
    req["target"]["n_repeat"] = 800  # about 1,200 A long: past -999.999 when it grows along -x
    code, envelope = run(vp, tmp_path / "run", req, monkeypatch)
    assert code == 0, envelope
    assert files_under(tmp_path / "run") == listed(envelope)
    xyz = pdb_coordinates(tmp_path / "run" / req["artifacts"]["coordinates"])
    assert len(xyz) == envelope["summary"]["atom_count"]
    xs = [p[0] for p in xyz]
    assert max(xs) - min(xs) > 1000.0
    assert PDB_LOWEST <= min(min(p) for p in xyz) and max(max(p) for p in xyz) <= PDB_HIGHEST
    if mirror:  # moved so that its lower corner is at the origin
        assert min(xs) == pytest.approx(0.0, abs=1e-3)
    # The AMBER coordinates hold the same, moved chain (read by ParmEd).
    art = req["artifacts"]
    amber = parmed.load_file(art["topology"], xyz=art["inpcrd"])
    assert amber.coordinates[:, 0].min() == pytest.approx(min(xs), abs=1e-3)


def test_a_chain_longer_than_the_pdb_columns_is_refused_before_writing(vp, bundle, tmp_path, monkeypatch):
    req = request(vp, bundle, conformation_mode="extended", relax=None)
    req["target"]["n_repeat"] = 6600  # some 10,030 A of extended chain
    code, envelope = run(vp, tmp_path / "run", req, monkeypatch)
    assert code == 4 and [e["code"] for e in envelope["errors"]] == ["E_RUNTIME_BUILD"], envelope
    message = envelope["errors"][0]["message"]
    assert "6602 residues" in message and "spans 100" in message and "9999.999" in message, message
    assert files_under(tmp_path / "run") == set()


# ---- coordinates that are not numbers


def test_relaxation_to_non_finite_coordinates_is_a_build_error(vp, bundle, tmp_path, monkeypatch):
    req = request(vp, bundle)
    req["realization"]["relax"]["clash_scale"] = 3e38
    req["validation"] = {"depth": "deep"}
    monkeypatch.chdir(tmp_path)
    code, answer = vp.build_agent_validate(json.dumps(req))
    assert code == 2 and [e["code"] for e in answer["errors"]] == ["E_RUNTIME_BUILD"], answer
    assert "non-finite" in answer["errors"][0]["message"]

    code, envelope = run(vp, tmp_path / "run", req, monkeypatch)
    assert code == 4 and [e["code"] for e in envelope["errors"]] == ["E_RUNTIME_BUILD"], envelope
    assert "non-finite" in envelope["errors"][0]["message"]
    # The debug files the warnings name exist, and nothing else is left.
    named = [w["message"].split("'")[1] for w in envelope["warnings"] if w["code"] == "W_DEBUG_ARTIFACT"]
    assert sorted(named) == sorted(["pmma_50mer_built_solute.pdb", req["artifacts"]["raw_coordinates"]])
    assert files_under(tmp_path / "run") == set(named)


# ---- the training structure as the builder resolves it


@pytest.mark.parametrize("source", ["folder", "parameter bundle"])
def test_training_structure_given_as_a_folder_or_bundle_reaches_the_charge_step(
        vp, tmp_path, monkeypatch, source):
    bundle_path = write_bundle(vp, tmp_path / "bundle")
    folder = bundle_path.parent
    if source == "folder":
        (folder / "train").mkdir()
        shutil.copy(folder / "training.pdb", folder / "train" / "training_oligomer.pdb")
        ref = "train"
    else:
        ref = "polymer_param.json"
        (folder / ref).write_text(json.dumps(
            {"version": "polymer-param-source.bundle.v1", "training_structure": "training.pdb"}))
    doc = json.loads(bundle_path.read_text())
    doc["artifacts"]["source_coordinates"] = ref
    bundle_path.write_text(json.dumps(doc))

    code, envelope = run(vp, tmp_path / "run", request(vp, bundle_path), monkeypatch)
    assert code == 0, envelope
    code, plain = run(vp, tmp_path / "plain", request(vp, write_bundle(vp, tmp_path / "b2")), monkeypatch)
    assert code == 0, plain
    charge = json.loads((tmp_path / "run" / envelope["artifacts"]["charge_manifest"]).read_text())
    expected = json.loads((tmp_path / "plain" / plain["artifacts"]["charge_manifest"]).read_text())
    assert charge["net_charge_e"] == expected["net_charge_e"] is not None
    assert charge["charge_derivation"] == expected["charge_derivation"]


# ---- exactly the listed files, named only after success


def test_ensemble_runs_write_exactly_what_they_list(vp, bundle, tmp_path, monkeypatch):
    # One member: no ensemble manifest is written, so none is listed.
    req = request(vp, bundle, "ensemble", ensemble_size=1)
    code, one = run(vp, tmp_path / "one", req, monkeypatch)
    assert code == 0, one
    assert one["artifacts"]["ensemble_manifest"] is None
    assert files_under(tmp_path / "one") == listed(one)
    manifest = json.loads((tmp_path / "one" / req["artifacts"]["build_manifest"]).read_text())
    assert manifest["artifacts"]["ensemble_manifest"] is None

    # Three members: the listed raw coordinates hold member 0's, as the
    # coordinates do, and carry a digest.
    req = request(vp, bundle, "ensemble", ensemble_size=3)
    code, three = run(vp, tmp_path / "three", req, monkeypatch)
    assert code == 0, three
    members = {f"pmma_50mer{kind}.member_00{k}.pdb" for kind in ("", ".raw") for k in (1, 2, 3)}
    assert files_under(tmp_path / "three") == listed(three) | members
    folder = tmp_path / "three"
    assert (folder / "pmma_50mer.raw.pdb").read_bytes() == (folder / "pmma_50mer.raw.member_001.pdb").read_bytes()
    manifest = json.loads((folder / req["artifacts"]["build_manifest"]).read_text())
    assert manifest["artifact_digests"]["raw_coordinates"] is not None
    ensemble = json.loads((folder / req["artifacts"]["ensemble_manifest"]).read_text())
    assert [m["coordinates"] for m in ensemble["member_paths"]] == [f"pmma_50mer.member_00{k}.pdb" for k in (1, 2, 3)]


def test_failed_runs_leave_no_file_under_a_final_name(vp, bundle, tmp_path, monkeypatch):
    # The topology graph cannot be written (its path is a folder): nothing
    # else the run made is left either.
    req = request(vp, bundle)
    req["artifacts"]["topology_graph"] = "graph_dir"
    (tmp_path / "graph").mkdir()
    (tmp_path / "graph" / "graph_dir").mkdir()
    code, envelope = run(vp, tmp_path / "graph", req, monkeypatch)
    assert code == 4 and envelope["errors"][0]["path"] == "/artifacts/topology_graph", envelope
    assert files_under(tmp_path / "graph") == set()

    # The coordinates path is a folder: refused without a staged file beside it.
    req = request(vp, bundle)
    req["artifacts"]["coordinates"] = "existing_dir"
    (tmp_path / "coords" / "existing_dir").mkdir(parents=True)
    code, envelope = run(vp, tmp_path / "coords", req, monkeypatch)
    assert code == 4 and envelope["errors"][0]["code"] == "E_OUTPUT_WRITE", envelope
    assert files_under(tmp_path / "coords") == set()


# ---- requests refused before anything is built


def _raw(path):
    return lambda req, folder: req["artifacts"].update(raw_coordinates=path)


def _bundle_artifact(key, value):
    def change(req, folder):
        doc = json.loads(open(req["source_ref"]["bundle_path"]).read())
        doc["artifacts"][key] = value
        (folder / "changed.bundle.json").write_text(json.dumps(doc))
        req["source_ref"]["bundle_path"] = str(folder / "changed.bundle.json")
    return change


def _ensemble_of_three(change):
    def both(req, folder):
        req["realization"].update(conformation_mode="ensemble", ensemble_size=3)
        change(req, folder)
    return both


REFUSED = {
    "raw coordinates are the builder's staged file":
        (_raw("pmma_50mer_built_solute.pdb"), "E_OUTPUT_COLLISION", "/artifacts/raw_coordinates",
         "pmma_50mer_built_solute.pdb"),
    "raw coordinates are an ensemble member's file":
        (_ensemble_of_three(_raw("./pmma_50mer.member_002.pdb")), "E_OUTPUT_COLLISION", "/artifacts/raw_coordinates",
         "pmma_50mer.member_002.pdb"),
    "raw coordinates are the coordinates, spelt differently":
        (_raw("./pmma_50mer.pdb"), "E_OUTPUT_COLLISION", "/artifacts", "output artifact paths must differ"),
    "raw coordinates are the coordinates, by their absolute path":
        (lambda req, folder: req["artifacts"].update(raw_coordinates=str(folder / "run" / "pmma_50mer.pdb")),
         "E_OUTPUT_COLLISION", "/artifacts", "output artifact paths must differ"),
    "the bundle is a device":
        (lambda req, folder: req["source_ref"].update(bundle_path="/dev/zero"), "E_SOURCE_LOAD", None,
         "'/dev/zero' is not a regular file"),
    "the training structure is a device":
        (_bundle_artifact("source_coordinates", "/dev/zero"), "E_SOURCE_LOAD", "/source_ref/bundle_path",
         "'/dev/zero' is not a regular file"),
    "the source charge manifest is a device":
        (_bundle_artifact("source_charge_manifest", "/dev/zero"), "E_SOURCE_LOAD", "/source_ref/bundle_path",
         "'/dev/zero' is not a regular file"),
}


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_refused_requests_name_the_offending_path_and_write_nothing(vp, bundle, tmp_path, monkeypatch, case):
    change, code_name, pointer, text = REFUSED[case]
    req = request(vp, bundle)
    change(req, tmp_path)
    folder = tmp_path / "run"
    folder.mkdir()
    monkeypatch.chdir(folder)
    for answer in (vp.build_agent_validate(json.dumps(req)), vp.build_agent_run(json.dumps(req))):
        code, envelope = answer
        assert code == 2, envelope
        errors = [(e["code"], e.get("path")) for e in envelope["errors"]]
        assert (code_name, pointer) in errors, envelope
        assert any(text in e["message"] for e in envelope["errors"]), envelope
    assert files_under(folder) == set()


def test_packing_refuses_a_build_manifest_that_is_a_device(vp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = vp.pack_agent_example("polymer_build_handoff")
    req["polymer_build"] = {"build_manifest": "/dev/zero"}
    code, envelope = vp.pack_agent_run(json.dumps(req))
    assert code != 0 and envelope["status"] == "error"
    assert "'/dev/zero' is not a regular file" in json.dumps(envelope)


# ---- one path convention per written document


@pytest.mark.parametrize("members", [1, 2], ids=["ensemble of one", "ensemble of two"])
def test_documents_hold_paths_relative_to_their_own_folder(vp, bundle, tmp_path, monkeypatch, members):
    """Built from one folder into a subfolder, packed from another folder:
    every path of every written document resolves against that document's
    folder, and the packing pipeline finds the build's files. An ensemble of
    one writes no ensemble manifest, and no document names one."""
    build_dir, pack_dir = tmp_path / "build", tmp_path / "pack"
    pack_dir.mkdir()
    req = request(vp, os.path.relpath(bundle, build_dir), "ensemble", ensemble_size=members)
    req["artifacts"] = {key: value and "out/" + value for key, value in req["artifacts"].items()}
    code, envelope = run(vp, build_dir, req, monkeypatch)
    assert code == 0, envelope

    def resolves(document, value):
        assert value is not None
        assert (document.parent / value).exists(), (document.name, value)

    out = build_dir / "out"
    manifest_path = out / "pmma_50mer.build.json"
    manifest = json.loads(manifest_path.read_text())
    listings = (manifest["artifacts"], manifest["resolved_inputs"]["resolved_artifacts"],
                manifest["normalized_request"]["artifacts"])
    for listing in listings:
        for key, value in listing.items():
            if key != "forcefield_ref" and value is not None:
                resolves(manifest_path, value)
    for listing in listings + (envelope["artifacts"],):
        assert (listing["ensemble_manifest"] is None) == (members == 1), listing
    handoff = manifest["md_ready_handoff"]
    for value in (handoff["coordinates"]["path"], handoff["topology_graph"], handoff["topology"],
                  handoff["charge_manifest"], handoff["source_structure_path"],
                  manifest["source_bundle"]["bundle_path"], manifest["provenance"]["source_bundle_path"],
                  manifest["normalized_request"]["source_ref"]["bundle_path"],
                  manifest["resolved_inputs"]["source_bundle_path"],
                  manifest["resolved_inputs"]["resolved_source_artifacts"]["coordinates"],
                  manifest["resolved_inputs"]["resolved_artifacts"]["coordinates"],
                  manifest["normalized_request"]["artifacts"]["topology_graph"],
                  manifest["summary"]["relax"]["raw_coordinates"]):
        resolves(manifest_path, value)
    charge_path = out / "pmma_50mer.charge.json"
    charge = json.loads(charge_path.read_text())
    resolves(charge_path, charge["solute_path"])
    resolves(charge_path, charge["target_topology_ref"])
    ensemble_path = out / "pmma_50mer.ensemble.json"
    assert ensemble_path.exists() == (members > 1)
    if members > 1:
        ensemble = json.loads(ensemble_path.read_text())
        for member in ensemble["member_paths"]:
            resolves(ensemble_path, member["coordinates"])
        for value in ensemble["shared_artifacts"].values():
            resolves(ensemble_path, value)
    graph_path = out / "pmma_50mer.topology.json"
    resolves(graph_path, json.loads(graph_path.read_text())["relax_metadata"]["raw_coordinates"])

    monkeypatch.chdir(pack_dir)
    pack = vp.pack_agent_example("polymer_build_handoff")
    pack["polymer_build"] = {"build_manifest": os.path.relpath(manifest_path, pack_dir)}
    code, packed = vp.pack_agent_run(json.dumps(pack))
    assert code == 0, packed
    assert packed["summary"]["total_atoms"] > envelope["summary"]["atom_count"]


# ---- outputs that cannot be written


def _folder(name):
    return lambda folder: (folder / name).mkdir(parents=True)


def _file(name):
    return lambda folder: (folder / name).write_text("a file, not a folder\n")


UNWRITABLE = {
    # artifact, path asked for, what is in the way, the system's error
    "the coordinates are a folder": ("coordinates", "existing_dir", _folder("existing_dir"), "Is a directory"),
    "the build manifest is a folder": ("build_manifest", "made/m.json", _folder("made/m.json"), "Is a directory"),
    "the coordinates' parent is a file": ("coordinates", "blocker/x.pdb", _file("blocker"), "Not a directory"),
    "the topology graph is a folder in new folders":
        ("topology_graph", "new/deep/g.json", _folder("new/deep/g.json"), "Is a directory"),
    "an empty folder where the builder stages its copy":
        ("coordinates", "c.pdb", _folder("c_built_solute.pdb"), "its staged copy 'c_built_solute.pdb': Is a directory"),
}


@pytest.mark.parametrize("case", UNWRITABLE, ids=list(UNWRITABLE))
def test_unwritable_outputs_fail_first_naming_the_file(vp, bundle, tmp_path, monkeypatch, case):
    """E_OUTPUT_WRITE at the artifact's pointer, naming the file, before
    anything is built; the folders the run made for its other outputs are
    gone again, the ones that were there stay."""
    key, path, obstacle, reason = UNWRITABLE[case]
    folder = tmp_path / "run"
    folder.mkdir()
    obstacle(folder)
    req = request(vp, bundle)
    req["artifacts"][key] = path
    req["artifacts"]["inpcrd"] = "made/by/run/p.inpcrd"
    before = sorted(p.relative_to(folder) for p in folder.rglob("*"))
    code, envelope = run(vp, folder, req, monkeypatch)
    assert code == 4, envelope
    [error] = envelope["errors"]
    assert (error["code"], error["path"]) == ("E_OUTPUT_WRITE", "/artifacts/" + key), envelope
    assert error["message"].startswith(f"cannot write '{path}': {reason}"), error["message"]
    assert sorted(p.relative_to(folder) for p in folder.rglob("*")) == before


ARTIFACT_KEYS = ["coordinates", "raw_coordinates", "build_manifest", "charge_manifest", "inpcrd", "topology",
                 "topology_graph", "ensemble_manifest"]


@pytest.mark.parametrize("key", ARTIFACT_KEYS)
def test_artifacts_in_a_folder_that_takes_no_file_fail_first(vp, bundle, tmp_path, monkeypatch, unwritable_folder, key):
    """Each artifact in a folder no file can be created in: E_OUTPUT_WRITE at
    its pointer, naming it, before anything is built."""
    req = request(vp, bundle, "ensemble", ensemble_size=2) if key == "ensemble_manifest" else request(vp, bundle, "random_walk")
    target = str(unwritable_folder / f"polymer.{key}")
    req["artifacts"][key] = target
    code, envelope = run(vp, tmp_path / "run", req, monkeypatch)
    assert code == 4, envelope
    [error] = envelope["errors"]
    assert (error["code"], error["path"]) == ("E_OUTPUT_WRITE", "/artifacts/" + key), envelope
    assert error["message"].startswith(f"cannot write '{target}': "), error["message"]
    assert files_under(tmp_path / "run") == set()


# ---- inputs that cannot be read name the file


def _bundle_naming(key, value):
    """The bundle, written beside the original, naming `value` (relative to
    the bundle's folder) as its artifact `key`."""
    def change(req, folder):
        original = Path(req["source_ref"]["bundle_path"])
        doc = json.loads(original.read_text())
        doc["artifacts"][key] = value
        changed = original.with_name(f"{key}.bundle.json")
        changed.write_text(json.dumps(doc))
        req["source_ref"]["bundle_path"] = str(changed)
    return change


UNREADABLE = {
    # request change, exit code, error code, texts of the message
    "the bundle is not there":
        (lambda req, folder: req["source_ref"].update(bundle_path="nowhere/b.json"), 2, "E_SOURCE_LOAD",
         ["source_ref.bundle_path 'nowhere/b.json'", "No such file or directory"]),
    "the source charge manifest is not there":
        (_bundle_naming("source_charge_manifest", "gone.json"), 4, "E_CHARGE_HANDOFF",
         ["failed to load source charge manifest", "gone.json'", "No such file or directory"]),
    "the source topology is not there":
        (_bundle_naming("source_topology_ref", "gone.prmtop"), 4, "E_OUTPUT_WRITE",
         ["source_topology_ref", "gone.prmtop' cannot be read", "No such file or directory"]),
}


@pytest.mark.parametrize("case", UNREADABLE, ids=list(UNREADABLE))
def test_unreadable_inputs_name_the_file(vp, bundle, tmp_path, monkeypatch, case):
    change, exit_code, code_name, texts = UNREADABLE[case]
    req = request(vp, bundle)
    change(req, tmp_path)
    code, envelope = run(vp, tmp_path / "run", req, monkeypatch)
    assert code == exit_code, envelope
    [error] = envelope["errors"]
    assert error["code"] == code_name
    for text in texts:
        assert text in error["message"], error["message"]
    assert files_under(tmp_path / "run") == set()
