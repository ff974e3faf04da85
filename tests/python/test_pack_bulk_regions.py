"""Chains packed in bulk: in "amorphous_bulk" the copies of a component share
the periodic box, their only bound (a melt's chains cross its faces, and may
be longer than the box); in "backbone_aligned_bulk" each copy is held to its
own column across the alignment axis; and what cannot fit is refused before
packing.

The chains are random-walk 20-, 50- and 60-mers and an isotactic 30-mer built
from the example bundle (one carbon atom per residue; the 20-mer is 13.7 x 9.9
x 2.4 A along its principal axes, 14.1 A end to end, the 50-mer 28.0 A).
Results are checked by bench/pack_checker.py (its own input reader, cKDTree
distances with minimum image, each copy against its own images, every
constraint, rigid copies, centres in the periodic box) against the regions the
run reports, written as a Packmol input. The bulks users ask for at full size
(27 and 50 copies, 20 x 60-mers) are run by bench/bench_bulk_agent.py."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import REPO
from test_pack_agent_box_sizing import both_verdicts  # validation and the run must agree

sys.path.insert(0, str(REPO / "bench"))
import bench_bulk_agent  # noqa: E402
import pack_checker  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def chains(vp, tmp_path_factory):
    """{name: (build manifest, coordinates)} of the chains of the bulks below."""
    root = tmp_path_factory.mktemp("chains")
    return {"rw20": bench_bulk_agent.build_chain(vp, root, "rw20", 20),
            "rw50": bench_bulk_agent.build_chain(vp, root, "rw50", 50),
            "rw60": bench_bulk_agent.build_chain(vp, root, "rw60", 60),
            "iso30": bench_bulk_agent.build_chain(vp, root, "iso30", 30, "isotactic"),
            **bench_bulk_agent.mix_chains(vp, root)}


@pytest.fixture(scope="module")
def chain(chains):
    return chains["rw20"]


def bulk(chain, tmp_path, mode, size, count=10):
    request = {
        "schema_version": "vorn-pack.agent.v1",
        "components": [{"name": "chain", "count": count,
                        "source": {"kind": "polymer_build", "polymer_build": {"build_manifest": chain[0]}}}],
        "environment": {"box": {"mode": "fixed_size", "size_angstrom": size, "shape": "cubic"},
                        "solvent": {"mode": "none"}, "ions": {}, "morphology": {"mode": mode}},
        "outputs": {"coordinates": str(tmp_path / "out" / "packed.pdb"), "manifest": str(tmp_path / "out" / "m.json")},
    }
    if mode == "backbone_aligned_bulk":
        request["environment"]["morphology"]["alignment_axis"] = "z"
    return request


def regions(env):
    hints = json.loads(Path(env["artifacts"]["manifest"]).read_text())[
        "engine_decisions"]["details"]["morphology_policy"]["component_packing_hints"]
    return [(h["region_box_angstrom"]["min"], h["region_box_angstrom"]["max"]) for h in hints]


def packmol_input(path, chain_pdb, boxes, pbc=None, seed=1):
    """A Packmol input holding one copy of the chain inside each box."""
    lines = ["tolerance 2.0", f"seed {seed}", "filetype pdb", "output out.pdb"]
    if pbc:
        lines.append(f"pbc 0. 0. 0. {pbc} {pbc} {pbc}")
    for lo, hi in boxes:
        lines += [f"structure {chain_pdb}", " number 1",
                  " inside box " + " ".join(f"{v:.6f}" for v in [*lo, *hi]), "end structure"]
    path.write_text("\n".join(lines) + "\n")
    return path


PACKED, REFUSED = "packed", "refused"
BULKS = {
    # components (chain, copies), density g/cm3, morphology, outcome, message of a refusal
    "10 x 20-mer at 1.0": ([("rw20", 10)], 1.0, "amorphous_bulk", PACKED, None),
    "20 x 20-mer at 0.75": ([("rw20", 20)], 0.75, "amorphous_bulk", PACKED, None),
    "5 x 20-mer and 5 x isotactic 30-mer at 1.0": ([("rw20", 5), ("iso30", 5)], 1.0, "amorphous_bulk", PACKED, None),
    "aligned 9 x 20-mer at 0.05": ([("rw20", 9)], 0.05, "backbone_aligned_bulk", PACKED, None),
    # Melts of chains as long as the box or longer: across its faces, clear of their own images.
    "one 20-mer at 1.0 (7.6 A box)": ([("rw20", 1)], 1.0, "amorphous_bulk", PACKED, None),
    "5 x 20-mer at 1.0 (13.0 A box)": ([("rw20", 5)], 1.0, "amorphous_bulk", PACKED, None),
    "3 x 50-mer at 0.9 (15.1 A box)": ([("rw50", 3)], 0.9, "amorphous_bulk", PACKED, None),
    "3 x 60-mer at 0.8 (16.7 A box)": ([("rw60", 3)], 0.8, "amorphous_bulk", PACKED, None),
    # Three kinds, the 70-mers longer than the box: a run whose only contacts
    # left are chains against their own images still moves those chains.
    "4 x 70-mer, 10 x atactic 25-mer and 20 x extended 10-mer at 1.0":
        ([("rw70", 4), ("ata25", 10), ("ext10", 20)], 1.0, "amorphous_bulk", PACKED, None),
    # One chain at 1.3 g/cm3 takes a 7.0 A box: turned any way, it meets its own image.
    "one 20-mer at 1.3": ([("rw20", 1)], 1.3, "amorphous_bulk", REFUSED,
                          r"the copies of component 'rw20' share the periodic box of 7\.0 x 7\.0 x 7\.0 A, and the "
                          r"molecule spans 13\.7 x 9\.9 x 2\.4 A along its principal axes and is 14\.1 A from end to "
                          r"end: turned any of 256 ways, a copy comes within 2\.0 A of its own image across the box"),
    "10 x 20-mer at 2.5": ([("rw20", 10)], 2.5, "amorphous_bulk", REFUSED,
                           r"the box \(175\d\.\d+ A\^3\) cannot hold the requested molecules: their 2642\.42 u need "
                           r"at least 219\d\.\d+ A\^3 at 2 g/cm\^3"),
}


@pytest.mark.parametrize("name", BULKS, ids=list(BULKS))
def test_bulks_at_the_densities_users_ask_for(vp, chains, tmp_path, name):
    # Amorphous copies all take the whole periodic box (one hint per copy,
    # its policy kept, its region the box), held by nothing else and written
    # whole with their centres in it; aligned copies take columns. Whatever
    # packs, the checker accepts, no copy touching its own image; what cannot
    # fit is refused by validation and the run alike, with its figures, and
    # nothing is written.
    parts, density, mode, outcome, message = BULKS[name]
    request = bench_bulk_agent.bulk_request(chains, parts, density, mode, tmp_path / "out")
    code, env = both_verdicts(vp, request)
    if outcome == REFUSED:
        assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
            [("E_CONFIG_VALIDATION", "/environment/morphology/target_density_g_cm3")], env
        assert re.fullmatch(message, env["errors"][0]["message"]), env["errors"][0]["message"]
        assert not (tmp_path / "out").exists()
        return
    assert code == 0, env
    manifest = json.loads(Path(env["artifacts"]["manifest"]).read_text())
    details = manifest["engine_decisions"]["details"]
    box = details["box_resolution"]["resolved_box_size_angstrom"]
    hints = details["morphology_policy"]["component_packing_hints"]
    assert [h["component"] for h in hints] == [c for c, n in parts for _ in range(n)]
    assert manifest["summary"]["packing_converged"] is True
    if mode == "amorphous_bulk":
        assert all(h["region_box_angstrom"] == {"min": [0.0, 0.0, 0.0], "max": box} for h in hints)
        assert {h["region_policy"] for h in hints} == {"dominant_axis_slabs"}
    else:
        assert {h["region_policy"] for h in hints} == {"alignment_axis_slabs"}
        assert len({tuple(h["region_box_angstrom"]["min"]) for h in hints}) == len(hints)
    inp = bench_bulk_agent.checker_input(tmp_path / "check.inp", env, chains)
    _, xyz = pack_checker.read_molecule(env["artifacts"]["coordinates"])
    check = pack_checker.check(inp, np.asarray(xyz))
    assert check["ok"], check


def residue_axis(xyz, resids):
    """Unit vector from the first residue's centre to the last one's."""
    first, last = xyz[resids == resids.min()].mean(0), xyz[resids == resids.max()].mean(0)
    return (last - first) / np.linalg.norm(last - first)


def pdb_atoms(path):
    rows = [ln for ln in Path(path).read_text().splitlines() if ln.startswith(("ATOM", "HETATM"))]
    return (np.array([(float(r[30:38]), float(r[38:46]), float(r[46:54])) for r in rows]),
            np.array([int(r[22:26]) for r in rows]))


def test_aligned_copies_take_columns_across_the_axis(vp, chain, tmp_path):
    # Ten chains along z in a 50 A box (0.035 g/cm3; stacked in one column
    # they needed 150 A): a 4 x 4 grid of columns across z, each spanning the
    # box along z, every chain in its column and along z.
    code, env = both_verdicts(vp, bulk(chain, tmp_path, "backbone_aligned_bulk", 50.0))
    assert code == 0, env
    columns = regions(env)
    assert len({(lo[0], lo[1]) for lo, _ in columns}) == 10
    assert all(lo[2] == 3.0 and hi[2] == 47.0 and hi[0] - lo[0] == hi[1] - lo[1] == 11.0 for lo, hi in columns)
    inp = packmol_input(tmp_path / "columns.inp", chain[1], columns, pbc=50.0)
    xyz, resid = pdb_atoms(env["artifacts"]["coordinates"])
    check = pack_checker.check(inp, xyz)
    assert check["ok"], check

    template, template_resid = pdb_atoms(chain[1])
    assert len(xyz) == 10 * len(template)
    for k in range(10):
        block = slice(k * len(template), (k + 1) * len(template))
        assert abs(residue_axis(xyz[block], template_resid)[2]) > 0.9999, k


def test_regions_too_small_for_aligned_copies_are_refused(vp, chain, tmp_path):
    # Turned along z the chain is some 12.8 A long (first to last residue
    # axis); across z it takes up to 10 A. A box shorter than that along z,
    # or columns narrower than the chain across it: refused by validation and
    # by the run alike, with the column and the copy's figures.
    template, resid = pdb_atoms(chain[1])
    length = np.ptp(template @ residue_axis(template, resid))
    cases = [([80.0, 80.0, 14.0], "z", "; the box is shorter along z than the aligned chain"),
             (40.0, "x", "; the columns are narrower than its cross-section")]
    for size, over, tail in cases:
        request = bulk(chain, tmp_path, "backbone_aligned_bulk", size)
        request["environment"]["box"]["shape"] = "orthorhombic"
        code, env = both_verdicts(vp, request)
        assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
            [("E_CONFIG_VALIDATION", "/environment/box/size_angstrom")], env
        m = re.fullmatch(r"each copy of component 'chain' is held along z to its own column of the box "
                         r"\(alignment_axis_slabs, a 4 x 4 grid of columns\): column 1 of 10 is ([\d.]+) x ([\d.]+) x "
                         r"([\d.]+) A \(x [\d.]+ to [\d.]+, y [\d.]+ to [\d.]+, z [\d.]+ to [\d.]+\), and in its fixed "
                         r"orientation along z the copy spans ([\d.]+) x ([\d.]+) x ([\d.]+) A along x, y and z, more "
                         r"than the column along " + over + re.escape(tail), env["errors"][0]["message"])
        assert m, env["errors"][0]["message"]
        column, spans = [float(v) for v in m.groups()[:3]], [float(v) for v in m.groups()[3:]]
        box = np.broadcast_to(size, 3)
        assert column == pytest.approx([0.88 * box[0] / 4, 0.88 * box[1] / 4, 0.88 * box[2]], abs=0.05)
        assert spans[2] == pytest.approx(length, abs=0.06)
        assert not (tmp_path / "out").exists()
