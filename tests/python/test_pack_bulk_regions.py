"""Chains packed in bulk, each copy held to its own region of the box: bands
in "amorphous_bulk", columns across the alignment axis in
"backbone_aligned_bulk", and the regions too small for the chain refused
before packing.

The chain is the random-walk 20-mer built from the example bundle (one carbon
atom per residue; 13.7 x 9.9 x 2.4 A along its principal axes, flat enough
that almost no random orientation lies inside a band). Results are checked by
bench/pack_checker.py (its own input reader, cKDTree distances with minimum
image, every constraint, rigid copies) against the same regions written as a
Packmol input."""
import json
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import REPO
from test_pack_agent_box_sizing import both_verdicts  # validation and the run must agree

sys.path.insert(0, str(REPO / "bench"))
import pack_checker  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def chain(vp, tmp_path_factory):
    """(build manifest, coordinates) of the 20-mer."""
    root = tmp_path_factory.mktemp("chain")
    bundle = root / "bundle" / "source.bundle.json"
    vp.build_agent_write_example_bundle(str(bundle))
    request = vp.build_agent_example("random_walk", str(bundle))
    request["target"]["n_repeat"] = 20
    request["artifacts"] = {k: v and str(root / v.replace("pmma_50mer", "rw20")) for k, v in request["artifacts"].items()}
    code, env = vp.build_agent_run(json.dumps(request))
    assert code == 0, env
    return request["artifacts"]["build_manifest"], request["artifacts"]["coordinates"]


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


def test_each_copy_packs_in_its_own_band(vp, chain, tmp_path):
    # Ten copies, each held to its own band of a 20, 25 or 30 A box (0.55 to
    # 0.16 g/cm3): the run packs them and the checker accepts every band and
    # distance, under the run's periodic box.
    bands = {}
    for size in (20.0, 25.0, 30.0):
        code, env = both_verdicts(vp, bulk(chain, tmp_path / str(size), "amorphous_bulk", size))
        assert code == 0, env
        bands[size] = regions(env)
        assert len(bands[size]) == 10 and all(hi[2] - lo[2] < 3.7 for lo, hi in bands[size])  # bands along z
        inp = packmol_input(tmp_path / f"bands_{size}.inp", chain[1], bands[size], pbc=size)
        _, xyz = pack_checker.read_molecule(env["artifacts"]["coordinates"])
        check = pack_checker.check(inp, xyz)
        assert check["ok"], (size, check)

    # The ten bands of the 20 A box as a Packmol input of their own (no
    # periodic box), which Packmol 21 packs in under a second: packed and
    # checked, whatever the seed.
    for seed in (1, 2, 3):
        inp = packmol_input(tmp_path / f"bands_{seed}.inp", chain[1], bands[20.0], seed=seed)
        r = vp.pack_from_inp(str(inp))
        assert r["converged"], seed
        check = pack_checker.check(inp, np.asarray(r["coords"]), np.asarray(r["mol_id"]), list(r["name"]))
        assert check["ok"], (seed, check)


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
