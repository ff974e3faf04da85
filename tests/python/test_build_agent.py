"""The build contract from Python: capabilities, schemas checked by jsonschema,
the example source bundle in memory and on disk (its training files read back
by ParmEd), and the example build requests."""
import json
import os

import pytest

jsonschema = pytest.importorskip("jsonschema")

SCHEMA_KINDS = ["source_bundle", "request", "result", "event", "build_manifest", "charge_manifest",
                "topology_graph"]
TRAINING_FILES = ["training.pdb", "training.prmtop", "training_charge.json", "training.ffxml"]
UNKNOWN_KIND = "invalid config: schema target must be source_bundle, request, result, event, build_manifest, " \
               "charge_manifest, or topology_graph"


def assert_keys_sorted(doc, where="$"):
    """Every dict lists its keys in ascending byte order, at every level."""
    if isinstance(doc, dict):
        keys = list(doc)
        assert keys == sorted(keys, key=lambda k: k.encode()), where
        for k, v in doc.items():
            assert_keys_sorted(v, f"{where}.{k}")
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            assert_keys_sorted(v, f"{where}[{i}]")


def validator(vp, kind):
    return jsonschema.Draft7Validator(vp.build_agent_schema(kind))


# ---- capabilities


def test_capabilities_agree_with_the_other_discovery_documents(vp):
    caps = vp.build_agent_capabilities()
    assert caps == vp.build_agent_capabilities()
    assert len(caps) == 25
    assert_keys_sorted(caps)
    modes = caps["supported_target_modes"]
    assert len(modes) == 7 and caps["declared_target_modes"] == modes == caps["executable_target_modes"]
    # The example bundle offers every mode the builder executes.
    assert vp.build_agent_example_bundle()["capabilities"]["supported_target_modes"] == modes
    # Every advertised schema target is answered, titled and tagged as advertised.
    assert caps["schema_targets"] == SCHEMA_KINDS
    versions = caps["schema_versions"]
    assert versions["source_bundle"] == vp.build_agent_example_bundle()["schema_version"]
    assert versions["build_request"] == vp.build_agent_example()["schema_version"]
    assert caps["realization_mode_map"] == {"aligned": "extended", "ensemble": "random_walk",
                                           "extended": "extended", "random_walk": "random_walk"}
    assert set(caps["realization_mode_map"]) == set(caps["supported_realization_modes"])
    assert set(caps["realization_mode_map"].values()) == set(caps["base_conformation_modes"])
    assert caps["default_validation_depth"] in caps["supported_validation_depths"]
    major, minor, patch = caps["builder_version"].split(".")
    assert all(p.isdigit() for p in (major, minor, patch))
    assert len(caps["topology_graph_features"]) == 19


# ---- schemas


@pytest.mark.parametrize("kind", SCHEMA_KINDS)
def test_schema_is_a_draft7_schema_with_its_title(vp, kind):
    schema = vp.build_agent_schema(kind)
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    title = {"source_bundle": "SourceBundle", "request": "BuildRequest", "result": "ResultEnvelopeSchema",
             "event": "RunEvent", "build_manifest": "BuildManifestSchema", "charge_manifest": "ChargeManifest",
             "topology_graph": "TopologyGraph"}[kind]
    assert schema["title"] == title
    assert_keys_sorted(schema)
    # References point into "definitions", never stand beside other keywords, and
    # optional members admit null without the "nullable" keyword.
    text = json.dumps(schema)
    assert '"nullable"' not in text

    def walk(node):
        if isinstance(node, dict):
            if "$ref" in node:
                assert list(node) == ["$ref"], node
                assert node["$ref"].removeprefix("#/definitions/") in schema["definitions"]
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(schema)
    assert schema == vp.build_agent_schema(kind)


def test_schema_kinds_and_refusals(vp):
    assert vp.build_agent_schema() == vp.build_agent_schema("request")
    assert vp.build_agent_schema("source") == vp.build_agent_schema("source_bundle")
    result = vp.build_agent_schema("result")
    assert list(result) == ["$schema", "anyOf", "definitions", "title"]
    assert result["anyOf"] == [{"$ref": "#/definitions/SuccessEnvelope"}, {"$ref": "#/definitions/ErrorEnvelope"}]
    for kind in ["Request", " request", "request ", "", "charge-manifest", "Source"]:
        with pytest.raises(RuntimeError) as e:
            vp.build_agent_schema(kind)
        assert str(e.value) == UNKNOWN_KIND, kind
    for bad in [None, b"request", 1]:
        with pytest.raises(TypeError, match="kind"):
            vp.build_agent_schema(bad)


# ---- the example bundle


def test_example_bundle_is_self_consistent(vp):
    bundle = vp.build_agent_example_bundle()
    assert bundle == vp.build_agent_example_bundle()
    assert_keys_sorted(bundle)
    assert list(bundle) == ["artifacts", "bundle_id", "capabilities", "charge_model", "junction_library",
                            "motif_library", "provenance", "schema_version", "training_context", "unit_library"]
    assert bundle["provenance"] == {} and bundle["charge_model"] == {}
    validator(vp, "source_bundle").validate(bundle)

    units, junctions = bundle["unit_library"], bundle["junction_library"]
    assert list(units) == ["A", "B", "H", "T"]
    assert all(j in junctions for u in units.values() for j in u["junctions"].values())
    support = bundle["capabilities"]["sequence_token_support"]
    assert support["tokens"] == ["H", "A", "B", "T", "M2"]
    pairs = support["allowed_adjacencies"]
    assert pairs[0] == ["H", "A"] and pairs[-1] == ["H", "T"] and len(pairs) == 9
    assert all(a in units and b in units for a, b in pairs)
    assert all(a != "T" and b != "H" for a, b in pairs)
    motif = bundle["motif_library"]["M2"]
    assert [n["token"] for n in motif["nodes"]] == ["A", "B"]
    assert all(n["token"] in units for n in motif["nodes"])
    assert len(bundle["training_context"]["notes"]) == 199
    assert sorted(bundle["artifacts"].values()) == sorted(TRAINING_FILES)


def test_written_bundle_folder(vp, tmp_path):
    parmed = pytest.importorskip("parmed")
    path = tmp_path / "out" / "source.bundle.json"
    bundle = vp.build_agent_write_example_bundle(str(path))
    assert bundle == vp.build_agent_example_bundle()
    folder = path.parent
    assert sorted(os.listdir(folder)) == sorted(["source.bundle.json"] + TRAINING_FILES)

    text = path.read_text()
    assert text.endswith("}\n") and not text.endswith("\n\n")
    assert json.loads(text) == bundle and next(iter(json.loads(text))) == "artifacts"
    assert (folder / "training.ffxml").read_bytes() == b"<ForceField/>\n"
    assert len((folder / "training.pdb").read_bytes()) == 241
    charge = json.loads((folder / "training_charge.json").read_text())
    assert charge == {"head_charge_e": 0.5, "repeat_charge_e": 1.0, "tail_charge_e": 0.5,
                      "version": "vorn-build.charge-manifest.v1"}
    assert '"repeat_charge_e": 1.0' in (folder / "training_charge.json").read_text()
    validator(vp, "charge_manifest").validate(charge)

    # ParmEd reads the training structure and topology: one carbon per residue, the
    # residues named as the bundle's templates, the selectors naming their atoms.
    pdb = parmed.load_file(str(folder / "training.pdb"))
    top = parmed.load_file(str(folder / "training.prmtop"))
    resnames = {u: bundle["unit_library"][u]["template_resname"] for u in "HAT"}
    for structure in (pdb, top):
        assert [r.name for r in structure.residues] == [resnames["H"], resnames["A"], resnames["T"]]
        assert [a.name for a in structure.atoms] == ["C1", "C2", "C3"]
    junctions = bundle["junction_library"]
    for unit, atom in zip("HAT", ["C1", "C2", "C3"]):
        for port in ("head", "tail"):
            assert junctions[bundle["unit_library"][unit]["junctions"][port]]["attach_atom"]["selector"] == \
                f"name {atom}"
    assert [a.xx for a in pdb.atoms] == [0.0, 3.0, 6.0]
    assert [round(a.charge, 6) for a in top.atoms] == [0.5, 1.0, 0.5]
    assert [(b.atom1.idx, b.atom2.idx) for b in top.bonds] == [(0, 1), (1, 2)]
    assert (top.bonds[0].type.k, round(top.bonds[0].type.req, 4)) == (310.0, 1.53)
    # The equilibrium angle is 109.5 degrees (the file holds radians).
    assert top.angles[0].type.theteq == pytest.approx(109.5, abs=1e-4)
    assert len(top.dihedrals) == 0

    first = {f: (folder / f).read_bytes() for f in os.listdir(folder)}
    vp.build_agent_write_example_bundle(str(path))
    assert {f: (folder / f).read_bytes() for f in os.listdir(folder)} == first


def test_bundle_written_by_bare_name_goes_to_the_current_folder(vp, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vp.build_agent_write_example_bundle("bundle.json")
    assert sorted(os.listdir(tmp_path)) == sorted(["bundle.json"] + TRAINING_FILES)


def test_bundle_write_failures(vp, tmp_path):
    # A folder in the way of the bundle file, and a file in the way of its folder:
    # the operating system's text, no training file written.
    (tmp_path / "taken").mkdir()
    (tmp_path / "plain").write_text("x")
    for path, text in [(tmp_path / "taken", "Is a directory (os error 21)"),
                       (tmp_path / "plain" / "b.json", "Not a directory (os error 20)")]:
        with pytest.raises(RuntimeError) as e:
            vp.build_agent_write_example_bundle(str(path))
        assert str(e.value) == text
    assert sorted(os.listdir(tmp_path)) == ["plain", "taken"]
    assert os.listdir(tmp_path / "taken") == []
    with pytest.raises(TypeError, match="path"):
        vp.build_agent_write_example_bundle(tmp_path / "x.json")


def test_bundle_write_stops_at_the_first_failing_training_file(vp, tmp_path):
    # A folder where the topology goes: the prmtop writer's error with its kind
    # prefix; the files before it are written, those after it are not.
    (tmp_path / "training.prmtop").mkdir()
    with pytest.raises(RuntimeError) as e:
        vp.build_agent_write_example_bundle(str(tmp_path / "source.bundle.json"))
    assert str(e.value) == "io error: Is a directory (os error 21)"
    assert sorted(os.listdir(tmp_path)) == ["source.bundle.json", "training.pdb", "training.prmtop"]


# ---- example requests

# mode -> (target mode, conformation mode, alignment axis, ensemble size)
EXAMPLES = {
    "random_walk": ("linear_homopolymer", "random_walk", None, None),
    "extended": ("linear_homopolymer", "extended", None, None),
    "aligned": ("linear_homopolymer", "aligned", "z", None),
    "sequence": ("linear_sequence_polymer", "random_walk", None, None),
    "ensemble": ("linear_sequence_polymer", "ensemble", None, 4),
    "block": ("block_copolymer", "random_walk", None, None),
    "random": ("random_copolymer", "random_walk", None, None),
    "star": ("star_polymer", "aligned", "z", None),
    "branched": ("branched_polymer", "aligned", "z", None),
    "graph": ("polymer_graph", "random_walk", None, None),
}
FULL_NAMES = {"block": "block_copolymer", "random": "random_copolymer", "star": "star_polymer",
              "branched": "branched_polymer", "graph": "polymer_graph"}


def test_example_requests(vp):
    request_schema = validator(vp, "request")
    bundle = vp.build_agent_example_bundle()
    units = bundle["unit_library"]
    shared = None
    for mode, (target, conformation, axis, size) in EXAMPLES.items():
        req = vp.build_agent_example(mode, "b/source.bundle.json")
        assert_keys_sorted(req)
        request_schema.validate(req)
        assert req["target"]["mode"] == target, mode
        r = req["realization"]
        assert (r["conformation_mode"], r["alignment_axis"], r["ensemble_size"]) == (conformation, axis, size)
        assert (req["conformer_policy"] is not None) == (mode == "graph")
        assert (req["artifacts"]["ensemble_manifest"] is not None) == (mode == "ensemble")
        assert req["source_ref"] == {"bundle_id": bundle["bundle_id"], "bundle_path": "b/source.bundle.json"}
        if mode in FULL_NAMES:
            assert vp.build_agent_example(FULL_NAMES[mode], "b/source.bundle.json") == req
        # What every example shares, whatever its target.
        common = {k: v for k, v in req.items() if k not in ("target", "conformer_policy")}
        common["realization"] = {"relax": r["relax"], "seed": r["seed"]}
        common["artifacts"] = {k: v for k, v in req["artifacts"].items() if k != "ensemble_manifest"}
        assert common == (shared := shared or common)
        # Only the bundle's unit tokens and ports are named.
        text = json.dumps(req["target"])
        for key in ("token", "repeat_unit", "core_token"):
            for value in _values_of(req["target"], key):
                assert value in units, (mode, key, value)
        assert "M2" not in text
    assert shared["realization"] == {"relax": {"clash_scale": 0.9, "mode": "graph_spring", "step_scale": 0.25,
                                               "steps": 64}, "seed": 12345}
    assert isinstance(shared["realization"]["relax"]["clash_scale"], float)
    policy = vp.build_agent_example("graph")["conformer_policy"]
    assert policy["edge_overrides"] == [{"edge_id": "e2", "torsion_deg": 60.0, "torsion_mode": "fixed_deg"}]
    assert isinstance(policy["edge_overrides"][0]["torsion_deg"], float)


def _values_of(doc, key):
    if isinstance(doc, dict):
        for k, v in doc.items():
            if k == key:
                yield v
            yield from _values_of(v, key)
    elif isinstance(doc, list):
        for v in doc:
            yield from _values_of(v, key)


def test_example_request_names_fall_to_the_default(vp):
    default = vp.build_agent_example()
    assert default == vp.build_agent_example("random_walk", "source.bundle.json")
    for mode in ["linear_homopolymer", "linear_sequence_polymer", "", "Star", "SEQUENCE", " star", "star "]:
        assert vp.build_agent_example(mode) == default, mode
    assert vp.build_agent_example(bundle_path="")["source_ref"]["bundle_path"] == ""
    assert vp.build_agent_example(bundle_path=" x/../y ")["realization"] == default["realization"]
    assert vp.build_agent_example(bundle_path=" x/../y ")["source_ref"]["bundle_path"] == " x/../y "
    for bad in [dict(mode=None), dict(bundle_path=None), dict(mode=b"star"), dict(nope="x")]:
        with pytest.raises(TypeError):
            vp.build_agent_example(**bad)
    for f in (vp.build_agent_capabilities, vp.build_agent_example_bundle):
        with pytest.raises(TypeError):
            f(1)
