"""Reading the whole villin XTC into one float32 NumPy array (frames, atoms, 3):
vorn (PyTrajectory.read_chunk_into) versus MDTraj (md.load_xtc) and
MDAnalysis (trajectory.timeseries), single thread.

    python3 bench/bench_read_xtc.py [data_dir] [build_dir] [repeats]

Each measurement opens the file and reads every frame; best of `repeats`.
Ratios are peer time / vorn time (above 1: vorn is faster). The arrays are
compared so that a fast wrong read cannot pass.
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

import vorn_py as vp  # noqa: E402

pdb, xtc = os.path.join(data, "vil.pdb"), os.path.join(data, "vil.xtc")


system = vp.PySystem.from_pdb(pdb)
n_frames = vp.PyTrajectory.open_xtc(xtc, system).count_frames()
n_atoms = system.n_atoms()


def vorn_read():
    traj = vp.PyTrajectory.open_xtc(xtc, system)
    out = np.empty((n_frames, n_atoms, 3), np.float32)
    got = traj.read_chunk_into(out)
    assert got == n_frames
    return out


top_md = md.load_topology(pdb)


def mdtraj_read():
    return md.load_xtc(xtc, top=top_md).xyz  # nm


u_top = mda.Universe(pdb)


def mda_read():
    u = mda.Universe(pdb, xtc)
    return u.trajectory.timeseries(order="fac")


t_vorn, a = best(vorn_read, repeats)
t_md, b = best(mdtraj_read, repeats)
t_mda, c = best(mda_read, repeats)
np.testing.assert_allclose(a, b * 10.0, atol=1e-4)
np.testing.assert_allclose(a, c, atol=1e-4)

print(f"villin XTC: {n_frames} frames x {n_atoms} atoms, best of {repeats}, OMP_NUM_THREADS=1")
print(f"  vorn read_chunk_into   {t_vorn * 1e3:8.2f} ms")
print(f"  MDTraj md.load_xtc     {t_md * 1e3:8.2f} ms   ratio {t_md / t_vorn:5.2f}")
print(f"  MDAnalysis timeseries  {t_mda * 1e3:8.2f} ms   ratio {t_mda / t_vorn:5.2f}")
