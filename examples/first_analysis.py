"""RMSD (after superposition on frame 0) and radius of gyration of the villin
headpiece over a short MD run shipped with the repository; then a polymer built
from the example source bundle and packed into a box of water and ions."""
import json
import sys
import tempfile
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

# A polymer from the built-in example bundle, then solvated and neutralised
# through its build handoff.
with tempfile.TemporaryDirectory() as work:
    t0 = time.perf_counter()
    bundle = Path(work) / "source.bundle.json"
    vp.build_agent_write_example_bundle(str(bundle))
    request = vp.build_agent_example("random_walk", str(bundle))
    request["artifacts"] = {k: v and str(Path(work) / v) for k, v in request["artifacts"].items()}
    code, built = vp.build_agent_run(json.dumps(request))
    if code != 0:
        sys.exit(f"polymer build failed: {built['errors']}")
    run = built["summary"]
    print(f"built polymer: {run['atom_count']} atoms, {run['n_repeat']} repeat units ({run['conformation_mode']}), "
          f"closest non-bonded pair {run['qc']['min_nonbonded_distance_angstrom']:.2f} A"
          f"   ({time.perf_counter() - t0:.2f} s)")

    t0 = time.perf_counter()
    pack = vp.pack_agent_example("polymer_build_handoff")
    pack["polymer_build"] = {"build_manifest": request["artifacts"]["build_manifest"],
                             "topology_graph": request["artifacts"]["topology_graph"]}
    for key in ("coordinates", "manifest", "md_package"):
        pack["outputs"][key] = str(Path(work) / Path(pack["outputs"][key]).name)
    code, packed = vp.pack_agent_run(json.dumps(pack))
    if code != 0:
        sys.exit(f"packing failed: {packed['errors']}")
    s = packed["summary"]
    ions = ", ".join(f"{n} {ion}" for ion, n in s["ion_counts"].items())
    print(f"packed box: {s['total_atoms']} atoms: the polymer, {s['water_count']} waters, {ions}"
          f"   ({time.perf_counter() - t0:.2f} s)")
