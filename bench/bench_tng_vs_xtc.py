"""TNG read time per frame against XTC read time per frame, same villin run
(101 frames, 9,697 atoms), through PyTrajectory, single thread.

    python3 bench/bench_tng_vs_xtc.py [data_dir] [build_dir] [repeats]
"""
import os
import sys
import time

os.environ["OMP_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "data", "villin")
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "build")
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 7
sys.path.insert(0, os.path.join(build, "python"))
import vorn_py as vp  # noqa: E402

system = vp.PySystem.from_gro(os.path.join(data, "vil.gro"))
n = system.n_atoms()


def read_all(opener, path):
    t0 = time.perf_counter()
    traj = opener(path, system)
    frames = traj.count_frames(chunk_frames=128)
    traj.reset()
    out = np.empty((frames, n, 3), dtype=np.float32)
    got = traj.read_chunk_into(out, max_frames=frames)
    return time.perf_counter() - t0, out[:got]


results = {}
for name, opener, file in (("xtc", vp.PyTrajectory.open_xtc, "vil.xtc"), ("tng", vp.PyTrajectory.open_tng, "vil.tng")):
    best, coords = min((read_all(opener, os.path.join(data, file)) for _ in range(repeats)), key=lambda r: r[0])
    results[name] = (best, coords)

(tx, cx), (tt, ct) = results["xtc"], results["tng"]
assert cx.shape == ct.shape, (cx.shape, ct.shape)
print(f"frames {cx.shape[0]}, atoms {n}; largest coordinate difference TNG vs XTC {np.abs(cx - ct).max():.2e} A")
print(f"xtc  {1e3 * tx / cx.shape[0]:7.3f} ms/frame")
print(f"tng  {1e3 * tt / ct.shape[0]:7.3f} ms/frame   (TNG / XTC = {tt / tx:.2f})")
