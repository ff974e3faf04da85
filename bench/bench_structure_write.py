"""Writing a large structure as PDB and GRO: vorn versus MDAnalysis.

    python3 bench/bench_structure_write.py [n_atoms] [build_dir]

Runs the C++ program bench_structure_write (build with -DVORN_BUILD_BENCH=ON)
and MDAnalysis's writers on the same water-like system, single thread.
"""
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

n = int(sys.argv[1]) if len(sys.argv) > 1 else 300000
build = sys.argv[2] if len(sys.argv) > 2 else "build"
exe = os.path.join(build, "bench", "bench_structure_write")

with tempfile.TemporaryDirectory() as d:
    out = subprocess.run([exe, d, str(n)], capture_output=True, text=True, check=True).stdout
    ours = {line.split()[0]: float(line.split()[-2]) for line in out.splitlines()}

    import MDAnalysis as mda
    import warnings

    warnings.simplefilter("ignore")
    u = mda.Universe.empty(n, n_residues=n // 3 + 1, atom_resindex=np.arange(n) // 3, trajectory=True)
    u.add_TopologyAttr("name", np.where(np.arange(n) % 3 == 0, "OW", "HW1"))
    u.add_TopologyAttr("resname", ["SOL"] * (n // 3 + 1))
    u.add_TopologyAttr("resid", np.arange(1, n // 3 + 2))
    i = np.arange(n)
    u.atoms.positions = np.stack([(i % 97) * 1.1, (i % 89) * 0.7, (i % 83) * 0.3], axis=1).astype(np.float32)
    u.dimensions = [100, 100, 100, 90, 90, 90]
    theirs = {}
    for fmt in ("pdb", "gro"):
        t0 = time.perf_counter()
        u.atoms.write(os.path.join(d, "mda." + fmt))
        theirs[fmt] = time.perf_counter() - t0

print(f"{n} atoms       vorn      MDAnalysis   ratio (MDAnalysis / vorn)")
for fmt in ("pdb", "gro"):
    print(f"{fmt:4}  {ours[fmt]:10.3f} s {theirs[fmt]:10.3f} s   {theirs[fmt] / ours[fmt]:8.1f}x")
