"""The analysis contract catalog: content, name lookup, plan schemas,
capabilities and the catalog hash (checked with hashlib over the catalog text
rebuilt here from the catalog dict)."""
import hashlib
import json
import os
import subprocess
import sys

import jsonschema
import pytest

NAMES = """bond_angle_distribution bond_length_distribution bondi_ffv chain_rg conductivity contour_length density
dielectric diffusion dipole_alignment docking dssp end_to_end equipartition free_volume gist hbond
ion_pair_correlation jcoupling molsurf msd native_contacts nmr pca persistence_length projection rdf rg rmsd rmsf
rotacf structure_factor surf tordiff volmap water_count watershell""".split()

SPEC_KEYS = ["type", "semantic_type", "description", "default", "minimum", "maximum", "unit", "choices"]
CONTRACT_KEYS = ["name", "aliases", "description", "required_fields", "optional_fields", "fields", "outputs",
                 "tags", "examples"]
ARTIFACT_KEYS = ["kind", "format", "fields", "description"]

# The catalog hash of this release; any change of the catalog's content,
# order or letters changes it.
CATALOG_HASH = "3b33141be50468bd"


@pytest.fixture(scope="module")
def catalog(vp):
    return vp.vorn_md_agent_contract_catalog()


def test_catalog_shape_and_counts(vp, catalog):
    assert list(catalog) == ["analyses", "analysis_shared_fields", "cli_to_analysis", "schema_version"]
    assert catalog["schema_version"] == "vorn-md.agent.v1"
    assert catalog["analysis_shared_fields"] == ["out", "device", "chunk_frames"]
    analyses = catalog["analyses"]
    assert [a["name"] for a in analyses] == NAMES
    assert vp.vorn_md_agent_capabilities()["available_plans"] == NAMES

    specs = [s for a in analyses for s in a["fields"].values()]
    by_type = {}
    for s in specs:
        by_type[s["type"]] = by_type.get(s["type"], 0) + 1
    assert by_type == {"string": 60, "float": 32, "integer": 14, "boolean": 13, "array": 11, "path": 2}
    assert [len(a["outputs"]) for a in analyses] == [1] * 37
    assert sum(len(a["examples"]) for a in analyses) == 38

    for a in analyses:
        assert list(a) == sorted(CONTRACT_KEYS)
        assert list(a["fields"]) == sorted(a["fields"])
        assert set(a["required_fields"]) <= set(a["fields"])
        assert set(a["fields"]) <= set(a["required_fields"]) | set(a["optional_fields"])
        for s in a["fields"].values():
            assert list(s) == sorted(SPEC_KEYS)  # every key, None where absent
            assert s["description"]
            for bound in (s["minimum"], s["maximum"]):
                assert bound is None or type(bound) is float
        for ex in a["examples"]:
            assert list(ex) == sorted(ex) and "name" in ex

    cli = catalog["cli_to_analysis"]
    assert len(cli) == 54 and list(cli) == sorted(cli)
    assert set(cli.values()) == set(NAMES)
    assert cli["ffv"] == cli["fractional-free-volume"] == "bondi_ffv"
    assert cli["free-volume-grid"] == cli["voxel-free-volume"] == "free_volume"


def test_catalog_values_and_oddities(catalog):
    by_name = {a["name"]: a for a in catalog["analyses"]}
    rmsd = by_name["rmsd"]["fields"]
    assert rmsd["reference"]["minimum"] == 0.0 and type(rmsd["reference"]["default"]) is int
    assert by_name["bond_angle_distribution"]["fields"]["bins"]["minimum"] == 1.0
    sel = rmsd["selection"]
    assert sel["type"] == "string" and sel["semantic_type"] == "selection"
    assert all(sel[k] is None for k in ("default", "minimum", "maximum", "unit", "choices"))
    assert by_name["msd"]["fields"]["lag_mode"]["choices"] == ["linear", "log", "ring"]
    assert by_name["hbond"]["fields"]["angle_cutoff"]["maximum"] == 180.0
    # Optional names without a spec stay out of the field map.
    assert "group_by" in by_name["conductivity"]["optional_fields"]
    assert "group_by" not in by_name["conductivity"]["fields"]
    fv = by_name["free_volume"]
    assert "10%% padding" in fv["fields"]["region_size"]["description"]
    assert fv["fields"]["box_unit"]["default"] == [1.0, 1.0, 1.0]
    assert fv["examples"][1]["name"] == "free_volume_auto"
    assert fv["examples"][1]["note"].endswith("1.0 \u00c5")
    assert by_name["bondi_ffv"]["examples"][0]["seed"] == -1107428613
    assert by_name["jcoupling"]["examples"][0]["dihedrals"] == [[1, 2, 3, 4], [5, 6, 7, 8]]
    required_counts = {n: len(a["required_fields"]) for n, a in by_name.items()}
    assert max(required_counts.values()) == 5 and required_counts["structure_factor"] == 5
    assert sorted(n for n, c in required_counts.items() if c == 0) == [
        "density", "diffusion", "dssp", "molsurf", "native_contacts", "rmsf", "surf", "volmap"]


def catalog_text(catalog):
    """The compact catalog text: records in declaration order, maps and the
    objects inside defaults and examples sorted, no white space."""
    def dump(v):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)

    def obj(pairs):
        return "{" + ",".join(dump(k) + ":" + text for k, text in pairs) + "}"

    def spec(s):
        return obj((k, dump(s[k])) for k in SPEC_KEYS)

    def contract(a):
        parts = []
        for k in CONTRACT_KEYS:
            if k == "fields":
                parts.append((k, obj((f, spec(s)) for f, s in sorted(a["fields"].items()))))
            elif k == "outputs":
                parts.append((k, "[" + ",".join(obj((x, dump(o[x])) for x in ARTIFACT_KEYS)
                                                 for o in a["outputs"]) + "]"))
            else:
                parts.append((k, dump(a[k])))
        return obj(parts)

    return obj([("schema_version", dump(catalog["schema_version"])),
                ("analysis_shared_fields", dump(catalog["analysis_shared_fields"])),
                ("cli_to_analysis", dump(catalog["cli_to_analysis"])),
                ("analyses", "[" + ",".join(contract(a) for a in catalog["analyses"]) + "]")])


def test_catalog_hash_is_sha256_of_catalog_text(vp, catalog):
    text = catalog_text(catalog)
    assert "\u00c5" in text and "\\u00c5" not in text
    expected = hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]
    caps = vp.vorn_md_agent_capabilities()
    assert list(caps) == ["available_plans", "plan_catalog_hash", "schema_version", "supports_selection_linting",
                          "supports_streaming"]
    assert caps["plan_catalog_hash"] == expected == CATALOG_HASH
    assert caps["supports_selection_linting"] is True and caps["supports_streaming"] is True
    assert vp.vorn_md_agent_capabilities() == caps


def test_catalog_hash_stable_across_processes():
    code = "import vorn_py; print(vorn_py.vorn_md_agent_capabilities()['plan_catalog_hash'])"
    for env in ({"PYTHONHASHSEED": "1", "LC_ALL": "C"}, {"PYTHONHASHSEED": "97", "LC_ALL": "C.UTF-8"}):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env={**os.environ, **env, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert out.stdout.strip() == CATALOG_HASH


def test_catalog_calls_return_fresh_objects(vp):
    first = vp.vorn_md_agent_contract_catalog()
    first["analyses"].clear()
    first["schema_version"] = "changed"
    again = vp.vorn_md_agent_contract_catalog()
    assert len(again["analyses"]) == 37 and again["schema_version"] == "vorn-md.agent.v1"
    schema = vp.vorn_md_agent_plan_schema("rg")
    schema["fields"].clear()
    assert vp.vorn_md_agent_plan_schema("rg")["fields"]


def name_forms(catalog):
    forms = {}
    for a in catalog["analyses"]:
        for key in [a["name"], *a["aliases"], a["name"].replace("_", "-")]:
            forms[key] = forms[key.replace("-", "_")] = a["name"]
    for key, name in catalog["cli_to_analysis"].items():
        forms[key] = forms[key.replace("-", "_")] = name
    return forms


def test_every_accepted_name_form_resolves(vp, catalog):
    forms = name_forms(catalog)
    assert len(forms) == 133
    by_name = {a["name"]: a for a in catalog["analyses"]}
    for form, name in forms.items():
        assert vp.vorn_md_agent_plan_schema(form) == by_name[name], form


@pytest.mark.parametrize("given, name", [
    ("rmsd", "rmsd"),
    (" rmsd\n", "rmsd"),
    ("\u3000rmsd\u2029", "rmsd"),
    ("root-mean-square-deviation", "rmsd"),
    ("root_mean_square_deviation", "rmsd"),
    ("bond-angle-distribution", "bond_angle_distribution"),
    ("bond_angle", "bond_angle_distribution"),
    ("ffv", "bondi_ffv"),
    ("fractional_free_volume", "bondi_ffv"),
    ("bondi-ffv", "bondi_ffv"),
    ("voxel-free-volume", "free_volume"),
])
def test_plan_schema_by_name(vp, given, name):
    assert vp.vorn_md_agent_plan_schema(given)["name"] == name


@pytest.mark.parametrize("given", ["RMSD", " RMSD", "", "free_volume_auto", "r msd", "rmsd.", "rg\u200b"])
def test_plan_schema_unknown_name(vp, given):
    with pytest.raises(RuntimeError) as e:
        vp.vorn_md_agent_plan_schema(given)
    assert type(e.value) is RuntimeError and str(e.value) == "unknown plan: " + given


def test_plan_schema_arguments(vp):
    with pytest.raises(TypeError, match="^argument 'name': "):
        vp.vorn_md_agent_plan_schema(5)
    assert vp.vorn_md_agent_plan_schema(name="rg")["name"] == "rg"
    with pytest.raises(TypeError):
        vp.vorn_md_agent_capabilities(1)
    with pytest.raises(TypeError):
        vp.vorn_md_agent_contract_catalog(x=1)
    assert vp.vorn_md_agent_plan_schema.__text_signature__ == "(name)"


def test_plan_schemas_are_draft7_schemas_that_admit_every_template(vp):
    for name in NAMES:
        schema = vp.vorn_md_agent_plan_schema(name)
        jsonschema.Draft7Validator.check_schema(schema)
        for fill in (False, True):
            jsonschema.Draft7Validator(schema).validate(vp.vorn_md_agent_generate_template(name, fill))
