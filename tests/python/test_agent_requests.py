"""Analysis requests against the contract catalog: validation (codes, paths,
messages, in order), normalisation and templates. The per-field checks are
compared with jsonschema over schemas derived from the catalog's field specs."""
import copy
import json

import jsonschema
import pytest

from test_agent_catalog import NAMES

V = "vorn-md.agent.v1"
S = "E_SCHEMA_VALIDATION"


def req(*entries, **top):
    r = {"system": "top.pdb", "trajectory": "traj.xtc", "analyses": list(entries)}
    r.update(top)
    return r


def drop(d, *keys):
    d = dict(d)
    for k in keys:
        d.pop(k)
    return d


RG = {"name": "rg", "selection": "protein"}
RDF = {"name": "rdf", "sel_a": "name OW", "sel_b": "name OW", "bins": 100, "r_max": 1.0}

# (request or raw JSON text, strict, expected errors as (code, path, message)).
BAD_REQUESTS = {
    "list": ([1], False, [(S, "root", "request payload must be an object")]),
    "string": ('"rg"', False, [(S, "root", "request payload must be an object")]),
    "empty object": ({}, False, [
        (S, "root", "one of `system` or `topology` is required"),
        (S, "root", "one of `trajectory` or `zodi` is required"),
        (S, "analyses", "analyses must be a non-empty array")]),
    "unknown top-level key": (req(RG, notes="x"), False, [(S, "notes", "unknown top-level field")]),
    "unknown keys sorted, before version": (req(RG, zz=1, aa=2, version="2"), False, [
        (S, "aa", "unknown top-level field"), (S, "zz", "unknown top-level field"),
        (S, "version", "unsupported run config version: 2; expected vorn-md.agent.v1")]),
    "version 1.0": (req(RG, version="1.0"), False,
                    [(S, "version", "unsupported run config version: 1.0; expected vorn-md.agent.v1")]),
    "version number": (req(RG, version=1), False, [(S, "version", "version must be a string")]),
    "system blank": (req(RG, system=" \t"), False, [(S, "system", "system path cannot be empty")]),
    "system empty object": (req(RG, system={}), False, [(S, "system", "system spec cannot be empty")]),
    "system number": (req(RG, system=7), False, [(S, "system", "system must be a path string or object")]),
    "topology null": (drop(req(RG, topology=None), "system"), False,
                      [(S, "topology", "topology must be a path string or object")]),
    "zodi empty": (drop(req(RG, zodi=""), "trajectory"), False, [(S, "zodi", "zodi path cannot be empty")]),
    "system and topology": (req(RG, topology=7), False,
                            [(S, "root", "specify only one of `system` or `topology`")]),
    "trajectory and zodi": (req(RG, zodi="b.xtc"), False,
                            [(S, "root", "specify only one of `trajectory` or `zodi`")]),
    "no sources, empty analyses": ({"analyses": []}, False, [
        (S, "root", "one of `system` or `topology` is required"),
        (S, "root", "one of `trajectory` or `zodi` is required"),
        (S, "analyses", "analyses must contain at least one item")]),
    "analyses object": (req(analyses={"name": "rg"}), False, [(S, "analyses", "analyses must be a non-empty array")]),
    "analyses missing": (drop(req(), "analyses"), False, [(S, "analyses", "analyses must be a non-empty array")]),
    "entry not an object": (req(5, RG, "rg"), False, [
        (S, "analyses[0]", "analysis entry must be an object"),
        (S, "analyses[2]", "analysis entry must be an object")]),
    "name case-sensitive": (req(RG, {"name": "RG", "selection": "x"}), False,
                            [(S, "analyses[1].name", "unknown analysis: RG")]),
    "unknown name trimmed": (req({"name": "  nope\n"}), False, [(S, "analyses[0].name", "unknown analysis: nope")]),
    "name blank": (req({"name": " "}), False, [(S, "analyses[0].name", "analysis name cannot be empty")]),
    "name number": (req({"name": 3}), False, [(S, "analyses[0].name", "analysis name must be a string")]),
    "name missing": (req({"selection": "x"}), False, [(S, "analyses[0].name", "analysis name is required")]),
    "required missing": (req({"name": "rg"}), False,
                         [("E_REQUIRED_FIELD", "analyses[0].selection", "rg requires field 'selection'")]),
    "required blank": (req({"name": "rg", "selection": "\u2003 "}), False,
                       [("E_REQUIRED_FIELD", "analyses[0].selection", "rg requires field 'selection'")]),
    "required null": (req({"name": "rg", "selection": None}), False,
                      [("E_REQUIRED_FIELD", "analyses[0].selection", "rg requires field 'selection'")]),
    "required null and typed": (req(dict(RDF, bins=None)), False, [
        ("E_REQUIRED_FIELD", "analyses[0].bins", "rdf requires field 'bins'"),
        ("E_FIELD_TYPE", "analyses[0].bins", "Expected integer, got null")]),
    "shared fields": (req(dict(RG, out=1, device=0, chunk_frames=0)), False, [
        (S, "analyses[0].out", "out must be a string"),
        (S, "analyses[0].device", "device must be a string"),
        (S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer")]),
    "chunk_frames -1": (req(dict(RG, chunk_frames=-1)), False,
                        [(S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer")]),
    "chunk_frames 64.0": (req(dict(RG, chunk_frames=64.0)), False,
                          [(S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer")]),
    "chunk_frames exponent": (json.dumps(req(RG))[:-2] + ', {"name": "rg", "selection": "p", "chunk_frames": 1e2}]}',
                              False, [(S, "analyses[1].chunk_frames", "chunk_frames must be a positive integer")]),
    "chunk_frames string": (req(dict(RG, chunk_frames="64")), False,
                            [(S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer")]),
    "chunk_frames null": (req(dict(RG, chunk_frames=None)), False,
                          [(S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer")]),
    "strict unknown field": (req(dict(RG, foo=1)), True,
                             [("E_UNKNOWN_FIELD", "analyses[0].foo", "Unknown field for rg: foo")]),
    "strict optional without spec": (
        req({"name": "conductivity", "selection": "x", "charges": "by_atom", "temperature": 300, "group_by": "r"}),
        True, [("E_UNKNOWN_FIELD", "analyses[0].group_by", "Unknown field for conductivity: group_by")]),
    "below minimum": (req(dict(RDF, bins=0)), False,
                      [("E_VALUE_RANGE", "analyses[0].bins", "Value 0 below minimum 1")]),
    "integer given a fraction": (req(dict(RDF, bins=2.5)), False,
                                 [("E_FIELD_TYPE", "analyses[0].bins", "Expected integer, got float")]),
    "above maximum": (req({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.3,
                           "angle_cutoff": 180.5}), False,
                      [("E_VALUE_RANGE", "analyses[0].angle_cutoff", "Value 180.5 above maximum 180")]),
    "negative float": (req(dict(RDF, r_max=-0.25)), False,
                       [("E_VALUE_RANGE", "analyses[0].r_max", "Value -0.25 below minimum 0")]),
    "choice": (req({"name": "msd", "selection": "x", "lag_mode": "cubic"}), False, [
        ("E_INVALID_CHOICE", "analyses[0].lag_mode",
         'Invalid choice: "cubic". Must be one of ["linear", "log", "ring"]')]),
    "choice given a number": (req({"name": "msd", "selection": "x", "lag_mode": 3}), False, [
        ("E_INVALID_CHOICE", "analyses[0].lag_mode", 'Invalid choice: 3. Must be one of ["linear", "log", "ring"]')]),
    "choice is case-sensitive": (
        req({"name": "conductivity", "selection": "x", "charges": "BY_ATOM", "temperature": 300}), False, [
            ("E_INVALID_CHOICE", "analyses[0].charges",
             'Invalid choice: "BY_ATOM". Must be one of ["by_atom", "by_resname", "by_name"]')]),
    "boolean type": (req(dict(RG, mass_weighted="yes")), False,
                     [("E_FIELD_TYPE", "analyses[0].mass_weighted", "Expected boolean, got str")]),
    "array type": (req({"name": "jcoupling", "dihedrals": {}}), False,
                   [("E_FIELD_TYPE", "analyses[0].dihedrals", "Expected array, got object")]),
    "float type": (req(dict(RDF, r_max=True)), False, [("E_FIELD_TYPE", "analyses[0].r_max", "Expected float, got bool")]),
    "order inside an entry": (
        req({"name": "rdf", "out": [], "device": {}, "chunk_frames": 0, "sel_b": "x", "bins": 0, "r_max": "far",
             "pbc": "no", "zz": 1}, {"name": "rg"}), True, [
            (S, "analyses[0].out", "out must be a string"),
            (S, "analyses[0].device", "device must be a string"),
            (S, "analyses[0].chunk_frames", "chunk_frames must be a positive integer"),
            ("E_REQUIRED_FIELD", "analyses[0].sel_a", "rdf requires field 'sel_a'"),
            ("E_VALUE_RANGE", "analyses[0].bins", "Value 0 below minimum 1"),
            ("E_FIELD_TYPE", "analyses[0].pbc", "Expected boolean, got str"),
            ("E_FIELD_TYPE", "analyses[0].r_max", "Expected float, got str"),
            ("E_UNKNOWN_FIELD", "analyses[0].zz", "Unknown field for rdf: zz"),
            ("E_REQUIRED_FIELD", "analyses[1].selection", "rg requires field 'selection'")]),
}


@pytest.mark.parametrize("case", list(BAD_REQUESTS))
def test_bad_requests(vp, case):
    request, strict, expected = BAD_REQUESTS[case]
    text = request if isinstance(request, str) else json.dumps(request)
    result = vp.vorn_md_agent_validate_request(text, strict=strict)
    assert list(result) == ["errors", "normalized_request", "schema_version", "status", "valid", "warnings"]
    assert [(e["code"], e["path"], e["message"]) for e in result["errors"]] == expected
    for e in result["errors"]:
        assert list(e) == ["code", "context", "message", "path"] and e["context"] == {}
    assert result["status"] == "error" and result["valid"] is False
    assert result["normalized_request"] is None and result["warnings"] == []
    assert result["schema_version"] == V


@pytest.mark.parametrize("entry, strict", [
    (dict(RG, foo=1), False),                      # unknown keys pass unless strict
    (dict(RG, selection=5), True),                 # selection fields are not type-checked
    (dict(RG, out=None, device=None, chunk_frames=64), True),
    (dict(RG, out="o.npz", device="cuda:1"), True),
    (dict(RDF, bins=1, r_max=0), True),            # bounds are inclusive; an integer passes as float
    ({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.35, "angle_cutoff": 180}, True),
    ({"name": "msd", "selection": "x", "lag_mode": "ring", "max_lag": 1}, True),
    ({"name": "density"}, True),
])
def test_good_entries(vp, entry, strict):
    result = vp.vorn_md_agent_validate_request(json.dumps(req(entry)), strict)
    assert result["errors"] == [] and result["valid"] is True and result["status"] == "ok"


def test_valid_request_canonical_form(vp):
    text = json.dumps({"topology": " top.pdb ", "zodi": "traj.xtc", "run_id": "r1",
                       "analyses": [{"name": "radius-of-gyration", "selection": "protein"},
                                    {"name": " rdf", "sel_a": "a", "sel_b": "b", "r_max": 1.0, "bins": 20}]})
    result = vp.vorn_md_agent_validate_request(text)
    assert result["valid"] is True and result["errors"] == []
    canon = result["normalized_request"]
    assert canon == {
        "analyses": [{"mass_weighted": False, "name": "rg", "selection": "protein"},
                     {"bins": 20, "name": "rdf", "pbc": True, "r_max": 1.0, "sel_a": "a", "sel_b": "b"}],
        "run_id": "r1",
        "system": {"path": "top.pdb"},
        "trajectory": {"path": "traj.xtc"},
        "version": V,
    }
    assert list(canon) == sorted(canon)
    # An object source is kept as given.
    obj = {"path": "x.gro", "format": "gro"}
    again = vp.vorn_md_agent_validate_request(json.dumps(req(RG, system=obj, version=V)))
    assert again["normalized_request"]["system"] == obj
    # The canonical form is a fixed point of validation.
    assert vp.vorn_md_agent_validate_request(json.dumps(canon))["normalized_request"] == canon


def test_validation_argument_and_text_errors(vp):
    for text in ("{", "[1,]", '{"a": 1} x', ""):
        with pytest.raises(RuntimeError, match=r" at line \d+ column \d+$"):
            vp.vorn_md_agent_validate_request(text)
        with pytest.raises(RuntimeError, match=r" at line \d+ column \d+$"):
            vp.vorn_md_agent_normalize_request(text)
    with pytest.raises(TypeError, match="^argument 'strict': "):
        vp.vorn_md_agent_validate_request("{}", 1)
    with pytest.raises(TypeError, match="^argument 'strict': "):
        vp.vorn_md_agent_validate_request("{}", strict=None)
    with pytest.raises(TypeError, match="^argument 'json': "):
        vp.vorn_md_agent_validate_request(b"{}")
    with pytest.raises(TypeError, match="^argument 'strip_unknown': "):
        vp.vorn_md_agent_normalize_request("{}", None)
    deep = "[" * 10000 + "]" * 10000
    with pytest.raises(RuntimeError):
        vp.vorn_md_agent_validate_request(deep)


NORMALIZE = [
    ("[1, 2]", False, [1, 2]),
    ("5", False, 5),
    ("null", False, None),
    ({"topology": "t.pdb", "system": "s.pdb"}, False, {"system": "s.pdb"}),
    ({"zodi": "z.xtc"}, False, {"trajectory": "z.xtc"}),
    ({"notes": 1, "run_id": "r"}, True, {"run_id": "r"}),
    ({"notes": 1, "run_id": "r"}, False, {"notes": 1, "run_id": "r"}),
    ({"analyses": [{"name": "radius-of-gyration", "selection": "protein", "foo": 1}]}, False,
     {"analyses": [{"foo": 1, "mass_weighted": False, "name": "rg", "selection": "protein"}]}),
    ({"analyses": [{"name": "radius-of-gyration", "selection": "protein", "foo": 1, "out": "o"}]}, True,
     {"analyses": [{"mass_weighted": False, "name": "rg", "out": "o", "selection": "protein"}]}),
    ({"analyses": [{"name": " rg ", "mass_weighted": None}]}, False,
     {"analyses": [{"mass_weighted": None, "name": "rg"}]}),
    ({"analyses": [{"name": "msd", "selection": "x"}]}, False,
     {"analyses": [{"group_by": "resid", "lag_mode": "linear", "length_scale": 1.0, "name": "msd",
                    "selection": "x"}]}),
    ({"analyses": [{"name": "rdf"}]}, False, {"analyses": [{"bins": 200, "name": "rdf", "pbc": True}]}),
    ({"analyses": [{"name": "conductivity", "group_by": "resid"}]}, False,
     {"analyses": [{"group_by": "resid", "name": "conductivity", "transference": False}]}),
    ({"analyses": [{"name": "conductivity", "group_by": "resid"}]}, True,
     {"analyses": [{"name": "conductivity", "transference": False}]}),
    ({"analyses": [{"name": "nope", "x": 1}, {}, "rg", {"name": 3, "x": 1}, {"name": "RG", "x": 1}]}, True,
     {"analyses": [{"name": "nope", "x": 1}, {}, "rg", {"name": 3, "x": 1}, {"name": "RG", "x": 1}]}),
    ({"analyses": {"name": "rg"}}, True, {"analyses": {"name": "rg"}}),
    ({"analyses": [{"name": "free-volume-grid", "selection": "p", "center_selection": "p"}]}, False,
     {"analyses": [{"box_unit": [1.0, 1.0, 1.0], "center_selection": "p", "length_scale": 1.0,
                    "name": "free_volume", "selection": "p"}]}),
]


@pytest.mark.parametrize("given, strip, expected", NORMALIZE)
def test_normalize(vp, given, strip, expected):
    text = given if isinstance(given, str) else json.dumps(given)
    out = vp.vorn_md_agent_normalize_request(text, strip_unknown=strip)
    assert out == expected
    if isinstance(out, dict):
        assert list(out) == sorted(out)
    # Normalising twice gives the same as once.
    assert vp.vorn_md_agent_normalize_request(json.dumps(out), strip) == out


def test_template_rg(vp):
    t = vp.vorn_md_agent_generate_template("rg")
    assert t == {"analyses": [{"name": "rg", "selection": "<selection_expression>"}],
                 "system": {"path": "<topology-path>"}, "trajectory": {"path": "<trajectory-path>"}, "version": V}
    assert list(t) == ["analyses", "system", "trajectory", "version"]
    assert vp.vorn_md_agent_generate_template("rg", fill_defaults=True)["analyses"][0] == {
        "mass_weighted": False, "name": "rg", "selection": "<selection_expression>"}
    for form in ("radius-of-gyration", " rg ", "rg\n", "radius_of_gyration"):
        assert vp.vorn_md_agent_generate_template(form) == t


@pytest.mark.parametrize("name, plain, filled", [
    ("rdf", {"bins": 200, "name": "rdf", "r_max": 0.0, "sel_a": "<sel_a_expression>",
             "sel_b": "<sel_b_expression>"}, {"pbc": True}),
    ("conductivity", {"charges": "by_resname", "name": "conductivity", "selection": "<selection_expression>",
                      "temperature": 0.0}, {"transference": False}),
    ("jcoupling", {"dihedrals": [], "name": "jcoupling"}, {}),
    ("docking", {"ligand_mask": "<ligand_mask_expression>", "name": "docking",
                 "receptor_mask": "<receptor_mask_expression>"}, {}),
    ("density", {"name": "density"}, {}),
    ("diffusion", {"name": "diffusion"}, {"individual": False}),
    ("bondi_ffv", {"name": "bondi_ffv", "selection": "<selection_expression>"},
     {"bondi_scale": 1.3, "length_scale": 1.0, "ninsert_per_nm3": 1000, "probe_radius": 0.0, "seed": 0}),
    ("water_count", {"box_unit": [], "center_selection": "<center_selection_expression>", "name": "water_count",
                     "region_size": [], "water_selection": "<water_selection_expression>"}, {}),
    # Zero would lie below these fields' minimum 1: the placeholder is the least valid value.
    ("bond_angle_distribution", {"bins": 1, "name": "bond_angle_distribution",
                                 "selection": "<selection_expression>"}, {"degrees": True}),
    ("structure_factor", {"bins": 1, "name": "structure_factor", "q_bins": 1, "q_max": 0.0, "r_max": 0.0,
                          "selection": "<selection_expression>"}, {"pbc": True}),
])
def test_templates(vp, name, plain, filled):
    entry = vp.vorn_md_agent_generate_template(name)["analyses"][0]
    assert entry == plain
    for k, v in plain.items():
        assert type(entry[k]) is type(v)  # 0 stays int, 0.0 float
    assert vp.vorn_md_agent_generate_template(name, True)["analyses"][0] == {**plain, **filled}


def test_template_unknown_and_arguments(vp):
    for given in ("RG", " nope ", "", "free_volume_auto"):
        with pytest.raises(RuntimeError) as e:
            vp.vorn_md_agent_generate_template(given)
        assert str(e.value) == "unknown analysis: " + given
    with pytest.raises(TypeError, match="^argument 'fill_defaults': "):
        vp.vorn_md_agent_generate_template("rg", None)
    with pytest.raises(TypeError, match="^argument 'analysis_name': "):
        vp.vorn_md_agent_generate_template(["rg"])


def test_every_template_validates(vp):
    for name in NAMES:
        for fill in (False, True):
            t = vp.vorn_md_agent_generate_template(name, fill)
            result = vp.vorn_md_agent_validate_request(json.dumps(t), strict=True)
            assert result["errors"] == [], (name, fill)
            # Validation fills the remaining defaults and changes nothing else.
            assert result["normalized_request"] == vp.vorn_md_agent_normalize_request(json.dumps(t))


# ---- cross-check against jsonschema --------------------------------------------

JSON_TYPES = {"integer": "integer", "float": "number", "boolean": "boolean", "array": "array"}


def field_schema(spec):
    """What a field spec demands of a value, as a draft-07 schema."""
    s = {}
    if spec["type"] in JSON_TYPES:
        s["type"] = JSON_TYPES[spec["type"]]
    if spec["minimum"] is not None:
        s["minimum"] = spec["minimum"]
    if spec["maximum"] is not None:
        s["maximum"] = spec["maximum"]
    if spec["choices"] is not None:
        s["enum"] = spec["choices"]
    return s


def request_schema(contract):
    entry = {
        "type": "object",
        "required": ["name", *contract["required_fields"]],
        "properties": {"name": {"const": contract["name"]},
                       **{k: field_schema(s) for k, s in contract["fields"].items()}},
        "additionalProperties": False,
    }
    for f in contract["required_fields"]:
        entry["properties"][f] = {"allOf": [entry["properties"][f], {"not": {"type": "null"}}]}
    source = {"type": "object", "required": ["path"], "properties": {"path": {"type": "string", "minLength": 1}}}
    return {
        "$schema": "http://json-schema.org/draft-07/schema#",
        "type": "object",
        "required": ["version", "system", "trajectory", "analyses"],
        "additionalProperties": False,
        "properties": {"version": {"const": V}, "system": source, "trajectory": source,
                       "analyses": {"type": "array", "minItems": 1, "maxItems": 1, "items": entry}},
    }


# Integral floats (2.0) are left out: draft-07 counts them as integers, the
# request contract does not.
SAMPLES = [None, True, False, 0, 1, -1, 7, 181, 1000, 2.5, -0.5, 0.35, 180.5, "x", "", "by_atom", "linear",
           "number", [], [1, 2, 3], {}, {"a": 1}]


def test_field_checks_agree_with_jsonschema(vp):
    catalog = vp.vorn_md_agent_contract_catalog()
    for contract in catalog["analyses"]:
        base = vp.vorn_md_agent_generate_template(contract["name"])
        for field, spec in contract["fields"].items():
            validator = jsonschema.Draft7Validator(field_schema(spec))
            for value in SAMPLES:
                if value in (None, "") and field in contract["required_fields"]:
                    continue  # a missing or blank required field is its own error
                request = copy.deepcopy(base)
                request["analyses"][0][field] = value
                errors = vp.vorn_md_agent_validate_request(json.dumps(request))["errors"]
                ours = [e for e in errors if e["path"] == f"analyses[0].{field}"]
                assert len(ours) == len(errors)
                assert (not ours) == validator.is_valid(value), (contract["name"], field, value, ours)


def test_templates_satisfy_derived_request_schemas(vp):
    catalog = vp.vorn_md_agent_contract_catalog()
    for contract in catalog["analyses"]:
        schema = request_schema(contract)
        jsonschema.Draft7Validator.check_schema(schema)
        for fill in (False, True):
            template = vp.vorn_md_agent_generate_template(contract["name"], fill)
            jsonschema.Draft7Validator(schema).validate(template)
            # A placeholder of zero below a minimum would be refused by both.
            for f in contract["required_fields"]:
                spec = contract["fields"][f]
                if spec["type"] in ("integer", "float") and (spec["minimum"] or 0) > 0:
                    bad = copy.deepcopy(template)
                    bad["analyses"][0][f] = 0
                    assert not jsonschema.Draft7Validator(schema).is_valid(bad)
                    assert not vp.vorn_md_agent_validate_request(json.dumps(bad))["valid"]
