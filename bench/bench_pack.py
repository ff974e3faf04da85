"""Packing benchmark against Packmol: the same Packmol-style input, tolerance
2.0, five seeds per case. Per case: time ratio (ours / Packmol, CPU time
summed over seeds, so that other load on the machine counts little), success rate of each (ours: converged; Packmol: "Success!"), and the
smallest distance between atoms of different molecules in each output
(cKDTree; minimum image when the input is periodic).

    VORN_PY_BUILD_DIR=build python3 bench/bench_pack.py [case ...] [--seeds N]

Needs the Debian package packmol on PATH; not run in CI.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads spinning beside the packer
import numpy as np
from scipy.spatial import cKDTree

REPO = Path(__file__).resolve().parents[1]
DATA = REPO / "tests" / "data"
_build = os.environ.get("VORN_PY_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve() / "python"))
import vorn_py  # noqa: E402

MOLECULES = {
    "water.pdb": "pack_water.pdb",
    "urea.pdb": "pack_urea.pdb",
    "sodium.pdb": "pack_sodium.pdb",
    "chloride.pdb": "pack_chloride.pdb",
    "protein.pdb": "plans_villin_protein.pdb",
}

HEAD = "tolerance 2.0\nfiletype pdb\nseed {seed}\noutput {output}\n"

CASES = {
    "water_1000": (
        "structure water.pdb\n  number 1000\n  inside box 0. 0. 0. 30. 30. 30.\nend structure\n",
        None,
    ),
    "water_urea": (
        "structure water.pdb\n  number 400\n  inside box 0. 0. 0. 36. 36. 36.\nend structure\n"
        "structure urea.pdb\n  number 400\n  inside box 0. 0. 0. 36. 36. 36.\nend structure\n",
        None,
    ),
    "solute_ions": (
        "structure protein.pdb\n  number 1\n  fixed 30. 30. 30. 0. 0. 0.\n  centerofmass\nend structure\n"
        "structure water.pdb\n  number 3000\n  inside box 0. 0. 0. 60. 60. 60.\nend structure\n"
        "structure sodium.pdb\n  number 10\n  inside box 0. 0. 0. 60. 60. 60.\nend structure\n"
        "structure chloride.pdb\n  number 10\n  inside box 0. 0. 0. 60. 60. 60.\nend structure\n",
        None,
    ),
    "droplet": (
        "structure water.pdb\n  number 400\n  inside sphere 20. 20. 20. 15.\nend structure\n",
        None,
    ),
    "slab": (
        "structure water.pdb\n  number 1000\n  inside box 0. 0. 0. 40. 40. 40.\n"
        "  over plane 0. 0. 1. 10.\n  below plane 0. 0. 1. 30.\nend structure\n",
        None,
    ),
    "water_20000": (
        "structure water.pdb\n  number 20000\n  inside box 0. 0. 0. 86. 86. 86.\nend structure\n",
        None,
    ),
}


def read_pdb(path):
    xyz = []
    with open(path) as f:
        for line in f:
            if line.startswith(("ATOM", "HETATM")):
                xyz.append((float(line[30:38]), float(line[38:46]), float(line[46:54])))
    return np.array(xyz, dtype=np.float64)


def min_distance(xyz, mol, box=None):
    if box is not None:
        tree = cKDTree(np.mod(xyz, box), boxsize=box)
    else:
        tree = cKDTree(xyz)
    radius = 2.5
    while True:
        pairs = tree.query_pairs(radius, output_type="ndarray")
        pairs = pairs[mol[pairs[:, 0]] != mol[pairs[:, 1]]]
        if len(pairs):
            d = xyz[pairs[:, 0]] - xyz[pairs[:, 1]]
            if box is not None:
                d -= box * np.round(d / box)
            return float(np.sqrt((d * d).sum(1)).min())
        radius *= 2


def molecule_ids(counts_and_sizes):
    ids = []
    m = 0
    for count, size in counts_and_sizes:
        for _ in range(count):
            m += 1
            ids.extend([m] * size)
    return np.array(ids)


def run_case(name, seeds, workdir):
    body, _ = CASES[name]
    for dst, src in MOLECULES.items():
        shutil.copy(DATA / src, workdir / dst)
    ours_t, pm_t, ours_ok, pm_ok, ours_d, pm_d = [], [], 0, 0, [], []
    for seed in seeds:
        inp = workdir / f"{name}_{seed}.inp"
        # Packmol
        inp.write_text(HEAD.format(seed=seed, output=f"pm_{name}_{seed}.pdb") + body)
        c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(inp) as f:
            out = subprocess.run(["packmol"], stdin=f, cwd=workdir, capture_output=True, text=True)
        c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        pm_t.append((c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime))
        ok = "Success!" in out.stdout
        pm_ok += ok
        # ours
        inp.write_text(HEAD.format(seed=seed, output=f"vp_{name}_{seed}.pdb") + body)
        cwd = os.getcwd()
        os.chdir(workdir)
        try:
            t0 = time.process_time()
            res = vorn_py.pack_from_inp(str(inp))
            ours_t.append(time.process_time() - t0)
        finally:
            os.chdir(cwd)
        ours_ok += bool(res["converged"])
        mol = np.array(res["mol_id"])
        cfg = vorn_py.pack_config_from_inp(str(inp))
        ours_d.append(min_distance(res["coords"].astype(np.float64), mol, None))
        pm_xyz = read_pdb(workdir / f"pm_{name}_{seed}.pdb")
        if len(pm_xyz) == len(mol):
            pm_d.append(min_distance(pm_xyz, packmol_ids(cfg, workdir), None))
    return ours_t, pm_t, ours_ok, pm_ok, ours_d, pm_d


def packmol_ids(cfg, workdir):
    """Molecule ids of a Packmol output: structures in input order, copies in order."""
    blocks = []
    for s in cfg["structures"]:
        with open(workdir / s["path"]) as f:
            size = sum(1 for line in f if line.startswith(("ATOM", "HETATM")))
        blocks.append((s["count"], size))
    return molecule_ids(blocks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cases", nargs="*", default=list(CASES))
    ap.add_argument("--seeds", type=int, default=5)
    args = ap.parse_args()
    if shutil.which("packmol") is None:
        sys.exit("packmol not found (Debian package packmol)")
    print(f"{'case':<12} {'ours s':>8} {'packmol s':>10} {'ratio':>6} {'ok ours':>8} {'ok pm':>6} "
          f"{'dmin ours':>10} {'dmin pm':>8}")
    for name in args.cases:
        with tempfile.TemporaryDirectory() as d:
            ot, pt, ook, pok, od, pd = run_case(name, list(range(1, args.seeds + 1)), Path(d))
        n = len(ot)
        print(f"{name:<12} {sum(ot):8.2f} {sum(pt):10.2f} {sum(ot) / sum(pt):6.2f} {ook:>5}/{n} {pok:>3}/{n} "
              f"{min(od):10.3f} {min(pd) if pd else float('nan'):8.3f}", flush=True)


if __name__ == "__main__":
    main()
