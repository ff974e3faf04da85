"""The build contract from Python: capabilities, schemas checked by jsonschema,
the example source bundle in memory and on disk (its training files read back
by ParmEd), and the example build requests."""
import json
import os
from unittest.mock import ANY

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


# ---- source bundle inspection


def _write(path, doc):
    path.write_text(json.dumps(doc))
    return str(path)


def test_inspecting_the_example_bundle(vp, tmp_path):
    path = tmp_path / "b" / "source.bundle.json"
    bundle = vp.build_agent_write_example_bundle(str(path))
    code, summary = vp.build_agent_inspect_source(str(path))
    assert code == 0
    assert_keys_sorted(summary)
    assert len(summary) == 16 and summary["status"] == "ok"
    assert summary["unit_tokens"] == ["A", "B", "H", "T"] and summary["motif_tokens"] == ["M2"]
    assert summary["topology_transfer_supported"] is True
    for key in ("artifacts", "bundle_id", "schema_version", "training_context"):
        assert summary[key] == bundle[key], key
    for key, value in bundle["capabilities"].items():
        assert summary[key] == value, key
    caps = vp.build_agent_capabilities()
    assert summary["artifact_contract"] == caps["artifact_contract"]
    assert summary["junction_selector_semantics"] == caps["junction_selector_semantics"]


def test_inspection_reports_what_the_bundle_declares(vp, tmp_path):
    base = vp.build_agent_example_bundle()
    # Unit tokens in byte order whatever the file's order; optional parts as null.
    doc = json.loads(json.dumps(base))
    doc["unit_library"] = {t: doc["unit_library"][t] for t in "TAHB"}
    del doc["capabilities"]["sequence_token_support"]
    del doc["training_context"]["notes"]
    doc["artifacts"] = {"source_coordinates": "training.pdb"}
    doc["capabilities"]["supported_target_modes"] = ["polymer_graph", "not_a_builder_mode"]
    code, summary = vp.build_agent_inspect_source(_write(tmp_path / "b.json", doc))
    assert code == 0
    assert summary["unit_tokens"] == ["A", "B", "H", "T"]
    assert summary["sequence_token_support"] is None and summary["training_context"]["notes"] is None
    assert summary["artifacts"] == {"forcefield_ref": None, "source_charge_manifest": None,
                                    "source_coordinates": "training.pdb", "source_topology_ref": None}
    assert summary["supported_target_modes"] == ["polymer_graph", "not_a_builder_mode"]
    assert summary["topology_transfer_supported"] is False
    # Topology transfer needs a .prmtop reference, in any letter case; nothing is opened.
    for ref, supported in [("training.PrmTop", True), ("dir.d/x.prmtop", True), ("training.prmtop.bak", False),
                           ("training.top", False), (".prmtop", False), ("prmtop", False)]:
        doc = json.loads(json.dumps(base))
        doc["artifacts"]["source_topology_ref"] = ref
        code, summary = vp.build_agent_inspect_source(_write(tmp_path / "t.json", doc))
        assert (code, summary["topology_transfer_supported"]) == (0, supported), ref


def test_inspection_failures(vp, tmp_path):
    base = vp.build_agent_example_bundle()
    tagged = dict(base, schema_version="vorn-pack.polymer-param.v1")
    no_id = {k: v for k, v in base.items() if k != "bundle_id"}
    bad_order = json.loads(json.dumps(base))
    bad_order["junction_library"]["pmma_head"]["bond_order"] = 300
    (tmp_path / "latin1.json").write_bytes(b'{"bundle_id": "\xe9"}')
    cases = [
        (str(tmp_path / "missing.json"), "E_SOURCE_LOAD", None,
         f"bundle read error: '{tmp_path / 'missing.json'}': No such file or directory"),
        (str(tmp_path), "E_SOURCE_LOAD", None, f"bundle read error: '{tmp_path}': Is a directory"),
        (str(tmp_path / "latin1.json"), "E_SOURCE_LOAD", None, f"bundle read error: '{tmp_path / 'latin1.json'}': "),
        (_text(tmp_path / "brace.json", "{"), "E_CONFIG_VALIDATION", ANY, "EOF while parsing an object"),
        (_write(tmp_path / "tag.json", tagged), "E_SOURCE_SCHEMA", "/schema_version",
         "unsupported source bundle schema 'vorn-pack.polymer-param.v1'; expected polymer-param-source.bundle.v1"),
        (_write(tmp_path / "noid.json", no_id), "E_CONFIG_VALIDATION", None, "missing field `bundle_id`"),
        (_write(tmp_path / "order.json", bad_order), "E_CONFIG_VALIDATION",
         "/junction_library/pmma_head/bond_order", None),
    ]
    for path, code_text, pointer, message in cases:
        code, answer = vp.build_agent_inspect_source(path)
        assert code == 2 and list(answer) == ["errors", "status"] and answer["status"] == "error", path
        [error] = answer["errors"]
        assert error["code"] == code_text and error["severity"] == "error", (path, error)
        assert pointer is ANY or error.get("path") == pointer, (path, error)
        if message:
            assert error["message"].startswith(message), (path, error)
    with pytest.raises(TypeError, match="path"):
        vp.build_agent_inspect_source(tmp_path / "b.json")


def _text(path, text):
    path.write_text(text)
    return str(path)


# ---- validating and running requests


def test_validate_and_run_answer_bad_requests_with_codes(vp, tmp_path, capfd):
    np = pytest.importorskip("numpy")
    code, envelope = vp.build_agent_run("{")
    assert code == 2 and envelope["status"] == "error" and envelope["errors"][0]["code"] == "E_CONFIG_VALIDATION"
    validator(vp, "result").validate(envelope)
    code, answer = vp.build_agent_validate("{")
    assert code == 2 and answer["valid"] is False and answer["status"] == "error"
    # A request whose bundle is missing is refused before any build, not raised.
    request = json.dumps(vp.build_agent_example(bundle_path=str(tmp_path / "missing.json")))
    assert vp.build_agent_validate(request)[0] == 2
    assert vp.build_agent_run(request)[0] == 2
    for bad in (1, None, "yes", np.int64(1)):
        with pytest.raises(TypeError, match="stream_ndjson"):
            vp.build_agent_run("{}", stream_ndjson=bad)
    for args in [(b"{}",), (None,), ()]:
        with pytest.raises(TypeError):
            vp.build_agent_validate(*args)
    capfd.readouterr()
    for flag in (True, np.bool_(True)):
        code, envelope = vp.build_agent_run(request, flag)
        lines = capfd.readouterr().err.splitlines()
        assert code == 2 and [json.loads(line)["event"] for line in lines][-1] == "run_failed", lines
    vp.build_agent_run(request, np.bool_(False))
    assert capfd.readouterr().err == ""


MISSING_FIELDS = {
    # the request without a field: the pointer of that field
    "target": (lambda r: r.pop("target"), "/target", "missing field `target`"),
    "source_ref.bundle_id": (lambda r: r["source_ref"].pop("bundle_id"), "/source_ref/bundle_id",
                             "missing field `bundle_id`"),
}


@pytest.mark.parametrize("case", MISSING_FIELDS, ids=list(MISSING_FIELDS))
def test_a_missing_field_is_reported_at_its_own_pointer(vp, tmp_path, case):
    drop, pointer, message = MISSING_FIELDS[case]
    request = vp.build_agent_example(bundle_path=str(tmp_path / "b.json"))
    drop(request)
    for code, answer in (vp.build_agent_validate(json.dumps(request)), vp.build_agent_run(json.dumps(request))):
        assert code == 2, answer
        [error] = answer["errors"]
        assert (error["code"], error["path"]) == ("E_CONFIG_VALIDATION", pointer), error
        assert error["message"].startswith(message + " at line "), error


def test_new_user_builds_every_example_request(vp, tmp_path, monkeypatch, capfd):
    """Write the example bundle, inspect it, then validate and run each example
    request as handed out, in a folder of its own; every run's documents pass the
    published schemas and its topology and coordinates load in ParmEd."""
    parmed = pytest.importorskip("parmed")
    np = pytest.importorskip("numpy")
    bundle_path = tmp_path / "bundle" / "source.bundle.json"
    bundle = vp.build_agent_write_example_bundle(str(bundle_path))
    code, summary = vp.build_agent_inspect_source(str(bundle_path))
    assert code == 0 and summary["bundle_id"] == bundle["bundle_id"]
    lengths = {b.type.req for b in parmed.load_file(str(bundle_path.parent / "training.prmtop")).bonds}
    assert len(lengths) == 1
    equilibrium = lengths.pop()
    schemas = {kind: validator(vp, kind) for kind in SCHEMA_KINDS}
    built = {}
    for mode in EXAMPLES:
        folder = tmp_path / mode
        folder.mkdir()
        monkeypatch.chdir(folder)
        request = vp.build_agent_example(mode, str(bundle_path))
        schemas["request"].validate(request)
        code, answer = vp.build_agent_validate(json.dumps(request))
        assert code == 0 and answer["valid"] is True, (mode, answer)
        capfd.readouterr()
        code, envelope = vp.build_agent_run(json.dumps(request), stream_ndjson=True)
        events = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
        assert code == 0 and envelope["status"] == "ok", (mode, envelope)
        schemas["result"].validate(envelope)
        assert events[0]["event"] == "run_started" and events[-1]["event"] == "run_completed"
        for event in events:
            schemas["event"].validate(event)

        art = request["artifacts"]
        manifest = json.loads((folder / art["build_manifest"]).read_text())
        schemas["build_manifest"].validate(manifest)
        charge = json.loads((folder / art["charge_manifest"]).read_text())
        schemas["charge_manifest"].validate(charge)
        schemas["topology_graph"].validate(json.loads((folder / art["topology_graph"]).read_text()))
        if mode == "ensemble":
            assert (folder / art["ensemble_manifest"]).is_file()

        top = parmed.load_file(str(folder / art["topology"]), xyz=str(folder / art["inpcrd"]))
        pdb = parmed.load_file(str(folder / art["coordinates"]))
        assert len(top.atoms) == len(pdb.atoms) == charge["atom_count"] >= 3, mode
        assert [r.name for r in top.residues] == [r.name for r in pdb.residues]
        assert top.coordinates == pytest.approx(pdb.coordinates, abs=1e-3)
        if charge["net_charge_e"] is not None:  # derived for linear chains
            assert sum(a.charge for a in top.atoms) == pytest.approx(charge["net_charge_e"], abs=1e-3)
        # Every bond joins two residues and sits within 0.1 A of the training
        # topology's equilibrium length (relaxation once stretched them to
        # 2.5 A), and no two atoms overlap: no collapsed or torn chain.
        xyz = top.coordinates
        bonded = [((xyz[b.atom1.idx] - xyz[b.atom2.idx]) ** 2).sum() ** 0.5 for b in top.bonds
                  if b.atom1.residue is not b.atom2.residue]
        assert len(bonded) == len(xyz) - 1, mode
        assert max(abs(d - equilibrium) for d in bonded) < 0.1, (mode, min(bonded), max(bonded))
        pairs = ((xyz[:, None, :] - xyz[None, :, :]) ** 2).sum(-1) ** 0.5
        assert pairs[~np.eye(len(xyz), dtype=bool)].min() > 1.0, mode
        built[mode] = (folder / art["build_manifest"], folder / art["topology_graph"], charge,
                       [r.name for r in pdb.residues])
    assert len(built) == len(EXAMPLES)

    # The packing pipeline solvates one built polymer from its handoff.
    manifest, graph, charge, chain = built["random_walk"]
    monkeypatch.chdir(tmp_path)
    request = vp.pack_agent_example("polymer_build_handoff")
    request["polymer_build"] = {"build_manifest": str(manifest), "topology_graph": str(graph)}
    code, envelope = vp.pack_agent_run(json.dumps(request))
    assert code == 0 and envelope["status"] == "ok", envelope
    summary = envelope["summary"]
    packed = parmed.load_file(envelope["artifacts"]["coordinates"])
    assert len(packed.atoms) == summary["total_atoms"]
    residues = [r.name for r in packed.residues]
    assert residues[:len(chain)] == chain and len(chain) == 52
    ions = summary["ion_counts"]
    assert charge["net_charge_e"] + ions.get("Na+", 0) - ions.get("Cl-", 0) == 0
    assert summary["water_count"] > 0
