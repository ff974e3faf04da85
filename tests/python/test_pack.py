"""Packing from Packmol-style input and JSON: packed systems checked by an
independent distance and constraint check (cKDTree and NumPy), fixed
molecules, reproducibility for a seed, runs that do not converge, the
diagnostic switches, restart files shared with Packmol, and bad input."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

from conftest import DATA, REPO

MOLECULES = {
    "water.pdb": "pack_water.pdb",
    "urea.pdb": "pack_urea.pdb",
    "palmitoil.pdb": "pack_palmitoil.pdb",  # Packmol's example; 13.7 A end to end, 7.1 A from its centroid (NumPy)
    "sodium.pdb": "pack_sodium.pdb",
    "chloride.pdb": "pack_chloride.pdb",
    "protein.pdb": "plans_villin_protein.pdb",
    "rw50.pdb": "pack_chain_rw50.pdb",  # bead chains of the build example bundle, random walk
    "rw20.pdb": "pack_chain_rw20.pdb",
    "iso30.pdb": "pack_chain_iso30.pdb",  # isotactic
}
RESULT_KEYS = ["coords", "box", "name", "element", "resname", "resid", "chain", "segid", "charge", "mol_id",
               "bonds", "record_kind", "ter_after"]
SLACK = 0.1  # sqrt of the default precision: what a converged packing may leave of a constraint


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A directory holding the molecule files; paths in inputs are relative to it."""
    for dst, src in MOLECULES.items():
        shutil.copy(DATA / src, tmp_path / dst)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_inp(path, body, seed=7, output="out.pdb"):
    Path(path).write_text(f"tolerance 2.0\nfiletype pdb\nseed {seed}\noutput {output}\n{body}")
    return str(path)


def template(path):
    """Atom names and coordinates of a molecule file (read here, not by vorn_py)."""
    names, xyz = [], []
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")):
            names.append(line[12:16].strip())
            xyz.append((float(line[30:38]), float(line[38:46]), float(line[46:54])))
    return tuple(names), np.array(xyz)


def molecules(res):
    """{mol_id: atom indices}, in output order."""
    mol = np.asarray(res["mol_id"])
    out = {}
    for i, m in enumerate(mol):
        out.setdefault(int(m), []).append(i)
    return out


def violation(c, p):
    """How far each point lies on the wrong side of a constraint (0 inside)."""
    mode, shape = c["mode"], c["shape"]
    if shape == "box":
        lo, hi = np.array(c["min"]), np.array(c["max"])
        d = np.maximum(np.maximum(lo - p, p - hi), 0).max(axis=1)
        if mode == "inside":
            return d
        inner = np.minimum(p - lo, hi - p).min(axis=1)
        return np.maximum(inner, 0)
    if shape == "sphere":
        r = np.linalg.norm(p - np.array(c["center"]), axis=1)
        return np.maximum(r - c["radius"], 0) if mode == "inside" else np.maximum(c["radius"] - r, 0)
    if shape == "plane":
        n = np.array(c["normal"], dtype=float)
        s = (p - np.array(c["point"])) @ (n / np.linalg.norm(n))
        return np.maximum(-s, 0) if mode == "above" else np.maximum(s, 0)
    raise AssertionError(f"no check written for {shape}")


def check_packing(res, cfg, box=None):
    """No two atoms of different molecules closer than the tolerance minus
    0.05 A (minimum image with `box`), every constraint of the input met."""
    x = np.asarray(res["coords"], dtype=np.float64)
    mol = np.asarray(res["mol_id"])
    tol = cfg["min_distance"] - 0.05
    for periodic in ([False, True] if box is not None else [False]):
        tree = cKDTree(np.mod(x, box), boxsize=box) if periodic else cKDTree(x)
        pairs = tree.query_pairs(tol, output_type="ndarray")
        pairs = pairs[mol[pairs[:, 0]] != mol[pairs[:, 1]]]
        assert len(pairs) == 0, f"{len(pairs)} close pairs (periodic={periodic})"
    # Molecules are matched to their structure by their atom names.
    by_names = {template(s["path"])[0]: s for s in cfg["structures"]}
    counts = {s["path"]: 0 for s in cfg["structures"]}
    seen = []
    for mol_id, atoms in molecules(res).items():
        assert atoms == list(range(atoms[0], atoms[0] + len(atoms))), f"molecule {mol_id} is not contiguous"
        names = tuple(res["name"][i] for i in atoms)
        s = by_names[names]
        if not seen or seen[-1] != s["path"]:
            seen.append(s["path"])
        counts[s["path"]] += 1
        p = x[atoms]
        for c in s["constraints"]:
            assert violation(c, p).max() <= SLACK, (s["path"], c)
        for ac in s["atom_constraints"]:
            sel = p[np.array(ac["indices"]) - 1]
            assert violation(ac["constraint"], sel).max() <= SLACK, (s["path"], ac)
    assert counts == {s["path"]: s["count"] for s in cfg["structures"]}
    # Output in input order (structure by structure), whatever order they were placed in.
    assert seen == list(dict.fromkeys(s["path"] for s in cfg["structures"]))
    assert list(molecules(res)) == sorted(molecules(res))


CASES = {
    "water_box": "structure water.pdb\n number 200\n inside box 0. 0. 0. 20. 20. 20.\nend structure\n",
    "mixture": (
        "structure water.pdb\n number 120\n inside box 0. 0. 0. 22. 22. 22.\nend structure\n"
        "structure urea.pdb\n number 40\n inside box 0. 0. 0. 22. 22. 22.\nend structure\n"
    ),
    "solute_ions": (
        "structure protein.pdb\n number 1\n fixed 25. 25. 25. 0. 0. 0.\n centerofmass\nend structure\n"
        "structure water.pdb\n number 600\n inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
        "structure sodium.pdb\n number 3\n inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
        "structure chloride.pdb\n number 5\n inside box 0. 0. 0. 50. 50. 50.\nend structure\n"
    ),
    "droplet": "structure water.pdb\n number 150\n inside sphere 10. 10. 10. 11.\nend structure\n",
    "slab": (
        "structure water.pdb\n number 150\n inside box 0. 0. 0. 20. 20. 20.\n"
        " over plane 0. 0. 1. 4.\n below plane 0. 0. 1. 16.\nend structure\n"
        "structure urea.pdb\n number 20\n inside box 0. 0. 0. 20. 20. 20.\n"
        " atoms 2\n  over plane 0. 0. 1. 10.\n end atoms\nend structure\n"
    ),
    "periodic": "pbc 0. 0. 0. 18. 18. 18.\nstructure water.pdb\n number 160\nend structure\n",
}


@pytest.mark.parametrize("case", list(CASES))
def test_packed_systems_pass_an_independent_check(vp, workdir, case):
    inp = write_inp(workdir / "case.inp", CASES[case])
    cfg = vp.pack_config_from_inp(inp)
    res = vp.pack_from_inp(inp)
    assert list(res)[:13] == RESULT_KEYS
    assert res["converged"] is True
    assert res["final_check"]["close_pairs"] == 0
    assert res["coords"].dtype == np.float32 and res["coords"].shape == (len(res["name"]), 3)
    box = np.array(res["box"], dtype=np.float64) if case == "periodic" else None
    check_packing(res, cfg, box)
    if case == "solute_ions":
        # The fixed protein: its template, centred on its mean, moved to (25, 25, 25).
        names, xyz = template("protein.pdb")
        first = molecules(res)[1]
        assert tuple(res["name"][i] for i in first) == names
        want = xyz - xyz.mean(axis=0) + 25.0
        np.testing.assert_allclose(res["coords"][first], want, atol=2e-3)


def test_same_seed_same_files_and_other_seed_differs(vp, workdir):
    outputs = []
    for seed in (3, 3, 4):
        inp = write_inp(workdir / "mix.inp", CASES["mixture"] + "restart_to all.restart\n", seed=seed)
        res = vp.pack_from_inp(inp)
        out = vp.pack_write_output(res, "pdb", f"mix_{len(outputs)}.pdb", 1.0, True, 0.0, True, False)
        outputs.append((Path(out["path"]).read_bytes(), Path("all.restart").read_bytes()))
    assert outputs[0] == outputs[1]
    assert outputs[0][0] != outputs[2][0]


def test_pack_from_json_matches_the_input_file(vp, workdir):
    inp = write_inp(workdir / "w.inp", CASES["water_box"])
    cfg = vp.pack_config_from_inp(inp)
    assert len(cfg) == 47 and list(cfg)[0] == "box" and list(cfg)[-1] == "output"
    assert cfg["maxit"] is None and cfg["seed"] == 7
    a = vp.pack_from_inp(inp)
    b = vp.pack_from_json(json.dumps(cfg))
    np.testing.assert_array_equal(a["coords"], b["coords"])
    with pytest.raises(RuntimeError, match="^pack config parse error: "):
        vp.pack_from_json('{"box": {"size": [1, 2, 3]}')
    with pytest.raises(RuntimeError, match="^pack inp read error: No such file or directory"):
        vp.pack_from_inp("missing.inp")
    with pytest.raises(TypeError):
        vp.pack_from_inp(Path(inp))


def test_a_nul_in_a_path_names_no_other_file(vp, workdir):
    # The name up to the NUL is a readable input and a writable restart file:
    # neither may be taken for the name given.
    inp = write_inp(workdir / "w", CASES["water_box"])
    for call in (vp.pack_from_inp, vp.pack_config_from_inp):
        with pytest.raises(RuntimeError, match=r"^pack inp read error: Invalid argument"):
            call(inp + "\0.inp")
    cfg = vp.pack_config_from_inp(inp)
    cfg["restart_to"] = "all.restart\0.txt"
    with pytest.raises(RuntimeError, match=r"^invalid config: failed to write restart file .*Invalid argument"):
        vp.pack_from_json(json.dumps(cfg))
    assert not (workdir / "all.restart").exists()


def test_unconverged_run_says_so(vp, workdir):
    # Far too many waters for the box and almost no optimisation.
    body = "nloop 1\nnloop0 1\nmaxit 2\nstructure water.pdb\n number 300\n inside box 0. 0. 0. 14. 14. 14.\nend structure\n"
    res = vp.pack_from_inp(write_inp(workdir / "dense.inp", "writeout 0.000001\n" + body))
    check = res["final_check"]
    assert res["converged"] is False
    # The files say so too: the result written, with its figures, and the
    # snapshots the run wrote on the way.
    def remarks(path):
        return " ".join(line[11:].rstrip() for line in open(path) if line.startswith("REMARK"))

    out = vp.pack_write_output(res, "pdb", "dense.pdb", 1.0, True, 0.0, True, False)["path"]
    figures = remarks(out)
    assert figures.startswith("packing not converged to the precision 0.01: deepest overlap ")
    assert (f"{check['close_pairs']} atom pairs of different molecules or of a molecule and its image "
            "closer than 2 A") in figures
    assert remarks("out.pdb") == "packing not finished: a snapshot written during the run, before its final check"
    assert check["overlap"] > check["precision"]
    assert check["close_pairs"] > 0 and check["min_distance"] < 2.0
    # The figures agree with an independent count of close pairs.
    x = res["coords"].astype(np.float64)
    mol = np.asarray(res["mol_id"])
    box = np.array(res["box"], dtype=np.float64)
    pairs = cKDTree(np.mod(x, box), boxsize=box).query_pairs(2.0, output_type="ndarray")
    pairs = pairs[mol[pairs[:, 0]] != mol[pairs[:, 1]]]
    assert len(pairs) == check["close_pairs"]
    with pytest.raises(RuntimeError, match="^placement failed: check failed: overlaps detected$"):
        vp.pack_from_inp(write_inp(workdir / "dense_check.inp", "check\n" + body))


def chain_bulk(parts, density):
    """Chains in a whole cubic box of the given density (beads of 12.01 amu)."""
    mass = sum(template(f)[1].shape[0] * n for f, n in parts) * 12.01
    side = (mass * 1.66053906660 / density) ** (1 / 3)
    return "".join(f"structure {f}\n number {n}\n inside box 0. 0. 0. {side:.3f} {side:.3f} {side:.3f}\nend structure\n"
                   for f, n in parts)


@pytest.mark.parametrize("parts, density", [([("rw50.pdb", 5)], 0.5), ([("rw20.pdb", 5), ("iso30.pdb", 5)], 1.0),
                                            ([("rw20.pdb", 27)], 1.0)])
def test_dense_chain_bulks_converge_in_bounded_time(vp, workdir, parts, density):
    # A 50-mer spans most of its box: a worst copy moved beside a good one in
    # that copy's turn lay on it along its whole length, and the run wandered
    # for its whole budget without converging.
    inp = write_inp(workdir / "bulk.inp", chain_bulk(parts, density))
    t0 = time.process_time()
    res = vp.pack_from_inp(inp)
    assert time.process_time() - t0 < 30.0
    assert res["converged"] is True
    check_packing(res, vp.pack_config_from_inp(inp))


@pytest.mark.parametrize("parts, density", [([("rw20.pdb", 5)], 1.0), ([("rw50.pdb", 10)], 0.9)])
def test_melts_in_the_periodic_box_alone_keep_every_chain_off_its_images(vp, workdir, parts, density):
    # pbc and no inside region: the box is the chains' only bound, and they
    # are longer than it (20-mer 14.1 A end to end in a 13.0 A box, 50-mer
    # 28.0 A in a 22.3 A box). Converged means no chain within the tolerance
    # of its own image either (the independent checker's minimum image over
    # pairs of one chain), every copy whole with its centre in the box.
    sys.path.insert(0, str(REPO / "bench"))
    import pack_checker

    body = chain_bulk(parts, density)
    side = float(re.search(r"inside box 0\. 0\. 0\. (\S+)", body)[1])
    body = f"pbc 0. 0. 0. {side} {side} {side}\n" + re.sub(r" inside box .*\n", "", body)
    inp = write_inp(workdir / "melt.inp", body)
    res = vp.pack_from_inp(inp)
    assert res["converged"] is True
    check = pack_checker.check(inp, res["coords"], res["mol_id"], list(res["name"]), base=workdir)
    assert check["ok"] and check["self_image_pairs"] == 0 and check["outside_cell"] == 0, check


def test_a_run_that_cannot_converge_stops_early_with_its_best_box(vp, workdir):
    # Nearly three times liquid density. Both steps (the waters alone, then all molecules)
    # stall long before their 200 loops; the result is the state of least
    # penalty the all-molecule step reached, not the last one.
    inp = write_inp(workdir / "hopeless.inp", "structure water.pdb\n number 30\n inside box 0. 0. 0. 7. 7. 7.\nend structure\n")
    code = (f"import sys, json; sys.path[:0] = {sys.path!r}; import vorn_py; "
            f"print(json.dumps(vorn_py.pack_from_inp({inp!r})['final_check']))")
    env = dict(os.environ, VORN_PACK_TRACE_OUTER="1")
    t0 = time.monotonic()
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert time.monotonic() - t0 < 60.0
    lines = run.stderr.splitlines()
    assert sum(l.startswith("outer stalled: no gain in ") for l in lines) == 2
    f_all = [float(re.search(r" f=(\S+)", l).group(1)) for l in lines if l.startswith("outer spec=all ")]
    assert 0 < len(f_all) < 200
    check = json.loads(run.stdout)
    assert check["overlap"] > check["precision"]
    assert check["f"] <= min(f_all) * (1 + 1e-5)


def test_diagnostic_switches_print_on_standard_error(vp, workdir):
    inp = write_inp(workdir / "w.inp", "iprint1 1\n" + CASES["water_box"])
    env = dict(os.environ, VORN_PACK_PROFILE="", VORN_PACK_TRACE_OUTER="1", VORN_PACK_TRACE_CALLS="1",
               VORN_PACK_TRACE_GENCAN_STATS="1")
    code = f"import sys; sys.path[:0] = {sys.path!r}; import vorn_py; vorn_py.pack_from_inp({inp!r})"
    err = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stderr
    lines = err.splitlines()
    assert any(l.startswith("vorn-pack profile (s): total=") and " relax=" in l for l in lines)
    assert any(l.startswith("outer spec=") and " radscale=" in l for l in lines)
    assert any(l.startswith("gencan call active_spec=") and " nvars=" in l for l in lines)
    assert any(l.startswith("gencan stats active_spec=") and " ls_trials=" in l for l in lines)
    assert any(l.startswith("gencan iter 0 f=") for l in lines)
    plain = write_inp(workdir / "plain.inp", CASES["water_box"])
    code = f"import sys; sys.path[:0] = {sys.path!r}; import vorn_py; vorn_py.pack_from_inp({plain!r})"
    quiet = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stderr
    assert quiet == ""


@pytest.mark.parametrize(
    "body, files, message",
    [
        ("structure nothere.pdb\n number 3\nend structure\n", {},
         r"io error: No such file or directory \(os error 2\)"),
        ("structure empty.pdb\n number 3\nend structure\n", {"empty.pdb": "END\n"},
         "parse error: (parse error: )?no atoms found in PDB"),
        ("structure water.pdb\n number 3\n inside box 0. 0. 0. 5. 5. 5.\n inside box 8. 8. 8. 12. 12. 12.\n"
         "end structure\n", {}, "invalid config: inside regions of structure water.pdb do not meet"),
        # A region smaller than the molecule from end to end: the region and the molecule's figures.
        ("structure urea.pdb\n number 3\n inside sphere 5. 5. 5. 0.5\nend structure\n", {},
         r"invalid config: structure urea.pdb does not fit inside its region, a sphere of radius 0.5 A about "
         r"\(5.0, 5.0, 5.0\): the molecule spans [\d.]+ x [\d.]+ x [\d.]+ A along its principal axes and is [\d.]+ A "
         r"from end to end, more than the sphere's diameter of 1.0 A"),
        ("structure urea.pdb\n number 3\n inside cube 2. 2. 2. 1.\nend structure\n", {},
         r"invalid config: structure urea.pdb does not fit inside its region of 1.0 x 1.0 x 1.0 A \(x 1.5 to 2.5, "
         r"y 1.5 to 2.5, z 1.5 to 2.5\): the molecule spans [\d.]+ x [\d.]+ x [\d.]+ A along its principal axes and is "
         r"[\d.]+ A from end to end, more than the 1.7 A diagonal of the region"),
        # Shorter than the box about the sphere from corner to corner (17.3 A)
        # but longer than the sphere across: refused the same way.
        ("structure palmitoil.pdb\n number 1\n inside sphere 15. 15. 15. 5.\nend structure\n", {},
         r"invalid config: structure palmitoil.pdb does not fit inside its region, a sphere of radius 5.0 A about "
         r"\(15.0, 15.0, 15.0\): the molecule spans 13.6 x 6.7 x 3.3 A along its principal axes and is 13.7 A from "
         r"end to end, more than the sphere's diameter of 10.0 A"),
        # Turned along the diagonal it would fit the cube; its centre cannot
        # be drawn: the structure, its figures and the box's.
        ("structure palmitoil.pdb\n number 4\n inside cube 0. 0. 0. 8.\nend structure\n", {},
         r"invalid config: structure radius exceeds box size: structure 1 \(palmitoil.pdb\) reaches 7.1 A from its "
         r"centre, 14.2 A across, more than the 13.9 A diagonal of the box, 8.0 x 8.0 x 8.0 A"),
        ("pbc 0. 0. 0. inf 20. 20.\nstructure water.pdb\n number 3\nend structure\n", {},
         "invalid config: pbc bounds must be finite"),
        ("fbins nan\nstructure water.pdb\n number 3\n inside box 0. 0. 0. 9. 9. 9.\nend structure\n", {},
         "invalid config: fbins must be finite"),
        ("structure bad.pdb\n number 3\n inside box 0. 0. 0. 9. 9. 9.\nend structure\n",
         {"bad.pdb": "HETATM    1  OW  HOH A   1         nan   0.000   0.000  1.00  0.00           O\n"},
         "invalid config: structure bad.pdb has non-finite coordinates"),
        # Molecule numbers are 32-bit: a count past them is refused before anything is sized by it.
        ("structure water.pdb\n number 2147483647\nend structure\nstructure urea.pdb\n number 1\nend structure\n", {},
         "invalid config: total molecule count must be <= 2147483647"),
    ],
)
def test_bad_input_is_refused_before_placement(vp, workdir, body, files, message):
    for name, text in files.items():
        (workdir / name).write_text(text)
    inp = write_inp(workdir / "bad.inp", "writeout 0.000001\nrestart_to all.restart\n" + body)
    with pytest.raises(RuntimeError) as e:
        vp.pack_from_inp(inp)
    assert re.fullmatch(message, str(e.value)), str(e.value)
    assert not (workdir / "out.pdb").exists() and not (workdir / "all.restart").exists()


def test_bad_json_numbers_are_refused(vp, workdir):
    cfg = {"box": {"size": [1e39, 20, 20]}, "structures": [{"path": "water.pdb", "count": 2}]}
    with pytest.raises(RuntimeError, match="^invalid config: box size must be finite$"):
        vp.pack_from_json(json.dumps(cfg))


# ------------------------------------------------------------ Packmol restarts

needs_packmol = pytest.mark.skipif(shutil.which("packmol") is None, reason="packmol (Debian package) not installed")


def packmol(workdir, inp):
    with open(inp) as f:
        out = subprocess.run(["packmol"], stdin=f, cwd=workdir, capture_output=True, text=True)
    assert "Success!" in out.stdout, out.stdout[-2000:]


def pdb_xyz(path):
    return np.array([(float(l[30:38]), float(l[38:46]), float(l[46:54]))
                     for l in open(path) if l.startswith(("ATOM", "HETATM"))])


def with_restart(body, keyword, files):
    """The structure blocks of `body` with one restart keyword each."""
    for f in files:
        body = body.replace("end structure\n", f"{keyword} {f}\nEND structure\n", 1)
    return body.replace("END structure", "end structure")


@needs_packmol
def test_restart_files_are_shared_with_packmol(vp, workdir):
    mixture = CASES["mixture"]
    # Ours -> Packmol: Packmol starts from our poses, finds nothing to do and
    # writes them unchanged, in the same order as ours (structure by
    # structure, copies in order), atom for atom.
    ours = vp.pack_from_inp(write_inp(workdir / "a.inp", with_restart(mixture, "restart_to", ["w.rst", "u.rst"])))
    write_inp(workdir / "pm.inp", with_restart(mixture, "restart_from", ["w.rst", "u.rst"]), output="pm.pdb")
    packmol(workdir, workdir / "pm.inp")
    np.testing.assert_allclose(pdb_xyz("pm.pdb"), ours["coords"], atol=2e-3)
    pm_atoms = [(l[17:20].strip(), l[12:16].strip()) for l in open("pm.pdb") if l.startswith(("ATOM", "HETATM"))]
    assert pm_atoms == list(zip(ours["resname"], ours["name"]))

    # Packmol -> ours: Packmol's poses, read back as fixed molecules, give
    # Packmol's atoms.
    write_inp(workdir / "pm2.inp", with_restart(mixture, "restart_to", ["pw.rst", "pu.rst"]), seed=11,
              output="pm2.pdb")
    packmol(workdir, workdir / "pm2.inp")
    cfg = {"box": {"size": [22, 22, 22]}, "avoid_overlap": False,
           "structures": [{"path": "water.pdb", "count": 120, "fixed": True, "restart_from": "pw.rst"},
                          {"path": "urea.pdb", "count": 40, "fixed": True, "restart_from": "pu.rst"}]}
    back = vp.pack_from_json(json.dumps(cfg))
    np.testing.assert_allclose(back["coords"], pdb_xyz("pm2.pdb"), atol=2e-3)
