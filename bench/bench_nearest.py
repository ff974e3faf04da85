"""Hausdorff distance and atom map on whole solvated systems against SciPy's
cKDTree, single thread.

    python3 bench/bench_nearest.py [replica_dir] [build_dir] [repeats] [sizes]

The replicas (vil_n1/2/3: villin in water in a rhombic dodecahedron,
9,697 / 77,576 / 261,819 atoms; cube_n1/2/3: villin in a cubic box) are made
by `bench/make_replicas.sh` with `gmx genconf`. Per replica and size:

  read           PyCheckStructurePlan on an empty selection: reading alone;
  hausdorff      PyHausdorffPlan(protein, water, pbc), water = resname SOL,
                 pbc "none" and "orthorhombic" (through the full cell, so the
                 dodecahedron too); peer: cKDTree of each selection built
                 and queried by the other, k=1 (periodic with `boxsize` on
                 the wrapped coordinates for the cubic box);
  atom map       PyAtomMapPlan(all, all, pbc) ("orthorhombic" only for the
                 cubic box); peer: one cKDTree of all atoms queried by all.

Times are per frame (3 frames), medians of `repeats` runs; ours include
reading the frame, the peer works on coordinates in memory. The values are
compared with the peer's (Hausdorff within float rounding; atom map: the
same atom, or an atom at the same distance where two are equally near).
`sizes` (comma-separated, default 1,2,3) limits the replicas; the
environment variable BENCH_ONLY (read, hausdorff, atommap) the work.
"""
import os
import sys

os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
replicas = sys.argv[1] if len(sys.argv) > 1 else "/work/replicas"
build = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "build")
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
sizes = [int(s) for s in (sys.argv[4] if len(sys.argv) > 4 else "1,2,3").split(",")]
ONLY = [x for x in os.environ.get("BENCH_ONLY", "").split(",") if x]
sys.path.insert(0, os.path.join(build, "python"))
sys.path.insert(0, build)
import vorn_py as vp  # noqa: E402
from bench_timing import median  # noqa: E402


def wanted(name):
    return not ONLY or name in ONLY


def frames_of(gro, xtc):
    import MDAnalysis as mda

    u = mda.Universe(gro, xtc)
    return [(ts.positions.astype(np.float32).copy(), ts.dimensions.copy()) for ts in u.trajectory]


def wrapped(x, box):
    """Coordinates in [0, box) for a periodic cKDTree (unchanged without a box)."""
    if box is None:
        return x
    x = np.mod(np.asarray(x, np.float64), box)
    return np.where(x >= box, x - box, x)


def peer_hausdorff(pos, ia, ib, box):
    a, b = wrapped(pos[ia], box), wrapped(pos[ib], box)
    ta, tb = cKDTree(a, boxsize=box), cKDTree(b, boxsize=box)
    return max(tb.query(a, k=1)[0].max(), ta.query(b, k=1)[0].max())


def peer_map(pos, box):
    p = wrapped(pos, box)
    return cKDTree(p, boxsize=box).query(p, k=1)


def row(label, ours, peer, n_frames):
    """ours: seconds for all frames; peer: seconds per frame (or None)."""
    per_frame = ours / n_frames
    ratio = f"{per_frame / peer:6.2f}" if peer else "     -"
    peer_text = f"{peer * 1e3:7.1f} ms" if peer else "      -   "
    print(f"  {label:<34s} ours {per_frame * 1e3:9.1f} ms/frame   cKDTree {peer_text}   ratio {ratio}", flush=True)


for n in sizes:
    for kind in ("vil", "cube"):
        gro, xtc = f"{replicas}/{kind}_n{n}.gro", f"{replicas}/{kind}_n{n}.xtc"
        system = vp.PySystem.from_gro(gro)
        traj = lambda: vp.PyTrajectory.open_xtc(xtc, system)  # noqa: E731
        prot, water = system.select("protein"), system.select("resname SOL")
        everything = system.select("all")
        print(f"{kind}_n{n}: {len(everything.indices)} atoms, protein {len(prot.indices)}, water "
              f"{len(water.indices)}", flush=True)
        frames = frames_of(gro, xtc)
        nf = len(frames)
        t_read, _ = median(lambda: vp.PyCheckStructurePlan(system.select_indices([])).run(traj(), system), repeats)
        print(f"  {'read':<34s} ours {t_read / nf * 1e3:9.1f} ms/frame", flush=True)
        ia, ib = np.asarray(prot.indices), np.asarray(water.indices)
        cubic = kind == "cube"
        if wanted("hausdorff"):
            for pbc in ("none", "orthorhombic"):
                t, got = median(lambda: vp.PyHausdorffPlan(prot, water, pbc).run(traj(), system), repeats)
                peer = None
                if pbc == "none" or cubic:
                    tp, want = median(lambda: [peer_hausdorff(
                        p, ia, ib, d[:3].astype(np.float64) if pbc != "none" else None) for p, d in frames], repeats)
                    err = np.max(np.abs(np.asarray(got, np.float64) - np.asarray(want)) / np.asarray(want))
                    peer = tp / nf
                    print(f"    values {np.asarray(got).round(4).tolist()}  relative difference to peer {err:.1e}")
                row(f"hausdorff pbc={pbc}", t, peer, nf)
        if wanted("atommap"):
            for pbc in ("none", "orthorhombic") if cubic else ("none",):
                t, got = median(lambda: vp.PyAtomMapPlan(everything, everything, pbc).run(traj(), system), repeats)
                box = lambda d: d[:3].astype(np.float64) if pbc != "none" else None  # noqa: E731
                tp, want = median(lambda: [peer_map(p, box(d)) for p, d in frames], repeats)
                got = np.asarray(got).astype(np.int64)
                same, tied = 0, 0
                for f, (p, d) in enumerate(frames):
                    dist, idx = want[f]
                    eq = got[f] == idx
                    same += int(eq.sum())
                    # Where the atoms differ, both must be equally near.
                    for i in np.nonzero(~eq)[0]:
                        diff = p[got[f][i]] - p[i]
                        if pbc != "none":
                            diff -= box(d) * np.round(diff / box(d))
                        if abs(np.linalg.norm(diff) - dist[i]) <= 1e-5 * max(1.0, dist[i]):
                            tied += 1
                total = got.size
                print(f"    same atom as peer {same}/{total}, equally near {tied}, other {total - same - tied}")
                row(f"atom map all->all pbc={pbc}", t, tp / nf, nf)
