"""No run writes over a file its own request reads. Every output of a packing
request is tried on every file it reads (a polymer build handoff's manifest,
chain, topology, graph and charge manifest, the source bundle and its files,
an ensemble's members, a solute's files, the solvent template), and every
artifact of a build request on every file of its source bundle; spelt with
"." and "..", absolutely, through a symbolic link or a hard link, or derived
by default. Validation and the run refuse each with E_OUTPUT_COLLISION at the
output's pointer, naming both fields and the path, and every file is left
byte for byte as it was."""
import json
import os
import shutil
from pathlib import Path

import pytest

from conftest import DATA

CHAIN = {"build_manifest": "out/chain.build.json", "coordinates": "out/chain.pdb", "topology": "out/chain.prmtop",
         "topology_graph": "out/chain.topology.json", "charge_manifest": "out/chain.charge.json",
         "raw_coordinates": "out/chain.raw.pdb", "inpcrd": "out/chain.inpcrd"}
BUNDLE = ["bundle/source.bundle.json", "bundle/training.pdb", "bundle/training.prmtop", "bundle/training_charge.json",
          "bundle/training.ffxml"]


def build_request(vp, artifacts, mode="random_walk", **realization):
    r = vp.build_agent_example(mode, "bundle/source.bundle.json")
    r["target"]["n_repeat"] = 8
    r["realization"].update(realization)
    r["artifacts"] = dict(artifacts)
    return r


@pytest.fixture(scope="module")
def built(vp, tmp_path_factory):
    """A bundle, a chain built from it into out/ and an ensemble of two into ens/."""
    root = tmp_path_factory.mktemp("built")
    before = os.getcwd()
    os.chdir(root)
    try:
        vp.build_agent_write_example_bundle("bundle/source.bundle.json")
        code, env = vp.build_agent_run(json.dumps(build_request(vp, CHAIN)))
        assert code == 0, env
        ensemble = {k: v.replace("out/", "ens/") for k, v in CHAIN.items()}
        code, env = vp.build_agent_run(json.dumps(build_request(vp, ensemble, "ensemble", ensemble_size=2)))
        assert code == 0, env
    finally:
        os.chdir(before)
    return root


@pytest.fixture
def work(built, tmp_path, monkeypatch):
    """A copy of the built tree as the working folder, with links to its files."""
    shutil.copytree(built, tmp_path / "w")
    monkeypatch.chdir(tmp_path / "w")
    os.symlink("out", "out_link")
    os.symlink("out/chain.pdb", "alias.pdb")
    os.symlink("bundle/training.prmtop", "alias.prmtop")
    os.link("out/chain.prmtop", "hard.prmtop")
    return tmp_path / "w"


def snapshot(folder):
    """Every file under `folder` with its bytes (links by their target)."""
    files = {}
    for p in sorted(folder.rglob("*")):
        if p.is_symlink():
            files[str(p.relative_to(folder))] = os.readlink(p)
        elif p.is_file():
            files[str(p.relative_to(folder))] = p.read_bytes()
    return files


def refused_everywhere(entries, text, pointer, names, folder):
    """Validation and the run refuse `text` with E_OUTPUT_COLLISION at
    `pointer`, the message holding each of `names`; nothing is written."""
    before = snapshot(folder)
    for entry in entries:
        code, env = entry(text)
        assert code == 2, (entry.__name__, env)
        hits = [e for e in env["errors"] if (e["code"], e.get("path")) == ("E_OUTPUT_COLLISION", pointer)]
        assert hits, (entry.__name__, env["errors"])
        for name in names:
            assert name in hits[0]["message"], (entry.__name__, hits[0]["message"])
    assert snapshot(folder) == before


# ---------------------------------------------------------------- packing


def pack_request(vp, **outputs):
    r = vp.pack_agent_example("polymer_build_handoff")
    r["polymer_build"] = {"build_manifest": CHAIN["build_manifest"]}
    r["environment"]["box"]["padding_angstrom"] = 6.0
    r["outputs"].update(outputs)
    return r


# Each file a polymer build handoff reads, by the field the message names it with.
HANDOFF_FILES = {
    "build manifest": ("out/chain.build.json", "polymer_build.build_manifest"),
    "chain": ("out/chain.pdb", "coordinates of the build manifest"),
    "prmtop": ("out/chain.prmtop", "topology of the build manifest"),
    "topology graph": ("out/chain.topology.json", "topology_graph of the build manifest"),
    "charge manifest": ("out/chain.charge.json", "charge_manifest of the build manifest"),
    "raw chain": ("out/chain.raw.pdb", "artifacts.raw_coordinates of the build manifest"),
    "bundle": ("bundle/source.bundle.json", "source_bundle.bundle_path of the build manifest"),
    "training structure": ("bundle/training.pdb", "of the build manifest"),
}
PACK_CASES = [(output, name) for output in ("coordinates", "manifest", "md_package") for name in HANDOFF_FILES]


@pytest.mark.parametrize("output, name", PACK_CASES, ids=[f"{o}={n}" for o, n in PACK_CASES])
def test_pack_outputs_on_the_files_of_a_build_handoff(vp, work, output, name):
    path, reads_as = HANDOFF_FILES[name]
    text = json.dumps(pack_request(vp, **{output: path}))
    refused_everywhere((vp.pack_agent_validate, vp.pack_agent_run), text, f"/outputs/{output}",
                       [f"outputs.{output} '{path}'", reads_as], work)


def _solute(req):
    req.pop("polymer_build")
    req["solute"] = {"path": "inputs/dopant.pdb", "topology": "inputs/dopant.prmtop",
                     "charge_manifest": "inputs/charge.json", "kind": "small_molecule"}


def _ensemble_members(req):
    req.pop("polymer_build")
    req["environment"]["morphology"] = {"mode": "amorphous_bulk"}
    req["environment"]["box"] = {"mode": "fixed_size", "size_angstrom": 40.0, "shape": "cubic"}
    req["environment"]["solvent"] = {"mode": "none"}
    req["components"] = [{"name": f"chain_{k}", "count": 1, "source": {
        "kind": "polymer_build", "polymer_build": {"build_manifest": "ens/chain.build.json"}}} for k in (1, 2)]


def _link_to_folder(req):
    req["polymer_build"]["build_manifest"] = "out_link/chain.build.json"


OTHER_PACK_CASES = {
    # request change, output, path given, texts of the message
    "chain spelt with . and ..": (None, "coordinates", "./out/../out/chain.pdb", ["coordinates of the build manifest"]),
    "chain by its absolute path": (None, "coordinates", "{work}/out/chain.pdb", ["coordinates of the build manifest"]),
    "a link to the chain": (None, "coordinates", "alias.pdb", ["'out/chain.pdb'"]),
    "the chain, read through a linked folder": (_link_to_folder, "coordinates", "out/chain.pdb",
                                                ["'out_link/chain.pdb'"]),
    "a hard link of the prmtop": (None, "manifest", "hard.prmtop", ["topology of the build manifest"]),
    "the solute": (_solute, "coordinates", "inputs/dopant.pdb", ["solute.path"]),
    "the solute's topology": (_solute, "manifest", "inputs/dopant.prmtop", ["solute.topology"]),
    "the solute's charge manifest": (_solute, "md_package", "inputs/charge.json", ["solute.charge_manifest"]),
    "the build manifest of an ensemble": (_ensemble_members, "coordinates", "ens/chain.build.json",
                                          ["components[0].source.polymer_build.build_manifest"]),
    "an ensemble member": (_ensemble_members, "coordinates", "ens/chain.member_002.pdb",
                           ["member_paths[1].coordinates of the ensemble manifest"]),
    "the solvent template": (None, "coordinates", "data/tip3p.pdb", ["the water template of solvent model 'tip3p'"]),
}


@pytest.mark.parametrize("case", OTHER_PACK_CASES, ids=list(OTHER_PACK_CASES))
def test_pack_outputs_on_files_read_otherwise_or_named_otherwise(vp, work, monkeypatch, case):
    change, output, path, texts = OTHER_PACK_CASES[case]
    (work / "inputs").mkdir()
    shutil.copy(DATA / "pack_dopant.pdb", work / "inputs" / "dopant.pdb")
    shutil.copy(DATA / "pack_dopant.prmtop", work / "inputs" / "dopant.prmtop")
    shutil.copy(DATA / "pack_polymer_charge.json", work / "inputs" / "charge.json")
    templates = Path(vp.pack_resolve_chemistry('{"box_size_angstrom": 1}')["templates"]["solvent"]).parent
    shutil.copytree(templates, work / "data")
    monkeypatch.setenv("VORN_MD_PACK_DATA_DIR", str(work / "data"))
    path = path.format(work=work)
    req = pack_request(vp, **{output: path})
    if change:
        change(req)
    refused_everywhere((vp.pack_agent_validate, vp.pack_agent_run), json.dumps(req), f"/outputs/{output}",
                       [f"outputs.{output} '{path}'"] + texts, work)


def test_pack_outputs_elsewhere_still_run(vp, work):
    code, env = vp.pack_agent_run(json.dumps(pack_request(vp)))
    assert code == 0, env


FALLBACK = ("'new/p.cif', where outputs.coordinates is written as mmCIF when the system does not fit the PDB "
            "format,")
PACK_COLLISIONS = {
    # outputs, pointer, message after "output paths must differ: "
    "coordinates and manifest": ({"coordinates": "new/p.pdb", "manifest": "new/./p.pdb"}, "/outputs/manifest",
                                 "outputs.coordinates 'new/p.pdb' and outputs.manifest 'new/./p.pdb' are one file"),
    "manifest through a link": ({"coordinates": "new/p.pdb", "manifest": "new_link/p.pdb"}, "/outputs/manifest",
                                "outputs.coordinates 'new/p.pdb' and outputs.manifest 'new_link/p.pdb' are one file"),
    "manifest on the mmCIF fallback": ({"coordinates": "new/p.pdb", "manifest": "new/p.cif"}, "/outputs/manifest",
                                       "outputs.manifest 'new/p.cif' and " + FALLBACK + " are one file"),
    "package and coordinates": ({"coordinates": "new/p.pdb", "md_package": "./new/p.pdb"}, "/outputs/md_package",
                                "outputs.coordinates 'new/p.pdb' and outputs.md_package './new/p.pdb' are one file"),
    "package and manifest": ({"manifest": "new/m.json", "md_package": "new/m.json"}, "/outputs/md_package",
                             "outputs.manifest 'new/m.json' and outputs.md_package 'new/m.json' are one file"),
    "package named after the manifest": (
        {"coordinates": "new/m.md-ready.json", "manifest": "new/m.json", "md_package": None}, "/outputs/md_package",
        "outputs.coordinates 'new/m.md-ready.json' and outputs.md_package 'new/m.md-ready.json' (named after "
        "outputs.manifest) are one file"),
    "package on the mmCIF fallback": ({"coordinates": "new/p.pdb", "md_package": "new//p.cif"}, "/outputs/md_package",
                                      "outputs.md_package 'new//p.cif' and " + FALLBACK + " are one file"),
}


@pytest.mark.parametrize("case", PACK_COLLISIONS, ids=list(PACK_COLLISIONS))
def test_colliding_pack_outputs_are_named(vp, work, case):
    # Two outputs of a packing request that are one file, by any spelling or
    # link: E_OUTPUT_COLLISION at the later output, naming both paths, as
    # the build side does; nothing is written.
    outputs, pointer, message = PACK_COLLISIONS[case]
    (work / "new").mkdir()
    os.symlink("new", "new_link")
    req = pack_request(vp, **{"coordinates": "new/p.pdb", "manifest": "new/m.json", "md_package": "new/m.md.json"})
    req["outputs"].update(outputs)
    req["outputs"] = {k: v for k, v in req["outputs"].items() if v is not None}
    for entry in (vp.pack_agent_validate, vp.pack_agent_run):
        code, env = entry(json.dumps(req))
        assert code == 2, env
        assert [(e["code"], e.get("path"), e["message"]) for e in env["errors"]] == \
            [("E_OUTPUT_COLLISION", pointer, "output paths must differ: " + message)]
    assert list((work / "new").iterdir()) == []


# ---------------------------------------------------------------- building


BUILD_KEYS = ["coordinates", "raw_coordinates", "build_manifest", "charge_manifest", "inpcrd", "topology",
              "topology_graph", "ensemble_manifest"]
BUILD_CASES = [(key, path) for key in BUILD_KEYS for path in BUNDLE]


def build_artifacts(**changes):
    artifacts = {k: v.replace("out/", "new/") for k, v in CHAIN.items()}
    artifacts.update(changes)
    return artifacts


@pytest.mark.parametrize("key, path", BUILD_CASES, ids=[f"{k}={Path(p).name}" for k, p in BUILD_CASES])
def test_build_artifacts_on_the_files_of_the_bundle(vp, work, key, path):
    mode, extra = ("ensemble", {"ensemble_size": 2}) if key == "ensemble_manifest" else ("random_walk", {})
    req = build_request(vp, build_artifacts(**{key: path}), mode, **extra)
    reads_as = "source_ref.bundle_path" if path.endswith("bundle.json") else "of the source bundle"
    refused_everywhere((vp.build_agent_validate, vp.build_agent_run), json.dumps(req), f"/artifacts/{key}",
                       [f"artifacts.{key} '{path}'", reads_as], work)


def _bundle_through_link(req):
    os.symlink("bundle", "bundle_link")
    req["source_ref"]["bundle_path"] = "bundle_link/source.bundle.json"


def _bundle_naming_a_staged_file(req):
    doc = json.loads(Path("bundle/source.bundle.json").read_text())
    shutil.copy("bundle/training.pdb", "bundle/chain_built_solute.pdb")
    doc["artifacts"]["source_coordinates"] = "chain_built_solute.pdb"
    Path("bundle/staged.bundle.json").write_text(json.dumps(doc))
    req["source_ref"]["bundle_path"] = "bundle/staged.bundle.json"


OTHER_BUILD_CASES = {
    # request change, artifact changes, pointer, texts of the message
    "training structure spelt with . and ..": (None, {"coordinates": "./bundle/../bundle/training.pdb"},
                                               "/artifacts/coordinates", ["artifacts.source_coordinates"]),
    "a link to the training topology": (None, {"topology": "alias.prmtop"}, "/artifacts/topology",
                                        ["'bundle/training.prmtop'", "artifacts.source_topology_ref"]),
    "the bundle read through a linked folder": (_bundle_through_link, {"build_manifest": "bundle/source.bundle.json"},
                                                "/artifacts/build_manifest", ["'bundle_link/source.bundle.json'"]),
    "the topology derived beside the coordinates": (None, {"coordinates": "bundle/training.x", "topology": None},
                                                    "/artifacts/topology", ["artifacts.topology 'bundle/training.prmtop'"]),
    "the training structure is the builder's staged copy": (
        _bundle_naming_a_staged_file, {"coordinates": "bundle/chain.pdb"}, "/artifacts/coordinates",
        ["'bundle/chain_built_solute.pdb'", "the builder's staged coordinates"]),
}


@pytest.mark.parametrize("case", OTHER_BUILD_CASES, ids=list(OTHER_BUILD_CASES))
def test_build_artifacts_on_bundle_files_named_otherwise(vp, work, case):
    change, artifacts, pointer, texts = OTHER_BUILD_CASES[case]
    req = build_request(vp, build_artifacts(**artifacts))
    if change:
        change(req)
    refused_everywhere((vp.build_agent_validate, vp.build_agent_run), json.dumps(req), pointer, texts, work)


def test_colliding_build_artifacts_are_named(vp, work):
    req = build_request(vp, build_artifacts(raw_coordinates="./new/chain.pdb", topology_graph="new/chain.pdb"))
    for entry in (vp.build_agent_validate, vp.build_agent_run):
        code, env = entry(json.dumps(req))
        assert code == 2
        [error] = [e for e in env["errors"] if e["code"] == "E_OUTPUT_COLLISION"]
        assert error["path"] == "/artifacts"
        assert error["message"] == ("output artifact paths must differ: artifacts.coordinates 'new/chain.pdb' and "
                                    "artifacts.raw_coordinates './new/chain.pdb' are one file")
    assert not Path("new").exists()
