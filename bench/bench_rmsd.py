"""RMSD with superposition of the protein heavy atoms over the villin XTC:
vorn versus MDTraj and MDAnalysis, single thread.

    python3 bench/bench_rmsd.py [data_dir] [build_dir] [repeats]

Two measurements per tool, best of `repeats`:
  end to end: open the trajectory file and compute the series;
  compute only: the same series from coordinates already in memory.
Ratios are peer time / vorn time (above 1: vorn is faster).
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
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 7
sys.path.insert(0, os.path.join(build, "python"))

import MDAnalysis as mda  # noqa: E402
import mdtraj as md  # noqa: E402
from MDAnalysis.analysis import rms  # noqa: E402

import vorn_py as vp  # noqa: E402

pdb, xtc = os.path.join(data, "vil.pdb"), os.path.join(data, "vil.xtc")


system = vp.PySystem.from_pdb(pdb)
sel = system.select("protein and not element H")
idx = np.asarray(sel.indices)
plan = vp.PyRmsdPlan(sel)

ref_md = md.load(pdb)
u_ref = mda.Universe(pdb)

# End to end: from the file to the RMSD series.
vorn_e2e, r_vorn = best(lambda: plan.run(vp.PyTrajectory.open_xtc(xtc, system), system), repeats)
md_e2e, r_md = best(lambda: md.rmsd(md.load(xtc, top=ref_md.topology), ref_md, 0, atom_indices=idx), repeats)
mda_e2e, r_mda = best(lambda: rms.RMSD(mda.Universe(pdb, xtc).atoms[idx], u_ref.atoms[idx]).run().results.rmsd[:, 2],
                      repeats)

# Compute only: coordinates already in memory.
traj = md.load(xtc, top=ref_md.topology)
coords = traj.xyz * np.float32(10.0)
mem = vp.PyTrajectory.from_numpy(coords)


def vorn_mem():
    mem.reset()
    return plan.run(mem, system)


vorn_c, r_vorn_c = best(vorn_mem, repeats)
md_c, _ = best(lambda: md.rmsd(traj, ref_md, 0, atom_indices=idx), repeats)
u_mem = mda.Universe(pdb, xtc, in_memory=True)
mda_c, _ = best(lambda: rms.RMSD(u_mem.atoms[idx], u_ref.atoms[idx]).run().results.rmsd[:, 2], repeats)

assert np.allclose(r_vorn, r_md * 10.0, atol=1e-4) and np.allclose(r_vorn, r_mda, atol=1e-4)
assert np.array_equal(r_vorn, r_vorn_c)

print(f"villin XTC: {traj.n_frames} frames, {traj.n_atoms} atoms, {len(idx)} fitted atoms, best of {repeats}")
print(f"{'':14}{'vorn':>11}{'MDTraj':>11}{'MDAnalysis':>12}   MDTraj/vorn  MDAnalysis/vorn")
for label, v, a, b in (("end to end", vorn_e2e, md_e2e, mda_e2e), ("compute only", vorn_c, md_c, mda_c)):
    print(f"{label:14}{v * 1e3:9.2f}ms{a * 1e3:9.2f}ms{b * 1e3:10.2f}ms   {a / v:10.2f}x  {b / v:14.2f}x")
