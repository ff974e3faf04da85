"""The solvated box of the packing contract: how much water a solute leaves
room for, and the checks that validation and a run share before anything is
packed (a fixed solute that does not fit its box, a box without room for its
molecules, a box with more atoms than a run packs).

The polymers are built here through build_agent_run from the example bundle
(bead chains of the training unit, one carbon atom per residue), random-walk
and extended, and handed over as in the polymer_build_handoff example."""
import json
import re
import shutil
import subprocess

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning", "ignore::DeprecationWarning")

WATER_PER_A3 = 0.033422881218  # liquid water at 25 C


@pytest.fixture(scope="module")
def chains(vp, tmp_path_factory):
    """Build manifest and coordinates of each chain, by name."""
    root = tmp_path_factory.mktemp("chains")
    bundle = root / "bundle" / "source.bundle.json"
    vp.build_agent_write_example_bundle(str(bundle))
    out = {}
    for name, mode, n in [("rw20", "random_walk", 20), ("rw100", "random_walk", 100), ("ext800", "extended", 800)]:
        request = vp.build_agent_example(mode, str(bundle))
        request["target"]["n_repeat"] = n
        request["artifacts"] = {k: v and str(root / v.replace("pmma_50mer", name))
                                for k, v in request["artifacts"].items()}
        code, env = vp.build_agent_run(json.dumps(request))
        assert code == 0, env
        out[name] = (request["artifacts"]["build_manifest"], request["artifacts"]["coordinates"])
    return out


def positions(pdb):
    return np.array([(float(line[30:38]), float(line[38:46]), float(line[46:54]))
                     for line in open(pdb) if line.startswith(("ATOM", "HETATM"))])


def solvate(vp, tmp_path, chain, box):
    """The polymer_build_handoff example for one chain, its box edited."""
    request = vp.pack_agent_example("polymer_build_handoff")
    request["polymer_build"] = {"build_manifest": chain[0]}
    request["environment"]["box"] = box
    out = tmp_path / "out"
    request["outputs"] = {"coordinates": str(out / "packed.pdb"), "manifest": str(out / "packed.json"),
                          "md_package": str(out / "packed.md-ready.json")}
    return request


def both_verdicts(vp, request):
    """(exit code, errors) of validation and of the run: they must agree."""
    text = json.dumps(request)
    vcode, venv = vp.pack_agent_validate(text)
    code, env = vp.pack_agent_run(text)
    assert (vcode, venv.get("errors")) == (code, env.get("errors")), (venv, env)
    return code, env


def test_water_fills_the_room_the_solute_leaves(vp, chains, tmp_path):
    # A random-walk 100-mer in a 40 A box: its bounding box is 43 % of the box
    # while its atoms take well under 1 %. The water left is 80 % of liquid
    # density in what the solute does not take, as in an empty box, and about
    # 80 % of what gmx solvate puts around the same chain in the same box.
    import MDAnalysis as mda

    box = 40.0
    request = solvate(vp, tmp_path, chains["rw100"], {"mode": "fixed_size", "size_angstrom": box, "shape": "cubic"})
    request["environment"]["ions"] = {}  # the chain's 101 counter-ions alone would add 0.09 g/cm^3
    code, env = vp.pack_agent_run(json.dumps(request))
    assert code == 0, env
    waters = env["summary"]["water_count"]
    chain = positions(chains["rw100"][1])
    assert np.prod(np.ptp(chain, axis=0)) > 0.4 * box**3
    empty = box**3 * WATER_PER_A3 * 0.8
    solute_volume = len(chain) * 12.011 * 1.6605390666 / 1.35  # a carbon chain at 1.35 g/cm^3
    assert abs(waters - (empty - solute_volume * WATER_PER_A3 * 0.8)) <= 1, (waters, empty)

    u = mda.Universe(env["artifacts"]["coordinates"])
    assert len(u.select_atoms("resname HOH").residues) == waters
    density = u.atoms.masses.sum() * 1.6605390666 / box**3  # g/cm^3
    assert 0.8 < density < 0.85, density

    if shutil.which("gmx"):
        solute = u.select_atoms("not resname HOH NA CL")
        assert solute.n_atoms == len(chain)
        solute.write(str(tmp_path / "solute.gro"))
        subprocess.run(["gmx", "-quiet", "solvate", "-cp", str(tmp_path / "solute.gro"), "-cs", "spc216.gro",
                        "-box", *[str(box / 10)] * 3, "-o", str(tmp_path / "gmx.gro")], check=True, capture_output=True)
        peer = len(mda.Universe(str(tmp_path / "gmx.gro")).select_atoms("resname SOL").residues)
        assert 0.78 < waters / peer < 0.86, (waters, peer)


def test_validation_and_the_run_count_the_same_mass(vp, chains, tmp_path):
    # The 20-mer carries +21 e: its 21 chloride counter-ions weigh three times
    # the chain. An 8 A box holds the chain but not the ions: refused by both,
    # on the box size. A box with room stays valid.
    def request(size):
        r = solvate(vp, tmp_path, chains["rw20"], {"mode": "fixed_size", "size_angstrom": size, "shape": "cubic"})
        r["components"] = [{"name": "chain", "count": 1, "source": {"kind": "polymer_build", "polymer_build": r.pop("polymer_build")}}]
        r["environment"].update(morphology={"mode": "amorphous_bulk"}, solvent={"mode": "none"},
                                ions={"neutralize": {"enabled": True}})
        return r

    code, env = both_verdicts(vp, request(8.0))
    assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
        [("E_CONFIG_VALIDATION", "/environment/box/size_angstrom")]
    assert "cannot hold the requested molecules" in env["errors"][0]["message"]
    assert not (tmp_path / "out").exists()
    assert vp.pack_agent_validate(json.dumps(request(14.0)))[0] == 0


def test_a_box_beyond_what_a_run_packs_is_refused(vp, chains, tmp_path):
    # The extended 800-mer spans 1218 A: with 12 A of padding its cubic box
    # takes some 5e7 water molecules. Refused by validation and by the run
    # alike, at once, naming the water count; a box of some 9.4 million atoms
    # stays valid, one of 10.7 million is refused.
    request = solvate(vp, tmp_path, chains["ext800"], {"mode": "padding", "padding_angstrom": 12.0, "shape": "cubic"})
    code, env = both_verdicts(vp, request)
    assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
        [("E_CONFIG_VALIDATION", "/environment/box/padding_angstrom")]
    message = env["errors"][0]["message"]
    side = np.ptp(positions(chains["ext800"][1]), axis=0).max() + 24.0
    waters = int(re.search(r"takes (\d+) water molecules", message).group(1))
    assert waters == pytest.approx(side**3 * WATER_PER_A3 * 0.8, rel=1e-3)
    assert "10000000 atoms" in message
    assert not (tmp_path / "out").exists()

    for size, code in [(490.0, 0), (510.0, 2)]:
        fixed = solvate(vp, tmp_path, chains["rw20"], {"mode": "fixed_size", "size_angstrom": size, "shape": "cubic"})
        assert vp.pack_agent_validate(json.dumps(fixed))[0] == code, size

    # Half a million 20-mers in a bulk box sized by its density: 11 million
    # atoms without any water.
    bulk = json.loads(json.dumps(request))
    bulk["components"] = [{"name": "chain", "count": 500000,
                           "source": {"kind": "polymer_build", "polymer_build": {"build_manifest": chains["rw20"][0]}}}]
    del bulk["polymer_build"]
    bulk["environment"] = {"box": {"mode": "fixed_size", "shape": "cubic"}, "solvent": {"mode": "none"},
                           "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}}
    code, env = both_verdicts(vp, bulk)
    assert code == 2 and env["errors"][0]["message"] == \
        "invalid config: the components hold 11000000 atoms, more than the 10000000 atoms a run packs"


def test_a_fixed_solute_must_fit_its_box(vp, chains, tmp_path):
    # A single solvated chain is held at the middle of the box, centred on its
    # mean position. The 20-mer spans under 12 A on every axis, but its atoms
    # reach more than 6 A from its centre along z: a 12 A box does not hold
    # it, and both entries say so with the extent and the box length on that
    # axis; a 14 A box packs.
    def request(size):
        return solvate(vp, tmp_path, chains["rw20"], {"mode": "fixed_size", "size_angstrom": size, "shape": "cubic"})

    xyz = positions(chains["rw20"][1])
    reach = np.maximum(xyz.max(0) - xyz.mean(0), xyz.mean(0) - xyz.min(0))
    assert np.ptp(xyz, axis=0).max() < 12.0 and reach[2] > 6.0 and reach[:2].max() < 6.0
    code, env = both_verdicts(vp, request(12.0))
    assert code == 2 and [(e["code"], e["path"]) for e in env["errors"]] == \
        [("E_CONFIG_VALIDATION", "/environment/box/size_angstrom")]
    message = env["errors"][0]["message"]
    assert message.startswith(f"the solute does not fit the box: it spans {np.ptp(xyz[:, 2]):.3f} A along z ("), message
    assert message.endswith("the box is 12 A long on z"), message
    assert not (tmp_path / "out").exists()

    code, env = both_verdicts(vp, request(14.0))
    assert code == 0 and env["summary"]["water_count"] > 0
