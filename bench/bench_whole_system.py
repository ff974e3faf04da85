"""Whole solvated systems: the analyses users run on every atom, at 9,697, 77,576
and 261,819 atoms, against the tool a user would pick instead, one thread.

    python3 bench/bench_whole_system.py [work_dir] [build_dir] [--only a,b] [--sizes 1,2,3] [--repeats N]

The systems are made once by `bench/make_replicas.sh` into work_dir/replicas
(default work_dir: vorn_whole_system in the temporary directory): the villin
run of ../shared/data/villin, 3 frames, replicated with `gmx genconf -nbox n n n`
(a rhombic dodecahedron: 9,697, 77,576, 261,819 atoms), and villin solvated
in a cubic box with `gmx solvate`, replicated the same way (17,300, 138,400,
467,100 atoms), for the orthorhombic cases.

Every measurement runs in a process of its own, so that its peak memory
(ru_maxrss) is its own. Ours: seconds a frame of `plan.run` on the CPU, best
of `repeats`. Peers in a process of their own too; for GROMACS tools the time
of one frame is taken off the time of all three, so that start-up does not
count. Printed per case and size: ours, the peer, ours / peer (below 1: ours
is faster), peak memory of both, and the growth of ours from the smallest
size against the growth of reading the same frames (the target: within 1.5x).

  read        PyTrajectory.read_chunk_into, the whole XTC
  molsurf     PyMolSurfPlan, every atom, 64 points, probe 1.4 A
              against gmx sasa -ndots 64 -probe 0.14 on the whole system
  hausdorff   PyHausdorffPlan protein -> water without a cell, and with the
              orthorhombic cell of the cubic replicas (hausdorff_pbc),
              against SciPy cKDTree queried both ways (periodic: boxsize)
  atommap     PyAtomMapPlan every atom -> every atom against cKDTree.query
  sorient     PySOrientPlan around the protein, 0-0.5 nm, against gmx sorient
  spol        PySpolPlan around the protein, 0-0.32 nm, against gmx spol (on a
              run input grompp makes from the villin topology)
  pca_ca      PyPcaPlan on the C-alpha atoms of all copies (36, 288, 972),
  pca_bb      and on the backbone (144, 1,152 atoms; 432, 3,456 coordinates),
              against NumPy cov + eigh (OPENBLAS_NUM_THREADS=1)
  saltbridge  PySaltBridgePlan per atom (the default) on the protein with its
              force-field charges: peak memory, or the MemoryError that
              refuses what cannot be held
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VILLIN = os.path.join(ROOT, "..", "shared", "data", "villin")
CASES = ["read", "molsurf", "hausdorff", "hausdorff_pbc", "atommap", "sorient", "spol", "pca_ca", "pca_bb",
         "saltbridge"]
# Sizes each case runs at by default (a dense eigensolver on 11,664
# backbone coordinates is a different benchmark).
DEFAULT_SIZES = {"pca_bb": [1, 2]}
WATER = "resname SOL"


def peak_mb(who=resource.RUSAGE_SELF):
    return resource.getrusage(who).ru_maxrss / 1024.0


# ------------------------------------------------------------------ child side

def files(work, case, n):
    box = "cube" if case == "hausdorff_pbc" else "vil"
    base = os.path.join(work, "replicas", f"{box}_n{n}")
    return base + ".gro", base + ".xtc"


def gro_table(gro):
    """Residue names, atom names and coordinates (Angstrom) of a GRO file."""
    import numpy as np
    with open(gro) as f:
        f.readline()
        n = int(f.readline())
        lines = [f.readline() for _ in range(n)]
    res = [ln[5:10].strip() for ln in lines]
    names = [ln[10:15].strip() for ln in lines]
    xyz = np.array([[float(ln[20:28]), float(ln[28:36]), float(ln[36:44])] for ln in lines]) * 10.0
    return res, names, xyz


def read_xtc(system, xtc, vp):
    import numpy as np
    traj = vp.PyTrajectory.open_xtc(xtc, system)
    n = traj.count_frames()
    traj.reset()
    out = np.empty((n, system.n_atoms(), 3), np.float32)
    traj.read_chunk_into(out)
    return out


def child(case, n, work, build, repeats):
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import vorn_py as vp
    gro, xtc = files(work, case, n)
    system = vp.PySystem.from_gro(gro)
    n_frames = vp.PyTrajectory.open_xtc(xtc, system).count_frames()
    base_mb = peak_mb()
    extra = {}

    def timed(make_plan, pbc_cell=None):
        best = float("inf")
        out = None
        for _ in range(repeats):
            plan = make_plan()
            traj = vp.PyTrajectory.open_xtc(xtc, system)
            t0 = time.perf_counter()
            out = plan.run(traj, system, device="cpu")
            best = min(best, time.perf_counter() - t0)
        return best / n_frames, out

    if case == "read":
        best = float("inf")
        for _ in range(max(repeats, 7)):
            t0 = time.perf_counter()
            read_xtc(system, xtc, vp)
            best = min(best, time.perf_counter() - t0)
        sec = best / n_frames
    elif case == "molsurf":
        sec, out = timed(lambda: vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4, n_sphere_points=64))
        extra["area_A2"] = float(np.asarray(out).ravel()[0])
    elif case in ("hausdorff", "hausdorff_pbc"):
        pbc = "orthorhombic" if case == "hausdorff_pbc" else "none"
        sec, out = timed(lambda: vp.PyHausdorffPlan(system.select("protein"), system.select(WATER), pbc=pbc))
        extra["distance_A"] = float(np.asarray(out).ravel()[0])
    elif case == "atommap":
        sec, out = timed(lambda: vp.PyAtomMapPlan(system.select("all"), system.select("all")))
    elif case in ("sorient", "spol"):
        res, names, _ = gro_table(gro)
        ow = [i for i, (r, a) in enumerate(zip(res, names)) if r == "SOL" and a == "OW"]
        h1 = [i + 1 for i in ow]
        h2 = [i + 2 for i in ow]
        if case == "sorient":
            sec, out = timed(lambda: vp.PySOrientPlan(system.select("protein"), ow, h1, h2, r_min=0.0, r_max=0.5,
                                                      length_scale=0.1))
            extra["shell"] = float(out["average_shell_size"])
        else:
            charges = [0.0] * system.n_atoms()
            for i in ow:
                charges[i], charges[i + 1], charges[i + 2] = -0.834, 0.417, 0.417
            sec, out = timed(lambda: vp.PySpolPlan(system.select("protein"), ow, h1, h2, charges, r_min=0.0,
                                                   r_max=0.32, bin=0.01, length_scale=0.1))
    elif case in ("pca_ca", "pca_bb"):
        sel = "protein and name CA" if case == "pca_ca" else "protein and name N CA C O"
        s = system.select(sel)
        extra["coordinates"] = 3 * len(s.indices)
        sec, out = timed(lambda: vp.PyPcaPlan(system.select(sel), 10))
        sec *= n_frames  # the cost is the eigensolver, once a run
        extra["eigenvalues"] = [float(x) for x in np.asarray(out["eigenvalues"] if isinstance(out, dict)
                                                             else out[0]).ravel()[:3]]
    elif case == "saltbridge":
        # The protein with its force-field charges (from the run input): every
        # charged atom pair is kept.
        import MDAnalysis as mda
        charges = [float(q) for q in mda.Universe(gro[:-4] + ".tpr").atoms.charges]
        try:
            sec, _ = timed(lambda: vp.PySaltBridgePlan(system.select("protein"), charges))
        except MemoryError as e:
            sec, extra["error"] = float("nan"), f"MemoryError: {str(e)[:90]}"
    else:
        raise SystemExit(f"unknown case {case}")
    return {"sec": sec, "peak_mb": peak_mb(), "base_mb": base_mb, "atoms": system.n_atoms(), **extra}


def peer(case, n, work):
    """The peer's seconds a frame and peak memory, or None where there is none."""
    import numpy as np
    gro, xtc = files(work, case, n)
    if case in ("molsurf", "sorient", "spol"):
        tmp = tempfile.mkdtemp(prefix="vorn_gmx_")
        if case == "molsurf":
            args = ["sasa", "-ndots", "64", "-probe", "0.14", "-surface", "System", "-o", "area.xvg"]
            stdin = "0\n"
        else:
            res, _, _ = gro_table(gro)
            ndx = os.path.join(tmp, "index.ndx")
            with open(ndx, "w") as f:
                for name, pick in (("Protein", lambda r: r not in ("SOL", "NA", "CL")), ("SOL", lambda r: r == "SOL")):
                    f.write(f"[ {name} ]\n")
                    f.write("\n".join(str(i + 1) for i, r in enumerate(res) if pick(r)) + "\n")
            if case == "sorient":
                args = ["sorient", "-n", ndx, "-rmin", "0", "-rmax", "0.5"]
            else:  # gmx spol takes the charges from the run input
                args = ["spol", "-n", ndx, "-rmin", "0", "-rmax", "0.32", "-bw", "0.01"]
            stdin = "0\n1\n"

        def run(last_frame_only):
            run_input = gro[:-4] + ".tpr" if case == "spol" else gro
            cmd = ["gmx", "-quiet", *args, "-s", run_input, "-f", xtc] + (["-e", "0"] if last_frame_only else [])
            t0 = time.perf_counter()
            subprocess.run(cmd, input=stdin, capture_output=True, text=True, cwd=tmp, check=True,
                           env={**os.environ, "GMX_MAXBACKUP": "-1"})
            return time.perf_counter() - t0

        one = min(run(True) for _ in range(2))
        three = min(run(False) for _ in range(2))
        return {"sec": max(three - one, 0.0) / 2.0, "peak_mb": peak_mb(resource.RUSAGE_CHILDREN)}
    if case in ("hausdorff", "hausdorff_pbc", "atommap", "pca_ca", "pca_bb"):
        from scipy.spatial import cKDTree
        res, names, _ = gro_table(gro)
        sys.path.insert(0, HERE)
        import MDAnalysis as mda
        u = mda.Universe(gro, xtc)
        frames = [ts.positions.astype(np.float64).copy() for ts in u.trajectory]
        boxes = [ts.dimensions[:3].copy() for ts in u.trajectory]
        if case.startswith("pca"):
            names_ok = {"CA"} if case == "pca_ca" else {"N", "CA", "C", "O"}
            idx = [i for i, (r, a) in enumerate(zip(res, names)) if r not in ("SOL", "NA", "CL") and a in names_ok]
            t0 = time.perf_counter()
            x = np.stack([f[idx].ravel() for f in frames])
            w, v = np.linalg.eigh(np.cov(x, rowvar=False))
            return {"sec": time.perf_counter() - t0, "peak_mb": peak_mb()}
        prot = [i for i, r in enumerate(res) if r not in ("SOL", "NA", "CL")]
        wat = [i for i, r in enumerate(res) if r == "SOL"]
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            for f, box in zip(frames, boxes):
                if case == "atommap":
                    cKDTree(f).query(f, k=1)
                    continue
                a, b = f[prot], f[wat]
                kw = {}
                if case == "hausdorff_pbc":
                    a, b = a % box, b % box
                    kw["boxsize"] = box
                max(cKDTree(b, **kw).query(a, k=1)[0].max(), cKDTree(a, **kw).query(b, k=1)[0].max())
            best = min(best, (time.perf_counter() - t0) / len(frames))
        return {"sec": best, "peak_mb": peak_mb()}
    return None


# ----------------------------------------------------------------- parent side

def in_child(args):
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work", nargs="?", default=os.path.join(tempfile.gettempdir(), "vorn_whole_system"))
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--only", default="")
    ap.add_argument("--sizes", default="1,2,3")
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--peer", nargs=2)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]), args.work, args.build, args.repeats)))
        return
    if args.peer:
        print(json.dumps(peer(args.peer[0], int(args.peer[1]), args.work)))
        return

    if not os.path.isfile(os.path.join(args.work, "replicas", "vil_n3.tpr")):
        subprocess.run(["bash", os.path.join(HERE, "make_replicas.sh"), VILLIN, os.path.join(args.work, "replicas"),
                        "3"], check=True)
    cases = [c for c in args.only.split(",") if c] or CASES
    sizes = [int(s) for s in args.sizes.split(",")]
    common = [args.work, args.build, "--repeats", str(args.repeats)]
    read = {n: in_child(["--child", "read", str(n), *common]) for n in sizes}
    print(f"{'case':<14}{'atoms':>9}{'ours s':>10}{'peer s':>10}{'ratio':>8}{'growth':>8}{'read gr.':>9}"
          f"{'ours MB':>9}{'peer MB':>9}  notes")
    for case in cases:
        first = None
        for n in DEFAULT_SIZES.get(case, sizes):
            if n not in sizes:
                continue
            ours = read[n] if case == "read" else in_child(["--child", case, str(n), *common])
            if "error" in ours:
                print(f"{case:<14}{'':>9}  error: {ours['error']}")
                continue
            theirs = in_child(["--peer", case, str(n), *common]) if case != "read" else None
            first = first or (n, ours["sec"])
            growth = ours["sec"] / first[1] if first[1] > 0 else float("nan")
            read_growth = read[n]["sec"] / read[first[0]]["sec"]
            ratio = ours["sec"] / theirs["sec"] if theirs and theirs.get("sec") else float("nan")
            notes = {k: v for k, v in ours.items() if k not in ("sec", "peak_mb", "base_mb", "atoms")}
            print(f"{case:<14}{ours['atoms']:>9}{ours['sec']:>10.4f}"
                  f"{(theirs or {}).get('sec', float('nan')):>10.4f}{ratio:>8.2f}{growth:>8.1f}{read_growth:>9.1f}"
                  f"{ours['peak_mb']:>9.0f}{(theirs or {}).get('peak_mb', float('nan')):>9.0f}  {notes or ''}",
                  flush=True)


if __name__ == "__main__":
    main()
