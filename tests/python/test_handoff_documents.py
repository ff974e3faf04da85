"""The documents of the build -> pack path (a 20-mer random walk built from the
example bundle, solvated through the polymer_build_handoff request): every
file any of them names is found from that document's own folder, whichever
folders the build and the packing ran from; older build manifests, whose
force field was named from the bundle's folder, still hand over."""
import json
import os
import re
from pathlib import Path

import pytest

# A string that names a file: a path ending in one of the extensions the
# pipelines write or read.
FILE = re.compile(r"^\S+\.(json|pdb|cif|prmtop|inpcrd|ffxml)$")


def named_files(value):
    """Every file-like string anywhere in a JSON document."""
    if isinstance(value, dict):
        for v in value.values():
            yield from named_files(v)
    elif isinstance(value, list):
        for v in value:
            yield from named_files(v)
    elif isinstance(value, str) and FILE.match(value):
        yield value


def missing_from(document):
    doc = json.loads(document.read_text())
    names = list(named_files(doc))
    return names, [n for n in names if not (document.parent / n).exists()]


def build_20mer(vp, root, monkeypatch, drop=None):
    """The 20-mer random walk, built from root/build into built/rw20/, from
    the example bundle without its file `drop`."""
    bundle = root / "bundle" / "source.bundle.json"
    vp.build_agent_write_example_bundle(str(bundle))
    if drop:
        (bundle.parent / drop).unlink()
    (root / "build").mkdir()
    monkeypatch.chdir(root / "build")
    req = vp.build_agent_example("linear", os.path.relpath(bundle, root / "build"))
    req["target"]["n_repeat"] = 20
    assert req["realization"]["conformation_mode"] == "random_walk"
    req["artifacts"] = {k: v and "built/rw20/" + v.replace("pmma_50mer", "rw20") for k, v in req["artifacts"].items()}
    code, envelope = vp.build_agent_run(json.dumps(req))
    assert code == 0, envelope
    return root / "build" / envelope["artifacts"]["build_manifest"], envelope


def pack(vp, root, manifest, monkeypatch):
    """The polymer_build_handoff example from root/pack into packed/rw20/."""
    (root / "pack").mkdir(exist_ok=True)
    monkeypatch.chdir(root / "pack")
    req = vp.pack_agent_example("polymer_build_handoff")
    req["polymer_build"] = {"build_manifest": os.path.relpath(manifest, root / "pack")}
    req["outputs"].update(coordinates="packed/rw20/system.pdb", manifest="packed/rw20/system.manifest.json",
                          md_package="packed/rw20/system.md-ready.json")
    code, envelope = vp.pack_agent_run(json.dumps(req))
    assert code == 0, envelope
    return envelope


def test_every_path_of_every_document_is_found_from_its_folder(vp, tmp_path, monkeypatch):
    manifest, built = build_20mer(vp, tmp_path, monkeypatch)
    packed = pack(vp, tmp_path, manifest, monkeypatch)
    documents = [tmp_path / "build" / built["artifacts"][k] for k in ("build_manifest", "charge_manifest", "topology_graph")]
    documents += [tmp_path / "pack" / packed["artifacts"][k] for k in ("manifest", "md_package")]
    for document in documents:
        names, missing = missing_from(document)
        assert names and missing == [], (document.name, missing)

    # The bundle's force field and training topology are named, from each document's folder.
    build_doc = json.loads(manifest.read_text())
    charge = json.loads((tmp_path / "build" / built["artifacts"]["charge_manifest"]).read_text())
    bundle = tmp_path / "bundle"
    for document, ref in [(manifest, build_doc["artifacts"]["forcefield_ref"]),
                          (manifest, build_doc["md_ready_handoff"]["forcefield_ref"]),
                          (manifest, build_doc["resolved_inputs"]["resolved_source_artifacts"]["forcefield_ref"]),
                          (manifest, charge["forcefield_ref"]), (manifest, charge["source_topology_ref"])]:
        assert ref is not None and (document.parent / ref).resolve().parent == bundle.resolve(), ref
    pack_doc = json.loads((tmp_path / "pack" / packed["artifacts"]["manifest"]).read_text())
    package = json.loads((tmp_path / "pack" / packed["artifacts"]["md_package"]).read_text())
    assert pack_doc["outputs"]["coordinates"] == package["coordinates"]["path"] == "system.pdb"
    assert pack_doc["polymer_build_handoff"]["source_bundle"]["bundle_path"] == "../../../bundle/source.bundle.json"
    assert (tmp_path / "pack" / "packed" / "rw20" / pack_doc["polymer_build_handoff"]["forcefield_ref"]).samefile(
        bundle / "training.ffxml")


def test_the_packed_result_still_loads_in_openmm(vp, tmp_path, monkeypatch):
    """The MD-ready package leads to the packed coordinates; OpenMM reads them
    with the periodic box of the manifest."""
    app = pytest.importorskip("openmm.app")
    from openmm import unit

    manifest, _ = build_20mer(vp, tmp_path, monkeypatch)
    packed = pack(vp, tmp_path, manifest, monkeypatch)
    package_path = tmp_path / "pack" / packed["artifacts"]["md_package"]
    package = json.loads(package_path.read_text())
    helpers = package["md_engine_helpers"]["openmm"]
    pdb = app.PDBFile(str(package_path.parent / helpers["coordinates"]))
    box = json.loads((package_path.parent / helpers["pack_manifest"]).read_text())["final_box_size_angstrom"]
    vectors = pdb.topology.getPeriodicBoxVectors()
    assert [round(vectors[k][k].value_in_unit(unit.angstrom), 2) for k in range(3)] == \
        [round(b, 2) for b in box]
    assert pdb.topology.getNumAtoms() == packed["summary"]["total_atoms"]


def test_bundle_files_that_are_not_there_are_not_listed(vp, tmp_path, monkeypatch):
    manifest, built = build_20mer(vp, tmp_path, monkeypatch, drop="training.ffxml")
    charge = json.loads((tmp_path / "build" / built["artifacts"]["charge_manifest"]).read_text())
    doc = json.loads(manifest.read_text())
    assert doc["artifacts"]["forcefield_ref"] is None and doc["md_ready_handoff"]["forcefield_ref"] is None
    assert charge["forcefield_ref"] is None and charge["source_topology_ref"] is not None
    packed = pack(vp, tmp_path, manifest, monkeypatch)
    pack_manifest = tmp_path / "pack" / packed["artifacts"]["manifest"]
    assert json.loads(pack_manifest.read_text())["polymer_build_handoff"]["forcefield_ref"] is None
    assert missing_from(pack_manifest)[1] == []


def test_a_build_manifest_naming_the_force_field_from_the_bundle_still_hands_over(vp, tmp_path, monkeypatch):
    # Written before every path was named from the manifest's folder: the
    # bundle's own reference, as the bundle gives it.
    manifest, _ = build_20mer(vp, tmp_path, monkeypatch)
    doc = json.loads(manifest.read_text())
    doc["artifacts"]["forcefield_ref"] = doc["md_ready_handoff"]["forcefield_ref"] = "training.ffxml"
    manifest.write_text(json.dumps(doc, indent=2))
    packed = pack(vp, tmp_path, manifest, monkeypatch)
    pack_manifest = tmp_path / "pack" / packed["artifacts"]["manifest"]
    ref = json.loads(pack_manifest.read_text())["polymer_build_handoff"]["forcefield_ref"]
    assert (pack_manifest.parent / ref).samefile(tmp_path / "bundle" / "training.ffxml")
