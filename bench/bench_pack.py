"""Packing benchmark against Packmol on the same inputs.

Cases: every input of Packmol's own examples and tests
(../shared/data/packmol-tests, skipped when absent) plus cases of our own at
liquid density (water at 1 g/cm3, a protein solvated at that density, a
periodic water box) and dense chain bulks (bead chains in one whole box at
0.5 and 1 g/cm3: 10, 27 and 50 random-walk 20-mers, five 50-mers, five
20-mers with five isotactic 30-mers; each also with the box periodic, the
problem our packer solves for both forms) and melts (50-mers and 60-mers about
as long as the box or longer, in the periodic box alone). Each case runs with several seeds on both sides; per
side: CPU seconds (the packing call for ours, the whole process for Packmol),
peak memory of the process, whether it converged (ours: "converged";
Packmol: "Success!"), and whether the result passes the independent checker
bench/pack_checker.py (own parser, cKDTree distances with minimum image, every
constraint, rotation bounds, fixed poses, rigid copies, centres in the
periodic cell).

    VORN_PY_BUILD_DIR=build python3 bench/bench_pack.py [case ...] [--seeds N] [--list]

Packmol: the PyPI wheel (pip install packmol, 21.2.x) is the reference; the
Debian build (20.x) does not know `pbc`, so periodic cases are skipped with
it. Not run in CI.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads beside the packer
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pack_checker  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
DATA = REPO / "tests" / "data"
PEER = REPO.parent / "shared" / "data" / "packmol-tests"
BUILD = os.environ.get("VORN_PY_BUILD_DIR")
TIMEOUT = 1800

# Our own cases at liquid density (about 33.4 waters per nm3), with the files of tests/data.
OWN_FILES = {"water.pdb": "pack_water.pdb", "protein.pdb": "plans_villin_protein.pdb",
             "sodium.pdb": "pack_sodium.pdb", "chloride.pdb": "pack_chloride.pdb", "urea.pdb": "pack_urea.pdb",
             "rw20.pdb": "pack_chain_rw20.pdb", "rw50.pdb": "pack_chain_rw50.pdb", "rw60.pdb": "pack_chain_rw60.pdb",
             "iso30.pdb": "pack_chain_iso30.pdb"}
OWN = {
    "liquid_water": "tolerance 2.0\nfiletype pdb\noutput out.pdb\n"
                    "structure water.pdb\n number 2000\n inside box 0. 0. 0. 38. 38. 38.\nend structure\n",
    "liquid_water_pbc": "tolerance 2.0\nfiletype pdb\noutput out.pdb\npbc 0. 0. 0. 40. 40. 40.\n"
                        "structure water.pdb\n number 2100\nend structure\n",
    "liquid_protein": "tolerance 2.0\nfiletype pdb\noutput out.pdb\n"
                      "structure protein.pdb\n number 1\n fixed 24. 24. 24. 0. 0. 0.\n centerofmass\nend structure\n"
                      "structure water.pdb\n number 3100\n inside box 0. 0. 0. 48. 48. 48.\nend structure\n"
                      "structure sodium.pdb\n number 10\n inside box 0. 0. 0. 48. 48. 48.\nend structure\n"
                      "structure chloride.pdb\n number 10\n inside box 0. 0. 0. 48. 48. 48.\nend structure\n",
    "liquid_urea_water": "tolerance 2.0\nfiletype pdb\noutput out.pdb\n"
                         "structure water.pdb\n number 1000\n inside box 0. 0. 0. 36. 36. 36.\nend structure\n"
                         "structure urea.pdb\n number 300\n inside box 0. 0. 0. 36. 36. 36.\nend structure\n",
}

# Dense chain bulks: bead chains of the build example bundle (one carbon per
# residue, 12.01 amu; random-walk 20-mer and 50-mer, isotactic random-walk
# 30-mer, each with its two end beads), every copy in the whole box, as a
# Packmol user writes a melt. The cubic box side comes from the density.
CHAIN_BEADS = {"rw20.pdb": 22, "rw50.pdb": 52, "rw60.pdb": 62, "iso30.pdb": 32}
BULKS = {"bulk_10x20mer_1.0": ([("rw20.pdb", 10)], 1.0), "bulk_27x20mer_1.0": ([("rw20.pdb", 27)], 1.0),
         "bulk_50x20mer_1.0": ([("rw20.pdb", 50)], 1.0), "bulk_5x50mer_0.5": ([("rw50.pdb", 5)], 0.5),
         "bulk_mix_20mer_30mer_1.0": ([("rw20.pdb", 5), ("iso30.pdb", 5)], 1.0)}


# Melts: chains about as long as the box or longer, bound by the periodic box
# alone (pbc and no inside region), whose chains cross its faces.
MELTS = {"melt_10x50mer_0.9": ([("rw50.pdb", 10)], 0.9), "melt_10x50mer_1.0": ([("rw50.pdb", 10)], 1.0),
         "melt_20x60mer_0.9": ([("rw60.pdb", 20)], 0.9), "melt_20x60mer_1.0": ([("rw60.pdb", 20)], 1.0),
         "melt_5x60mer_0.9": ([("rw60.pdb", 5)], 0.9)}


def bulk_input(parts, density, periodic=False, inside=True):
    mass = sum(CHAIN_BEADS[f] * n for f, n in parts) * 12.01
    side = (mass * 1.66053906660 / density) ** (1.0 / 3.0)
    text = "tolerance 2.0\nfiletype pdb\noutput out.pdb\n"
    if periodic:
        text += f"pbc 0. 0. 0. {side:.3f} {side:.3f} {side:.3f}\n"
    for f, n in parts:
        text += f"structure {f}\n number {n}\n"
        if inside:
            text += f" inside box 0. 0. 0. {side:.3f} {side:.3f} {side:.3f}\n"
        text += "end structure\n"
    return text


OWN.update({name: bulk_input(parts, rho) for name, (parts, rho) in BULKS.items()})
# The same bulks with the box periodic on both sides. Our packer treats an
# input without pbc as periodic in the box spanning its inside regions (no
# atom closer than the tolerance to another's image across a face), which
# Packmol does not: these inputs put Packmol on that same, harder problem.
OWN.update({name + "_pbc": bulk_input(parts, rho, True) for name, (parts, rho) in BULKS.items()})
OWN.update({name: bulk_input(parts, rho, True, inside=False) for name, (parts, rho) in MELTS.items()})

OURS = r"""
import json, sys, time
sys.path[:0] = {path!r}
import numpy as np, vorn_py
t0 = time.process_time()
try:
    res = vorn_py.pack_from_inp({inp!r})
    err = None
except Exception as e:  # a refused input is a result too
    res, err = None, str(e)
cpu = time.process_time() - t0
if res is not None:
    np.savez({npz!r}, coords=np.asarray(res["coords"]), mol_id=np.asarray(res["mol_id"]),
             name=np.asarray(res["name"]))
print(json.dumps({{"cpu": cpu, "converged": bool(res and res["converged"]), "error": err}}))
"""


def packmol_exe():
    exe = shutil.which("packmol")
    if exe is None:
        return None, 0
    out = subprocess.run([exe], input="", capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"Version (\d+)\.(\d+)", out)
    return exe, (int(m.group(1)) if m else 0)


def cases():
    """{name: (folder to copy, input text, is periodic)}."""
    out = {}
    if PEER.is_dir():
        for inp in sorted((PEER / "examples").glob("*.inp")):
            out[f"ex_{inp.stem}"] = (PEER / "examples", inp.read_text())
        for inp in sorted((PEER / "testing" / "input_files").glob("*.inp")):
            out[f"t_{inp.stem}"] = (PEER / "testing", inp.read_text())
    for name, text in OWN.items():
        out[f"own_{name}"] = (None, text)
    return {k: (d, t, bool(re.search(r"^\s*pbc\b", t, re.M))) for k, (d, t) in out.items()}


def with_seed_and_output(text, seed, output):
    lines = [ln for ln in text.splitlines() if not re.match(r"\s*(seed|output)\b", ln, re.I)]
    return f"seed {seed}\noutput {output}\n" + "\n".join(lines) + "\n"


TIME = shutil.which("time") or ("/usr/bin/time" if Path("/usr/bin/time").exists() else None)


def run_child(args, stdin=None, cwd=None):
    """(stdout, cpu seconds, peak RSS MB) of a child process. The peak comes
    from GNU time when present: a forked child's own figure starts from this
    process's size."""
    with tempfile.TemporaryFile("w+") as so, tempfile.TemporaryFile("w+") as se:
        if TIME:
            args = [TIME, "-f", "MAXRSS_KB %M"] + list(args)
        p = subprocess.Popen(args, stdin=stdin, stdout=so, stderr=se, cwd=cwd, text=True)
        t0 = time.monotonic()
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - t0 > TIMEOUT:
                p.kill()
                pid, status, ru = os.wait4(p.pid, 0)
                break
            time.sleep(0.02)
        p.returncode = status
        so.seek(0)
        se.seek(0)
        m = re.search(r"MAXRSS_KB (\d+)", se.read())
        rss = int(m.group(1)) / 1024.0 if m else ru.ru_maxrss / 1024.0
        return so.read(), ru.ru_utime + ru.ru_stime, rss


def run_case(name, folder, text, seeds, pm):
    rows = []
    with tempfile.TemporaryDirectory() as d:
        work = Path(d) / "w"
        if folder is not None:
            shutil.copytree(folder, work)
        else:
            work.mkdir()
            for dst, src in OWN_FILES.items():
                shutil.copy(DATA / src, work / dst)
        ext = ".xyz" if re.search(r"^\s*filetype\s+xyz", text, re.M | re.I) else ".pdb"
        for seed in seeds:
            row = {"seed": seed}
            if pm:
                inp = work / f"pm_{seed}.inp"
                inp.write_text(with_seed_and_output(text, seed, f"pm_{seed}{ext}"))
                with open(inp) as f:
                    out, cpu, rss = run_child([pm], stdin=f, cwd=work)
                row["pm"] = {"cpu": cpu, "rss": rss, "converged": "Success!" in out,
                             "error": None if "ERROR" not in out else " ".join(out[out.index("ERROR"):].split())[:60]}
                if (work / f"pm_{seed}{ext}").is_file() and row["pm"]["converged"]:
                    _, xyz = pack_checker.read_molecule(work / f"pm_{seed}{ext}")
                    row["pm"]["check"] = pack_checker.check(inp, xyz, base=work)
            inp = work / f"vp_{seed}.inp"
            inp.write_text(with_seed_and_output(text, seed, f"vp_{seed}{ext}"))
            npz = work / f"vp_{seed}.npz"
            code = OURS.format(path=[str(Path(BUILD).resolve() / "python")] if BUILD else [], inp=str(inp),
                               npz=str(npz))
            out, _, rss = run_child([sys.executable, "-c", code], cwd=work)
            try:
                r = json.loads(out.strip().splitlines()[-1])
            except (IndexError, json.JSONDecodeError):
                r = {"cpu": float("nan"), "converged": False, "error": "crashed or timed out"}
            r["rss"] = rss
            if npz.is_file():
                z = np.load(npz)
                r["check"] = pack_checker.check(inp, z["coords"], z["mol_id"], list(z["name"]), base=work)
            row["vp"] = r
            rows.append(row)
    return rows


def summary(name, rows):
    def side(k):
        got = [r[k] for r in rows if k in r]
        if not got:
            return None
        return {"cpu": sum(g["cpu"] for g in got), "rss": max(g["rss"] for g in got),
                "conv": sum(g["converged"] for g in got), "ok": sum(bool(g.get("check", {}).get("ok")) for g in got),
                "n": len(got), "error": next((g["error"] for g in got if g.get("error")), None),
                "check": [g.get("check") for g in got]}
    return side("vp"), side("pm")


def main():
    global TIMEOUT
    ap = argparse.ArgumentParser()
    ap.add_argument("cases", nargs="*")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=TIMEOUT)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--ours-only", action="store_true", help="do not run Packmol")
    ap.add_argument("--json", help="also write every run's figures here")
    args = ap.parse_args()
    TIMEOUT = args.timeout
    all_cases = cases()
    if args.list:
        print("\n".join(all_cases))
        return
    pm, version = (None, 0) if args.ours_only else packmol_exe()
    if pm is None and not args.ours_only:
        print("packmol not found: ours only (pip install packmol)")
    names = args.cases or list(all_cases)
    print(f"{'case':<34} {'ours s':>8} {'pm s':>8} {'ratio':>6} {'MB ours':>8} {'MB pm':>6} "
          f"{'conv':>5} {'pm':>4} {'chk':>4} {'pm':>4}  note", flush=True)
    record = {}
    for name in names:
        folder, text, periodic = all_cases[name]
        use_pm = pm if (pm and (version >= 21 or not periodic)) else None
        rows = run_case(name, folder, text, list(range(1, args.seeds + 1)), use_pm)
        record[name] = rows
        vp, pmr = summary(name, rows)
        ratio = vp["cpu"] / pmr["cpu"] if pmr and pmr["cpu"] > 0 and pmr["conv"] else float("nan")
        note = []
        if vp["error"]:
            note.append("ours: " + " ".join(vp["error"].split())[:70])
        if pmr and pmr["error"]:
            note.append("pm: " + pmr["error"][:60])
        bad = [c for c in vp["check"] if c and not c["ok"]]
        if bad:
            c = bad[0]
            note.append("ours check: " + ", ".join(f"{k}={v:.3g}" if isinstance(v, float) else f"{k}={v}"
                                                   for k, v in c.items() if k != "ok"))
        n = vp["n"]
        print(f"{name:<34} {vp['cpu']:8.2f} {pmr['cpu'] if pmr else float('nan'):8.2f} {ratio:6.2f} "
              f"{vp['rss']:8.0f} {pmr['rss'] if pmr else float('nan'):6.0f} "
              f"{vp['conv']:>3}/{n} {pmr['conv'] if pmr else '-':>2}/{n} {vp['ok']:>2}/{n} "
              f"{pmr['ok'] if pmr else '-':>2}/{n}  {'; '.join(note)}", flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(record, indent=1, default=float))


if __name__ == "__main__":
    main()
