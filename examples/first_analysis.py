"""RMSD (after superposition on frame 0) and radius of gyration of the villin
headpiece over a short MD run shipped with the repository."""
import sys
import time
from pathlib import Path

import vorn_py as vp

data = Path(__file__).resolve().parents[1] / "tests" / "data"
t0 = time.perf_counter()
print("reading villin (protein, 51 frames) ...", file=sys.stderr, flush=True)

system = vp.PySystem.from_pdb(str(data / "plans_villin_protein.pdb"))
heavy = system.select("protein and not element H")
traj = vp.PyTrajectory.open_xtc(str(data / "plans_villin_protein.xtc"), system)

rmsd = vp.PyRmsdPlan(heavy, "frame0", True).run(traj, system, device="cpu")
traj.reset()
rg = vp.PyRgPlan(heavy).run(traj, system, device="cpu")

print(f"vorn_py {vp.__native_build_profile__} build; {system.n_atoms()} atoms, {len(heavy.indices)} heavy atoms")
print(f"{'frame':>5}  {'RMSD (A)':>9}  {'Rg (A)':>8}")
for i in range(0, len(rmsd), 5):
    print(f"{i:5d}  {rmsd[i]:9.3f}  {rg[i]:8.3f}")
print(f"mean   {rmsd.mean():9.3f}  {rg.mean():8.3f}   ({time.perf_counter() - t0:.2f} s)")
