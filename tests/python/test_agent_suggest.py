"""Analysis suggestion: the lexical ranking of the catalog against a goal."""
import pytest


def ranked(result):
    return [(c["name"], c["score"]) for c in result["candidates"]]


def test_radius_of_gyration(vp):
    r = vp.vorn_md_agent_suggest_analyses("radius of gyration", ["selection"])
    assert list(r) == ["candidates", "goal", "total_analyses"]
    assert r["goal"] == "radius of gyration" and r["total_analyses"] == 37
    assert ranked(r) == [("rg", 24.5), ("chain_rg", 4.5)]
    rg = r["candidates"][0]
    assert list(rg) == ["missing_fields", "name", "reason", "score"]
    assert rg["reason"] == ("phrase match: radius of gyration, description match, keyword match: gyration, "
                            "keyword match: radius")
    assert type(rg["score"]) is float
    assert [c["missing_fields"] for c in r["candidates"]] == [[], []]


@pytest.mark.parametrize("goal", ["hydrogen bonds", "HYDROGEN BONDS", "Hydrogen Bonds"])
def test_hydrogen_bonds_any_case(vp, goal):
    r = vp.vorn_md_agent_suggest_analyses(goal)
    assert r["goal"] == goal
    assert ranked(r) == [("hbond", 31.0), ("bond_angle_distribution", 4.5), ("bond_length_distribution", 4.5),
                         ("contour_length", 1.5), ("persistence_length", 1.5)]
    hbond = r["candidates"][0]
    assert hbond["reason"] == ("phrase match: hydrogen bond, phrase match: hydrogen bonds, description match, "
                               "keyword match: hydrogen")
    assert hbond["missing_fields"] == ["donors", "acceptors", "dist_cutoff"]
    assert r["candidates"][1]["reason"] == "tag match: bond, description match"


@pytest.mark.parametrize("goal, expected, first_reason", [
    # Name tests are substring tests: "charge" holds "rg".
    ("charge", [("rg", 10.0), ("conductivity", 4.0), ("dipole_alignment", 4.0)], "name match: rg"),
    # An alias written with underscores is one goal word: no keyword match.
    ("radius_of_gyration", [("rg", 8.0)], "alias match: radius-of-gyration"),
    # The docking analysis needs a docking term; then its field name counts.
    ("clash_cutoff", [], None),
    ("ligand clash_cutoff", [("docking", 7.5)], "description match, keyword match: ligand, field match: clash_cutoff"),
    # A stem and its word both hit the keyword table (8 each); the stem also
    # matches two descriptions (1.5).
    ("waters", [("water_count", 9.5), ("watershell", 9.5), ("rdf", 8.0), ("gist", 1.5)],
     "description match, keyword match: water, keyword match: waters"),
    # Each contained phrase counts on its own: 9 + 13 and 12, then 1.5 per
    # description word and 4 per keyword.
    ("fractional free volume", [("bondi_ffv", 34.5), ("free_volume", 23.0), ("volmap", 4.0)],
     "phrase match: free volume, phrase match: fractional free volume, description match, keyword match: free, "
     "keyword match: volume"),
])
def test_ranking_examples(vp, goal, expected, first_reason):
    r = vp.vorn_md_agent_suggest_analyses(goal, top_n=10)
    assert ranked(r) == expected
    if first_reason is not None:
        assert r["candidates"][0]["reason"] == first_reason


@pytest.mark.parametrize("goal", ["", "?!.,;", "   ", "\u00e9\u00e8", "nothing matches zzz"])
def test_goals_without_candidates(vp, goal):
    r = vp.vorn_md_agent_suggest_analyses(goal)
    assert r == {"candidates": [], "goal": goal, "total_analyses": 37}


def test_non_ascii_separates_words_and_is_not_folded(vp):
    # "\u00e9" splits "gyration" off; "\u0130" (capital I with dot) is not folded to "i".
    assert ranked(vp.vorn_md_agent_suggest_analyses("\u00e9gyration"))[0] == ("rg", 5.5)
    assert vp.vorn_md_agent_suggest_analyses("R\u0130DF")["candidates"] == []


def test_top_n_and_provided_fields(vp):
    goal = "hydrogen bonds"
    assert vp.vorn_md_agent_suggest_analyses(goal, top_n=0)["candidates"] == []
    assert len(vp.vorn_md_agent_suggest_analyses(goal, top_n=2)["candidates"]) == 2
    everything = vp.vorn_md_agent_suggest_analyses(goal, top_n=2**64 - 1)["candidates"]
    assert len(everything) == 5
    provided = ("acceptors", "nope", "donors", "acceptors", "dist_cutoff")
    hb = vp.vorn_md_agent_suggest_analyses(goal, provided, 1)["candidates"][0]
    assert hb["missing_fields"] == []
    hb = vp.vorn_md_agent_suggest_analyses(goal, ["DONORS", "acceptors"], 1)["candidates"][0]
    assert hb["missing_fields"] == ["donors", "dist_cutoff"]
    # Provided fields never change scores or order.
    assert ranked(vp.vorn_md_agent_suggest_analyses(goal, provided)) == ranked(vp.vorn_md_agent_suggest_analyses(goal))
    assert vp.vorn_md_agent_suggest_analyses(goal, None) == vp.vorn_md_agent_suggest_analyses(goal)


def test_suggest_arguments(vp):
    f = vp.vorn_md_agent_suggest_analyses
    assert f.__text_signature__ == "(goal, provided_fields=None, top_n=5)"
    for kwargs, name in [({"goal": 1}, "goal"), ({"goal": "x", "provided_fields": "selection"}, "provided_fields"),
                         ({"goal": "x", "provided_fields": [1]}, "provided_fields"),
                         ({"goal": "x", "provided_fields": 3}, "provided_fields"),
                         ({"goal": "x", "top_n": None}, "top_n"), ({"goal": "x", "top_n": 1.5}, "top_n")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            f(**kwargs)
    for n in (-1, 2**64):
        with pytest.raises(OverflowError):
            f("x", top_n=n)
