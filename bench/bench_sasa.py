"""Solvent-accessible surface area of the villin protein over the whole XTC:
vorn (PyMolSurfPlan) versus MDTraj shrake_rupley, single thread, with the same
radii (MDTraj's), probe (1.4 A) and sphere-point count.

    python3 bench/bench_sasa.py [data_dir] [build_dir] [repeats] [n_sphere_points]

Compute only: both read coordinates already in memory. Ratio = MDTraj time /
vorn time (above 1: vorn is faster).
"""
import os
import sys
import warnings

os.environ["OMP_NUM_THREADS"] = "1"
warnings.simplefilter("ignore")

import numpy as np  # noqa: E402

from bench_timing import best  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "data", "villin")
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "build")
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
n_points = int(sys.argv[4]) if len(sys.argv) > 4 else 960
sys.path.insert(0, os.path.join(build, "python"))

import mdtraj as md  # noqa: E402
from mdtraj.geometry.sasa import _ATOMIC_RADII  # noqa: E402

import vorn_py as vp  # noqa: E402

gro, xtc = os.path.join(data, "vil.gro"), os.path.join(data, "vil.xtc")


full = md.load(xtc, top=gro)
traj = full.atom_slice(full.topology.select("protein"))
radii = [10 * _ATOMIC_RADII[a.element.symbol] for a in traj.topology.atoms]
coords = traj.xyz * np.float32(10.0)
system = vp.PySystem.from_arrays({"name": [a.name for a in traj.topology.atoms],
                                  "element": [a.element.symbol for a in traj.topology.atoms]})
plan = vp.PyMolSurfPlan(system.select("all"), probe_radius=1.4, n_sphere_points=n_points, radii=radii)
mem = vp.PyTrajectory.from_numpy(coords)


def vorn():
    mem.reset()
    return plan.run(mem, system, device="cpu")


t_vorn, a_vorn = best(vorn, repeats)
t_md, a_md = best(lambda: md.shrake_rupley(traj, probe_radius=0.14, n_sphere_points=n_points).sum(axis=1), repeats)
rel = np.abs(a_vorn / (a_md * 100.0) - 1.0)

print(f"villin protein: {traj.n_frames} frames, {traj.n_atoms} atoms, {n_points} sphere points, best of {repeats}")
print(f"largest relative difference of the areas: {rel.max():.2e} (mean area {a_vorn.mean():.1f} A^2)")
print(f"{'':14}{'vorn':>11}{'MDTraj':>11}   MDTraj/vorn")
print(f"{'compute only':14}{t_vorn * 1e3:9.1f}ms{t_md * 1e3:9.1f}ms   {t_md / t_vorn:10.2f}x")
