"""One atom far from the rest: the pair plans should cost what they cost on the
frame as it was, on a whole solvated system, one thread.

    python3 bench/bench_far_atom.py [work_dir] [build_dir] [--size N] [--repeats R] [--only a,b]

The system is the villin replica `work_dir/replicas/vil_n{N}` (N = 2 by
default: 77,576 atoms, 3 frames, a rhombic dodecahedron) that
`bench/make_replicas.sh` makes (default work_dir: vorn_whole_system in the
temporary directory, as for bench_whole_system.py). Its frames are written to
TRR (full precision) three times: as they are, and with one water oxygen
moved 10^4 and 10^6 Angstrom along each axis in every frame (out along the
diagonal, where it stretches an open grid's span along all three). Printed per plan:
seconds a frame (best of `repeats` runs of `plan.run` on the CPU) for each,
and the moved frames' times against the unmoved (the target: within 1.5x).

  molsurf    PyMolSurfPlan, every atom, 64 points, probe 1.4 A
  mindist    PyMindistPlan protein / water oxygens
  closest    PyClosestPlan protein / water oxygens, 50 waters
  watershell PyWatershellPlan protein / water oxygens, 3.5 A
  neighbours PySearchNeighborsPlan water oxygens / protein, 4 A
  rdf        PyRdfPlan water oxygens, 100 bins to 10 A, no cell
  pairdist   PyPairDistPlan water oxygens, 100 bins to 10 A, no cell
  hbond      PyHbondPlan water oxygens, 3.5 A (imaged through the cell)
"""
import argparse
import os
import sys
import tempfile
import time

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SHIFTS = [0.0, 1e4, 1e6]
CASES = ["molsurf", "mindist", "closest", "watershell", "neighbours", "rdf", "pairdist", "hbond"]


def write_trr(gro, xtc, out, atom, shift):
    """The frames of `xtc` into `out` (TRR), atom `atom` moved `shift` A along each axis."""
    import MDAnalysis as mda
    import warnings
    warnings.simplefilter("ignore")
    u = mda.Universe(gro, xtc)
    with mda.Writer(out, n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            pos = u.atoms.positions.copy()
            pos[atom] += shift
            u.atoms.positions = pos
            w.write(u.atoms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work", nargs="?", default=os.path.join(tempfile.gettempdir(), "vorn_whole_system"))
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import vorn_py as vp

    base = os.path.join(args.work, "replicas", f"vil_n{args.size}")
    gro, xtc = base + ".gro", base + ".xtc"
    if not os.path.exists(gro):
        sys.exit(f"no {gro}: run bash bench/make_replicas.sh <villin dir> {os.path.join(args.work, 'replicas')}")
    system = vp.PySystem.from_gro(gro)
    protein = system.select("protein")
    ow_sel = system.select("resname SOL and name OW")
    # A water oxygen in the middle of the list: in every selection below.
    with open(gro) as f:
        f.readline()
        n = int(f.readline())
        names = [(ln[5:10].strip(), ln[10:15].strip()) for ln in (f.readline() for _ in range(n))]
    ow = [i for i, (r, a) in enumerate(names) if r == "SOL" and a == "OW"]
    moved = ow[len(ow) // 2]
    trr = {}
    for shift in SHIFTS:
        path = f"{base}_far{int(shift)}_xyz.trr"
        if not os.path.exists(path):
            write_trr(gro, xtc, path, moved, shift)
        trr[shift] = path
    n_frames = vp.PyTrajectory.open_trr(trr[0.0], system).count_frames()

    makers = {
        "molsurf": lambda: vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4, n_sphere_points=64),
        "mindist": lambda: vp.PyMindistPlan(protein, ow_sel),
        "closest": lambda: vp.PyClosestPlan(protein, ow_sel, 50),
        "watershell": lambda: vp.PyWatershellPlan(protein, ow_sel, 3.5),
        "neighbours": lambda: vp.PySearchNeighborsPlan(ow_sel, protein, 4.0),
        "rdf": lambda: vp.PyRdfPlan(ow_sel, ow_sel, 100, 10.0, "none"),
        "pairdist": lambda: vp.PyPairDistPlan(ow_sel, ow_sel, 100, 10.0, "none"),
        "hbond": lambda: vp.PyHbondPlan(ow_sel, ow_sel, 3.5),
    }
    only = [c for c in args.only.split(",") if c] or CASES
    print(f"vil_n{args.size}: {system.n_atoms()} atoms, {n_frames} frames; atom {moved} moved along each axis")
    print(f"{'plan':<11} {'unmoved s':>10} {'1e4 s':>10} {'1e6 s':>10} {'x 1e4':>7} {'x 1e6':>7}")
    worst = 0.0
    for case in only:
        secs = []
        for shift in SHIFTS:
            best = float("inf")
            for _ in range(args.repeats):
                plan = makers[case]()
                traj = vp.PyTrajectory.open_trr(trr[shift], system)
                t0 = time.perf_counter()
                plan.run(traj, system, device="cpu")
                best = min(best, time.perf_counter() - t0)
            secs.append(best / n_frames)
        r4, r6 = secs[1] / secs[0], secs[2] / secs[0]
        worst = max(worst, r4, r6)
        print(f"{case:<11} {secs[0]:>10.4f} {secs[1]:>10.4f} {secs[2]:>10.4f} {r4:>7.2f} {r6:>7.2f}", flush=True)
    print(f"worst ratio {worst:.2f} (target: within 1.5)")


if __name__ == "__main__":
    main()
