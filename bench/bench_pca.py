"""Principal components of whole-system replicas against NumPy.

    python3 bench/bench_pca.py [build_dir] [repeats] [replica_dir] [n_components]

The replicas are villin in water copied by `gmx genconf` (bench/make_replicas.sh
writes vil_n1/n2/n3.gro and .xtc, 3 frames each). Timed, median of `repeats`,
one thread on both sides:
  ours: PyPcaPlan(selection, n_components).run over the XTC (reading included);
  NumPy: np.cov(x.T, bias=True) and np.linalg.eigh on the same frames, read
    beforehand, under threadpoolctl's limit of one BLAS thread.
Agreement: the kept eigenvalues within 1e-6 of the largest, and the
eigenvectors of the eigenvalues that stand apart from their neighbours
(the others span a degenerate space and have no single direction) equal up
to sign. The growth exponent is the slope of log time against log
coordinates over the cases run.
"""
import math
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from bench_timing import median

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
replicas = sys.argv[3] if len(sys.argv) > 3 else "/work/replicas"
n_components = int(sys.argv[4]) if len(sys.argv) > 4 else 10
sys.path.insert(0, os.path.join(build, "python"))

import vorn_py as vp  # noqa: E402

CASES = [("vil_n1", "backbone"), ("vil_n2", "name CA"), ("vil_n3", "name CA"), ("vil_n2", "backbone")]


def frames_of(system, xtc, idx):
    traj = vp.PyTrajectory.open_xtc(xtc, system)
    out = []
    while True:
        chunk = traj.read_chunk(16)
        if chunk is None or len(chunk["coords"]) == 0:
            break
        out.extend(np.asarray(c)[idx, :3].astype(np.float64).ravel() for c in chunk["coords"])
    return np.array(out)


def main():
    rows = []
    for name, expr in CASES:
        gro, xtc = os.path.join(replicas, name + ".gro"), os.path.join(replicas, name + ".xtc")
        system = vp.PySystem.from_gro(gro)
        sel = system.select(expr)
        idx = np.asarray(sel.indices)
        plan = vp.PyPcaPlan(sel, n_components)
        ours_t, ours = median(lambda: plan.run(vp.PyTrajectory.open_xtc(xtc, system), system), repeats)
        x = frames_of(system, xtc, idx)

        def numpy_pca():
            return np.linalg.eigh(np.cov(x.T, bias=True))

        with threadpool_limits(1):
            np_t, (vals, vecs) = median(numpy_pca, repeats)
        vals, vecs = vals[::-1], vecs[:, ::-1]
        k = len(ours["eigenvalues"])
        dval = float(np.max(np.abs(ours["eigenvalues"] - vals[:k])) / max(abs(vals[0]), 1e-300))
        gap = 1e-6 * abs(vals[0])
        apart = [i for i in range(k) if (i == 0 or vals[i - 1] - vals[i] > gap) and vals[i] - vals[i + 1] > gap]
        dots = [abs(float(np.dot(ours["eigenvectors"][i], vecs[:, i]))) for i in apart]
        dvec = max((abs(1 - d) for d in dots), default=0.0)
        rows.append((name, expr, 3 * len(idx), x.shape[0], ours_t, np_t, dval, dvec, len(apart)))
        print(f"{name:7s} {expr:9s} {3 * len(idx):5d} coords {x.shape[0]} frames: ours {ours_t:8.3f} s  "
              f"numpy {np_t:8.3f} s  ours/numpy {ours_t / np_t:5.2f}  "
              f"|dlambda|/lambda0 {dval:.1e}  max|1-|v.u|| {dvec:.1e} over {len(apart)} separated",
              flush=True)
    if len(rows) > 1:
        xs = [math.log(r[2]) for r in rows]
        for col, label in ((4, "ours"), (5, "numpy")):
            ys = [math.log(r[col]) for r in rows]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            slope = sum((a - mx) * (b - my) for a, b in zip(xs, ys)) / sum((a - mx) ** 2 for a in xs)
            print(f"growth exponent ({label}, time vs coordinates): {slope:.2f}")


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - t0:.1f} s")
