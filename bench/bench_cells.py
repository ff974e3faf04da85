"""The cost of a frame of the neighbour-searching plans in skewed and
non-reduced periodic cells, against the cube of the same volume and density;
CPU, one thread.

    python3 bench/bench_cells.py [build_dir] [work_dir] [replica_dir] [--repeats N] [--only a,b]

Water (about 8,000 SPC waters, 24,000 atoms, liquid density) is made once in
`work_dir` by `gmx solvate` in a 62.07 A cube (the volume of the cells
below), then tiled into each cell: a water is kept where its oxygen lies in
the cell, its hydrogens at their nearest image from it.
  cube  the cube itself
  A     a long cell GROMACS takes: a = (58.0, 0, 0), b = (18.3, 226.6, 0),
        c = (28.2, -19.0, 18.2)
  B     a short tilted c: a = (73.7, 0, 0), b = (0, 73.7, 0),
        c = (33.5, 26.8, 44.0)
  C     the cube's own frame with its lattice written through a, a + b and
        a + b + c (results equal to the cube's, checked)
  D     a rhombic dodecahedron (square xy face) of the same volume
With replica_dir holding vil_n2.gro/.xtc of `bench/make_replicas.sh`
(77,576 atoms), its first frame is also wrapped into the cube of its volume
and timed as that cube and as C (villin: sorient and spol around the
protein, Hausdorff protein / water oxygens).

Plans: hbond (O-O 3 A, O-H...O 150 degrees, every water), hydorder
(tetrahedral order of every oxygen, 3 A voxels), sorient and spol (around
every 13th oxygen, or the protein; 0-5 A and 0-3.2 A), hausdorff (the even
and odd oxygens, or the protein and the oxygens). Milliseconds a frame of
plan.run (reading one frame included), best of `repeats`, in processor
time, and the ratio to the cube.
"""
import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
EDGE = 62.07  # A: 239,130 A^3, about 8,000 waters

CELLS = {
    "A": np.array([[58.0, 0, 0], [18.3, 226.6, 0], [28.2, -19.0, 18.2]]),
    "B": np.array([[73.7, 0, 0], [0, 73.7, 0], [33.5, 26.8, 44.0]]),
}


def dodecahedron(volume):
    d = (volume * np.sqrt(2.0)) ** (1.0 / 3.0)
    return np.array([[d, 0, 0], [0, d, 0], [d / 2, d / 2, d * np.sqrt(2.0) / 2]])


def skewed(cube):
    a, b, c = cube
    return np.array([a, a + b, a + b + c])


def water_cube(work):
    gro = work / "water_cube.gro"
    if not gro.is_file():
        work.mkdir(parents=True, exist_ok=True)
        e = f"{EDGE / 10:.4f}"
        subprocess.run(["gmx", "-quiet", "solvate", "-cs", "spc216.gro", "-box", e, e, e, "-o", str(gro)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return gro


def read_gro(path):
    lines = Path(path).read_text().splitlines()
    n = int(lines[1])
    xyz = np.array([[float(l[20:28]), float(l[28:36]), float(l[36:44])] for l in lines[2:2 + n]]) * 10.0
    return xyz


def tile(waters, cube_edge, cell):
    """Waters (n, 3, 3) of a periodic cube tiled into `cell` (rows a, b, c)."""
    inv = np.linalg.inv(cell)
    corners = np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)]) @ cell
    lo = np.floor(corners.min(axis=0) / cube_edge).astype(int)
    hi = np.ceil(corners.max(axis=0) / cube_edge).astype(int)
    out = []
    for i in range(lo[0], hi[0] + 1):
        for j in range(lo[1], hi[1] + 1):
            for k in range(lo[2], hi[2] + 1):
                w = waters + np.array([i, j, k]) * cube_edge
                f = w[:, 0] @ inv
                keep = np.all((f >= 0) & (f < 1), axis=1)
                out.append(w[keep])
    return np.concatenate(out)


def write_case(path, waters, cell):
    """A gro (names for the selections) and a trr of the exact frame."""
    import vorn_py as vp
    n = len(waters)
    xyz = waters.reshape(-1, 3)
    lines = ["tiled water", f"{3 * n}"]
    for m in range(n):
        for a, name in enumerate(("OW", "HW1", "HW2")):
            x = xyz[3 * m + a] / 10.0
            lines.append(f"{(m + 1) % 100000:5d}SOL  {name:>5s}{(3 * m + a + 1) % 100000:5d}"
                         f"{x[0]:8.3f}{x[1]:8.3f}{x[2]:8.3f}")
    h = cell / 10.0
    lines.append(" ".join(f"{v:.5f}" for v in (h[0, 0], h[1, 1], h[2, 2], h[0, 1], h[0, 2], h[1, 0], h[1, 2],
                                                h[2, 0], h[2, 1])))
    Path(str(path) + ".gro").write_text("\n".join(lines) + "\n")
    w = vp.PyTrajectoryWriter.open(str(path) + ".trr", "trr", 3 * n)
    w.write_frame(np.float32(xyz), time_ps=0.0, box_matrix=np.float32(cell))
    w.flush()
    del w


def cpu_best(fn, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.process_time()
        out = fn()
        best = min(best, time.process_time() - t0)
    return best * 1e3, out


def plans(vp, system, solute=None):
    ow = np.asarray(system.select("name OW").indices)
    h1, h2 = ow + 1, ow + 2
    ow_sel = system.select_indices(ow.tolist())
    donors = system.select_indices(np.repeat(ow, 2).tolist())
    hydrogens = system.select_indices(np.column_stack([h1, h2]).ravel().tolist())
    n = system.n_atoms()
    q = np.zeros(n)
    q[ow], q[h1], q[h2] = -0.82, 0.41, 0.41
    ref = solute if solute is not None else system.select_indices(ow[::13].tolist())
    yield "hbond", lambda t: vp.PyHbondPlan(donors, ow_sel, 3.0, hydrogens=hydrogens, angle_cutoff=150.0).run(
        t, system, device="cpu")
    yield "hydorder", lambda t: vp.PyHydOrderPlan(ow_sel, bin=3.0).run(t, system)
    yield "sorient", lambda t: vp.PySOrientPlan(ref, list(ow), list(h1), list(h2), r_max=0.5,
                                                length_scale=0.1).run(t, system)
    yield "spol", lambda t: vp.PySpolPlan(ref, list(ow), list(h1), list(h2), list(q), r_max=0.32,
                                          length_scale=0.1).run(t, system)
    if solute is None:
        a, b = system.select_indices(ow[::2].tolist()), system.select_indices(ow[1::2].tolist())
    else:
        a, b = solute, ow_sel
    yield "hausdorff", lambda t: vp.PyHausdorffPlan(a, b, pbc="orthorhombic").run(t, system)


def table_row(label, n_atoms, name, names, times):
    """One printed row: each plan's milliseconds and its ratio to the cube."""
    row = f"{label}{n_atoms:8d}"
    for plan in names:
        if (name, plan) not in times:
            row += f"{'-':>20s}"
            continue
        ms = times[(name, plan)]
        row += f"{ms:11.1f} ms x{ms / times[('cube', plan)]:5.2f}"
    return row


def flat(x):
    if isinstance(x, dict):
        return [flat(v) for k, v in sorted(x.items())]
    if isinstance(x, (list, tuple)):
        return [flat(v) for v in x]
    return np.asarray(x).tolist()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(HERE.parent / "build"))
    ap.add_argument("work", nargs="?", default="/tmp/vorn_cells_bench")
    ap.add_argument("replicas", nargs="?", default=str(HERE.parent / "bench_work" / "replicas"))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vorn_py as vp
    only = [x for x in args.only.split(",") if x]
    work = Path(args.work)

    xyz = read_gro(water_cube(work))
    waters = xyz.reshape(-1, 3, 3)
    # Hydrogens at their nearest image from their oxygen.
    for a in (1, 2):
        d = waters[:, a] - waters[:, 0]
        waters[:, a] = waters[:, 0] + d - EDGE * np.round(d / EDGE)
    cube = np.diag([EDGE] * 3)
    volume = EDGE ** 3
    cells = {"cube": cube, **CELLS, "C": skewed(cube), "D": dodecahedron(volume)}
    cases = {}
    for name, cell in cells.items():
        path = work / f"cell_{name}"
        if not Path(str(path) + ".trr").is_file():
            write_case(path, waters if name in ("cube", "C") else tile(waters, EDGE, cell), cell)
        system = vp.PySystem.from_gro(str(path) + ".gro")
        cases[name] = (system, lambda p=path, s=system: vp.PyTrajectory.open_trr(str(p) + ".trr", s), None)

    names = ("hbond", "hydorder", "sorient", "spol", "hausdorff")
    runs = {name: dict(plans(vp, system, solute)) for name, (system, traj, solute) in cases.items()}
    times, results = {}, {}
    # Interleaved: each repeat times every cell once, the best kept.
    for plan in names:
        if only and plan not in only:
            continue
        for _ in range(args.repeats):
            for name, (system, traj, solute) in cases.items():
                ms, out = cpu_best(lambda: runs[name][plan](traj()), 1)
                times[(name, plan)] = min(times.get((name, plan), float("inf")), ms)
                results[(name, plan)] = flat(out)
    print(f"{'cell':10s}{'atoms':>8s}" + "".join(f"{p:>20s}" for p in names))
    for name, (system, traj, solute) in cases.items():
        print(table_row(f"{name:10s}", system.n_atoms(), name, names, times), flush=True)
    for plan in names:
        if ("cube", plan) in results and plan != "hydorder":  # (voxels follow the cell)
            assert results[("cube", plan)] == results[("C", plan)], plan

    # villin replica: the cube of its volume and that cube through a, a + b, a + b + c.
    rep = Path(args.replicas)
    if (rep / "vil_n2.gro").is_file():
        system = vp.PySystem.from_gro(str(rep / "vil_n2.gro"))
        x = vp.PyTrajectory.open_xtc(str(rep / "vil_n2.xtc"), system).read_frame_range(0, 1, 1)
        coords, cell = np.asarray(x["coords"][0], np.float64), np.asarray(x["box_matrix"][0], np.float64)
        edge = abs(np.linalg.det(cell)) ** (1.0 / 3.0)
        coords = np.mod(coords, edge)
        protein = system.select("protein")
        paths = {}
        for name, box in (("cube", np.diag([edge] * 3)), ("C", skewed(np.diag([edge] * 3)))):
            path = work / f"villin_{name}.trr"
            if not path.is_file():
                w = vp.PyTrajectoryWriter.open(str(path), "trr", system.n_atoms())
                w.write_frame(np.float32(coords), time_ps=0.0, box_matrix=np.float32(box))
                w.flush()
                del w
            paths[name] = path
        runs = dict(plans(vp, system, protein))
        times = {}
        for plan in names:
            if (only and plan not in only) or plan == "hydorder":
                continue
            for _ in range(args.repeats):
                for name, path in paths.items():
                    ms, _ = cpu_best(lambda: runs[plan](vp.PyTrajectory.open_trr(str(path), system)), 1)
                    times[(name, plan)] = min(times.get((name, plan), float("inf")), ms)
        for name in paths:
            print(table_row(f"vil {name:6s}", system.n_atoms(), name, names, times), flush=True)


if __name__ == "__main__":
    main()
