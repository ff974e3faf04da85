"""Odd atoms in a whole solvated system: the pair and nearest-atom plans should
cost what they cost on the frame without them, one thread.

    python3 bench/bench_far_atom.py [work_dir] [build_dir] [--size N] [--repeats R]
                                    [--only plan,...] [--odd kind,...] [--out DIR]
                                    [--emulator]

The system is the villin replica `work_dir/replicas/vil_n{N}` (N = 2 by
default: 77,576 atoms, 3 frames, a rhombic dodecahedron) that
`bench/make_replicas.sh` makes (default work_dir: vorn_whole_system in the
temporary directory, as for bench_whole_system.py). Its frames are written to
TRR (full precision) under `--out` (default work_dir/far_atom) with their
cell, and kept in memory without one, as they are and with some atoms made
odd in every frame:

  nan        one water oxygen's x is NaN
  far1e4     one water oxygen moved 10^4 A along each axis (out along the
  far1e6     diagonal, where it stretches an open grid's span along all three)
             or 10^6 A
  far1pc     1 % of the atoms (drawn at random) moved 10^3 A in random directions
  far5pc     5 % of them so
  spread10pc 10 % of them moved 10^2 to 10^6 A (log-uniform) in random directions
  shift1pc   1 % of the waters moved whole by up to 10 cell vectors each way
             along each of a, b and c (the same physical frame, as an
             unwrapped `-pbc nojump` run holds it; frames with a cell only)

Plans (no cell: the frames without a cell; cell: the frames with it):

  molsurf    PyMolSurfPlan, every atom, 64 points, probe 1.4 A       no cell
  mindist    PyMindistPlan protein / water oxygens                    no cell
  closest    PyClosestPlan protein / water oxygens, 50 waters         no cell
  watershell PyWatershellPlan protein / water oxygens, 3.5 A          no cell
  neighbours PySearchNeighborsPlan water oxygens / protein, 4 A       no cell
  rdf        PyRdfPlan water oxygens, 100 bins to 10 A, pbc "none"    no cell
  pairdist   PyPairDistPlan water oxygens, 100 bins to 10 A           no cell
  hbond      PyHbondPlan water oxygens, 3.5 A                         both
  hausdorff  PyHausdorffPlan protein / water                          both (pbc "orthorhombic" with the cell)
  atommap    PyAtomMapPlan water / water oxygens                      no cell
  ions       PyRandomizeIonsPlan Na, Cl around the protein by 5 A     both (noimage without the cell)

Printed per plan and odd kind: seconds a frame (best of `repeats` runs of
`plan.run` on the CPU) and the ratio to the unmoved frames (targets: 1.5 for
one odd atom, whole-cell shifts and far atoms in a cell; 2 for 1 % far atoms
without a cell).

With --emulator, the device's open grid instead: hydrogen bonds and g(r) of
32,768 waters without a cell, 1 % and 5 % of them 10^4 A out one by one, or
1, 5 and 20 % as a droplet, on the host emulator that runs the kernel program, against the
unmoved frame (target: 2), from the C++ program `bench_gpu_open_grid` of a
build configured with -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=ON.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ODD = ["nan", "far1e4", "far1e6", "far1pc", "far5pc", "spread10pc", "shift1pc"]
DEFAULT_ODD = ["nan", "far1e4", "far1e6", "far1pc", "shift1pc"]
# plan: the cell modes it runs in
PLANS = {
    "molsurf": ("nocell",), "mindist": ("nocell",), "closest": ("nocell",), "watershell": ("nocell",),
    "neighbours": ("nocell",), "rdf": ("nocell",), "pairdist": ("nocell",), "hbond": ("nocell", "cell"),
    "hausdorff": ("nocell", "cell"), "atommap": ("nocell",), "ions": ("nocell", "cell"),
}


def random_directions(rng, n):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def make_odd(coords, box, kind, names, seed=0):
    """A copy of coords (frames, n, 3) with the odd atoms of `kind`; box (frames, 9)."""
    out = coords.copy()
    rng = np.random.default_rng(seed)
    n = coords.shape[1]
    ow = np.array([i for i, (r, a) in enumerate(names) if r == "SOL" and a == "OW"])
    one = ow[len(ow) // 2]
    if kind == "nan":
        out[:, one, 0] = np.nan
    elif kind in ("far1e4", "far1e6"):
        out[:, one] += np.float32(1e4 if kind == "far1e4" else 1e6)
    elif kind in ("far1pc", "far5pc", "spread10pc"):
        share = {"far1pc": 0.01, "far5pc": 0.05, "spread10pc": 0.10}[kind]
        atoms = np.sort(rng.choice(n, size=int(round(share * n)), replace=False))
        if kind == "spread10pc":
            dist = 10.0 ** rng.uniform(2.0, 6.0, size=len(atoms))
        else:
            dist = np.full(len(atoms), 1e3)
        move = random_directions(rng, len(atoms)) * dist[:, None]
        out[:, atoms] = (out[:, atoms].astype(np.float64) + move).astype(np.float32)
    elif kind == "shift1pc":
        waters = ow[np.sort(rng.choice(len(ow), size=int(round(0.01 * len(ow))), replace=False))]
        m = rng.integers(-10, 11, size=(len(waters), 3)).astype(np.float64)
        for f in range(len(out)):
            h = box[f].astype(np.float64).reshape(3, 3)
            shift = m @ h
            for atom_offset in range(3):  # O, H, H of each water
                idx = waters + atom_offset
                out[f, idx] = (out[f, idx].astype(np.float64) + shift).astype(np.float32)
    else:
        raise ValueError(kind)
    return out


def write_trr(vp, path, coords, box):
    w = vp.PyTrajectoryWriter.open(path, "trr", coords.shape[1])
    for f in range(len(coords)):
        kw = {"box_matrix": np.ascontiguousarray(box[f].reshape(3, 3), np.float32)} if box is not None else {}
        w.write_frame(np.ascontiguousarray(coords[f], np.float32), time_ps=float(f), **kw)
    w.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work", nargs="?", default=os.path.join(tempfile.gettempdir(), "vorn_whole_system"))
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="")
    ap.add_argument("--odd", default=",".join(DEFAULT_ODD))
    ap.add_argument("--out", default="")
    ap.add_argument("--emulator", action="store_true")
    args = ap.parse_args()
    if args.emulator:
        exe = os.path.join(args.build, "bench", "bench_gpu_open_grid")
        if not os.path.exists(exe):
            sys.exit(f"no {exe}: configure with -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCH=ON and build it")
        sys.exit(subprocess.call([exe, str(args.repeats)]))
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vorn_py as vp

    base = os.path.join(args.work, "replicas", f"vil_n{args.size}")
    gro, xtc = base + ".gro", base + ".xtc"
    if not os.path.exists(gro):
        sys.exit(f"no {gro}: run bash bench/make_replicas.sh <villin dir> {os.path.join(args.work, 'replicas')}")
    out_dir = args.out or os.path.join(args.work, "far_atom")
    os.makedirs(out_dir, exist_ok=True)
    system = vp.PySystem.from_gro(gro)
    with open(gro) as f:
        f.readline()
        n = int(f.readline())
        names = [(ln[5:10].strip(), ln[10:15].strip()) for ln in (f.readline() for _ in range(n))]
    frames = vp.PyTrajectory.open_xtc(xtc, system).read_frame_range(0, 1 << 30, 1)
    coords = np.ascontiguousarray(frames["coords"], np.float32)
    box = np.asarray(frames["box_matrix"], np.float32).reshape(len(coords), 9)
    odd_kinds = [k for k in args.odd.split(",") if k]
    for k in odd_kinds:
        if k not in ODD:
            sys.exit(f"unknown odd kind {k}; known: {', '.join(ODD)}")

    made = {}

    def odd(kind):
        if kind not in made:
            made[kind] = coords if kind == "unmoved" else make_odd(coords, box, kind, names)
        return made[kind]

    def trajectory(kind, with_cell):
        """The frames with their cell from a TRR file, or without one in memory."""
        if not with_cell:
            return vp.PyTrajectory.from_numpy(odd(kind))
        path = os.path.join(out_dir, f"vil_n{args.size}_{kind}.trr")
        if not os.path.exists(path):
            write_trr(vp, path + ".part", odd(kind), box)
            os.replace(path + ".part", path)
        return vp.PyTrajectory.open_trr(path, system)

    protein = system.select("protein")
    water = system.select("resname SOL")
    ow = system.select("resname SOL and name OW")
    ions = system.select("resname NA CL")
    makers = {
        "molsurf": lambda cell: vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4, n_sphere_points=64),
        "mindist": lambda cell: vp.PyMindistPlan(protein, ow),
        "closest": lambda cell: vp.PyClosestPlan(protein, ow, 50),
        "watershell": lambda cell: vp.PyWatershellPlan(protein, ow, 3.5),
        "neighbours": lambda cell: vp.PySearchNeighborsPlan(ow, protein, 4.0),
        "rdf": lambda cell: vp.PyRdfPlan(ow, ow, 100, 10.0, "none"),
        "pairdist": lambda cell: vp.PyPairDistPlan(ow, ow, 100, 10.0, "none"),
        "hbond": lambda cell: vp.PyHbondPlan(ow, ow, 3.5),
        "hausdorff": lambda cell: vp.PyHausdorffPlan(protein, water, "orthorhombic" if cell else "none"),
        "atommap": lambda cell: vp.PyAtomMapPlan(water, ow),
        "ions": lambda cell: vp.PyRandomizeIonsPlan(ions, seed=7, around=protein, by=5.0, noimage=not cell),
    }
    only = [c for c in args.only.split(",") if c] or list(PLANS)
    print(f"vil_n{args.size}: {system.n_atoms()} atoms, {len(coords)} frames; s a frame, best of {args.repeats}")
    head = "".join(f" {k:>10} {'x':>6}" for k in odd_kinds)
    print(f"{'plan':<11} {'cell':<7} {'unmoved':>10}{head}")
    worst = {}
    for case in only:
        for mode in PLANS[case]:
            with_cell = mode == "cell"
            kinds = ["unmoved"] + [k for k in odd_kinds if with_cell or k != "shift1pc"]
            # Round robin over the kinds, so that a change in the machine's
            # load weighs on all alike.
            best = {kind: float("inf") for kind in kinds}
            for _ in range(args.repeats):
                for kind in kinds:
                    plan = makers[case](with_cell)
                    traj = trajectory(kind, with_cell)
                    t0 = time.perf_counter()
                    plan.run(traj, system, device="cpu")
                    best[kind] = min(best[kind], time.perf_counter() - t0)
            secs = {kind: t / len(coords) for kind, t in best.items()}
            row = f"{case:<11} {mode:<7} {secs['unmoved']:>10.4f}"
            for kind in odd_kinds:
                if kind not in secs:
                    row += f" {'-':>10} {'-':>6}"
                    continue
                ratio = secs[kind] / secs["unmoved"]
                worst[kind] = max(worst.get(kind, 0.0), ratio)
                row += f" {secs[kind]:>10.4f} {ratio:>6.2f}"
            print(row, flush=True)
    print("worst ratios: " + ", ".join(f"{k} {v:.2f}" for k, v in worst.items()))


if __name__ == "__main__":
    main()
