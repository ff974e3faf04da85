"""The room that makes a large group whole, over runs: every water of a
replica box as one group, made whole in every frame by plans that keep the
group's cut from frame to frame (the distance from the protein's centre to
the waters', the dielectric of the waters as one group) and by plans that
keep none (the angle, dihedral and wavelet of the waters' centre), with
imaging on. For each: milliseconds a frame (best of `repeats` runs, each a
new plan in the same process, reading included) and minor page faults a
frame (the median run); then the resident memory with one, two and three
distance plans kept alive after their runs.

    python3 bench/bench_whole_room.py [build_dir] [replica_dir] [--inputs cube_n2,cube_n3] [--repeats N]

The replicas are those of bench/make_replicas.sh (cube_n2: 138,400 atoms,
cube_n3: 467,100, in cubes: the distance takes only orthorhombic cells).
Run it with two builds to compare them.
"""
import argparse
import gc
import resource
import sys
import time
from pathlib import Path

import numpy as np


def resident_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def cases(vp, system, traj):
    """(name, make a plan and run it) pairs."""
    sel = system.select
    waters, protein = sel("resname SOL"), sel("protein")
    first = sel("protein and resid 1")
    last = sel(f"protein and resid {int(np.asarray(system.atom_table()['resid'])[protein.indices[-1]])}")
    n = system.n_atoms()
    q = np.zeros(n)
    ow = np.asarray(sel("resname SOL and name OW").indices)
    q[ow], q[ow + 1], q[ow + 2] = -0.834, 0.417, 0.417
    box = "orthorhombic"
    yield "angle", lambda: vp.PyAnglePlan(waters, protein, first, pbc=box).run(traj(), system)
    yield "dihedral", lambda: vp.PyDihedralPlan(waters, protein, first, last, pbc=box).run(traj(), system)
    yield "wavelet", lambda: vp.PyWaveletPlan(waters, protein, pbc=box).run(traj(), system)
    yield "distance (cut kept)", lambda: vp.PyDistancePlan(protein, waters, pbc=box).run(traj(), system)
    yield "dielectric (cut kept)", lambda: vp.PyDielectricPlan(waters, list(q), group_by="chain").run(
        traj(), system, device="cpu")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("replica_dir", nargs="?", default="bench_work/replicas")
    ap.add_argument("--inputs", default="cube_n2,cube_n3")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, str(Path(args.build_dir).resolve() / "python"))
    import vorn_py as vp

    for name in filter(None, args.inputs.split(",")):
        gro, xtc = Path(args.replica_dir) / f"{name}.gro", Path(args.replica_dir) / f"{name}.xtc"
        if not xtc.is_file():
            print(f"{name}: {xtc} not found, skipped")
            continue
        system = vp.PySystem.from_gro(str(gro))
        traj = lambda s=system, x=xtc: vp.PyTrajectory.open_xtc(str(x), s)  # noqa: E731
        frames = traj().count_frames()
        waters = len(system.select("resname SOL").indices)
        print(f"{name}: {system.n_atoms()} atoms, {waters} in waters, {frames} frames; {resident_mb():.0f} MB")
        for case, run in cases(vp, system, traj):
            times, faults = [], []
            for _ in range(args.repeats):
                gc.collect()
                f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                t0 = time.process_time()
                run()
                times.append(time.process_time() - t0)
                faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
            print(f"  {case:24s} {1e3 * min(times) / frames:9.1f} ms/frame "
                  f"{np.median(faults) / frames:9.0f} faults/frame  {resident_mb():7.0f} MB after", flush=True)
        alive = []
        sel = system.select
        for k in range(3):
            plan = vp.PyDistancePlan(sel("protein"), sel("resname SOL"), pbc="orthorhombic")
            plan.run(traj(), system)
            alive.append(plan)
            gc.collect()
            print(f"  {k + 1} distance plans alive      {resident_mb():7.0f} MB", flush=True)
        del alive
        gc.collect()
        print(f"  none alive                  {resident_mb():7.0f} MB", flush=True)


if __name__ == "__main__":
    main()
